/*
 * Builds the Python `Order` from call arguments, converting each one with the parameter's name
 * attached to any TypeError, and turns it into the model's order. Defines the Result class:
 * read-only getters and a shared `repr`/`str`, each reading the value under a shared borrow.
 * `success` and `failure` make instances through `wrap`. `json_to_py` converts a JSON value
 * recursively into new Python objects.
 */
#include "py_model.hpp"

namespace orvik::py {

// ---- the Python Order -----------------------------------------------------------

PyObject* order_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // `entry` hands the built Ref to the interpreter, or returns null with the exception pending.
  return entry([&] {
    // The first seven parameters are required; `price` and `user_def` may be absent.
    static const Params<9> params{
        "Order.__new__()",
        {"buy_sell", "symbol", "quantity", "market_type", "price_type", "time_in_force", "order_type", "price",
         "user_def"},
        7};
    // Borrowed references, null for each optional parameter not passed.
    const auto a = params.bind(args, kwargs);
    // Converted in parameter order; the first refusal ends the call.
    PyOrder o;
    o.buy_sell = extract_clone<BSAction>(a[0], "buy_sell");
    o.symbol = extract_str(a[1], "symbol");
    o.quantity = extract_i64(a[2], "quantity");
    o.market_type = extract_clone<MarketType>(a[3], "market_type");
    o.price_type = extract_clone<PriceType>(a[4], "price_type");
    o.time_in_force = extract_clone<TimeInForce>(a[5], "time_in_force");
    o.order_type = extract_clone<OrderType>(a[6], "order_type");
    o.price = extract_optional_str(a[7], "price");
    o.user_def = extract_optional_str(a[8], "user_def");
    // `type` may be a subclass; `o` is moved only once the object exists.
    return Class<PyOrder>::construct(type, std::move(o));
  });
}

// Takes the order by value so its strings can be moved; `make` wants `price` before `quantity`.
models::Order order_from_py_order(PyOrder o) {
  return models::Order::make(o.buy_sell, std::move(o.symbol), std::move(o.price), o.quantity, o.market_type,
                             o.price_type, o.time_in_force, o.order_type, std::move(o.user_def));
}

// ---- the result wrapper ------------------------------------------------------------

namespace {

using ResultClass = Class<ResultValue>;

PyObject* result_is_success(PyObject* self, void*) {
  // Raises RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
  return entry([&] { return boolean(ResultClass::borrow(self)->is_success); });
}

PyObject* result_data(PyObject* self, void*) {
  // Copying the Ref returns a new reference to the stored data.
  return entry([&] { return ResultClass::borrow(self)->data; });
}

PyObject* result_message(PyObject* self, void*) {
  return entry([&] {
    auto b = ResultClass::borrow(self);
    return b->message ? str(*b->message) : none();
  });
}

// Serves both `repr` and `str`; success with data 5 gives "Result {\n  is_success: True,\n
// message: None,\n  data: 5\n}".
PyObject* result_text(PyObject* self) {
  return entry([&] {
    auto b = ResultClass::borrow(self);
    Ref data = Ref::check(PyObject_Str(b->data.get()));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(data.get(), &n);
    // Null means the UTF-8 conversion failed with an exception pending.
    if (!p) throw ErrorSet{};
    std::string out = "Result {\n  is_success: ";
    out += b->is_success ? "True" : "False";
    out += ",\n  message: ";
    out += b->message ? *b->message : "None";
    out += ",\n  data: ";
    out.append(p, static_cast<std::size_t>(n));
    out += "\n}";
    return str(out);
  });
}

}  // namespace

void PyClass<ResultValue>::define(TypeBuilder& b) {
  b.slot(Py_tp_repr, reinterpret_cast<void*>(&result_text));
  b.slot(Py_tp_str, reinterpret_cast<void*>(&result_text));
  b.getset("is_success", &result_is_success, nullptr, "");
  b.getset("data", &result_data, nullptr, "");
  b.getset("message", &result_message, nullptr, "");
}

// A success carries no message; a failure's data is None.
Ref success(Ref data) { return ResultClass::wrap(ResultValue{std::nullopt, std::move(data), true}); }

Ref failure(std::string message) { return ResultClass::wrap(ResultValue{std::move(message), none(), false}); }

// ---- arguments ------------------------------------------------------------------

std::string extract_str(PyObject* o, const char* name) {
  return argument(name, [&] { return to_text(o); });
}

std::optional<std::string> extract_optional_str(PyObject* o, const char* name) {
  // Absent and None both mean no value.
  if (!given(o)) return std::nullopt;
  return extract_str(o, name);
}

std::int64_t extract_i64(PyObject* o, const char* name) {
  return argument(name, [&] { return to_i64(o); });
}

// Absent or None gives false; anything but exactly True or False raises the named TypeError.
bool extract_optional_bool(PyObject* o, const char* name) {
  if (!given(o)) return false;
  return argument(name, [&] { return to_bool(o); });
}

// ---- JSON values ------------------------------------------------------------------

Ref json_to_py(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return none();
    case json::Value::value_t::boolean: return boolean(v.get<bool>());
    case json::Value::value_t::number_integer: return integer(v.get<std::int64_t>());
    // Unsigned values beyond the signed range stay exact.
    case json::Value::value_t::number_unsigned: return Ref::check(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case json::Value::value_t::number_float: return floating(v.get<double>());
    case json::Value::value_t::string: return str(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      Ref list = Ref::check(PyList_New(0));
      for (const auto& e : v) {
        // The append takes its own reference; the temporary drops ours after the statement.
        if (PyList_Append(list.get(), json_to_py(e).get()) < 0) throw ErrorSet{};
      }
      return list;
    }
    case json::Value::value_t::object: {
      Ref dict = Ref::check(PyDict_New());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (PyDict_SetItem(dict.get(), str(it.key()).get(), json_to_py(it.value()).get()) < 0) throw ErrorSet{};
      }
      return dict;
    }
    // Any other JSON kind becomes None.
    default: return none();
  }
}

}  // namespace orvik::py
