#pragma once
// The user's four callbacks and the listener thread that calls them.
#include <memory>

#include "orvik/events.hpp"
#include "py.hpp"

namespace orvik::py {

enum class Slot { Order, OrderChanged, Filled, Event };

// Strong references to the callables. Every use holds the interpreter lock,
// which is all that guards them: no lock of ours is involved, so the garbage
// collector's visits and a forked child never wait on one. The last share
// must be dropped with the interpreter lock held too.
class CallbackSlots {
 public:
  CallbackSlots() = default;
  CallbackSlots(const CallbackSlots&) = delete;
  CallbackSlots& operator=(const CallbackSlots&) = delete;
  ~CallbackSlots();

  // None empties the slot; any other object is stored as it is.
  void set(Slot slot, PyObject* callable);
  // A new reference to the slot's callable, or an empty one.
  Ref get(Slot slot) const;

  // For the garbage collector of the owning session object.
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  PyObject* slots_[4] = {};
};

// Starts the listener of one CoreSDK in `interp`, and returns once it can
// deliver; it ends once the channel is closed and drained, or at interpreter
// exit. False once interpreter exit has begun; std::bad_alloc when memory
// cannot hold the listener. Called without the interpreter lock.
bool start_listener(CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots, PyInterpreterState* interp);

// True while the garbage collector runs a collection.
bool collecting();

// Registers the exit hook, which closes every session and lets the listeners
// deliver what has come and end, within a bound, before the interpreter
// finalises; and the fork handler, with which a child forgets the parent's
// sessions and threads. Also follows the collector's phases for `collecting`.
void register_exit_hook();

}  // namespace orvik::py
