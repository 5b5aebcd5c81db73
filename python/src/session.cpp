#include "session.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace orvik::py {

namespace {

struct Sessions {
  std::mutex m;
  std::vector<std::weak_ptr<void>> live;
};

// Made anew in a forked child: the parent's lock may have been copied held.
Sessions* g_sessions = new Sessions();
std::atomic<unsigned> g_process{0};

}  // namespace

SdkHandle::SdkHandle(std::unique_ptr<Sdk> sdk) : state_(std::make_shared<State>()) {
  state_->sdk = std::move(sdk);
  state_->process = g_process.load();
  std::lock_guard lk(g_sessions->m);
  std::erase_if(g_sessions->live, [](const std::weak_ptr<void>& w) { return w.expired(); });
  g_sessions->live.push_back(state_);
}

SdkHandle::Lock::Lock(SdkHandle& h) : state_(usable(h)), lock_(state_.m), exceptions_(std::uncaught_exceptions()) {
  if (state_.poisoned) {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: the session lock was left by a failure");
  }
  if (!state_.sdk || state_.closing) throw std::runtime_error("the session was closed at interpreter exit");
  ++state_.running;
}

SdkHandle::Lock::~Lock() {
  if (!lock_.owns_lock()) lock_.lock();
  if (std::uncaught_exceptions() > exceptions_ && !memory_ran_out_) state_.poisoned = true;
  if (--state_.running == 0) state_.idle.notify_all();
}

SdkHandle::State& SdkHandle::Lock::usable(SdkHandle& h) {
  // Its lock may have been copied while a thread of the parent held it.
  if (h.state_->process != g_process.load()) {
    throw std::runtime_error("the session belongs to the process that forked this one");
  }
  return *h.state_;
}

void SdkHandle::release_unlocked() {
  if (!state_) return;
  if (state_->process != g_process.load()) {
    // Never released here: its release would close the parent's connection.
    new std::shared_ptr<State>(std::move(state_));
    return;
  }
  without_gil([&] { state_.reset(); });
}

void SdkHandle::close_all(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<State>> all;
  {
    std::lock_guard lk(g_sessions->m);
    for (auto& w : g_sessions->live) {
      if (auto s = std::static_pointer_cast<State>(w.lock())) all.push_back(std::move(s));
    }
    g_sessions->live.clear();
  }
  // Every connection starts closing first, so that their closing handshakes
  // run side by side and the releases below wait for them together.
  std::vector<std::pair<State*, std::unique_lock<std::timed_mutex>>> held;
  for (auto& s : all) {
    // A call that holds the lock past the deadline keeps its session open.
    std::unique_lock lk(s->m, deadline);
    if (!lk.owns_lock() || !s->sdk) continue;
    s->closing = true;
    // Ends the waits of its operations too: they finish with the connection
    // closed, and the session goes once the last is out.
    s->sdk->close_connection();
    held.emplace_back(s.get(), std::move(lk));
  }
  for (auto& [state, lk] : held) {
    if (state->idle.wait_until(lk, deadline, [state = state] { return state->running == 0; })) state->sdk.reset();
  }
}

void SdkHandle::after_fork_in_child() {
  g_sessions = new Sessions();
  g_process.fetch_add(1);
}

}  // namespace orvik::py
