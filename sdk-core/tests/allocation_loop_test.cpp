// The allocation-failure loop itself: a path that takes no allocation fails
// in whichever share of the loop it runs, and one that takes some passes,
// whichever run of its share comes through first.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "allocation_loop.hpp"

namespace {

// A path that takes `takes` allocations, run in `share` of the loop.
struct Looped {
  const char* name;
  std::size_t takes;
  loop::Share share;
  bool fails;
  std::size_t through;  // the N the loop returns
};

const Looped kLooped[] = {
    {"none_share_0", 0, {0, 1}, true, 0},
    {"none_share_1_of_2", 0, {1, 2}, true, 1},
    {"none_share_5_of_8", 0, {5, 8}, true, 5},
    {"three_share_0", 3, {0, 1}, false, 3},
    {"one_share_1_of_2", 1, {1, 2}, false, 1},
    {"three_share_1_of_2", 3, {1, 2}, false, 3},
    {"five_share_5_of_8", 5, {5, 8}, false, 5},
};

class UntilThrough : public ::testing::TestWithParam<Looped> {};

TEST_P(UntilThrough, FailsWhereTheBudgetNeverBit) {
  const Looped& c = GetParam();
  ::testing::TestPartResultArray failures;
  std::size_t through = 0;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    through = loop::until_through([&](std::size_t n, bool& ran_out) { ran_out = n < c.takes; }, c.share);
  }
  if (c.fails) {
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("the budget never bit"), std::string::npos)
        << failures.GetTestPartResult(0).message();
  } else {
    for (int i = 0; i < failures.size(); ++i) ADD_FAILURE() << failures.GetTestPartResult(i).message();
  }
  EXPECT_EQ(through, c.through);
}

INSTANTIATE_TEST_SUITE_P(Loop, UntilThrough, ::testing::ValuesIn(kLooped),
                         [](const ::testing::TestParamInfo<Looped>& info) { return std::string(info.param.name); });

}  // namespace
