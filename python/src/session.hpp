#pragma once
// The shared session handle and the service classes that hold it.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "orvik/orvik_sdk/sdk.hpp"
#include "py.hpp"

namespace orvik::py {

// One share of a session: a reference-counted `Sdk` behind one lock. Take the
// lock only without the interpreter lock. A failure that unwinds through a
// held lock marks it broken for good, so later calls cannot see a half-done
// operation's state; memory that runs out in an operation (`Lock::run`) is
// no such failure: every operation leaves the session as it was when
// std::bad_alloc escapes it.
class SdkHandle {
  struct State {
    std::timed_mutex m;
    std::condition_variable_any idle;  // `running` fell to zero
    int running = 0;                   // operations under way, waiting ones included
    bool poisoned = false;
    bool closing = false;      // closed at interpreter exit: nothing new starts
    std::unique_ptr<Sdk> sdk;  // gone once closed at interpreter exit
    unsigned process;          // the fork generation that made it
  };

 public:
  SdkHandle() = default;
  explicit SdkHandle(std::unique_ptr<Sdk> sdk);

  // One operation on the session. It holds the session's lock, except while
  // it waits for the server (`leave` to `reenter`): other operations and a
  // logout go on meanwhile, and the session outlives the operation.
  class Lock {
   public:
    explicit Lock(SdkHandle& h);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
    Sdk& operator*() const { return *state_.sdk; }
    Sdk* operator->() const { return state_.sdk.get(); }

    // `op(sdk)`. Memory that runs out in it fails this call alone: the
    // std::bad_alloc goes on to the caller and leaves the lock usable.
    template <class Op>
    decltype(auto) run(Op&& op) {
      try {
        return op(*state_.sdk);
      } catch (const std::bad_alloc&) {
        memory_ran_out_ = true;
        throw;
      }
    }

    void leave() { lock_.unlock(); }
    void reenter() { lock_.lock(); }

   private:
    static State& usable(SdkHandle& h);

    State& state_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
    bool memory_ran_out_ = false;
  };

  Lock lock() { return Lock(*this); }
  explicit operator bool() const { return state_ != nullptr; }

  // Gives up this share without the interpreter lock: the last share closes
  // the session's connection. A session of the parent process is left alone
  // in a forked child: its connection and threads are the parent's.
  void release_unlocked();

  // At interpreter exit: closes the connection of every live session whose
  // lock comes free before `deadline`, which ends the waits of its
  // operations, and releases it once they are over; later calls on it fail.
  static void close_all(std::chrono::steady_clock::time_point deadline);
  // In a forked child: forgets the parent's sessions.
  static void after_fork_in_child();

 private:
  std::shared_ptr<State> state_;
};

// What `Stock` and `Accounting` objects hold: one share of the session.
struct StockValue {
  SdkHandle sdk;
};
struct AccountingValue {
  SdkHandle sdk;
};

template <>
struct PyClass<StockValue> {
  static constexpr std::string_view name = "Stock";
  static void define(TypeBuilder& b);
  static void release(StockValue& v) { v.sdk.release_unlocked(); }
};

template <>
struct PyClass<AccountingValue> {
  static constexpr std::string_view name = "Accounting";
  static void define(TypeBuilder& b);
  static void release(AccountingValue& v) { v.sdk.release_unlocked(); }
};

using StockClass = Class<StockValue>;
using AccountingClass = Class<AccountingValue>;

}  // namespace orvik::py
