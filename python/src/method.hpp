#pragma once
// The methods of the session classes, each declared once: its name, its
// parameters, its help text and the call it makes, which says how the
// session is held. The wrapper CPython calls follows from the declaration:
// it binds the arguments, converts each by the C++ type of the parameter it
// goes to (a refusal names the parameter), runs the call and hands its
// outcome to Python. Parameters whose type may be left out (optional values,
// the unblock flag) close the list and show "=None" in the text signature.
//
//   constexpr auto kMarginQuota =
//       method<Query<ops::MarginQuota>>("margin_quota", {"account", "symbol"}, kMarginQuotaHelp);
//   add_methods<StockValue, kMarginQuota, ...>(b);
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "py_model.hpp"
#include "query.hpp"
#include "session.hpp"

namespace orvik::py {

// ---- arguments by C++ type -------------------------------------------------------

// How the object bound to a parameter becomes its C++ value: `convert` gets
// the object (null when an optional one was left out) and the parameter's
// name for the error text.
template <class T>
struct Arg;

// A record or enumeration of ours: a copy of the instance's value.
template <class T>
  requires PythonRecord<T> || PythonEnum<T>
struct Arg<T> {
  static constexpr bool optional = false;
  static T convert(PyObject* o, const char* name) { return extract_clone<T>(o, name); }
};

template <>
struct Arg<std::string> {
  static constexpr bool optional = false;
  static std::string convert(PyObject* o, const char* name) { return extract_str(o, name); }
};

template <>
struct Arg<std::optional<std::string>> {
  static constexpr bool optional = true;
  static std::optional<std::string> convert(PyObject* o, const char* name) { return extract_optional_str(o, name); }
};

template <PythonEnum E>
struct Arg<std::optional<E>> {
  static constexpr bool optional = true;
  static std::optional<E> convert(PyObject* o, const char* name) {
    if (!given(o)) return std::nullopt;
    return extract_clone<E>(o, name);
  }
};

template <>
struct Arg<std::int64_t> {
  static constexpr bool optional = false;
  static std::int64_t convert(PyObject* o, const char* name) { return extract_i64(o, name); }
};

// A flag (unblock): left out or None is false.
template <>
struct Arg<bool> {
  static constexpr bool optional = true;
  static bool convert(PyObject* o, const char* name) { return extract_optional_bool(o, name); }
};

// A new order comes as a Python Order.
template <>
struct Arg<models::Order> {
  static constexpr bool optional = false;
  static models::Order convert(PyObject* o, const char* name) {
    return order_from_py_order(extract_clone<PyOrder>(o, name));
  }
};

// A sequence's length only sizes the first allocation: a hostile __len__
// must not ask for more than this up front.
inline constexpr Py_ssize_t kMaxReserve = 4096;

// A list argument: any sequence but a str, each item converted in turn; the
// first refusal ends the conversion, naming the parameter.
template <class T, class Convert>
std::vector<T> extract_sequence(PyObject* o, const char* name, Convert convert) {
  return argument(name, [&] {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_conversion(o, "Sequence");
    std::vector<T> out;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
      PyErr_Clear();
    } else {
      out.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve)));
    }
    Ref it = Ref::check(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(convert(item.get()));
    if (PyErr_Occurred()) throw ErrorSet{};
    return out;
  });
}

template <class T>
struct Arg<std::vector<T>> {
  static constexpr bool optional = false;
  static std::vector<T> convert(PyObject* o, const char* name) {
    return extract_sequence<T>(o, name, [](PyObject* item) {
      if constexpr (std::is_same_v<T, models::Order>) {
        return order_from_py_order(Class<PyOrder>::copy(item));
      } else {
        return Class<T>::copy(item);
      }
    });
  }
};

// ---- what a call takes and gives ---------------------------------------------------

// The parameters (references and const dropped) and the result of a
// function, a member function of the session or a static one.
template <class F>
struct CallOf;
template <class R, class... P>
struct CallOf<R (*)(P...)> {
  using params = std::tuple<std::remove_cvref_t<P>...>;
  using result = R;
};
template <class R, class... P>
struct CallOf<R (Sdk::*)(P...)> {
  using params = std::tuple<std::remove_cvref_t<P>...>;
  using result = R;
};

// A tuple's types less the last.
template <class Tuple, class I = std::make_index_sequence<std::tuple_size_v<Tuple> - 1>>
struct AllButLast;
template <class Tuple, std::size_t... I>
struct AllButLast<Tuple, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <class Tuple>
struct Optional;
template <class... P>
struct Optional<std::tuple<P...>> {
  static constexpr std::array<bool, sizeof...(P)> flags{Arg<P>::optional...};
};

// The number of required parameters: those before the first that may be
// left out; none after it may be required.
template <class Params>
constexpr std::size_t required_count() {
  constexpr auto& flags = Optional<Params>::flags;
  std::size_t n = 0;
  while (n < flags.size() && !flags[n]) ++n;
  for (std::size_t i = n; i < flags.size(); ++i) {
    if (!flags[i]) throw "a required parameter follows an optional one";
  }
  return n;
}

// The values of the bound objects, converted in the parameters' order.
template <class... P, std::size_t... I>
std::tuple<P...> convert_all(std::type_identity<std::tuple<P...>>, PyObject* const* bound, const char* const* names,
                             std::index_sequence<I...>) {
  return std::tuple<P...>{Arg<P>::convert(bound[I], names[I])...};
}

template <auto Fn, class... P>
decltype(auto) invoke(Sdk& sdk, std::tuple<P...>& values) {
  return std::apply([&](P&... v) { return std::invoke(Fn, sdk, std::move(v)...); }, values);
}

// ---- how a method holds the session, and what Python gets -----------------------

// Failures raise ValueError with the error's text; a value goes to Python as
// it is (nothing for none).
struct Raising {
  template <class T>
  static Ref make(Result<T> r) {
    raise_if_interrupted(r);
    if (!r) raise(PyExc_ValueError, sdk_error_from_any(r.error()).display());
    if constexpr (std::is_void_v<T>) {
      return none();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return str(r.value());
    } else {
      return into_py(std::move(r.value()));
    }
  }
};

// A result object: `CustomReturnType` with the records, or with the failure's text.
struct AsResult {
  template <class T>
  static Ref make(Result<T> r) {
    return query_result(std::move(r));
  }
};

// True or False as it is (logout).
struct AsFlag {
  static Ref make(bool b) { return boolean(b); }
};

// Runs holding the session, which it lets go while it waits for the server
// (run_query).
template <auto Fn, class Outcome = AsResult>
struct Locked {
  using params = typename CallOf<decltype(Fn)>::params;
  template <class Self, class Values>
  static Ref run(const Self& owner, Values& values) {
    return Outcome::make(run_query(owner.sdk, [&](Sdk& sdk) { return invoke<Fn>(sdk, values); }));
  }
};

// A login, run as `Locked` runs it. Its result object is made before the
// session takes the login on, holding the interpreter lock and no lock of
// ours (the session's is let go meanwhile, as while a call waits): a result
// that cannot be made fails the login, with its Python exception, and
// leaves the session as it was.
template <auto Fn>
struct LoggingIn {
  using params = typename AllButLast<typename CallOf<decltype(Fn)>::params>::type;  // the step is ours

  template <class Self, class Values>
  static Ref run(const Self& owner, Values& values) {
    // A new reference, held bare: a thread stopped on its way back into an
    // exiting interpreter leaves it rather than release it unlocked.
    PyObject* made = nullptr;
    bool raised = false;  // its Python exception is pending for this thread
    const Sdk::LoginStep step = [&](const std::vector<models::Account>& accounts) -> Result<void> {
      util::WaitHost* host = util::wait_host();  // run_query's, which holds the session
      if (host) host->leave();
      const bool entered = with_gil([&] {
        try {
          made = query_result(Result<std::vector<models::Account>>(accounts)).release();
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          translate_exception();
          raised = true;
        }
      });
      if (host) host->reenter();
      if (!entered || raised) return Error::message("the login's result could not be made");
      return {};
    };
    auto r = run_query(owner.sdk, [&](Sdk& sdk) {
      return std::apply([&](auto&... v) { return std::invoke(Fn, sdk, std::move(v)..., step); }, values);
    });
    Ref result = Ref::steal(made);
    if (raised) throw ErrorSet{};
    if (r && result) return result;
    return AsResult::make(std::move(r));
  }
};

// A query declared in orvik/orvik_sdk/operations.hpp: the account, then what
// its request takes; run holding the session as `Locked` does.
template <class Op>
struct Query {
  using params = decltype(std::tuple_cat(std::tuple<models::Account>{}, std::declval<ops::args_t<Op>>()));
  template <class Self, class Values>
  static Ref run(const Self& owner, Values& values) {
    return AsResult::make(run_query(owner.sdk, [&](Sdk& sdk) {
      return std::apply([&](auto&... v) { return sdk.run<Op>(std::move(v)...); }, values);
    }));
  }
};

// An order or a batch declared in orvik/orvik_sdk/operations.hpp: checked and
// sent holding the session, its reply awaited and read holding nothing
// (order_and_wait), its elapsed time logged under the declared label.
template <class Op>
struct Order {
  static_assert(ops::listed<Op>, "every operation is listed in ops::All");
  using params = typename CallOf<std::remove_const_t<decltype(Op::send)>>::params;
  template <class Self, class Values>
  static Ref run(const Self& owner, Values& values) {
    return AsResult::make(
        order_and_wait<Op>(owner.sdk, [&](Sdk& sdk) { return invoke<Op::send>(sdk, values); }));
  }
};

// A request builder: needs no session, so nothing is locked or sent.
template <auto Fn>
struct Building {
  using params = typename CallOf<decltype(Fn)>::params;
  template <class Self, class Values>
  static Ref run(const Self&, Values& values) {
    return Raising::make(std::apply([](auto&... v) { return Fn(std::move(v)...); }, values));
  }
};

// ---- the declaration ----------------------------------------------------------------

template <class Call, std::size_t N>
struct Method {
  using call = Call;
  using params = typename Call::params;
  static constexpr std::size_t count = N;
  static constexpr std::size_t required = required_count<params>();
  static_assert(std::tuple_size_v<params> == N, "one name per parameter of the call");

  const char* name;
  std::array<const char*, N> names;
  const char* help;     // after the text signature
  const char* example;  // appended to the help, may be null
};

template <class Call, std::size_t N>
constexpr Method<Call, N> method(const char* name, const char* const (&names)[N], const char* help = "",
                                 const char* example = nullptr) {
  Method<Call, N> m{name, {}, help, example};
  std::copy(names, names + N, m.names.begin());
  return m;
}

// A method without parameters.
template <class Call>
constexpr Method<Call, 0> method(const char* name, const char* help = "") {
  return {name, {}, help, nullptr};
}

// "name($self, a, b=None)\n--\n\n" and the help text.
template <class M>
std::string method_doc(const M& m) {
  std::string doc = fmt::format("{}($self", m.name);
  for (std::size_t i = 0; i < M::count; ++i) {
    doc += fmt::format(", {}{}", m.names[i], i < M::required ? "" : "=None");
  }
  doc += ")\n--\n\n";
  doc += m.help;
  if (m.example) doc += m.example;
  return doc;
}

template <class Self, const auto& M>
Ref run_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  using Decl = std::remove_cvref_t<decltype(M)>;
  static const std::string full_name = fmt::format("{}.{}()", PyClass<Self>::name, M.name);
  static const Params<Decl::count> params{full_name.c_str(), M.names, Decl::required};
  const auto bound = params.bind(args, kwargs);
  auto owner = Class<Self>::borrow(self);
  auto values = convert_all(std::type_identity<typename Decl::params>{}, bound.data(), M.names.data(),
                            std::make_index_sequence<Decl::count>{});
  return Decl::call::run(*owner, values);
}

template <class Self, const auto& M>
PyObject* method_with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] { return run_method<Self, M>(self, args, kwargs); });
}

template <class Self, const auto& M>
PyObject* method_without_args(PyObject* self, PyObject*) {
  return entry([&] { return run_method<Self, M>(self, nullptr, nullptr); });
}

// Adds the methods to the class in this order; one without parameters takes
// no arguments at all.
template <class Self, const auto&... M>
void add_methods(TypeBuilder& b) {
  const auto add = [&]<const auto& D>() {
    if constexpr (std::remove_cvref_t<decltype(D)>::count == 0) {
      b.method(D.name, &method_without_args<Self, D>, METH_NOARGS, method_doc(D));
    } else {
      b.method(D.name, with_keywords(&method_with_args<Self, D>), kArgs, method_doc(D));
    }
  };
  (add.template operator()<M>(), ...);
}

}  // namespace orvik::py
