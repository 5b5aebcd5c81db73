#pragma once
// The shape of every service method of `Stock` and `Accounting`: the session
// operation runs without the interpreter lock (other threads and the
// callbacks go on while it waits for the server) and its outcome becomes a
// `CustomReturnType`.
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "py_model.hpp"
#include "session.hpp"
#include "util/wait.hpp"

namespace orvik::py {

// Stands beside each wait of a call made from Python (util/wait.hpp): lets
// go of the session while the call waits for the server, and on the
// interpreter's main thread runs the signal handlers between slices of the
// wait, so that Ctrl-C ends it. The reply still wakes the call at once.
class CallHost final : public util::WaitHost {
 public:
  explicit CallHost(SdkHandle::Lock* lock) : lock_(lock), main_(on_main_thread()) {}
  void leave() override {
    if (lock_) lock_->leave();
  }
  void reenter() override {
    if (lock_) lock_->reenter();
  }
  std::optional<std::chrono::milliseconds> check_interval() const override {
    if (!main_) return std::nullopt;
    return std::chrono::milliseconds(100);
  }
  // Holds no lock of ours: the session's is let go while waiting.
  bool stop() override { return signal_raised(); }

 private:
  SdkHandle::Lock* lock_;
  bool main_;
};

// `op(sdk)` under the session lock; the lock is let go before the
// interpreter lock is taken back, and while the operation waits. Memory
// that runs out in it raises MemoryError and leaves the session usable.
template <class Op>
auto run_query(SdkHandle handle, Op&& op) {
  return without_gil([&] {
    auto lock = handle.lock();
    CallHost host(&lock);
    util::WaitHostScope beside(&host);
    return lock.run(op);
  });
}

// A wait that a signal handler ended: its exception is pending. Call with
// the interpreter lock held, before anything else touches the error.
template <class T>
void raise_if_interrupted(const Result<T>& r) {
  if (r.ok() || !r.error().template is<util::Interrupted>()) return;
  if (PyErr_Occurred()) throw ErrorSet{};
  raise(PyExc_KeyboardInterrupt, "");
}

// The order worker. Runs without the interpreter lock from start to end:
// the session lock is asked for only once it is released (the lock order
// is interpreter lock, then session lock) and is held just for checking
// and sending; the reply is awaited holding no lock at all, so other
// threads, pushed notices and further orders go on meanwhile. What follows
// the sending is the session's own (`Sdk::await_sent`).
template <class Op, class Send>
auto order_and_wait(SdkHandle handle, Send&& send) {
  return without_gil([&] {
    const auto start = std::chrono::steady_clock::now();
    auto pending = [&] {
      auto lock = handle.lock();
      return lock.run(send);
    }();
    using Out = decltype(Sdk::await_sent<Op>(pending.value(), start));
    if (!pending) return Out(pending.error());
    CallHost host(nullptr);
    util::WaitHostScope beside(&host);
    return Sdk::await_sent<Op>(pending.value(), start);
  });
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// A list of records becomes a new Python list, one record a new object.
template <class T>
Ref query_result(Result<T> r) {
  raise_if_interrupted(r);
  if (!r) return failure(sdk_error_from_any(r.error()).display());
  if constexpr (is_vector<T>::value) {
    return success(list_into_py(std::move(r.value())));
  } else {
    return success(into_py(std::move(r.value())));
  }
}

}  // namespace orvik::py
