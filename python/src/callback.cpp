#include "callback.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "py_model.hpp"
#include "util/log.hpp"

namespace orvik::py {

// ---- slots ------------------------------------------------------------------------

CallbackSlots::~CallbackSlots() {
  for (PyObject*& s : slots_) Py_CLEAR(s);
}

void CallbackSlots::set(Slot slot, PyObject* callable) {
  PyObject* stored = callable == Py_None ? nullptr : callable;
  Py_XINCREF(stored);
  PyObject* old = nullptr;
  {
    std::lock_guard lk(m_);
    old = std::exchange(slots_[static_cast<int>(slot)], stored);
  }
  // Released after the lock: releasing may run code that sets a callback.
  Py_XDECREF(old);
}

Ref CallbackSlots::get(Slot slot) {
  std::lock_guard lk(m_);
  return Ref::borrow(slots_[static_cast<int>(slot)]);
}

// ---- the listener -------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "python::callback";
// The kernel keeps 15 bytes of a thread name: "orvik_event_listener" cut to fit.
constexpr const char* kThreadName = "orvik_event_lis";

struct Flags {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

struct Listener {
  std::thread thread;
  std::shared_ptr<Flags> flags;
  util::Waker<CallbackMsg> waker;
};

struct Registry {
  std::mutex m;
  std::vector<Listener> listeners;
  bool closed = false;  // the interpreter is exiting
};

Registry& registry() {
  static auto* r = new Registry();  // used up to the end of the process
  return *r;
}

const char* slot_name(Slot s) {
  switch (s) {
    case Slot::Order: return "on_order";
    case Slot::OrderChanged: return "on_order_changed";
    case Slot::Filled: return "on_filled";
    case Slot::Event: return "on_event";
  }
  return "";
}

Slot slot_of(CallbackMsg::Kind kind) {
  switch (kind) {
    case CallbackMsg::Kind::Order: return Slot::Order;
    case CallbackMsg::Kind::OrderChanged: return Slot::OrderChanged;
    case CallbackMsg::Kind::Filled: return Slot::Filled;
    case CallbackMsg::Kind::Event: break;
  }
  return Slot::Event;
}

// "Type: text" of the pending exception, which is cleared.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = value ? type_name(value) : "exception";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* p = PyUnicode_AsUTF8AndSize(s, &n); p && n > 0) text += ": " + std::string(p, n);
      Py_DECREF(s);
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return text;
}

Ref pair(Ref a, Ref b) {
  Ref t = Ref::check(PyTuple_New(2));
  PyTuple_SetItem(t.get(), 0, a.release());  // steals
  PyTuple_SetItem(t.get(), 1, b.release());
  return t;
}

template <class R>
Ref notice_args(const std::optional<std::string>& error, std::optional<R>& record) {
  Ref first = error ? str(*error) : none();
  Ref second = record ? into_py(std::move(*record)) : none();
  return pair(std::move(first), std::move(second));
}

// Calls the callback of one message; its exception is logged and dropped.
void deliver(CallbackSlots& slots, CallbackMsg& msg) {
  const Slot slot = slot_of(msg.kind);
  Ref fn = slots.get(slot);
  if (!fn) return;  // nothing set: the message is dropped
  try {
    Ref args;
    switch (msg.kind) {
      case CallbackMsg::Kind::Order:
      case CallbackMsg::Kind::OrderChanged: args = notice_args(msg.error, msg.order); break;
      case CallbackMsg::Kind::Filled: args = notice_args(msg.error, msg.filled); break;
      case CallbackMsg::Kind::Event:
        args = msg.event ? pair(str(msg.event->code()), str(msg.event->message())) : pair(none(), none());
        break;
    }
    Ref result = Ref::check(PyObject_CallObject(fn.get(), args.get()));
  } catch (...) {
    translate_exception();
    log::error(kTarget, "{} raised {}", slot_name(slot), take_exception_text());
  }
}

void run(std::shared_ptr<Flags> flags, CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots) {
  for (;;) {
    // Waits without the interpreter lock; the exit hook wakes it.
    auto got = receiver.recv();
    if (flags->stop.load()) break;
    if (!got.ok()) break;  // closed and drained
    Locked gil;
    if (flags->stop.load()) break;
    deliver(*slots, *got.value);
  }
  {
    // The stored callables may go with this share.
    Locked gil;
    slots.reset();
  }
  receiver.close();
  flags->done.store(true);
}

PyObject* stop_listeners(PyObject*, PyObject*) {
  return entry([] {
    {
      // The listeners need the interpreter lock to finish.
      Unlocked unlocked;
      auto& r = registry();
      std::vector<Listener> all;
      {
        std::lock_guard lk(r.m);
        r.closed = true;
        all.swap(r.listeners);
      }
      for (auto& l : all) {
        l.flags->stop.store(true);
        l.waker.wake();
      }
      for (auto& l : all) {
        if (l.thread.joinable()) l.thread.join();
      }
    }
    return none();
  });
}

}  // namespace

bool start_listener(CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  if (r.closed) return false;
  // Listeners of released sessions are joined here so that none piles up.
  std::erase_if(r.listeners, [](Listener& l) {
    if (!l.flags->done.load()) return false;
    l.thread.join();
    return true;
  });
  auto flags = std::make_shared<Flags>();
  // Room first: a joinable thread must never be dropped on a failed append.
  r.listeners.reserve(r.listeners.size() + 1);
  std::thread thread;
  auto waker = receiver.waker();
  try {
    thread = std::thread(run, flags, std::move(receiver), std::move(slots));
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("spawn event thread: ") + e.what());
  }
  // Named before the session is handed out, so it is never seen unnamed.
  pthread_setname_np(thread.native_handle(), kThreadName);
  r.listeners.push_back(Listener{std::move(thread), std::move(flags), std::move(waker)});
  return true;
}

void register_exit_hook() {
  static PyMethodDef def = {"_stop_event_listeners", stop_listeners, METH_NOARGS,
                            "Stops and joins the callback listener threads."};
  Ref fn = Ref::check(PyCFunction_NewEx(&def, nullptr, nullptr));
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

}  // namespace orvik::py
