// Waits beside a host: what is waited for wakes the waiter at once, the host
// lets go of its lock around the wait and may end it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "util/wait.hpp"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

// Holds a lock except while a wait goes on, and stops the wait at its
// `stop_after`th question (never when 0).
class TestHost final : public util::WaitHost {
 public:
  TestHost(std::chrono::milliseconds interval, int stop_after) : interval_(interval), stop_after_(stop_after) {
    held.lock();
  }
  ~TestHost() override { held.unlock(); }
  void leave() override {
    ++left;
    held.unlock();
  }
  void reenter() override {
    held.lock();
    ++reentered;
  }
  std::optional<std::chrono::milliseconds> check_interval() const override { return interval_; }
  bool stop() override {
    // Asked with nothing of the waiter's held: the lock is free.
    free_when_asked = free_when_asked && held.try_lock();
    if (free_when_asked) held.unlock();
    return stop_after_ > 0 && ++asked >= stop_after_;
  }

  std::mutex held;
  int left = 0, reentered = 0, asked = 0;
  bool free_when_asked = true;

 private:
  std::chrono::milliseconds interval_;
  int stop_after_;
};

}  // namespace

TEST(HostedWait, TheValueWakesTheWaiterAndTheHostGetsItsLockBack) {
  // The host would be asked only after an hour: only the value can end this.
  TestHost host(std::chrono::hours(1), 0);
  util::WaitHostScope beside(&host);
  auto [tx, rx] = util::channel<int>();
  std::thread sender([&, tx = tx] {
    // The lock is free once the waiter waits: another operation may run.
    std::lock_guard lk(host.held);
    tx.send(7);
  });
  auto got = util::recv_hosted(rx, std::chrono::seconds(100'000'000));
  sender.join();
  ASSERT_EQ(got.status, util::HostedStatus::Ok);
  EXPECT_EQ(*got.value, 7);
  EXPECT_EQ(host.left, 1);
  EXPECT_EQ(host.reentered, 1);
  EXPECT_FALSE(host.held.try_lock()) << "held again after the wait";
}

TEST(HostedWait, TheHostEndsAWaitThatNothingEnds) {
  struct Case {
    const char* name;
    int stop_after;
  };
  for (const Case& c : {Case{"first question", 1}, Case{"third question", 3}}) {
    SCOPED_TRACE(c.name);
    TestHost host(1ms, c.stop_after);
    util::WaitHostScope beside(&host);
    auto [tx, rx] = util::channel<int>();
    EXPECT_EQ(util::recv_hosted(rx, std::chrono::hours(1)).status, util::HostedStatus::Interrupted);
    std::promise<int> never;
    auto future = never.get_future();
    EXPECT_FALSE(util::get_hosted(future).has_value());
    EXPECT_EQ(host.asked, c.stop_after + 1) << "asked until it said stop, then once more by the second wait";
    EXPECT_TRUE(host.free_when_asked);
    EXPECT_EQ(host.left, 2);
    EXPECT_EQ(host.reentered, 2);
  }
}

TEST(HostedWait, OtherEndsOfAWait) {
  TestHost host(1ms, 0);
  util::WaitHostScope beside(&host);
  {
    auto [tx, rx] = util::channel<int>();
    tx.reset();
    EXPECT_EQ(util::recv_hosted(rx, std::chrono::hours(1)).status, util::HostedStatus::Disconnected);
  }
  {
    auto [tx, rx] = util::channel<int>();
    EXPECT_EQ(util::recv_hosted(rx, 20ms).status, util::HostedStatus::Timeout);
  }
  std::promise<int> ready;
  ready.set_value(3);
  auto future = ready.get_future();
  EXPECT_EQ(util::get_hosted(future), 3);
  EXPECT_EQ(host.left, host.reentered);
}

TEST(HostedWait, WithoutAHostAWaitIsPlain) {
  EXPECT_EQ(util::wait_host(), nullptr);
  TestHost host(1ms, 1);
  {
    util::WaitHostScope beside(&host);
    EXPECT_EQ(util::wait_host(), &host);
  }
  EXPECT_EQ(util::wait_host(), nullptr);
  auto [tx, rx] = util::channel<int>();
  EXPECT_EQ(util::recv_hosted(rx, 20ms).status, util::HostedStatus::Timeout);
  EXPECT_EQ(host.asked, 0);
  EXPECT_EQ(host.left, 0);
}
