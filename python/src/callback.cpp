#include "callback.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "py_model.hpp"
#include "session.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/thread_start.hpp"
#include "util/told.hpp"

namespace orvik::py {

// ---- slots ------------------------------------------------------------------------

CallbackSlots::~CallbackSlots() { clear(); }

void CallbackSlots::set(Slot slot, PyObject* callable) {
  PyObject* stored = callable == Py_None ? nullptr : callable;
  Py_XINCREF(stored);
  PyObject* old = std::exchange(slots_[static_cast<int>(slot)], stored);
  // Released once the slot holds the new one: releasing may run code that
  // sets a callback.
  Py_XDECREF(old);
}

Ref CallbackSlots::get(Slot slot) const { return Ref::borrow(slots_[static_cast<int>(slot)]); }

int CallbackSlots::traverse(visitproc visit, void* arg) const {
  for (PyObject* s : slots_) Py_VISIT(s);
  return 0;
}

void CallbackSlots::clear() {
  for (PyObject*& s : slots_) Py_CLEAR(s);
}

// ---- the listener -------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "python::callback";
// The kernel keeps 15 bytes of a thread name: "orvik_event_listener" cut to fit.
constexpr const char* kThreadName = "orvik_event_lis";

struct Listener {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  util::Waker<CallbackMsg> waker;
};

struct Registry {
  std::mutex m;
  std::condition_variable changed;  // a listener ended or took the interpreter lock
  std::vector<Listener> listeners;
  int entering = 0;     // listeners between the exit check and holding the interpreter lock
  bool closed = false;  // the interpreter is exiting
};

// Used up to the end of the process; made anew in a forked child, which has
// none of the parent's threads and may hold copies of its locks taken.
Registry* g_registry = new Registry();

Registry& registry() { return *g_registry; }

// The most messages delivered under one hold of the interpreter lock.
constexpr int kBatch = 64;

// How long the exit waits in all for the callbacks still running.
constexpr auto kExitBound = std::chrono::milliseconds(1800);
// Within it, how long they may go on with the sessions still open.
constexpr auto kExitDrain = std::chrono::milliseconds(800);

// The interpreter lock for a listener, unless the interpreter is exiting.
// Checked and counted under the registry lock, so that the exit hook, once it
// has begun finalising, can wait for the listeners already on their way in.
// `enter` takes the interpreter lock and says whether it did.
template <class Enter>
bool enter_interpreter(Enter&& enter) {
  auto& r = registry();
  {
    std::lock_guard lk(r.m);
    if (!may_enter()) return false;
    ++r.entering;
  }
  enter();
  {
    std::lock_guard lk(r.m);
    --r.entering;
  }
  r.changed.notify_all();
  return true;
}

// Keeps a share for good: without the interpreter lock the callables it may
// hold cannot be released.
void abandon(std::shared_ptr<CallbackSlots>& slots) {
  if (slots) new std::shared_ptr<CallbackSlots>(std::move(slots));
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

// A notice carries its record or its error: one with neither has had its
// record dropped for want of memory (args_of), and goes with the error that
// says so, made straight from the constant.
template <class R>
Ref notice_args(const std::optional<std::string>& error, std::optional<R>& record) {
  Ref first = error ? str(*error) : record ? none() : str(util::kNoticeOutOfMemory);
  Ref second = record ? into_py(std::move(*record)) : none();
  return pair(std::move(first), std::move(second));
}

// Whether the exception being handled says that memory ran out.
bool memory_ran_out() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const ErrorSet&) {
    return PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
  } catch (...) {
    return false;
  }
}

// The arguments of a message's callback. A notice whose record memory
// cannot hold goes with the error that says so and no record, as one that
// cannot be read does; none when memory cannot hold even that.
Ref args_of(CallbackMsg& msg) {
  try {
    switch (msg.kind) {
      case CallbackMsg::Kind::Order:
      case CallbackMsg::Kind::OrderChanged: return notice_args(msg.error, msg.order);
      case CallbackMsg::Kind::Filled: return notice_args(msg.error, msg.filled);
      case CallbackMsg::Kind::Event:
        return msg.event ? pair(str(msg.event->code()), str(msg.event->message())) : pair(none(), none());
    }
  } catch (...) {
    if (!memory_ran_out()) throw;
    PyErr_Clear();
  }
  if (msg.kind == CallbackMsg::Kind::Event) return Ref();
  // What the record may have left behind is dropped with it. A notice that
  // carried an error (a rejected order's) keeps it.
  msg.order.reset();
  msg.filled.reset();
  try {
    return pair(str(msg.error ? std::string_view(*msg.error) : util::kNoticeOutOfMemory), none());
  } catch (...) {
    if (!memory_ran_out()) throw;
    PyErr_Clear();
  }
  return Ref();
}

// Calls the callback of one message; its exception is logged and dropped.
// False when memory cannot hold the callback's arguments: the message is
// kept, to be delivered once memory allows.
bool deliver(CallbackSlots& slots, CallbackMsg& msg) {
  const Slot slot = slot_of(msg.kind);
  Ref fn;
  Ref args;
  try {
    fn = slots.get(slot);
    if (!fn) return true;  // nothing set: the message is dropped
    args = args_of(msg);
    if (!args) return false;
    Ref result = Ref::check(PyObject_CallObject(fn.get(), args.get()));
  } catch (const abi::__forced_unwind&) {
    // The thread is being stopped at interpreter exit and no longer holds
    // the interpreter lock: the references stay.
    (void)fn.release();
    (void)args.release();
    throw;
  } catch (...) {
    translate_exception();
    // Out of this thread a std::bad_alloc would end the process.
    util::if_memory_allows([&] { log::error(kTarget, "{} raised {}", slot_name(slot), take_exception_text()); });
    PyErr_Clear();
  }
  return true;
}

// Sets up the calling thread's stack of Python frames, which the
// interpreter makes at the thread's first call of a Python function and
// keeps from then on: made only once memory has run out, it would fail the
// first callback with MemoryError before the callback could start. Holding
// the interpreter lock; a failure only leaves it to that first call.
void prepare_frame_stack() {
  static PyObject* code = nullptr;  // kept for good, as the module's types are
  static PyObject* globals = nullptr;
  if (!code) code = Py_CompileString("None", "<orvik>", Py_eval_input);
  if (code && !globals) globals = PyDict_New();
  if (code && globals) {
    if (PyObject* done = PyEval_EvalCode(code, globals, nullptr)) Py_DECREF(done);
  }
  PyErr_Clear();
}

// Delivers `msg` holding the interpreter lock. When memory cannot hold its
// callback's arguments the lock is let go while the thread waits for memory
// to come back, and it tries again: an event (the disconnect above all) is
// never dropped for want of memory. False when the interpreter began to
// exit meanwhile: the lock is not held then.
bool deliver_held(CallbackSlots& slots, CallbackMsg& msg, PyThreadState* thread) {
  util::MemoryWait wait;
  while (!deliver(slots, msg)) {
    (void)PyEval_SaveThread();
    wait();
    if (!enter_interpreter([&] { PyEval_RestoreThread(thread); })) return false;
  }
  return true;
}

void finished(const std::shared_ptr<std::atomic<bool>>& done) {
  auto& r = registry();
  {
    std::lock_guard lk(r.m);
    done->store(true);
  }
  r.changed.notify_all();
}

// How a listener's start went, told to the thread that starts it.
enum class Start { Ready, NoMemory, Exiting };
using Started = util::Told<Start>;

void run(std::shared_ptr<std::atomic<bool>> done, CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots,
         PyInterpreterState* interp, std::shared_ptr<Started> started) {
  // However the thread ends, its starter hears of it.
  struct Ended {
    Started& started;
    ~Ended() { started.tell(Start::Exiting); }
  } const ended{*started};
  try {
    // The thread's interpreter state is made once and kept between messages:
    // making and dropping it for each one would cost more than the delivery.
    // Made here rather than by PyGILState_Ensure, which ends the process
    // when memory cannot hold it.
    PyThreadState* thread = nullptr;
    const bool entered = enter_interpreter([&] {
      thread = PyThreadState_New(interp);
      if (thread != nullptr) PyEval_RestoreThread(thread);
    });
    if (entered && thread == nullptr) started->tell(Start::NoMemory);
    if (entered && thread != nullptr) {
      prepare_frame_stack();
      started->tell(Start::Ready);
      (void)PyEval_SaveThread();
      for (;;) {
        // Waits without the interpreter lock; ends once the channel is closed
        // (or, at exit, finished) and drained.
        auto got = receiver.recv();
        if (!got.ok()) break;
        if (!enter_interpreter([&] { PyEval_RestoreThread(thread); })) break;
        bool held = deliver_held(*slots, *got.value, thread);
        // What has come meanwhile (a fill right behind its order notice, a
        // burst) goes out under the same hold of the interpreter lock, a
        // bounded number at a time so that other threads get their turn. The
        // channel's lock is never held by anyone waiting for the interpreter.
        for (int more = 0; held && more < kBatch && may_enter(); ++more) {
          auto next = receiver.try_recv();
          if (!next.ok()) break;
          held = deliver_held(*slots, *next.value, thread);
        }
        if (!held) break;
        (void)PyEval_SaveThread();
      }
      // The stored callables may go with this share; the thread state goes
      // last.
      if (enter_interpreter([&] { PyEval_RestoreThread(thread); })) {
        slots.reset();
        PyThreadState_Clear(thread);
        (void)PyEval_SaveThread();
        PyThreadState_Delete(thread);
      }
    }
    abandon(slots);  // unless released above
  } catch (const abi::__forced_unwind&) {
    // Stopped by the interpreter (or by `relock`) while exiting.
    abandon(slots);
    finished(done);
    throw;
  }
  receiver.close();
  finished(done);
}

PyObject* stop_listeners(PyObject*, PyObject*) {
  return entry([] {
    const auto start = std::chrono::steady_clock::now();
    auto& r = registry();
    std::vector<Listener> all;
    {
      std::lock_guard lk(r.m);
      r.closed = true;
      all.swap(r.listeners);
    }
    // The listeners need the interpreter lock to deliver what has come.
    without_gil([&] {
      // What has been received is still delivered; nothing waits for more.
      for (auto& l : all) l.waker.finish();
      const auto all_done = [&] {
        return std::all_of(all.begin(), all.end(), [](const Listener& l) { return l.done->load(); });
      };
      {
        std::unique_lock lk(r.m);
        r.changed.wait_until(lk, start + kExitDrain, all_done);
      }
      // Closing the connections fails the calls still waiting for a reply,
      // so that callbacks blocked in one return.
      SdkHandle::close_all(start + kExitBound);
      std::unique_lock lk(r.m);
      r.changed.wait_until(lk, start + kExitBound, all_done);
      // From here on no listener enters the interpreter; those already on
      // their way in are waited for.
      begin_finalising();
      r.changed.wait_until(lk, start + kExitBound + kExitDrain / 4, [&] { return r.entering == 0; });
    });
    for (auto& l : all) {
      if (!l.thread.joinable()) continue;
      // A listener still in a callback is left to the interpreter, which
      // stops it if it tries to come back.
      if (l.done->load()) {
        without_gil([&] { l.thread.join(); });
      } else {
        l.thread.detach();
      }
    }
    return none();
  });
}

void after_fork_in_child() {
  g_registry = new Registry();
  SdkHandle::after_fork_in_child();
  TypeCreation::after_fork_in_child();
}

}  // namespace

bool start_listener(CallbackReceiver receiver, std::shared_ptr<CallbackSlots> slots, PyInterpreterState* interp) {
  auto& r = registry();
  auto started = std::make_shared<Started>();
  {
    std::lock_guard lk(r.m);
    if (r.closed) return false;
    // Listeners of released sessions are joined here so that none piles up.
    std::erase_if(r.listeners, [](Listener& l) {
      if (!l.done->load()) return false;
      l.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Room first: a joinable thread must never be dropped on a failed append.
    r.listeners.reserve(r.listeners.size() + 1);
    std::thread thread;
    auto waker = receiver.waker();
    try {
      thread = util::start_thread(
          [done, receiver = std::move(receiver), slots = std::move(slots), interp, started]() mutable {
            run(std::move(done), std::move(receiver), std::move(slots), interp, std::move(started));
          });
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("spawn event thread: ") + e.what());
    }
    // Named before the session is handed out, so it is never seen unnamed.
    pthread_setname_np(thread.native_handle(), kThreadName);
    r.listeners.push_back(Listener{std::move(thread), std::move(done), std::move(waker)});
  }
  // The session is handed out only once its listener can deliver: set up
  // later, with memory short by then, it could not.
  switch (started->wait()) {
    case Start::Ready: return true;
    case Start::NoMemory: throw std::bad_alloc();
    default: return false;
  }
}

namespace {

// Changed and read with the interpreter lock held.
bool g_collecting = false;

PyObject* gc_phase(PyObject*, PyObject* args) {
  PyObject *phase = nullptr, *info = nullptr;
  if (!PyArg_UnpackTuple(args, "_gc_phase", 2, 2, &phase, &info)) return nullptr;
  g_collecting = PyUnicode_Check(phase) && PyUnicode_CompareWithASCIIString(phase, "start") == 0;
  return none().release();
}

}  // namespace

bool collecting() { return g_collecting; }

void register_exit_hook() {
  static PyMethodDef def = {"_stop_event_listeners", stop_listeners, METH_NOARGS,
                            "Stops and joins the callback listener threads."};
  Ref fn = Ref::check(PyCFunction_NewEx(&def, nullptr, nullptr));
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  static PyMethodDef phase_def = {"_gc_phase", gc_phase, METH_VARARGS, "Follows the collector's phases."};
  Ref phase_fn = Ref::check(PyCFunction_NewEx(&phase_def, nullptr, nullptr));
  Ref gc = Ref::check(PyImport_ImportModule("gc"));
  Ref callbacks = Ref::check(PyObject_GetAttrString(gc.get(), "callbacks"));
  if (PyList_Append(callbacks.get(), phase_fn.get()) < 0) throw ErrorSet{};
  if (const int e = pthread_atfork(nullptr, nullptr, &after_fork_in_child); e != 0) {
    throw std::system_error(e, std::generic_category(), "pthread_atfork");
  }
}

}  // namespace orvik::py
