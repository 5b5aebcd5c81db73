#pragma once
// A thin C++ layer over the CPython limited API: owned references, guards for
// the interpreter lock, one translation of C++ failures into Python
// exceptions at every entry point, argument binding, a heap-type builder and
// the instances of our classes with their borrow flag.
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/memory.hpp"

namespace orvik::py {

// ---- owned references -------------------------------------------------------

// Thrown once a Python exception is pending; entry points turn it into the
// failure return of their slot.
struct ErrorSet {};

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Takes a result of the C API: null means a pending exception.
  static Ref check(PyObject* o) {
    if (!o) throw ErrorSet{};
    return Ref(o);
  }
  Ref(const Ref& o) : o_(o.o_) { Py_XINCREF(o_); }
  Ref(Ref&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(o_, o.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// ---- the interpreter lock ---------------------------------------------------

// Interpreter exit. Once the exit hook has begun finalising, only the thread
// running the exit may take the interpreter lock again: any other thread of
// ours that would is stopped instead (see `relock`).
void begin_finalising();
// False once finalising has begun, unless this thread runs the exit.
bool may_enter();

// Takes the interpreter lock back after `PyEval_SaveThread`. A thread that may
// no longer enter is ended here with a forced unwind, as the interpreter
// itself ends threads during finalisation: never call this from a destructor
// or a noexcept function.
void relock(PyThreadState* state);

// Runs `f` without the interpreter lock: never wait on the network or on one
// of our locks while holding it. The lock is taken back here, not in a
// destructor, so that a thread stopped at that point can unwind.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (const abi::__forced_unwind&) {
      throw;  // this thread is being stopped: it holds no lock to take back
    } catch (...) {
      relock(state);
      throw;
    }
    relock(state);
  } else {
    std::optional<R> r;
    try {
      r.emplace(f());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      relock(state);
      throw;
    }
    relock(state);
    return std::move(*r);
  }
}

// Runs `f` holding the interpreter lock, from inside `without_gil` on the
// same thread and holding no lock of ours. False, `f` not run, once this
// thread may no longer enter. `f` throws nothing: a Python exception it
// sets stays pending for this thread.
template <class F>
bool with_gil(F&& f) {
  if (!may_enter()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  f();
  PyGILState_Release(state);
  return true;
}

// Signals. The interpreter runs its signal handlers on its main thread only.
// Remembers which thread that is (at import, holding the interpreter lock).
void remember_main_thread();
bool on_main_thread();
// Without the interpreter lock and holding no lock of ours: takes the
// interpreter lock, runs the handlers of signals that came, and gives it up
// again. True when a handler raised: its exception stays pending for this
// thread.
bool signal_raised();

// ---- raising ------------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message);
// The exception of an abandoned native operation (a BaseException).
[[noreturn]] void raise_internal(const std::string& message);
PyObject* internal_failure_type();
// Made when the module loads: made at the failure, it could fail for the
// same want of memory.
void make_internal_failure_type();
// The text of the pending exception, which stays pending.
std::string pending_text();

// Runs at every entry point: the pending Python exception for a C++ failure
// in flight (call from a catch block only).
void translate_exception() noexcept;

// The entries are not noexcept: a thread that the interpreter (or `relock`)
// stops unwinds through them, and a forced unwind must never be swallowed.
template <class F>
PyObject* entry(F&& f) {
  util::prepare_thread_storage();
  try {
    return f().release();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class F>
int entry_int(F&& f) {
  util::prepare_thread_storage();
  try {
    f();
    return 0;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

// Inside deallocation: a failure is reported as unraisable and goes no further.
template <class F>
void entry_unraisable(PyObject* context, F&& f) {
  util::prepare_thread_storage();
  try {
    f();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    translate_exception();
    PyErr_WriteUnraisable(context);
  }
}

// ---- values -------------------------------------------------------------------

Ref str(std::string_view s);
Ref none();
Ref boolean(bool b);
Ref integer(long long v);
Ref floating(double v);

// The object type's qualified name, as conversion errors show it.
std::string type_name(PyObject* o);
// TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion(PyObject* o, std::string_view target);

// A str's UTF-8 text (the binding layer's name for a text is "PyString").
std::string to_text(PyObject* o);
std::int64_t to_i64(PyObject* o);
std::int32_t to_i32(PyObject* o);
double to_f64(PyObject* o);
// Exactly True or False.
bool to_bool(PyObject* o);

// Text forms: a text in double quotes with escapes; floats in their two forms.
// Which characters are escaped besides quotes, backslashes and controls:
enum class Escape {
  Unprintable,  // also non-printable characters and combining marks (it asks
                // the interpreter which those are: hold the interpreter lock)
  Controls,     // nothing else: every other character as it is
};
std::string text_literal(std::string_view s, Escape escape = Escape::Unprintable);
std::string float_text(double v);           // 66.0 -> "66.0", 1e16 -> "1e16"
std::string optional_float_text(double v);  // 66.0 -> "66", 1e21 -> "1000000000000000000000"

// ---- arguments ------------------------------------------------------------------

// A method's parameters, all positional-or-keyword; the first `required` are required.
struct Signature {
  const char* full_name;  // "CoreSDK.login()"
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// Fills `out[i]` with the borrowed object bound to parameter i (or null).
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Params {
  const char* full_name;
  std::array<const char*, N> names;
  std::size_t required = N;

  std::array<PyObject*, N> bind(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    py::bind(Signature{full_name, names.data(), N, required}, args, kwargs, out.data());
    return out;
  }
};

// Replaces a pending TypeError by "argument '<name>': <text>".
void prefix_type_error(const char* name);

// Runs one argument's conversion; a TypeError gets the parameter's name.
template <class F>
auto argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const ErrorSet&) {
    prefix_type_error(name);
    throw;
  }
}

// Absent or None is nothing.
inline bool given(PyObject* o) { return o && o != Py_None; }

// ---- heap types -------------------------------------------------------------------

// Keeps a text for the life of the process (type names, docs and tables are
// referenced by the interpreter forever).
const char* keep(std::string text);

// The flags and the cast of a method taking positional and keyword arguments:
// `fn(self, args, kwargs)`.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction with_keywords(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

class TypeBuilder {
 public:
  TypeBuilder(std::string_view python_name, std::size_t basic_size);

  TypeBuilder& doc(std::string text);
  TypeBuilder& subclassable();
  // Tracked by the cyclic garbage collector: give Py_tp_traverse and Py_tp_clear too.
  TypeBuilder& collected();
  TypeBuilder& slot(int id, void* fn);
  TypeBuilder& method(const char* name, PyCFunction fn, int flags, std::string doc);
  TypeBuilder& getset(std::string_view name, getter get, setter set, std::string_view doc);
  TypeBuilder& constructor(newfunc fn);
  TypeBuilder& dealloc(destructor fn);

  // A new reference to the type, or null with the interpreter's error pending.
  PyObject* build();

  const std::string& python_name() const { return python_name_; }

 private:
  std::string python_name_;
  std::size_t basic_size_;
  std::string doc_;
  unsigned flags_ = Py_TPFLAGS_DEFAULT;
  std::vector<PyType_Slot> own_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  newfunc new_ = nullptr;
  destructor dealloc_ = nullptr;
};

// The refusing constructor of classes that Python cannot call.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

// Once-only creation of the type objects. The interpreter lock guards the
// cells; a thread that finds another one creating a class waits for it
// without the interpreter lock (the creator may give the lock up while it
// works, for example when the creation runs a garbage collection).
class TypeCreation {
 public:
  // Waits, without the interpreter lock, until `busy` is false.
  static void wait_while(const bool& busy);
  // Sets `busy`, waking the waiters when it becomes false.
  static void set(bool& busy, bool value);
  // In a forked child: forgets the parent's lock.
  static void after_fork_in_child();
};

// Class creation failures, worded as the callers need them. Memory that ran
// out stays the MemoryError it is: no failure of the class.
void wrap_class_error(std::string_view python_name);
void wrap_members_error(std::string_view python_name);

// ---- instances ------------------------------------------------------------------

// Specialised per C++ value type that Python sees:
//   static constexpr std::string_view name;       the Python name
//   static void define(TypeBuilder&);             doc, slots, methods, attributes
//   static bool members(PyObject* type);          optional: class attributes;
//                                                 false when one cannot be set
template <class T>
struct PyClass;

template <class T>
concept HasMembers = requires(PyObject* t) {
  { PyClass<T>::members(t) } -> std::same_as<bool>;
};

constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Object header, the value inline, then the borrow counter (0 free, n > 0
// shared borrows, -1 one exclusive borrow). The interpreter lock guards it.
template <class T>
struct Layout {
  static constexpr std::size_t value_offset = align_up(sizeof(PyObject), alignof(T));
  static constexpr std::size_t borrow_offset = align_up(value_offset + sizeof(T), alignof(Py_ssize_t));
  static constexpr std::size_t size = borrow_offset + sizeof(Py_ssize_t);

  static T* value(PyObject* o) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(o) + value_offset));
  }
  static Py_ssize_t& borrow(PyObject* o) {
    return *reinterpret_cast<Py_ssize_t*>(reinterpret_cast<char*>(o) + borrow_offset);
  }
};

template <class T>
class Class {
 public:
  using L = Layout<T>;

  // Read access for a scope.
  class Shared {
   public:
    explicit Shared(PyObject* o) : o_(o) { ++L::borrow(o_); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { --L::borrow(o_); }
    const T& operator*() const { return *L::value(o_); }
    const T* operator->() const { return L::value(o_); }

   private:
    PyObject* o_;
  };

  // Write access for a scope.
  class Exclusive {
   public:
    explicit Exclusive(PyObject* o) : o_(o) { L::borrow(o_) = -1; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { L::borrow(o_) = 0; }
    T& operator*() const { return *L::value(o_); }
    T* operator->() const { return L::value(o_); }

   private:
    PyObject* o_;
  };

  static std::string_view name() { return PyClass<T>::name; }

  // The type object, made on first need; null with the interpreter's
  // MemoryError pending when memory ran out, and with a RuntimeError caused
  // by the failure otherwise (module initialisation reports that error).
  // Nothing is kept of a type that could not be made whole: the next need
  // makes it afresh.
  // Every thread gets the same type object: a second thread that comes while
  // the first creates it waits for that one; the creating thread itself, asking
  // again while it makes the members, gets the type without them.
  static PyObject* type_or_error() {
    for (;;) {
      if (ready_) return cell_;
      if (!creating_) break;
      if (creator_ == std::this_thread::get_id()) return cell_;
      TypeCreation::wait_while(creating_);
    }
    TypeCreation::set(creating_, true);
    creator_ = std::this_thread::get_id();
    struct Done {
      ~Done() {
        creator_ = {};
        TypeCreation::set(creating_, false);
      }
    } done;
    TypeBuilder b(PyClass<T>::name, L::size);
    b.dealloc(&Class::dealloc);
    PyClass<T>::define(b);
    PyObject* t = b.build();
    if (!t) {
      wrap_class_error(PyClass<T>::name);
      return nullptr;
    }
    // Members are instances of the class itself: they find the type here.
    cell_ = t;
    if constexpr (HasMembers<T>) {
      bool stored = false;
      try {
        stored = PyClass<T>::members(t);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A member that cannot be made abandons the operation unwrapped.
        cell_ = nullptr;
        Py_DECREF(t);
        throw;
      }
      if (!stored) {
        cell_ = nullptr;
        Py_DECREF(t);
        wrap_members_error(PyClass<T>::name);
        wrap_class_error(PyClass<T>::name);
        return nullptr;
      }
    }
    ready_ = true;
    return t;
  }

  // The type object; memory that ran out raises MemoryError, any other
  // failure is printed and abandons the operation.
  static PyTypeObject* type() {
    PyObject* t = type_or_error();
    if (!t) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw ErrorSet{};
      PyErr_PrintEx(0);
      raise_internal("failed to create type object for " + std::string(PyClass<T>::name));
    }
    return reinterpret_cast<PyTypeObject*>(t);
  }

  static bool is_instance(PyObject* o) {
    PyTypeObject* t = type();
    return Py_TYPE(o) == t || PyType_IsSubtype(Py_TYPE(o), t);
  }

  static void check(PyObject* o) {
    if (!is_instance(o)) raise_conversion(o, PyClass<T>::name);
  }

  static Shared borrow(PyObject* o) {
    check(o);
    if (L::borrow(o) == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    return Shared(o);
  }

  static Exclusive borrow_mut(PyObject* o) {
    check(o);
    if (L::borrow(o) != 0) raise(PyExc_RuntimeError, "Already borrowed");
    return Exclusive(o);
  }

  static T copy(PyObject* o) {
    check(o);
    if (L::borrow(o) == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    return *L::value(o);
  }

  // A new instance of `type` (the class or a subclass) owning `value`; the
  // interpreter's error when allocation fails.
  // The value is moved only once the object exists: on failure the caller
  // still owns it.
  static Ref construct(PyTypeObject* type, T&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!o) throw ErrorSet{};
    new (L::value(o)) T(std::move(value));
    L::borrow(o) = 0;
    return Ref::steal(o);
  }

  // A new instance made by the library itself: memory running out raises
  // MemoryError; any other failure abandons the operation in progress.
  static Ref wrap(T value) {
    PyTypeObject* t = type();
    try {
      return construct(t, std::move(value));
    } catch (const ErrorSet&) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
      const std::string text = PyErr_Occurred() ? pending_text() : "attempted to fetch exception but none was set";
      PyErr_Clear();
      raise_internal(text);
    }
  }

 private:
  static void dealloc(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (PyType_GetFlags(t) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(o);
    entry_unraisable(o, [&] {
      if constexpr (requires(T& v) { PyClass<T>::release(v); }) {
        PyClass<T>::release(*L::value(o));
      }
      L::value(o)->~T();
    });
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
    free_fn(o);
    Py_DECREF(t);
  }

  // Guarded by the interpreter lock (`creating_` also by the creation lock).
  static inline PyObject* cell_ = nullptr;
  static inline bool ready_ = false;
  static inline bool creating_ = false;
  static inline std::thread::id creator_{};
};

}  // namespace orvik::py
