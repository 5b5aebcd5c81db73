#pragma once
// The shared session handle and the service classes that hold it.
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "orvik/orvik_sdk/sdk.hpp"
#include "py.hpp"

namespace orvik::py {

// One share of a session: a reference-counted `Sdk` behind one lock. Take the
// lock only without the interpreter lock. A failure that unwinds through a
// held lock marks it broken for good, so later calls cannot see a half-done
// operation's state.
class SdkHandle {
  struct State {
    std::mutex m;
    bool poisoned = false;
    std::unique_ptr<Sdk> sdk;
  };

 public:
  SdkHandle() = default;
  explicit SdkHandle(std::unique_ptr<Sdk> sdk) : state_(std::make_shared<State>()) { state_->sdk = std::move(sdk); }

  class Lock {
   public:
    explicit Lock(SdkHandle& h) : state_(*h.state_), lock_(state_.m), exceptions_(std::uncaught_exceptions()) {
      if (state_.poisoned) {
        throw std::runtime_error("called `Result::unwrap()` on an `Err` value: the session lock was left by a failure");
      }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
    }
    Sdk& operator*() const { return *state_.sdk; }
    Sdk* operator->() const { return state_.sdk.get(); }

   private:
    State& state_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }
  explicit operator bool() const { return state_ != nullptr; }

  // Gives up this share without the interpreter lock: the last share closes
  // the session's connection.
  void release_unlocked() {
    if (!state_) return;
    Unlocked unlocked;
    state_.reset();
  }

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

}  // namespace orvik::py
