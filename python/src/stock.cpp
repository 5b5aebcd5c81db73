// The `Stock` class: order entry and stock queries on a session share.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvik/orvik_sdk/error.hpp"
#include "py_model.hpp"
#include "query.hpp"
#include "session.hpp"
#include "stock_batch.hpp"

namespace orvik::py {

namespace {

// One order and its reply record.
template <class Send>
Result<models::OrderResult> single_order(SdkHandle handle, std::string_view label, Send&& send) {
  return order_and_wait(std::move(handle), label, send,
                        [](PendingCall& reply) { return Sdk::order_reply(reply); });
}

PyObject* stock_place_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.place_order()", {"account", "py_order", "unblock"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    PyOrder order = extract_clone<PyOrder>(a[1], "py_order");
    const bool unblock = extract_optional_bool(a[2], "unblock");
    return query_result(single_order(stock->sdk, "[place_order]: ", [&](Sdk& sdk) {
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
    return query_result(single_order(stock->sdk, "[cancel_order]: ", [&](Sdk& sdk) {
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
    return query_result(single_order(stock->sdk, "[modify_price]: ", [&](Sdk& sdk) {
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
    return query_result(single_order(stock->sdk, "[modify_quantity]: ", [&](Sdk& sdk) {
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
    "    target_order ( OrderResult ) : the order to change\n"
    "    price ( str ) ( optional ) : the new price; alone it means a limit price\n"
    "    priceType ( PriceType ) ( optional ) : the new price type\n\n"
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
    "    target_order ( OrderResult ) : the order to change\n"
    "    quantity ( int ) : the quantity that stays valid after the change\n\n"
    "Return:\n"
    "    A ModifyQuantity object to pass to modify_quantity.\n"
    "    Raises ValueError when the order cannot be changed.\n\n"
    "Example:\n"
    "    change = sdk.stock.make_modify_quantity_obj(placed, 1000)\n";


// ---- queries ------------------------------------------------------------------------

PyObject* stock_get_order_results(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<1> params{"Stock.get_order_results()", {"account"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    return query_result(
        run_query(stock->sdk, [&](Sdk& sdk) { return sdk.get_order_results(std::move(account)); }));
  });
}

PyObject* stock_order_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.order_history()", {"account", "start_date", "end_date"}, 2};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::string start_date = extract_str(a[1], "start_date");
    std::optional<std::string> end_date = extract_optional_str(a[2], "end_date");
    return query_result(run_query(stock->sdk, [&](Sdk& sdk) {
      return sdk.order_history(std::move(account), std::move(start_date), std::move(end_date));
    }));
  });
}

PyObject* stock_filled_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<3> params{"Stock.filled_history()", {"account", "start_date", "end_date"}, 1};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::optional<std::string> start_date = extract_optional_str(a[1], "start_date");
    std::optional<std::string> end_date = extract_optional_str(a[2], "end_date");
    return query_result(run_query(stock->sdk, [&](Sdk& sdk) {
      return sdk.filled_history(std::move(account), std::move(start_date), std::move(end_date));
    }));
  });
}

PyObject* stock_margin_quota(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.margin_quota()", {"account", "symbol"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::string symbol = extract_str(a[1], "symbol");
    return query_result(run_query(
        stock->sdk, [&](Sdk& sdk) { return sdk.margin_quota(std::move(account), std::move(symbol)); }));
  });
}

PyObject* stock_daytrade_and_stock_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.daytrade_and_stock_info()", {"account", "symbol"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::string symbol = extract_str(a[1], "symbol");
    return query_result(run_query(stock->sdk, [&](Sdk& sdk) {
      return sdk.daytrade_and_stock_info(std::move(account), std::move(symbol));
    }));
  });
}

constexpr const char* kOrderListExample =
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        OrderResult {\n"
    "          function_type: 0,\n"
    "          date: \"20260102\",\n"
    "          seq_no: \"00000001\",\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "          order_no: \"A0001\",\n"
    "          ...\n"
    "          last_time: \"093005367\",\n"
    "          error_message: None,\n"
    "        },\n"
    "      ]\n"
    "    }\n";

std::string get_order_results_doc() {
  return std::string(
             "get_order_results($self, account)\n--\n\n"
             "Get today\xE2\x80\x99s all orders; active, canceled, or filled.\n\n"
             "Args:\n"
             "    account ( Account ) : the account to ask about, as login returned it\n\n"
             "Return:\n"
             "    A list contains one or more result objects\n\n"
             "Example:\n"
             "    result = sdk.stock.get_order_results(account)\n"
             "    print(result)\n\n") +
         kOrderListExample;
}

std::string order_history_doc() {
  return std::string(
             "order_history($self, account, start_date, end_date=None)\n--\n\n"
             "Retrieve order in the record\n\n"
             "Args:\n"
             "    account ( Account ) : the account to ask about\n"
             "    start_date ( str ) : the first day, as YYYYMMDD\n"
             "    end_date ( str ) ( optional ) : the last day, as YYYYMMDD\n\n"
             "Return:\n"
             "    A list contains one or more result objects\n\n"
             "Example:\n"
             "    result = sdk.stock.order_history(account, \"20260101\", \"20260102\")\n"
             "    print(result)\n\n") +
         kOrderListExample;
}

constexpr const char* kFilledHistoryDoc =
    "filled_history($self, account, start_date=None, end_date=None)\n--\n\n"
    "Retrieve filled data in the record\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n"
    "    start_date ( str ) ( optional ) : the first day, as YYYYMMDD; default : today\n"
    "    end_date ( str ) ( optional ) : the last day, as YYYYMMDD\n\n"
    "Return:\n"
    "    A list contains one or more filled data objects\n\n"
    "Example:\n"
    "    result = sdk.stock.filled_history(account, \"20260102\")\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [\n"
    "        FilledData {\n"
    "          date: \"20260102\",\n"
    "          branch_no: \"6460\",\n"
    "          account: \"9809789\",\n"
    "          order_no: \"A0001\",\n"
    "          seq_no: \"00000001\",\n"
    "          stock_no: \"2330\",\n"
    "          buy_sell: Buy,\n"
    "          order_type: Stock,\n"
    "          filled_no: \"00000001\",\n"
    "          filled_avg_price: 580.0,\n"
    "          filled_qty: 1000,\n"
    "          filled_price: 580.0,\n"
    "          filled_time: \"093005367\",\n"
    "          user_def: None,\n"
    "        },\n"
    "      ]\n"
    "    }\n";

constexpr const char* kMarginQuotaDoc =
    "margin_quota($self, account, symbol)\n--\n\n"
    "Check available margin quota\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n"
    "    stock_no ( str ) : the stock symbol\n\n"
    "Return:\n"
    "    An object contains margin and shortsell quota\n\n"
    "Example:\n"
    "    result = sdk.stock.margin_quota(account, \"2330\")\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: MarginShortQuota {\n"
    "        stock_no: \"2330\",\n"
    "        date: \"20260102\",\n"
    "        shortsell_orig_quota: 1000000,\n"
    "        shortsell_tradable_quota: 998000,\n"
    "        margin_orig_quota: 2000000,\n"
    "        margin_tradable_quota: 1996000,\n"
    "        margin_ratio: 60,\n"
    "        short_ratio: 90,\n"
    "      }\n"
    "    }\n";

constexpr const char* kDaytradeDoc =
    "daytrade_and_stock_info($self, account, symbol)\n--\n\n"
    "Check available day trade quota and pre-collected information\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n"
    "    stock_no ( str ) : the stock symbol\n\n"
    "Return:\n"
    "    An object contains day trade quota and pre-collected information\n\n"
    "Example:\n"
    "    result = sdk.stock.daytrade_and_stock_info(account, \"2330\")\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: DayTradeStockInfo {\n"
    "        stock_no: \"2330\",\n"
    "        date: \"20260102\",\n"
    "        daytrade_orig_quota: 500000,\n"
    "        daytrade_tradable_quota: 499000,\n"
    "        precollect_single: None,\n"
    "        precollect_accumulate: None,\n"
    "        status: 0,\n"
    "      }\n"
    "    }\n";
}  // namespace

void PyClass<StockValue>::define(TypeBuilder& b) {
  b.doc("Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() \xE2\x80\xA6" "etc");
  b.method("place_order", with_keywords(&stock_place_order), kArgs, place_order_doc());
  b.method("get_order_results", with_keywords(&stock_get_order_results), kArgs, get_order_results_doc());
  b.method("cancel_order", with_keywords(&stock_cancel_order), kArgs, cancel_order_doc());
  b.method("modify_price", with_keywords(&stock_modify_price), kArgs, modify_price_doc());
  b.method("modify_quantity", with_keywords(&stock_modify_quantity), kArgs, modify_quantity_doc());
  b.method("order_history", with_keywords(&stock_order_history), kArgs, order_history_doc());
  b.method("filled_history", with_keywords(&stock_filled_history), kArgs, kFilledHistoryDoc);
  b.method("make_modify_price_obj", with_keywords(&stock_make_modify_price_obj), kArgs, kMakeModifyPriceDoc);
  b.method("make_modify_quantity_obj", with_keywords(&stock_make_modify_quantity_obj), kArgs,
           kMakeModifyQuantityDoc);
  define_batch_methods(b);
  // The stock information queries close the method table, after the batches.
  b.method("margin_quota", with_keywords(&stock_margin_quota), kArgs, kMarginQuotaDoc);
  b.method("daytrade_and_stock_info", with_keywords(&stock_daytrade_and_stock_info), kArgs, kDaytradeDoc);
}

}  // namespace orvik::py
