#pragma once
// The Python classes of records, enumerations and results. Record classes are
// generated from the field tables of `models::Record<R>`: each field kind has
// one conversion to and from Python and one text form, so a new record class
// costs one `PyRecord<R>` specialisation.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvik/base/constants.hpp"
#include "orvik/models/account.hpp"
#include "orvik/models/bank_remain.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/models/maintenance.hpp"
#include "orvik/models/margin_loan_quota.hpp"
#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/models/record.hpp"
#include "orvik/models/settlement.hpp"
#include "py.hpp"

namespace orvik::py {

// ---- the Python Order -----------------------------------------------------------

// What the Python class `Order` holds: the caller's new order, unchecked.
struct PyOrder {
  BSAction buy_sell = BSAction::Buy;
  std::string symbol;
  std::optional<std::string> price;
  std::int64_t quantity = 0;
  MarketType market_type = MarketType::Common;
  PriceType price_type = PriceType::Limit;
  TimeInForce time_in_force = TimeInForce::ROD;
  OrderType order_type = OrderType::Stock;
  std::optional<std::string> user_def;
};

}  // namespace orvik::py

namespace orvik::models {

template <>
struct Record<py::PyOrder> {
  using R = py::PyOrder;
  static constexpr std::string_view name = "Order";
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field<Enum<BSAction>>("", "buy_sell", &R::buy_sell), field<Text>("", "symbol", &R::symbol),
      field<Text>("", "price", &R::price, O), field<I64>("", "quantity", &R::quantity),
      field<Enum<MarketType>>("", "market_type", &R::market_type),
      field<Enum<PriceType>>("", "price_type", &R::price_type),
      field<Enum<TimeInForce>>("", "time_in_force", &R::time_in_force),
      field<Enum<OrderType>>("", "order_type", &R::order_type), field<Text>("", "user_def", &R::user_def, O));
};

}  // namespace orvik::models

namespace orvik::py {

// ---- record classes: what each one adds to its field table ----------------------

struct AttrDoc {
  std::string_view name;
  std::string_view doc;
};

struct RecordDefaults {
  static constexpr bool attributes = true;  // a getter per field
  static constexpr bool writable = false;   // and a setter per field
  static constexpr bool text_form = true;   // repr and str give the record's text form
  static constexpr std::string_view doc = "";
  static constexpr std::span<const AttrDoc> docs{};
  static constexpr std::span<const std::string_view> text_order{};  // empty: the table's order
  static constexpr std::span<const std::string_view> attribute_order{};  // empty: the table's order
  static constexpr Escape text_escape = Escape::Unprintable;  // what texts escape in the text form
  static constexpr newfunc constructor = nullptr;
};

template <class R>
struct PyRecord;

template <class R>
concept PythonRecord = models::Described<R> && requires { sizeof(PyRecord<R>); };

template <class R>
constexpr std::string_view record_name() {
  if constexpr (requires { PyRecord<R>::name; }) {
    return PyRecord<R>::name;
  } else {
    return models::Record<R>::name;
  }
}

PyObject* order_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <>
struct PyRecord<models::OrderResult> : RecordDefaults {
  static constexpr bool writable = true;
  static constexpr AttrDoc kDocs[] = {
      {"date", "日期 v"},
      {"branch_no", "帳號"},
      {"account", "帳號"},
      {"order_no", "委託書號 v"},
      {"asset_type", "資產類別"},
      {"market", "市場 v"},
      {"market_type", "市場"},
      {"stock_no", "商品代碼 v"},
      {"buy_sell", "買賣別  v"},
      {"price", "價格 v"},
      {"time_in_force", "條件別 v"},
      {"order_type", "交易別"},
      {"is_pre_order", "是否預約單"},
      {"status", "狀態"},
      {"after_price_type", "異動後委託價格別"},
      {"after_price", "有效價格"},
      {"unit", "交易單位"},
      {"after_qty", "有效股數"},
      {"filled_qty", "成交股/口數 v"},
      {"filled_money", "成交價金"},
      {"before_qty", "原始有效股數"},
      {"before_price", "原始有效價格"},
      {"last_time", "異動時間"},
  };
  static constexpr std::span<const AttrDoc> docs{kDocs};
};

template <>
struct PyRecord<models::FilledData> : RecordDefaults {
  // seq_no follows order_no and user_def comes last, unlike the attributes.
  static constexpr std::string_view kOrder[] = {"date",         "branch_no", "account",          "order_no",
                                                "seq_no",       "stock_no",  "buy_sell",         "order_type",
                                                "filled_no",    "filled_avg_price", "filled_qty", "filled_price",
                                                "filled_time",  "user_def"};
  static constexpr std::span<const std::string_view> text_order{kOrder};
};

// Modification requests: made by `Stock`, edited by the caller, sent back.
// No text form of their own: Python's default object text.
template <>
struct PyRecord<models::ModifyPrice> : RecordDefaults {
  static constexpr bool writable = true;
  static constexpr bool text_form = false;
  static constexpr AttrDoc kDocs[] = {
      {"txse", "委託單號"},
      {"order_no", "委託書號"},
      {"date", "日期"},
      {"asty", "資產類別"},
      {"stock_no", "商品代碼"},
      {"new_price", "異動後有效價格"},
      {"new_price_type", "價格別異動"},
  };
  static constexpr std::span<const AttrDoc> docs{kDocs};
};

template <>
struct PyRecord<models::ModifyQuantity> : RecordDefaults {
  static constexpr bool writable = true;
  static constexpr bool text_form = false;
  static constexpr AttrDoc kDocs[] = {
      {"txse", "委託單號"},
      {"order_no", "委託書號"},
      {"date", "日期"},
      {"asty", "資產類別"},
      {"stock_no", "商品代碼"},
      {"new_quantity", "異動後有效總量"},
  };
  static constexpr std::span<const AttrDoc> docs{kDocs};
};

// The login account.
template <>
struct PyRecord<models::Account> : RecordDefaults {
  static constexpr std::string_view doc = "Account";
  static constexpr std::string_view kOrder[] = {"name", "branch_no", "account", "account_type"};
  static constexpr std::span<const std::string_view> text_order{kOrder};
  // The field table's order is the request's; Python lists the getters so.
  static constexpr std::string_view kAttributes[] = {"name", "account", "branch_no", "account_type"};
  static constexpr std::span<const std::string_view> attribute_order{kAttributes};
  static constexpr Escape text_escape = Escape::Controls;
};

// Stock quotas: read-only, with the text form.
template <>
struct PyRecord<models::MarginShortQuota> : RecordDefaults {};
template <>
struct PyRecord<models::DayTradeStockInfo> : RecordDefaults {};

// Settlements: only the whole answer has a text form; its account prints
// under "AccountRes" although the class is called "Account" (another class
// than the login account's).
template <>
struct PyRecord<models::SettlementData> : RecordDefaults {};
template <>
struct PyRecord<models::SettlementAccount> : RecordDefaults {
  static constexpr std::string_view name = "Account";
  static constexpr std::string_view heading = "AccountRes";
  static constexpr bool text_form = false;
};
template <>
struct PyRecord<models::Settlement> : RecordDefaults {
  static constexpr bool text_form = false;
};

// Holdings and money: only the line, the balance and the whole maintenance
// answer have a text form; the maintenance lines print under the summary's
// heading.
template <>
struct PyRecord<models::Inventory> : RecordDefaults {};
template <>
struct PyRecord<models::InventoryOdd> : RecordDefaults {
  static constexpr bool text_form = false;
};
template <>
struct PyRecord<models::BankRemain> : RecordDefaults {};
template <>
struct PyRecord<models::MaintenanceData> : RecordDefaults {};
template <>
struct PyRecord<models::MaintenanceSummary> : RecordDefaults {
  static constexpr bool text_form = false;
};
template <>
struct PyRecord<models::MaintenanceDetail> : RecordDefaults {
  static constexpr std::string_view heading = "MaintenanceSummary";
  static constexpr bool text_form = false;
};

template <>
struct PyRecord<PyOrder> : RecordDefaults {
  static constexpr bool attributes = false;
  static constexpr std::string_view doc =
      "Order(buy_sell, symbol, quantity, market_type, price_type, time_in_force, order_type, price=None, "
      "user_def=None)\n--\n\n";
  static constexpr newfunc constructor = &order_new;
  static constexpr Escape text_escape = Escape::Controls;
};

// ---- enumeration classes ---------------------------------------------------------

template <class E>
concept PythonEnum = std::is_same_v<E, BSAction> || std::is_same_v<E, TimeInForce> || std::is_same_v<E, OrderType> ||
                     std::is_same_v<E, PriceType> || std::is_same_v<E, MarketType>;

template <PythonEnum E>
PyObject* enum_repr(PyObject* self) {
  return entry([&] {
    auto b = Class<E>::borrow(self);
    return str(fmt::format("{}.{}", EnumInfo<E>::name, member_name(*b)));
  });
}

template <PythonEnum E>
PyObject* enum_int(PyObject* self) {
  return entry([&] {
    auto b = Class<E>::borrow(self);
    return integer(static_cast<long long>(*b));
  });
}

inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

// Equal and not equal against an integer (by index) or a member of the same
// class; anything else is left to Python.
template <PythonEnum E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return entry([&]() -> Ref {
    using L = Layout<E>;
    if (!Class<E>::is_instance(self) || L::borrow(self) == -1) return not_implemented();
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    const auto mine = static_cast<long long>(*L::value(self));
    std::optional<long long> theirs;
    if (PyObject* index = PyNumber_Index(other)) {
      const long long v = PyLong_AsLongLong(index);
      Py_DECREF(index);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        theirs = v;
      }
    } else {
      PyErr_Clear();
    }
    if (!theirs && Class<E>::is_instance(other) && L::borrow(other) != -1) {
      theirs = static_cast<long long>(*L::value(other));
    }
    if (!theirs) return not_implemented();
    return boolean((mine == *theirs) == (op == Py_EQ));
  });
}

template <PythonEnum E>
struct PyClass<E> {
  static constexpr std::string_view name = EnumInfo<E>::name;

  static void define(TypeBuilder& b) {
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&enum_repr<E>));
    b.slot(Py_nb_int, reinterpret_cast<void*>(&enum_int<E>));
    b.slot(Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare<E>));
  }

  static bool members(PyObject* type) {
    std::vector<Ref> values;
    for (std::size_t i = 0; i < member_count<E>(); ++i) values.push_back(Class<E>::wrap(static_cast<E>(i)));
    for (std::size_t i = 0; i < member_count<E>(); ++i) {
      const std::string member(EnumInfo<E>::members[i].name);
      if (PyObject_SetAttrString(type, member.c_str(), values[i].get()) < 0) return false;
    }
    return true;
  }
};

// ---- field kinds: Python values and text forms -----------------------------------

template <class Kind>
struct Conv;

template <PythonRecord R>
void write_record(std::string& out, const R& rec, std::size_t indent);

Ref json_to_py(const json::Value& v);

inline void pad(std::string& out, std::size_t n) { out.append(n, ' '); }

struct TextConv {
  static Ref to_py(const std::string& v) { return str(v); }
  static std::string from_py(PyObject* o) { return to_text(o); }
  static void text(std::string& out, const std::string& v, std::size_t, bool, Escape escape) {
    out += text_literal(v, escape);
  }
};
template <>
struct Conv<models::Text> : TextConv {};
template <>
struct Conv<models::NumberAsText> : TextConv {};

template <class T>
struct IntConv {
  static Ref to_py(T v) { return integer(v); }
  static T from_py(PyObject* o) {
    if constexpr (sizeof(T) == 4) {
      return to_i32(o);
    } else {
      return to_i64(o);
    }
  }
  static void text(std::string& out, T v, std::size_t, bool) { out += std::to_string(v); }
};
template <>
struct Conv<models::I32> : IntConv<std::int32_t> {};
template <>
struct Conv<models::I64> : IntConv<std::int64_t> {};
template <>
struct Conv<models::Rounded> : IntConv<std::int64_t> {};

template <>
struct Conv<models::F64> {
  static Ref to_py(double v) { return floating(v); }
  static double from_py(PyObject* o) { return to_f64(o); }
  static void text(std::string& out, double v, std::size_t, bool optional) {
    out += optional ? optional_float_text(v) : float_text(v);
  }
};

template <>
struct Conv<models::Bool> {
  static Ref to_py(bool v) { return boolean(v); }
  static bool from_py(PyObject* o) { return to_bool(o); }
  static void text(std::string& out, bool v, std::size_t, bool) { out += v ? "True" : "False"; }
};

template <PythonEnum E>
struct Conv<models::Enum<E>> {
  static Ref to_py(E v) { return Class<E>::wrap(v); }
  static E from_py(PyObject* o) { return Class<E>::copy(o); }
  static void text(std::string& out, E v, std::size_t, bool) { out += member_name(v); }
};

template <>
struct Conv<models::RawJson> {
  static Ref to_py(const json::Tree& v) { return json_to_py(*v); }
  static void text(std::string& out, const json::Tree& v, std::size_t, bool) { out += json::compact(*v); }
};

template <PythonRecord R>
struct Conv<models::Nested<R>> {
  static Ref to_py(const R& v) { return Class<R>::wrap(v); }
  static R from_py(PyObject* o) { return Class<R>::copy(o); }
  static void text(std::string& out, const R& v, std::size_t indent, bool) { write_record(out, v, indent); }
};

template <PythonRecord R>
Ref list_into_py(std::vector<R> records);

template <PythonRecord R>
struct Conv<models::ListOf<R>> {
  static Ref to_py(const std::vector<R>& v) { return list_into_py(std::vector<R>(v)); }
  static void text(std::string& out, const std::vector<R>& v, std::size_t indent, bool) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (const R& element : v) {
      pad(out, indent + 4);
      write_record(out, element, indent + 4);
      out += ",\n";
    }
    pad(out, indent);
    out += ']';
  }
};

template <class Kind, class M>
Ref field_to_py(const M& v) {
  if constexpr (models::is_optional_v<M>) {
    if (!v) return none();
    return Conv<Kind>::to_py(*v);
  } else {
    return Conv<Kind>::to_py(v);
  }
}

// None makes an optional field absent; for a required one it goes to the
// conversion, which refuses it.
template <class Kind, class M>
M field_from_py(PyObject* o) {
  if constexpr (models::is_optional_v<M>) {
    if (o == Py_None) return std::nullopt;
    return Conv<Kind>::from_py(o);
  } else {
    return Conv<Kind>::from_py(o);
  }
}

template <class Kind, class V>
void value_text(std::string& out, const V& v, std::size_t indent, bool optional, Escape escape) {
  if constexpr (requires { Conv<Kind>::text(out, v, indent, optional, escape); }) {
    Conv<Kind>::text(out, v, indent, optional, escape);
  } else {
    Conv<Kind>::text(out, v, indent, optional);
  }
}

template <class Kind, class M>
void field_text(std::string& out, const M& v, std::size_t indent, Escape escape) {
  if constexpr (models::is_optional_v<M>) {
    if (!v) {
      out += "None";
    } else {
      value_text<Kind>(out, *v, indent, true, escape);
    }
  } else {
    value_text<Kind>(out, v, indent, false, escape);
  }
}

// The heading of a record's text form: its class name unless it has its own.
template <PythonRecord R>
constexpr std::string_view text_heading() {
  if constexpr (requires { PyRecord<R>::heading; }) {
    return PyRecord<R>::heading;
  } else {
    return record_name<R>();
  }
}

// "Name {", one line per field ("    name: value,"), "}"; `indent` is the
// indentation of the line that holds the heading.
template <PythonRecord R>
void write_record(std::string& out, const R& rec, std::size_t indent) {
  out += text_heading<R>();
  out += " {\n";
  auto line = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    pad(out, indent + 4);
    out += f.name;
    out += ": ";
    field_text<typename F::kind>(out, rec.*f.member, indent + 4, PyRecord<R>::text_escape);
    out += ",\n";
  };
  if (PyRecord<R>::text_order.empty()) {
    models::for_each_field<R>([&](const auto& f, std::size_t) {
      line(f);
      return true;
    });
  } else {
    for (std::string_view name : PyRecord<R>::text_order) {
      models::for_each_field<R>([&](const auto& f, std::size_t) {
        if (f.name != name) return true;
        line(f);
        return false;
      });
    }
  }
  pad(out, indent);
  out += '}';
}

template <PythonRecord R>
std::string record_text(const R& rec) {
  std::string out;
  write_record(out, rec, 0);
  return out;
}

// ---- getters, setters and the class -----------------------------------------------

template <PythonRecord R, std::size_t I>
PyObject* get_field(PyObject* self, void*) {
  return entry([&] {
    const auto& f = std::get<I>(models::Record<R>::fields);
    using F = std::decay_t<decltype(f)>;
    auto b = Class<R>::borrow(self);
    return field_to_py<typename F::kind>((*b).*(f.member));
  });
}

template <PythonRecord R, std::size_t I>
int set_field(PyObject* self, PyObject* value, void*) {
  return entry_int([&] {
    const auto& f = std::get<I>(models::Record<R>::fields);
    using F = std::decay_t<decltype(f)>;
    if (!value) raise(PyExc_AttributeError, "can't delete attribute");
    // Converted first: a refused value leaves the record as it was.
    auto converted = field_from_py<typename F::kind, typename F::member_type>(value);
    auto b = Class<R>::borrow_mut(self);
    (*b).*(f.member) = std::move(converted);
  });
}

template <PythonRecord R>
PyObject* record_text_slot(PyObject* self) {
  return entry([&] {
    auto b = Class<R>::borrow(self);
    return str(record_text(*b));
  });
}

// An order of its own (text or attributes) must name every field once: a
// field left out would be missing from Python without a word.
template <PythonRecord R>
constexpr bool names_every_field(std::span<const std::string_view> order) {
  if (order.empty()) return true;  // the table's order
  if (order.size() != models::field_count<R>()) return false;
  return models::for_each_field<R>([&](const auto& f, std::size_t) {
    return std::count(order.begin(), order.end(), f.name) == 1;
  });
}

template <PythonRecord R>
constexpr std::string_view attribute_doc(std::string_view name) {
  for (const AttrDoc& d : PyRecord<R>::docs) {
    if (d.name == name) return d.doc;
  }
  return {};
}

struct Attribute {
  std::string_view name;
  getter get;
  setter set;
};

// In the record's attribute order, or the field table's.
template <PythonRecord R, std::size_t... I>
void add_attributes(TypeBuilder& b, std::index_sequence<I...>) {
  const Attribute all[] = {[] {
    setter set = nullptr;
    if constexpr (PyRecord<R>::writable) set = &set_field<R, I>;
    return Attribute{std::get<I>(models::Record<R>::fields).name, &get_field<R, I>, set};
  }()...};
  const auto add = [&](const Attribute& a) { b.getset(a.name, a.get, a.set, attribute_doc<R>(a.name)); };
  if constexpr (PyRecord<R>::attribute_order.empty()) {
    for (const Attribute& a : all) add(a);
  } else {
    for (std::string_view name : PyRecord<R>::attribute_order) {
      for (const Attribute& a : all) {
        if (a.name == name) add(a);
      }
    }
  }
}

template <PythonRecord R>
struct PyClass<R> {
  static constexpr std::string_view name = record_name<R>();

  static void define(TypeBuilder& b) {
    static_assert(names_every_field<R>(PyRecord<R>::text_order), "the text order names every field once");
    static_assert(names_every_field<R>(PyRecord<R>::attribute_order), "the attribute order names every field once");
    b.doc(std::string(PyRecord<R>::doc));
    if constexpr (PyRecord<R>::text_form) {
      b.slot(Py_tp_repr, reinterpret_cast<void*>(&record_text_slot<R>));
      b.slot(Py_tp_str, reinterpret_cast<void*>(&record_text_slot<R>));
    }
    if constexpr (PyRecord<R>::attributes) {
      add_attributes<R>(b, std::make_index_sequence<models::field_count<R>()>{});
    }
    if (PyRecord<R>::constructor != nullptr) b.constructor(PyRecord<R>::constructor);
  }
};

// ---- records into Python --------------------------------------------------------

template <PythonRecord R>
Ref into_py(R record) {
  return Class<R>::wrap(std::move(record));
}

template <PythonRecord R>
Ref list_into_py(std::vector<R> records) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // PyList_SetItem steals the reference.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Class<R>::wrap(std::move(records[i])).release());
  }
  return list;
}

// ---- the result wrapper ------------------------------------------------------------

struct ResultValue {
  std::optional<std::string> message;
  Ref data;  // never empty: None stands for no data
  bool is_success = false;
};

template <>
struct PyClass<ResultValue> {
  static constexpr std::string_view name = "CustomReturnType";
  static void define(TypeBuilder& b);
};

Ref success(Ref data);
Ref failure(std::string message);

// ---- arguments of our own types ----------------------------------------------------

// A copy of the record of an instance of R (or of a subclass).
template <class R>
R extract_clone(PyObject* o, const char* name) {
  return argument(name, [&] { return Class<R>::copy(o); });
}

std::string extract_str(PyObject* o, const char* name);
std::optional<std::string> extract_optional_str(PyObject* o, const char* name);
std::int64_t extract_i64(PyObject* o, const char* name);
// Absent or None is false; otherwise exactly True or False (not 0 or 1).
bool extract_optional_bool(PyObject* o, const char* name);

// The new-order request made from a Python Order's values.
models::Order order_from_py_order(PyOrder o);

}  // namespace orvik::py
