#pragma once
// The user's four callbacks and the listener thread that calls them.
#include <memory>
#include <mutex>

#include "orvik/events.hpp"
#include "py.hpp"

namespace orvik::py {

enum class Slot { Order, OrderChanged, Filled, Event };

// Strong references to the callables, changed only with the interpreter lock
// held; the last share must be dropped with it held too.
class CallbackSlots {
 public:
  CallbackSlots() = default;
  CallbackSlots(const CallbackSlots&) = delete;
  CallbackSlots& operator=(const CallbackSlots&) = delete;
  ~CallbackSlots();

  // None empties the slot; any other object is stored as it is.
  void set(Slot slot, PyObject* callable);
  // A new reference to the slot's callable, or an empty one.
  Ref get(Slot slot);

 private:
  std::mutex m_;
  PyObject* slots_[4] = {};
};

// Starts the listener of one CoreSDK; it ends once the channel is closed and
// drained, or at interpreter exit. False once interpreter exit has begun.
bool start_listener(CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots);

// Registers the exit hook that stops and joins every listener before the
// interpreter finalises.
void register_exit_hook();

}  // namespace orvik::py
