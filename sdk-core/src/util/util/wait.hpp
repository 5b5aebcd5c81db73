#pragma once
// Waits of a calling thread for what the server sends back. The host that
// makes the calls (the Python module) may stand beside each wait of its
// thread: it lets go of what the caller holds while the thread waits and
// takes it back after, and it may end a wait early (a signal). What is
// waited for still wakes the waiter the moment it comes; the host is asked
// only when nothing came within its interval.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "util/channel.hpp"
#include "util/error.hpp"

namespace orvik::util {

class WaitHost {
 public:
  virtual ~WaitHost() = default;
  // Around each wait: let go of what the caller holds, and take it back.
  virtual void leave() {}
  virtual void reenter() {}
  // How often `stop` is asked while nothing comes; none: never.
  virtual std::optional<std::chrono::milliseconds> check_interval() const { return std::nullopt; }
  // Called holding nothing of the library's; true ends the wait.
  virtual bool stop() { return false; }
};

// The host of the calling thread, if any.
WaitHost* wait_host();

// Makes `host` the calling thread's host until the scope ends.
class WaitHostScope {
 public:
  explicit WaitHostScope(WaitHost* host);
  WaitHostScope(const WaitHostScope&) = delete;
  WaitHostScope& operator=(const WaitHostScope&) = delete;
  ~WaitHostScope();

 private:
  WaitHost* outer_;
};

// A wait that its host ended before anything came.
class Interrupted final : public ErrorBase {
 public:
  std::string display() const override { return "the wait was interrupted"; }
  std::string debug() const override { return "Interrupted"; }
};

namespace detail {

// Holds the host's `leave` for the length of a wait.
class Away {
 public:
  explicit Away(WaitHost* host) : host_(host) {
    if (host_) host_->leave();
  }
  Away(const Away&) = delete;
  Away& operator=(const Away&) = delete;
  ~Away() {
    if (host_) host_->reenter();
  }

 private:
  WaitHost* host_;
};

}  // namespace detail

// Runs `wait_for(slice)`, which waits up to `slice` and says whether what it
// waits for has come, until it has, the limit passes, or the host stops it.
enum class WaitOutcome { Done, Timeout, Interrupted };
template <class WaitFor>
WaitOutcome wait_hosted(std::chrono::nanoseconds limit, WaitFor&& wait_for) {
  WaitHost* host = wait_host();
  detail::Away away(host);
  // A host with an interval is asked between slices that long; otherwise one
  // slice lasts as long as the wait.
  WaitHost* asked = nullptr;
  std::chrono::nanoseconds most = std::chrono::nanoseconds::max();
  if (host) {
    if (const auto interval = host->check_interval()) {
      asked = host;
      most = *interval;
    }
  }
  // Past about a century the deadline would overflow the clock: no limit.
  const bool endless = limit >= std::chrono::hours(24 * 365 * 100);
  const auto deadline = endless ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::chrono::nanoseconds left =
        endless ? std::chrono::nanoseconds::max() : deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return WaitOutcome::Timeout;
    if (wait_for(std::min(left, most))) return WaitOutcome::Done;
    if (!endless && std::chrono::steady_clock::now() >= deadline) return WaitOutcome::Timeout;
    if (asked && asked->stop()) return WaitOutcome::Interrupted;
  }
}

// `rx.recv_for(limit)` beside the thread's host: Interrupted when it ended
// the wait.
enum class HostedStatus { Ok, Timeout, Disconnected, Interrupted };
template <class T>
struct HostedRecv {
  HostedStatus status;
  std::optional<T> value;
};

template <class T>
HostedRecv<T> recv_hosted(Receiver<T>& rx, std::chrono::nanoseconds limit) {
  RecvResult<T> got{RecvStatus::Empty, std::nullopt};
  const auto outcome = wait_hosted(limit, [&](std::chrono::nanoseconds slice) {
    got = rx.recv_for(slice);
    return got.status != RecvStatus::Timeout;
  });
  switch (outcome) {
    case WaitOutcome::Interrupted: return {HostedStatus::Interrupted, std::nullopt};
    case WaitOutcome::Timeout: return {HostedStatus::Timeout, std::nullopt};
    case WaitOutcome::Done: break;
  }
  if (got.status == RecvStatus::Ok) return {HostedStatus::Ok, std::move(got.value)};
  return {HostedStatus::Disconnected, std::nullopt};
}

// Waits for `f` without a limit beside the thread's host; none when the host
// ended the wait.
template <class T>
std::optional<T> get_hosted(std::future<T>& f) {
  const auto outcome = wait_hosted(std::chrono::nanoseconds::max(), [&](std::chrono::nanoseconds slice) {
    // A future's wait_for takes the slice as it is; keep it in range.
    if (slice > std::chrono::hours(24)) slice = std::chrono::hours(24);
    return f.wait_for(slice) == std::future_status::ready;
  });
  if (outcome != WaitOutcome::Done) return std::nullopt;
  return f.get();
}

}  // namespace orvik::util
