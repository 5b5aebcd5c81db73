/*
 * Gives the extension its shared plumbing with CPython: a gate that stops other threads from
 * re-entering the interpreter once finalising has begun, signal checks, the mapping of C++
 * exceptions onto Python errors, conversions between Python objects and C++ values, and display
 * texts for strings and floats. Argument binding turns positional and keyword arguments into a
 * fixed array of borrowed objects, with CPython-style TypeError texts. TypeBuilder gathers slots,
 * methods and attributes into tables that live for the whole process and builds a heap type from
 * them. TypeCreation lets threads wait while a type is being created, and failures met while a
 * class is set up are rewrapped as RuntimeErrors that keep the first error as their cause.
 */
#include "py.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "orvik/base/json.hpp"

namespace orvik::py {

// ---- the interpreter lock ---------------------------------------------------

namespace {

// Set once by begin_finalising and never cleared; from then on only the thread that set it may
// enter the interpreter.
std::atomic<bool> g_finalising{false};
std::thread::id g_exit_thread;  // written before g_finalising is set

}  // namespace

// The id is stored before the flag. A thread whose load of the flag reads true therefore also sees
// the id.
void begin_finalising() {
  g_exit_thread = std::this_thread::get_id();
  g_finalising.store(true);
}

// Because of the short-circuit, g_exit_thread is read only after the flag reads true, so the read
// is ordered after its write.
bool may_enter() { return !g_finalising.load() || std::this_thread::get_id() == g_exit_thread; }

// `state` is the one saved when this thread let go of the lock. Once finalising has begun, any
// thread but the exit thread ends here through pthread_exit and never holds the lock again.
void relock(PyThreadState* state) {
  // Returning into the interpreter now could meet it half torn down.
  if (!may_enter()) pthread_exit(nullptr);
  PyEval_RestoreThread(state);
}

// ---- signals ------------------------------------------------------------------

namespace {
// Zero means not yet known, and on_main_thread answers false until then.
std::atomic<unsigned long> g_main_thread{0};
}

// Asks threading for its main thread rather than taking the calling thread, so the answer holds
// even if the module is imported from another thread. Any step that fails leaves its Python error
// pending and throws ErrorSet.
void remember_main_thread() {
  Ref threading = Ref::check(PyImport_ImportModule("threading"));
  Ref main = Ref::check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = Ref::check(PyObject_GetAttrString(main.get(), "ident"));
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  // The conversion returns a valid-looking value when it fails, so only a pending error shows that
  // it did.
  if (PyErr_Occurred()) throw ErrorSet{};
  g_main_thread.store(id);
}

bool on_main_thread() { return g_main_thread.load() != 0 && PyThread_get_thread_ident() == g_main_thread.load(); }

// Called without the interpreter lock: it takes the lock just long enough to run pending signal
// handlers. True means a handler raised, and its exception is left pending on this thread for the
// caller to report.
bool signal_raised() {
  // Past the start of finalising, the handlers are the interpreter's own business.
  if (!may_enter()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() < 0;
  PyGILState_Release(state);
  return raised;
}

// ---- raising ------------------------------------------------------------------

void raise(PyObject* type, const std::string& message) {
  // The whole text, NULs included; bytes that are no UTF-8 become U+FFFD
  // rather than a decoding error in place of the exception meant.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If the decoding itself fails, for lack of memory, that error is the one left pending.
  if (!text) throw ErrorSet{};
  PyErr_SetObject(type, text.get());
  // Never returns. The thrown ErrorSet carries no text, because the Python error is already set.
  throw ErrorSet{};
}

namespace {
// Kept for the life of the process, like the classes.
PyObject* g_internal_failure = nullptr;
}  // namespace

// Runs once per process; a second module load reuses the type. Because its base is BaseException,
// `except Exception` does not catch it.
void make_internal_failure_type() {
  if (g_internal_failure) return;
  g_internal_failure = PyErr_NewExceptionWithDoc(
      "_orvik_qel.InternalFailure", "A native operation of the library was abandoned.", PyExc_BaseException, nullptr);
  if (!g_internal_failure) throw ErrorSet{};
}

PyObject* internal_failure_type() { return g_internal_failure; }

namespace {

// Before the type exists, SystemError is used instead.
void set_internal(const std::string& message) {
  PyObject* type = internal_failure_type();
  PyErr_SetString(type ? type : PyExc_SystemError, message.c_str());
}

// Failure gives empty text and clears the error, so this is only for building messages.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

void raise_internal(const std::string& message) {
  set_internal(message);
  throw ErrorSet{};
}

// Reads str() of the pending exception without consuming it: fetch, normalise, convert, restore.
// If str() fails, the text is empty and that second error is cleared, so the original stays
// pending.
std::string pending_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      text = utf8(s);
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
  return text;
}

// Must be called inside a catch block, since it rethrows the active exception. The json clause has
// to come before std::exception, because the json exception type derives from it. An ErrorSet with
// no Python error behind it still leaves a SystemError set.
void translate_exception() noexcept {
  try {
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const nlohmann::json::exception& e) {
    set_internal(json::error_text(e.what()));
  } catch (const std::exception& e) {
    set_internal(e.what());
  } catch (...) {
    set_internal("unknown native failure");
  }
}

// ---- values -------------------------------------------------------------------

Ref str(std::string_view s) {
  // Texts from the server are valid UTF-8; a stray byte must not fail a call.
  return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref none() { return Ref::borrow(Py_None); }
Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref integer(long long v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref floating(double v) { return Ref::check(PyFloat_FromDouble(v)); }

// Any failure gives the placeholder text and clears its error, so this can run while another error
// is being built.
std::string type_name(PyObject* o) {
  PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
  if (!q || !PyUnicode_Check(q)) {
    Py_XDECREF(q);
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(q, &n);
  std::string out = p ? std::string(p, static_cast<std::size_t>(n)) : "<failed to extract type name>";
  if (!p) PyErr_Clear();
  Py_DECREF(q);
  return out;
}

// For example, passing 3 where text is wanted raises "'int' object cannot be converted to
// 'PyString'".
void raise_conversion(PyObject* o, std::string_view target) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
}

// Accepts str and its subclasses. A string that cannot be encoded to UTF-8, such as one with a
// lone surrogate, leaves the encoder's error pending.
std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_conversion(o, "PyString");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) throw ErrorSet{};
  return std::string(p, static_cast<std::size_t>(n));
}

// PyNumber_Index takes int and objects with __index__ and refuses float with TypeError. -1 is a
// valid result, so only a pending error marks failure, and values beyond 64 bits give
// OverflowError.
std::int64_t to_i64(PyObject* o) {
  Ref index = Ref::check(PyNumber_Index(o));
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
  return v;
}

std::int32_t to_i32(PyObject* o) {
  const std::int64_t v = to_i64(o);
  // For example, 2**31 passes to_i64 as 2147483648 and is refused here.
  if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, "value out of range for a 32-bit signed integer");
  return static_cast<std::int32_t>(v);
}

double to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw ErrorSet{};
  return v;
}

// Only the True and False singletons pass; 1, 0 and None are refused.
bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_conversion(o, "PyBool");
}

// ---- text forms -------------------------------------------------------------------

namespace {

// unicodedata.category, looked up once; null when it is not available.
PyObject* category_function() {
  // `tried` is set before the import is attempted, so a failed import is never retried. `fn` is a
  // strong reference kept for the process.
  static PyObject* fn = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (PyObject* mod = PyImport_ImportModule("unicodedata")) {
      fn = PyObject_GetAttrString(mod, "category");
      Py_DECREF(mod);
    }
    if (!fn) PyErr_Clear();
  }
  return fn;
}

// Non-printable characters and combining marks are shown as escapes.
bool escape_non_ascii(char32_t cp) {
  // These ranges are escaped whatever the category lookup would say.
  if ((cp >= 0xFF9E && cp <= 0xFF9F) || (cp >= 0x1F3FB && cp <= 0x1F3FF)) return true;
  PyObject* fn = category_function();
  // Without unicodedata, non-ASCII characters outside those ranges are shown as they are.
  if (!fn) return false;
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  if (!ch) {
    PyErr_Clear();
    return true;
  }
  Ref cat = Ref::steal(PyObject_CallFunctionObjArgs(fn, ch.get(), nullptr));
  if (!cat) {
    PyErr_Clear();
    return false;
  }
  const std::string c = utf8(cat.get());
  // The Unicode categories for control, format, surrogate, private-use and unassigned characters,
  // the space and line/paragraph separators, and nonspacing and enclosing marks.
  return c == "Cc" || c == "Cf" || c == "Cs" || c == "Co" || c == "Cn" || c == "Zl" || c == "Zp" || c == "Zs" ||
         c == "Mn" || c == "Me";
}

// Decodes one UTF-8 sequence at s[i]; a bad byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte gives the length. For example, 0xC3 >> 5 == 0x6 gives 2 bytes, and 0xE2 >> 4 ==
  // 0xE gives 3. Continuation bytes and 0xF8 and above give 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Only one byte is consumed, so each stray byte yields one U+FFFD and decoding resumes at the
  // next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    // The lead byte alone is consumed, and the bad byte is read afresh as a lead on the next call.
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Worked example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  i += len;
  return cp;
}

// The inverse of next_code_point, writing one to four bytes depending on the size of the value.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// With no precision given, to_chars writes the shortest text that reads back to the same double.
// Even the fixed form of the largest double, about 309 digits, fits the buffer.
std::string chars(double v, std::chars_format f) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, r.ptr);
}

// Fills `out` and returns true only for NaN and the infinities.
bool special(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string text_literal(std::string_view s, Escape escape) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control || (escape == Escape::Unprintable && cp >= 0x80 && escape_non_ascii(cp))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  std::string out;
  if (special(v, out)) return out;
  const double a = std::fabs(v);
  // Magnitudes of 1e16 and above, and nonzero magnitudes below 1e-4, use the exponent form; zero
  // takes the fixed path.
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    out = chars(v, std::chars_format::scientific);
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    const auto e = out.find('e');
    // Trace: "1.5e-05" gives exp "-05", which is negative; dropping the sign leaves "05", and
    // dropping leading zeros leaves "5", so the result is "1.5e-5". "1e+16" becomes "1e16".
    std::string exp = out.substr(e + 1);
    const bool negative = exp[0] == '-';
    exp.erase(0, (exp[0] == '-' || exp[0] == '+') ? 1 : 0);
    // The size-1 bound keeps at least one digit, so an exponent of all zeros would keep a single
    // "0".
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return out.substr(0, e + 1) + (negative ? "-" : "") + exp;
  }
  out = chars(v, std::chars_format::fixed);
  // The shortest fixed form of 2.0 is "2", so this gives "2.0"; -0.0 gives "-0.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Unlike float_text, no ".0" is added and there is no exponent form: 2.0 gives "2", and 1e20 gives
// all its digits.
std::string optional_float_text(double v) {
  std::string out;
  if (special(v, out)) return out;
  return chars(v, std::chars_format::fixed);
}

// ---- arguments ------------------------------------------------------------------

namespace {

// {a} gives 'a', {a, b} gives 'a' and 'b', and {a, b, c} gives 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

// `out` must have sig.count slots. Each filled slot is a borrowed reference, valid while args and
// kwargs live, and a null slot means the argument was not given. Only the first sig.required slots
// are checked for missing arguments.
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) throw ErrorSet{};
  const auto n = static_cast<std::size_t>(given);
  if (n > sig.count) {
    // For example, with 1 required, 3 in all and 4 given, the text reads "takes from 1 to 3
    // positional arguments but 4 were given".
    const std::string takes = sig.required == sig.count ? fmt::format("{}", sig.count)
                                                        : fmt::format("from {} to {}", sig.required, sig.count);
    raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given", sig.full_name, takes, n,
                                       n == 1 ? "was" : "were"));
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, fmt::format("{} keywords must be strings", sig.full_name));
      std::size_t index = sig.count;
      for (std::size_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
          index = i;
          break;
        }
      }
      if (index == sig.count) {
        raise(PyExc_TypeError,
              fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name, utf8(key)));
      }
      // A keyword naming a slot already filled by a positional argument is refused.
      if (out[index]) {
        raise(PyExc_TypeError,
              fmt::format("{} got multiple values for argument '{}'", sig.full_name, sig.names[index]));
      }
      out[index] = value;
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional argument{}: {}", sig.full_name,
                                       missing.size(), missing.size() == 1 ? "" : "s", quoted_names(missing)));
  }
}

// Only TypeError is reworded, as in "argument 'url': 'int' object cannot be converted to
// 'PyString'". The new error carries only the old one's text; other errors pass through unchanged.
void prefix_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  const std::string text = pending_text();
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", name, text).c_str());
}

// ---- heap types -------------------------------------------------------------------

const char* keep(std::string text) {
  // A deque does not move its existing elements on push_back, and the store is never freed. Every
  // pointer returned therefore stays valid until the process ends.
  static auto* store = new std::deque<std::string>();
  store->push_back(std::move(text));
  return store->back().c_str();
}

TypeBuilder::TypeBuilder(std::string_view python_name, std::size_t basic_size)
    : python_name_(python_name), basic_size_(basic_size) {}

TypeBuilder& TypeBuilder::doc(std::string text) {
  doc_ = std::move(text);
  return *this;
}

TypeBuilder& TypeBuilder::subclassable() {
  flags_ |= Py_TPFLAGS_BASETYPE;
  return *this;
}

TypeBuilder& TypeBuilder::collected() {
  flags_ |= Py_TPFLAGS_HAVE_GC;
  return *this;
}

// These slots are added after doc, base and dealloc, in the order they are given.
TypeBuilder& TypeBuilder::slot(int id, void* fn) {
  own_.push_back({id, fn});
  return *this;
}

TypeBuilder& TypeBuilder::method(const char* name, PyCFunction fn, int flags, std::string doc) {
  // Both texts are copied into keep, so callers may pass temporaries such as the results of
  // method_doc.
  methods_.push_back({keep(name), fn, flags, keep(std::move(doc))});
  return *this;
}

TypeBuilder& TypeBuilder::getset(std::string_view name, getter get, setter set, std::string_view doc) {
  // An empty doc becomes a null pointer, so the attribute has no docstring.
  getset_.push_back({keep(std::string(name)), get, set, doc.empty() ? nullptr : keep(std::string(doc)), nullptr});
  return *this;
}

TypeBuilder& TypeBuilder::constructor(newfunc fn) {
  new_ = fn;
  return *this;
}

TypeBuilder& TypeBuilder::dealloc(destructor fn) {
  dealloc_ = fn;
  return *this;
}

PyObject* TypeBuilder::build() {
  // The interpreter keeps pointers into the name and the tables: they live
  // as long as the process, like the type.
  std::vector<PyType_Slot> slots;
  if (!doc_.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(keep(doc_))});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (dealloc_) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  for (const auto& s : own_) slots.push_back(s);
  if (!methods_.empty()) {
    // The tables end with an all-null entry, which CPython needs to find their end. Like the spec,
    // they are never freed.
    auto* table = new PyMethodDef[methods_.size() + 1];
    std::copy(methods_.begin(), methods_.end(), table);
    table[methods_.size()] = {nullptr, nullptr, 0, nullptr};
    slots.push_back({Py_tp_methods, table});
  }
  if (!getset_.empty()) {
    auto* table = new PyGetSetDef[getset_.size() + 1];
    std::copy(getset_.begin(), getset_.end(), table);
    table[getset_.size()] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    slots.push_back({Py_tp_getset, table});
  }
  // A class with no constructor raises TypeError when it is called.
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_ ? new_ : &no_constructor)});
  auto* kept_slots = new PyType_Slot[slots.size() + 1];
  std::copy(slots.begin(), slots.end(), kept_slots);
  kept_slots[slots.size()] = {0, nullptr};
  // The part before the last dot becomes __module__, so the type reports "builtins" as its module
  // and the bare name as its __name__.
  auto* spec = new PyType_Spec{keep("builtins." + python_name_), static_cast<int>(basic_size_), 0, flags_, kept_slots};
  PyObject* type = PyType_FromSpec(spec);
  // CPython 3.11 fails with nothing set where memory cannot hold its copy
  // of the type's name.
  if (!type && !PyErr_Occurred()) PyErr_NoMemory();
  return type;
}

namespace {

struct CreationSync {
  std::mutex m;
  std::condition_variable cv;
};

// Made anew in a forked child: the parent's may have been copied while held.
CreationSync* g_creation = new CreationSync();

}  // namespace

// The interpreter lock is let go while waiting, so the creating thread can take it and finish.
// `busy` is read only under the mutex.
void TypeCreation::wait_while(const bool& busy) {
  without_gil([&] {
    std::unique_lock lk(g_creation->m);
    g_creation->cv.wait(lk, [&] { return !busy; });
  });
}

// The flag is written under the mutex, and every waiter is woken once the mutex has been released.
void TypeCreation::set(bool& busy, bool value) {
  {
    std::lock_guard lk(g_creation->m);
    busy = value;
  }
  g_creation->cv.notify_all();
}

// The parent's object is left alone and never destroyed, since its mutex may be held by a thread
// that does not exist in the child.
void TypeCreation::after_fork_in_child() { g_creation = new CreationSync(); }

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

namespace {

// Replaces the pending exception by a RuntimeError caused by it.
void wrap_pending(const std::string& message) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // With nothing pending, a SystemError is made so that there is still a cause to attach.
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // Storing the traceback on the instance keeps it visible once the exception is shown as the
  // cause.
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyObject* wrapped = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
  // If the RuntimeError cannot be made, the error from making it stays pending and the original is
  // dropped.
  if (!wrapped) {
    Py_XDECREF(value);
    return;
  }
  PyException_SetCause(wrapped, value);  // steals value
  PyErr_SetObject(PyExc_RuntimeError, wrapped);
  Py_DECREF(wrapped);
}

}  // namespace

void wrap_class_error(std::string_view python_name) {
  // Out-of-memory is left as it is, so it stays recognisable as MemoryError.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  wrap_pending(fmt::format("An error occurred while initializing class {}", python_name));
}

void wrap_members_error(std::string_view python_name) {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  wrap_pending(fmt::format("An error occurred while initializing `{}.__dict__`", python_name));
}

}  // namespace orvik::py
