#pragma once
// Multi-producer, single-consumer channel. The channel closes for the
// receiver when the last sender is gone; sends fail once the receiver is gone.
// An optional capacity makes `send` wait for room. Values queue in a deque;
// a channel that queues them in a std::list can also send a value whose
// place was made beforehand (`Sender::Prepared`).
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvik::util {

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {
template <class T, class Queue>
struct ChannelState {
  std::mutex m;
  std::condition_variable readable;
  std::condition_variable writable;
  Queue queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool woken = false;  // the receiver was told to stop waiting
  bool finishing = false;  // the receiver takes what is queued, then stops waiting
  std::optional<std::size_t> capacity;
};
}  // namespace detail

template <class T, class Queue = std::deque<T>>
class Sender {
  static constexpr bool kListed = std::same_as<Queue, std::list<T>>;

 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T, Queue>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Gives up this sender; the last one to go closes the channel.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
    }
    // Woken after the lock is let go, so the receiver does not wake into it.
    if (last) s_->readable.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // False when the receiver is gone (or this sender is empty); the value is dropped.
  bool send(T value) const { return send_keeping(value); }

  // Like send, but `value` is moved from only once it is queued: when
  // memory runs out meanwhile (std::bad_alloc), the caller still holds it
  // and may try again.
  bool send_keeping(T& value) const {
    return enqueue([&] { s_->queue.push_back(std::move(value)); });  // changes nothing when it throws
  }

  // A value with its place in a listed queue, made beforehand: sending it
  // then asks for no memory.
  class Prepared {
   public:
    explicit Prepared(T value) { node_.push_back(std::move(value)); }

   private:
    friend Sender;
    std::list<T> node_;  // the value alone, until it is sent
  };

  // Like send, asking for no memory and never throwing: the prepared place
  // moves into the queue as it is. Sent once; false also when it was already.
  bool send_prepared(Prepared& p) const noexcept
    requires kListed
  {
    if (p.node_.empty()) return false;
    return enqueue([&]() noexcept { s_->queue.splice(s_->queue.end(), p.node_); });
  }

  // Like send, but gives up instead of waiting for room.
  bool try_send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive || (s_->capacity && s_->queue.size() >= *s_->capacity)) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->readable.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lk(s_->m);
    return s_->receiver_alive;
  }

 private:
  // `put()` under the lock once there is room and the receiver is alive.
  template <class Put>
  bool enqueue(Put&& put) const {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    if (s_->capacity) {
      s_->writable.wait(lk, [&] { return !s_->receiver_alive || s_->queue.size() < *s_->capacity; });
    }
    if (!s_->receiver_alive) return false;
    put();
    lk.unlock();
    s_->readable.notify_one();
    return true;
  }

  std::shared_ptr<detail::ChannelState<T, Queue>> s_;
};

// Makes a channel's receiver stop waiting from outside: its pending and later
// receives report Disconnected.
template <class T, class Queue = std::deque<T>>
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<detail::ChannelState<T, Queue>> s) : s_(std::move(s)) {}
  void wake() const {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->woken = true;
    s_->readable.notify_all();
  }

  // Lets the receiver take what is queued, then report Disconnected instead
  // of waiting for more.
  void finish() const {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->finishing = true;
    s_->readable.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T, Queue>> s_;
};

template <class T, class Queue = std::deque<T>>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T, Queue>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  Waker<T, Queue> waker() const { return Waker<T, Queue>(s_); }

  // Waits until a value arrives or every sender is gone.
  RecvResult<T> recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(s_->m);
    s_->readable.wait(lk, [&] { return ready(); });
    return take(lk);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(s_->m);
    // A very long limit would overflow the clock: wait without one then.
    if (limit >= std::chrono::hours(24 * 365 * 100)) {
      s_->readable.wait(lk, [&] { return ready(); });
    } else if (!s_->readable.wait_for(lk, limit, [&] { return ready(); })) {
      return {RecvStatus::Timeout, std::nullopt};
    }
    return take(lk);
  }

  RecvResult<T> try_recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(s_->m);
    if (s_->queue.empty() && !s_->woken) {
      return {s_->senders == 0 || s_->finishing ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }
    return take(lk);
  }

  // Drops every queued value and makes later sends fail. The values go one
  // by one outside the lock, and asking for no memory: a receiver may go
  // once memory has run out (a new deque would set room aside).
  void close() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    s_->receiver_alive = false;
    s_->writable.notify_all();
    while (!s_->queue.empty()) {
      std::optional<T> gone(std::move(s_->queue.front()));
      s_->queue.pop_front();
      lk.unlock();
      gone.reset();
      lk.lock();
    }
    lk.unlock();
    s_.reset();
  }

 private:
  bool ready() const { return !s_->queue.empty() || s_->senders == 0 || s_->woken || s_->finishing; }

  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    if (s_->woken || s_->queue.empty()) return {RecvStatus::Disconnected, std::nullopt};
    RecvResult<T> r{RecvStatus::Ok, std::move(s_->queue.front())};
    s_->queue.pop_front();
    // Only a bounded channel has senders waiting for room.
    if (s_->capacity) s_->writable.notify_one();
    return r;
  }

  std::shared_ptr<detail::ChannelState<T, Queue>> s_;
};

template <class T, class Queue = std::deque<T>>
std::pair<Sender<T, Queue>, Receiver<T, Queue>> channel(std::optional<std::size_t> capacity = std::nullopt) {
  auto s = std::make_shared<detail::ChannelState<T, Queue>>();
  s->capacity = capacity;
  return {Sender<T, Queue>(s), Receiver<T, Queue>(s)};
}

}  // namespace orvik::util
