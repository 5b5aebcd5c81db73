// The `Stock` class: order entry and stock queries on a session share.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvik/orvik_sdk/error.hpp"
#include "py_model.hpp"
#include "session.hpp"

namespace orvik::py {

namespace {

using StockClass = Class<StockValue>;

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction with_keywords(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A reply came and passed its status check; only reading its order failed.
bool replied(const Result<models::OrderResult>& r) {
  if (r.ok()) return true;
  const auto* e = r.error().as<SdkError>();
  return e && (e->kind() == SdkError::Kind::EmptyTargetResponseError ||
               e->kind() == SdkError::Kind::ResponseParseError);
}

// The order worker. Runs without the interpreter lock from start to end:
// the session lock is asked for only once it is released (the lock order
// is interpreter lock, then session lock) and is held just for checking
// and sending; the reply is awaited holding no lock at all, so other
// threads, pushed notices and further orders go on meanwhile.
template <class Send>
Result<models::OrderResult> order_and_wait(SdkHandle& handle, std::string_view label, Send&& send) {
  return without_gil([&]() -> Result<models::OrderResult> {
    const auto start = std::chrono::steady_clock::now();
    auto pending = [&] {
      auto lock = handle.lock();
      return send(*lock);
    }();
    if (!pending) return pending.error();
    Result<models::OrderResult> reply = Sdk::order_reply(pending->reply);
    if (replied(reply) && log::enabled(log::Level::Info)) {
      log::info("client", "{}{}", label, duration_text(std::chrono::steady_clock::now() - start));
    }
    return reply;
  });
}

Ref order_result(Result<models::OrderResult> r) {
  if (!r) return failure(sdk_error_from_any(r.error()).display());
  return success(into_py(std::move(r.value())));
}

PyObject* stock_place_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.place_order()", {"account", "py_order", "unblock"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    PyOrder order = extract_clone<PyOrder>(a[1], "py_order");
    const bool unblock = extract_optional_bool(a[2], "unblock");
    SdkHandle handle = stock->sdk;
    return order_result(order_and_wait(handle, "[place_order]: ", [&](Sdk& sdk) {
      return sdk.place_order(std::move(account), order_from_py_order(std::move(order)), unblock);
    }));
  });
}

PyObject* stock_cancel_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.cancel_order()", {"account", "order_res", "unblock"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    models::OrderResult order = extract_clone<models::OrderResult>(a[1], "order_res");
    const bool unblock = extract_optional_bool(a[2], "unblock");
    SdkHandle handle = stock->sdk;
    return order_result(order_and_wait(handle, "[cancel_order]: ", [&](Sdk& sdk) {
      return sdk.cancel_order(std::move(account), order, unblock);
    }));
  });
}

PyObject* stock_modify_price(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.modify_price()", {"account", "order_res", "unblock"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    models::ModifyPrice change = extract_clone<models::ModifyPrice>(a[1], "order_res");
    const bool unblock = extract_optional_bool(a[2], "unblock");
    SdkHandle handle = stock->sdk;
    return order_result(order_and_wait(handle, "[modify_price]: ", [&](Sdk& sdk) {
      return sdk.modify_price(std::move(account), change, unblock);
    }));
  });
}

PyObject* stock_modify_quantity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.modify_quantity()", {"account", "order_res", "unblock"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    models::ModifyQuantity change = extract_clone<models::ModifyQuantity>(a[1], "order_res");
    const bool unblock = extract_optional_bool(a[2], "unblock");
    SdkHandle handle = stock->sdk;
    return order_result(order_and_wait(handle, "[modify_quantity]: ", [&](Sdk& sdk) {
      return sdk.modify_quantity(std::move(account), change, unblock);
    }));
  });
}

// The request builders need no session: nothing is locked or sent.
PyObject* stock_make_modify_price_obj(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.make_modify_price_obj()", {"order", "price", "price_type"}, 1};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::OrderResult order = extract_clone<models::OrderResult>(a[0], "order");
    std::optional<std::string> price = extract_optional_str(a[1], "price");
    std::optional<PriceType> price_type;
    if (given(a[2])) price_type = extract_clone<PriceType>(a[2], "price_type");
    auto made = models::ModifyPrice::from_order_result(order, std::move(price), price_type);
    if (!made) raise(PyExc_ValueError, sdk_error_from_any(made.error()).display());
    return into_py(std::move(made.value()));
  });
}

PyObject* stock_make_modify_quantity_obj(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.make_modify_quantity_obj()", {"order", "quantity"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::OrderResult order = extract_clone<models::OrderResult>(a[0], "order");
    const std::int64_t quantity = extract_i64(a[1], "quantity");
    auto made = models::ModifyQuantity::from_order_result(order, quantity);
    if (!made) raise(PyExc_ValueError, sdk_error_from_any(made.error()).display());
    return into_py(std::move(made.value()));
  });
}

constexpr const char* kResultExample =
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: OrderResult {\n"
    "        function_type: 0,\n"
    "        date: \"20260102\",\n"
    "        seq_no: \"00000001\",\n"
    "        branch_no: \"6460\",\n"
    "        account: \"9809789\",\n"
    "        order_no: \"A0001\",\n"
    "        ...\n"
    "        last_time: \"093005367\",\n"
    "        error_message: None,\n"
    "      }\n"
    "    }\n";

std::string place_order_doc() {
  return std::string(
             "place_order($self, account, py_order, unblock=None)\n--\n\n"
             "Send in a new order\n\n"
             "Args:\n"
             "    account ( Account ) : the account to trade with, as login returned it\n"
             "    py_order ( Order ) : the order to send\n"
             "    unblock  ( bool ) ( optional ) : Using unblock mode ;   default : False\n\n"
             "Return:\n"
             "    An object contains order information. ( if using unblock mode, the order result may not contain "
             "whole information.)\n\n"
             "Example:\n"
             "    order = Order(BSAction.Buy, \"2330\", 1000, MarketType.Common, PriceType.Limit,\n"
             "                  TimeInForce.ROD, OrderType.Stock, price=\"580\")\n"
             "    result = sdk.stock.place_order(account, order)\n") +
         kResultExample;
}

std::string cancel_order_doc() {
  return std::string(
             "cancel_order($self, account, order_res, unblock=None)\n--\n\n"
             "Cancel an active order\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the order\n"
             "    order_res ( OrderResult ) : the order to cancel\n"
             "    unblock ( bool ) ( optional ) : Using unblock mode ; default : False\n\n"
             "Return:\n"
             "    An object contains the cancelled order's information.\n\n"
             "Example:\n"
             "    placed = sdk.stock.place_order(account, order).data\n"
             "    result = sdk.stock.cancel_order(account, placed)\n") +
         kResultExample;
}

std::string modify_price_doc() {
  return std::string(
             "modify_price($self, account, order_res, unblock=None)\n--\n\n"
             "Modify order price\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the order\n"
             "    order_res ( ModifyPrice ) : the change, made by make_modify_price_obj\n"
             "    unblock ( bool ) ( optional ) : Using unblock mode ; default : False\n\n"
             "Return:\n"
             "    An object contains the changed order's information.\n\n"
             "Example:\n"
             "    placed = sdk.stock.place_order(account, order).data\n"
             "    change = sdk.stock.make_modify_price_obj(placed, \"581\")\n"
             "    result = sdk.stock.modify_price(account, change)\n") +
         kResultExample;
}

std::string modify_quantity_doc() {
  return std::string(
             "modify_quantity($self, account, order_res, unblock=None)\n--\n\n"
             "Modify order quantity\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the order\n"
             "    order_res ( ModifyQuantity ) : the change, made by make_modify_quantity_obj\n"
             "    unblock ( bool ) ( optional ) : Using unblock mode ; default : False\n\n"
             "Return:\n"
             "    An object contains the changed order's information.\n\n"
             "Example:\n"
             "    placed = sdk.stock.place_order(account, order).data\n"
             "    change = sdk.stock.make_modify_quantity_obj(placed, 1000)\n"
             "    result = sdk.stock.modify_quantity(account, change)\n") +
         kResultExample;
}

constexpr const char* kMakeModifyPriceDoc =
    "make_modify_price_obj($self, order, price=None, price_type=None)\n--\n\n"
    "Set price change for order\n\n"
    "Args:\n"
    "    order ( OrderResult ) : the order to change\n"
    "    price ( str ) ( optional ) : the new price; alone it means a limit price\n"
    "    price_type ( PriceType ) ( optional ) : the new price type\n\n"
    "Return:\n"
    "    A ModifyPrice object to pass to modify_price.\n"
    "    Raises ValueError when the order cannot be changed.\n\n"
    "Example:\n"
    "    change = sdk.stock.make_modify_price_obj(placed, \"581\")\n"
    "    change = sdk.stock.make_modify_price_obj(placed, price_type=PriceType.LimitUp)\n";

constexpr const char* kMakeModifyQuantityDoc =
    "make_modify_quantity_obj($self, order, quantity)\n--\n\n"
    "Set quantity change for order\n\n"
    "Args:\n"
    "    order ( OrderResult ) : the order to change\n"
    "    quantity ( int ) : the quantity that stays valid after the change\n\n"
    "Return:\n"
    "    A ModifyQuantity object to pass to modify_quantity.\n"
    "    Raises ValueError when the order cannot be changed.\n\n"
    "Example:\n"
    "    change = sdk.stock.make_modify_quantity_obj(placed, 1000)\n";

}  // namespace

void PyClass<StockValue>::define(TypeBuilder& b) {
  b.doc("Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() \xE2\x80\xA6" "etc");
  b.method("place_order", with_keywords(&stock_place_order), kArgs, place_order_doc());
  b.method("cancel_order", with_keywords(&stock_cancel_order), kArgs, cancel_order_doc());
  b.method("modify_price", with_keywords(&stock_modify_price), kArgs, modify_price_doc());
  b.method("modify_quantity", with_keywords(&stock_modify_quantity), kArgs, modify_quantity_doc());
  b.method("make_modify_price_obj", with_keywords(&stock_make_modify_price_obj), kArgs, kMakeModifyPriceDoc);
  b.method("make_modify_quantity_obj", with_keywords(&stock_make_modify_quantity_obj), kArgs,
           kMakeModifyQuantityDoc);
}

}  // namespace orvik::py
