// A value told once. A thread that tells how its start went tells again as
// it ends, whatever the start was (the callback thread whose interpreter
// state memory could not hold tells NoMemory, then Exiting): the thread
// waiting for the start must see the start, however late it looks.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/told.hpp"

using namespace orvik;

namespace {

enum class Start { Ready, NoMemory, Exiting };

struct Telling {
  const char* name;
  std::vector<Start> told;  // in this order, by one thread
  Start seen;
};

const Telling kTellings[] = {
    {"StartedThenEnded", {Start::Ready, Start::Exiting}, Start::Ready},
    {"NoMemoryThenEnded", {Start::NoMemory, Start::Exiting}, Start::NoMemory},
    {"EndedAlone", {Start::Exiting}, Start::Exiting},
};

class TheFirstValueHolds : public ::testing::TestWithParam<Telling> {};

TEST_P(TheFirstValueHolds, ForAWaiterThatLooksOnceAllIsTold) {
  util::Told<Start> started;
  std::thread teller([&] {
    for (Start s : GetParam().told) started.tell(s);
  });
  teller.join();
  EXPECT_TRUE(started.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(started.wait(), GetParam().seen);
  // And for good: a wait after the first sees it again.
  EXPECT_EQ(started.wait(), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(Told, TheFirstValueHolds, ::testing::ValuesIn(kTellings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
