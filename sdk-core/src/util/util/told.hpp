#pragma once
// A value told once by one thread to the threads that wait for it: how a
// thread's start went, whether a connection may go on, that a session was
// released. Telling and waiting ask for no memory, so a thread that memory
// failed can still tell.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>

namespace orvik::util {

template <class T>
class Told {
  static_assert(std::is_nothrow_copy_constructible_v<T>);

 public:
  // The first value told holds; later ones change nothing. Told holding the
  // lock: a waiter may let go of this the moment it has seen the value.
  void tell(T value) noexcept {
    std::lock_guard lk(m_);
    if (!value_) value_ = value;
    cv_.notify_all();
  }

  // Waits until a value is told.
  T wait() noexcept {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return value_.has_value(); });
    return *value_;
  }

  // Waits `pause` at most; whether a value was told.
  bool wait_for(std::chrono::milliseconds pause) noexcept {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, pause, [this] { return value_.has_value(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace orvik::util
