#pragma once
// Records declared once as a field table drive reading from replies (object
// and array forms), writing requests, and debug text.
//
//   template <> struct Record<TAStatus> {
//     static constexpr std::string_view name = "TAStatus";
//     static constexpr auto fields = std::make_tuple(
//         field<Text>("date", &TAStatus::date), ...);
//   };
//
// A member of type std::optional<T> takes JSON null as none. A field made
// with `secret_field` never shows its value: debug text and logged frames
// carry "***" in its place (see secret_keys).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvik/base/constants.hpp"
#include "orvik/base/json.hpp"
#include "orvik/base/secret_text.hpp"
#include "util/error.hpp"
#include "util/memory.hpp"

namespace orvik::models {

using json::Value;
// The reading error: one message text.
using ReadError = json::JsonError;

// ---- messages -------------------------------------------------------------

// How a message describes an offending value ("integer `3`", "map", ...).
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view s);

// ---- presence ---------------------------------------------------------------

enum class Presence {
  Required,  // the key must be there (an optional member still takes null as none)
  Optional,  // a missing key is none; not written when none
  Default,   // a missing key or trailing array element takes the default value
  Nullable,  // like Optional, but written as null when none
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class Kind, class R, class M>
struct FieldDef {
  using kind = Kind;
  using record = R;
  using member_type = M;
  std::string_view key;   // wire key; empty: never on the wire
  std::string_view name;  // plain name: debug text and Python attribute
  M R::*member;
  Presence presence;
  bool secret = false;  // a credential: never shown in a log line
};

template <class Kind, class R, class M>
constexpr FieldDef<Kind, R, M> field(std::string_view key, M R::*member, Presence presence = Presence::Required) {
  static_assert(std::is_same_v<M, typename Kind::type> || std::is_same_v<M, std::optional<typename Kind::type>>);
  return {key, key, member, presence};
}

template <class Kind, class R, class M>
constexpr FieldDef<Kind, R, M> field(std::string_view key, std::string_view name, M R::*member,
                                     Presence presence = Presence::Required) {
  static_assert(std::is_same_v<M, typename Kind::type> || std::is_same_v<M, std::optional<typename Kind::type>>);
  return {key, name, member, presence};
}

// A credential (password, signature, token, key): written to the wire as
// usual, shown nowhere else.
template <class Kind, class R, class M>
constexpr FieldDef<Kind, R, M> secret_field(std::string_view key, M R::*member,
                                            Presence presence = Presence::Required) {
  auto f = field<Kind>(key, member, presence);
  f.secret = true;
  return f;
}

template <class Kind, class R, class M>
constexpr FieldDef<Kind, R, M> secret_field(std::string_view key, std::string_view name, M R::*member,
                                            Presence presence = Presence::Required) {
  auto f = field<Kind>(key, name, member, presence);
  f.secret = true;
  return f;
}

// Specialised once per record type.
template <class R>
struct Record;

template <class R>
concept Described = requires {
  Record<R>::name;
  Record<R>::fields;
};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;
}

// Calls fn(field, index) for every field in declaration order; stops when fn returns false.
template <class R, class Fn>
constexpr bool for_each_field(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(f, i++) && ...);
      },
      Record<R>::fields);
}

// ---- value kinds ------------------------------------------------------------

struct Text {
  using type = std::string;
  static Result<type> read(Value&& v);
  static void write(Value& out, const type& v) { out = v; }
  static void debug(std::string& out, const type& v) { out += quote_text(v); }
};

struct Bool {
  using type = bool;
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

struct I32 {
  using type = std::int32_t;
  static Result<type> read(Value&& v);
  static void write(Value& out, type v) { out = v; }
  static void debug(std::string& out, type v) { out += std::to_string(v); }
};

struct I64 {
  using type = std::int64_t;
  static Result<type> read(Value&& v);
  static void write(Value& out, type v) { out = v; }
  static void debug(std::string& out, type v) { out += std::to_string(v); }
};

struct F64 {
  using type = double;
  static Result<type> read(Value&& v);
  static void write(Value& out, type v) { out = v; }
  static void debug(std::string& out, type v);
};

// A JSON number kept as its shortest decimal text (branch numbers).
struct NumberAsText {
  using type = std::string;
  static Result<type> read(Value&& v);
  static void debug(std::string& out, const type& v) { out += quote_text(v); }
};

// Any JSON value, kept for later reading: a received tree of its own. Never
// written: a copy cut short by memory that runs out would free what it had
// copied the JSON library's way.
struct RawJson {
  using type = json::Tree;
  static Result<type> read(Value&& v) { return json::take(v); }
  static void debug(std::string& out, const type& v) { out += json::compact(*v); }
};

// A number rounded half away from zero to a saturated 64-bit integer.
struct Rounded {
  using type = std::int64_t;
  static Result<type> read(Value&& v);
  static void debug(std::string& out, type v) { out += std::to_string(v); }
};

template <class E>
E enum_from_code(std::int64_t code);
template <>
inline BSAction enum_from_code<BSAction>(std::int64_t c) { return bs_action_from_code(c); }
template <>
inline PriceType enum_from_code<PriceType>(std::int64_t c) { return price_type_from_code(c); }
template <>
inline TimeInForce enum_from_code<TimeInForce>(std::int64_t c) { return time_in_force_from_code(c); }
template <>
inline OrderType enum_from_code<OrderType>(std::int64_t c) { return order_type_from_code(c); }

// An enumeration: read from the server's integer code, written as the text
// requests carry.
template <class E>
struct Enum {
  using type = E;
  static Result<type> read(Value&& v)
    requires requires { enum_from_code<E>(0); }
  {
    auto code = I64::read(std::move(v));
    if (!code) return code.error();
    return enum_from_code<E>(code.value());
  }
  static void write(Value& out, E v) { out = std::string(wire_text(v)); }
  static void debug(std::string& out, E v) { out += member_name(v); }
};

template <Described R>
Result<R> read_record(Value&& v);
// The same for a tree of its own, freed once read.
template <Described R>
Result<R> read_record(json::Tree&& t) {
  return read_record<R>(std::move(*t));
}
template <Described R>
void write_record(const R& rec, Value& obj);
template <Described R>
void debug_record(std::string& out, const R& rec);

template <Described R>
struct Nested {
  using type = R;
  using record_type = R;  // a record inside the value: its secrets count too
  static Result<type> read(Value&& v) { return read_record<R>(std::move(v)); }
  static void debug(std::string& out, const R& v) { debug_record(out, v); }
};

template <Described R>
Result<std::vector<R>> read_list(Value&& v);

template <Described R>
struct ListOf {
  using type = std::vector<R>;
  using element_record = R;
  static Result<type> read(Value&& v) { return read_list<R>(std::move(v)); }
  static void debug(std::string& out, const type& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_record(out, v[i]);
    }
    out += ']';
  }
};

// ---- the generic algorithms -------------------------------------------------

namespace detail {

template <class F>
Result<void> read_field(const F& f, typename F::record& rec, Value&& v) {
  using M = typename F::member_type;
  if constexpr (is_optional_v<M>) {
    if (v.is_null()) {
      (rec.*f.member).reset();
      return {};
    }
  }
  auto r = F::kind::read(std::move(v));
  if (!r) return r.error();
  rec.*f.member = std::move(r.value());
  return {};
}

template <class R>
std::string struct_name() {
  return "struct " + std::string(Record<R>::name);
}

template <class R>
Result<R> read_object(Value& obj) {
  constexpr std::size_t n = field_count<R>();
  R rec{};
  std::array<bool, n> filled{};
  // Entries in the object's key order: with several faults, the first key wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    std::optional<Error> failure;
    for_each_field<R>([&](const auto& f, std::size_t i) {
      if (f.key.empty() || f.key != key) return true;
      if (filled[i]) {
        failure = duplicate_field(f.key);
      } else if (auto r = read_field(f, rec, std::move(it.value())); !r) {
        failure = r.error();
      }
      filled[i] = true;
      return false;
    });
    if (failure) return *failure;
  }
  std::optional<Error> missing;
  for_each_field<R>([&](const auto& f, std::size_t i) {
    if (!filled[i] && !f.key.empty() && f.presence == Presence::Required) {
      missing = missing_field(f.key);
      return false;
    }
    return true;
  });
  if (missing) return *missing;
  return rec;
}

template <class R>
Result<R> read_array(Value& arr) {
  constexpr std::size_t n = field_count<R>();
  const std::size_t size = arr.size();
  R rec{};
  std::optional<Error> failure;
  for_each_field<R>([&](const auto& f, std::size_t i) {
    if (i < size) {
      if (auto r = read_field(f, rec, std::move(arr[i])); !r) failure = r.error();
    } else if (f.presence != Presence::Default) {
      failure = invalid_length(i, fmt::format("struct {} with {} element{}", Record<R>::name, n, n == 1 ? "" : "s"));
    }
    return !failure;
  });
  if (failure) return *failure;
  if (size > n) return invalid_length(size, "fewer elements in array");
  return rec;
}

template <class Kind, class M>
void debug_value(std::string& out, const M& v) {
  if constexpr (is_optional_v<M>) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      Kind::debug(out, *v);
      out += ')';
    }
  } else {
    Kind::debug(out, v);
  }
}

template <class M>
void debug_secret(std::string& out, const M& v) {
  if constexpr (is_optional_v<M>) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(\"***\")";
  } else {
    out += "\"***\"";
  }
}

}  // namespace detail

// Records without an array form say so.
template <class R>
concept ObjectOnly = requires { Record<R>::object_only; };

template <Described R>
Result<R> read_record(Value&& v) {
  if (v.is_object()) return detail::read_object<R>(v);
  if (v.is_array() && !ObjectOnly<R>) return detail::read_array<R>(v);
  return invalid_type(v, detail::struct_name<R>());
}

// A list's records are read into chunks of this size, each reserved for the
// elements still to come but never more: only records actually read take
// room, whatever count a reply claims. A list that fits one chunk is read
// straight into its result.
inline constexpr std::size_t kListChunkBytes = 1024 * 1024;
// How much of a longer list is read between two hand-backs of the memory its
// elements held: the tree shrinks about as fast as the records grow.
inline constexpr std::size_t kListReturnBytes = 32 * 1024 * 1024;

// Reads every element of an array with `read`; the first failure fails all.
// Each element is freed once read, the array when reading ends.
template <class T, class ReadElement>
Result<std::vector<T>> read_list_with(Value&& v, ReadElement read) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  json::Tree list = json::take(v);
  constexpr std::size_t chunk = std::max<std::size_t>(1, kListChunkBytes / sizeof(T));
  constexpr std::size_t step = std::max<std::size_t>(1, kListReturnBytes / sizeof(T));
  const std::size_t count = list->size();
  std::vector<T> out;
  out.reserve(std::min(count, chunk));
  // The chunks filled before `out`: growing one vector by steps would hold
  // the old records and their copies at once.
  std::vector<std::vector<T>> filled;
  std::size_t read_count = 0;
  for (auto& element : *list) {
    Result<T> r = read(std::move(element));
    json::free_tree(element);
    if (!r) return r.error();
    if (out.size() == chunk) {
      filled.push_back(std::move(out));
      out = std::vector<T>();
      out.reserve(std::min(count - read_count, chunk));
    }
    if (read_count % step == step - 1) util::return_freed_memory();
    out.push_back(std::move(r.value()));
    ++read_count;
  }
  if (filled.empty()) return out;
  // One vector of exactly what was read; each chunk goes once moved, and
  // their memory goes back more often than while reading: only the result
  // grows meanwhile.
  filled.push_back(std::move(out));
  std::vector<T> all;
  all.reserve(read_count);
  std::size_t moved = 0;
  for (auto& c : filled) {
    for (T& e : c) all.push_back(std::move(e));
    moved += c.size();
    std::vector<T>().swap(c);
    if (moved >= step / 4) {
      util::return_freed_memory();
      moved = 0;
    }
  }
  return all;
}

template <Described R>
Result<std::vector<R>> read_list(Value&& v) {
  return read_list_with<R>(std::move(v), [](Value&& e) { return read_record<R>(std::move(e)); });
}

// The value at `ptr`, or null when the path is not in `v`.
inline const Value* find_at(const Value& v, const Value::json_pointer& ptr) {
  return v.contains(ptr) ? &v.at(ptr) : nullptr;
}
// A copy of `v` without what it holds: a container read where a scalar is
// due fails alike, whatever it holds, and costs nothing to copy.
inline Value scalar_copy(const Value& v) {
  if (v.is_object()) return Value::object();
  if (v.is_array()) return Value::array();
  return v;
}

// The same in a reply the caller owns, to take the value over: a reply's
// tree is never copied on its way, so that one message costs one tree.
inline Value* find_at(Value& v, const Value::json_pointer& ptr) { return v.contains(ptr) ? &v.at(ptr) : nullptr; }

// Reads as R the first element of `list` whose member `key`, read as Kind,
// passes `keep`. Every element's `key` is checked and every kept element read,
// so a fault in any fails the whole list; none when no element is kept.
// `entry` names an element in the error for one that is not an object.
template <Described R, class Kind, class Keep>
Result<std::optional<R>> first_kept(Value& list, std::string_view key, std::string_view entry, Keep keep) {
  if (!list.is_array()) return invalid_type(list, "a sequence");
  std::optional<R> first;
  for (Value& element : list) {
    if (!element.is_object()) return invalid_type(element, entry);
    const auto member = element.find(std::string(key));
    if (member == element.end()) return missing_field(key);
    auto k = Kind::read(scalar_copy(*member));
    if (!k) return k.error();
    if (!keep(k.value())) continue;
    auto rec = read_record<R>(std::move(element));
    if (!rec) return rec.error();
    if (!first) first = std::move(rec.value());
  }
  return first;
}

// Adds the record's wire members to a JSON object (replacing equal keys).
// Each member is made in its place in `obj`, which lives in a json::Tree:
// memory that runs out half-way leaves the members made so far there, for
// the tree to free. Every member written is a text, a number or null.
template <Described R>
void write_record(const R& rec, Value& obj) {
  for_each_field<R>([&](const auto& f, std::size_t) {
    using F = std::decay_t<decltype(f)>;
    using M = typename F::member_type;
    if (f.key.empty()) return true;
    const auto& v = rec.*f.member;
    if constexpr (is_optional_v<M>) {
      // An absent optional member leaves any value already under its key.
      if (!v) {
        if (f.presence == Presence::Nullable) obj[std::string(f.key)] = nullptr;
        return true;
      }
      F::kind::write(obj[std::string(f.key)], *v);
    } else {
      F::kind::write(obj[std::string(f.key)], v);
    }
    return true;
  });
}

// "Name { field: value, ... }", or the bare name for a record without fields.
template <Described R>
void debug_record(std::string& out, const R& rec) {
  out += Record<R>::name;
  if constexpr (field_count<R>() > 0) {
    out += " { ";
    for_each_field<R>([&](const auto& f, std::size_t i) {
      using F = std::decay_t<decltype(f)>;
      if (i) out += ", ";
      out += f.name;
      out += ": ";
      if (f.secret) {
        detail::debug_secret(out, rec.*f.member);
      } else {
        detail::debug_value<typename F::kind>(out, rec.*f.member);
      }
      return true;
    });
    out += " }";
  }
}

// ---- secrets ---------------------------------------------------------------

namespace detail {

template <Described R>
constexpr void add_secret_keys(json::SecretKeys& keys) {
  for_each_field<R>([&](const auto& f, std::size_t) {
    using K = typename std::decay_t<decltype(f)>::kind;
    if (f.secret) {
      // Log text is searched by key: a secret must never stand in an array.
      if (!ObjectOnly<R>) throw std::logic_error("a record that declares a secret must be object_only");
      if (!f.key.empty()) keys.add(f.key);
    } else if constexpr (requires { typename K::record_type; }) {
      add_secret_keys<typename K::record_type>(keys);
    } else if constexpr (requires { typename K::element_record; }) {
      add_secret_keys<typename K::element_record>(keys);
    }
    return true;
  });
}

}  // namespace detail

// The wire keys of the members that the records R... declare secret, nested
// records and list elements included, each once: what log text hides.
template <Described... R>
constexpr json::SecretKeys secret_keys() {
  json::SecretKeys keys;
  (detail::add_secret_keys<R>(keys), ...);
  return keys;
}

// Whether R, or a record nested in it, declares a secret field.
template <Described R>
constexpr bool has_secrets() {
  return !secret_keys<R>().empty();
}

template <Described R>
std::string debug_text(const R& rec) {
  std::string out;
  debug_record(out, rec);
  return out;
}

}  // namespace orvik::models
