// The `Stock` class: order entry and stock queries on a session share.
#include "method.hpp"
#include "stock_batch.hpp"

namespace orvik::py {

namespace {

// Example output shared by the four single-order methods: place_order, cancel_order, modify_price
// and modify_quantity. Editing it changes the text for all four. Unlike kOrderListExample, it
// begins with its own print(result) line, because the help texts it goes with end on the call.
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

// Help for place_order. Its Args names account, py_order and unblock match the names kPlaceOrder
// registers, in the same order, so renaming one side means renaming the other.
constexpr const char* kPlaceOrderHelp =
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
    "    result = sdk.stock.place_order(account, order)\n";

// Help for cancel_order. Its example passes the data of a place_order result as the order to
// cancel, which is the argument registered as order_res.
constexpr const char* kCancelOrderHelp =
    "Cancel an active order\n\n"
    "Args:\n"
    "    account ( Account ) : the account of the order\n"
    "    order_res ( OrderResult ) : the order to cancel\n"
    "    unblock ( bool ) ( optional ) : Using unblock mode ; default : False\n\n"
    "Return:\n"
    "    An object contains the cancelled order's information.\n\n"
    "Example:\n"
    "    placed = sdk.stock.place_order(account, order).data\n"
    "    result = sdk.stock.cancel_order(account, placed)\n";

// Help for modify_price. The second argument keeps the registered name order_res, but the example
// fills it with the ModifyPrice object that make_modify_price_obj returns, not with an order
// result.
constexpr const char* kModifyPriceHelp =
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
    "    result = sdk.stock.modify_price(account, change)\n";

// Same shape as kModifyPriceHelp, for quantities. Here order_res takes the ModifyQuantity from
// make_modify_quantity_obj, and by this text the example's 1000 is the quantity the order keeps.
constexpr const char* kModifyQuantityHelp =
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
    "    result = sdk.stock.modify_quantity(account, change)\n";

// Help for make_modify_price_obj. Its example shows both ways to call it: with a price string
// alone, or with only a price type passed by keyword and no price.
constexpr const char* kMakeModifyPriceHelp =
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

// Help for make_modify_quantity_obj. It takes just the order and the quantity to keep, and the
// text marks neither argument optional.
constexpr const char* kMakeModifyQuantityHelp =
    "Set quantity change for order\n\n"
    "Args:\n"
    "    target_order ( OrderResult ) : the order to change\n"
    "    quantity ( int ) : the quantity that stays valid after the change\n\n"
    "Return:\n"
    "    A ModifyQuantity object to pass to modify_quantity.\n"
    "    Raises ValueError when the order cannot be changed.\n\n"
    "Example:\n"
    "    change = sdk.stock.make_modify_quantity_obj(placed, 1000)\n";

// Example output for the two methods that return a list of orders: get_order_results and
// order_history. It starts at the Result line with no print(result) of its own, since both help
// texts that go with it already end on that line.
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

// Help for get_order_results. It ends with print(result) and a blank line and leaves the output to
// kOrderListExample, which kGetOrderResults passes with it.
constexpr const char* kGetOrderResultsHelp =
    "Get today\xE2\x80\x99s all orders; active, canceled, or filled.\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about, as login returned it\n\n"
    "Return:\n"
    "    A list contains one or more result objects\n\n"
    "Example:\n"
    "    result = sdk.stock.get_order_results(account)\n"
    "    print(result)\n\n";

// Help for order_history. By this text start_date is required and end_date is optional, and both
// are written as YYYYMMDD.
constexpr const char* kOrderHistoryHelp =
    "Retrieve order in the record\n\n"
    "Args:\n"
    "    account ( Account ) : the account to ask about\n"
    "    start_date ( str ) : the first day, as YYYYMMDD\n"
    "    end_date ( str ) ( optional ) : the last day, as YYYYMMDD\n\n"
    "Return:\n"
    "    A list contains one or more result objects\n\n"
    "Example:\n"
    "    result = sdk.stock.order_history(account, \"20260101\", \"20260102\")\n"
    "    print(result)\n\n";

// Help for filled_history. It carries its example output inline, so kFilledHistory passes no
// separate example to method. Here start_date is optional too and defaults to today.
constexpr const char* kFilledHistoryHelp =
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

// Help for margin_quota, also with its output written inline, so kMarginQuota adds no separate
// example. The result holds both the margin quota and the short-sell quota of one stock.
constexpr const char* kMarginQuotaHelp =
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

// Help for daytrade_and_stock_info, again with inline output. It takes the same two arguments as
// margin_quota, and its pre-collected fields may be None, as the example shows.
constexpr const char* kDaytradeHelp =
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

// The methods in the class's order; the batch ones come from stock_batch.cpp.
constexpr auto kPlaceOrder = method<Order<ops::PlaceOrder>>(
    "place_order", {"account", "py_order", "unblock"}, kPlaceOrderHelp, kResultExample);
// A query rather than an order operation (Query, not Order), so it registers only account and no
// unblock argument.
constexpr auto kGetOrderResults = method<Query<ops::OrderResults>>(
    "get_order_results", {"account"}, kGetOrderResultsHelp, kOrderListExample);
// cancel_order, modify_price and modify_quantity register the same three names (account,
// order_res, unblock) and pass kResultExample, like place_order.
constexpr auto kCancelOrder = method<Order<ops::CancelOrder>>(
    "cancel_order", {"account", "order_res", "unblock"}, kCancelOrderHelp, kResultExample);
// The change object is registered under order_res, the same name cancel_order uses, though here it
// is a ModifyPrice.
constexpr auto kModifyPrice = method<Order<ops::ModifyPrice>>(
    "modify_price", {"account", "order_res", "unblock"}, kModifyPriceHelp, kResultExample);
// The counterpart of kModifyPrice, built on ops::ModifyQuantity and taking the ModifyQuantity
// object.
constexpr auto kModifyQuantity = method<Order<ops::ModifyQuantity>>(
    "modify_quantity", {"account", "order_res", "unblock"}, kModifyQuantityHelp, kResultExample);
// Registers start_date before end_date, as kOrderHistoryHelp lists them, and shares
// kOrderListExample with get_order_results.
constexpr auto kOrderHistory = method<Query<ops::OrderHistory>>(
    "order_history", {"account", "start_date", "end_date"}, kOrderHistoryHelp, kOrderListExample);
// Passes no example argument, because kFilledHistoryHelp already holds one.
constexpr auto kFilledHistory = method<Query<ops::FilledHistory>>(
    "filled_history", {"account", "start_date", "end_date"}, kFilledHistoryHelp);
// Bound through Building to the model's from_order_result function instead of to an ops:: session
// operation. Its third argument is registered as price_type.
constexpr auto kMakeModifyPriceObj = method<Building<&models::ModifyPrice::from_order_result>>(
    "make_modify_price_obj", {"order", "price", "price_type"}, kMakeModifyPriceHelp);
// The quantity counterpart, bound to ModifyQuantity::from_order_result, with two argument names.
constexpr auto kMakeModifyQuantityObj = method<Building<&models::ModifyQuantity::from_order_result>>(
    "make_modify_quantity_obj", {"order", "quantity"}, kMakeModifyQuantityHelp);
// Both stock information queries name their second argument symbol and keep their examples inside
// their help texts.
constexpr auto kMarginQuota =
    method<Query<ops::MarginQuota>>("margin_quota", {"account", "symbol"}, kMarginQuotaHelp);
// Left out of the first add_methods call together with kMarginQuota, so the two can be added after
// the batch methods.
constexpr auto kDaytradeAndStockInfo = method<Query<ops::DayTradeInfo>>(
    "daytrade_and_stock_info", {"account", "symbol"}, kDaytradeHelp);

}  // namespace

// Builds the Stock type in three steps on one builder: nine single-order, query and builder
// methods, then the six batch methods, then the two stock information queries.
void PyClass<StockValue>::define(TypeBuilder& b) {
  // The class docstring, set before any method is added.
  b.doc("Stock trading function\n\nFunction include : place_order() ,  modify_price(), cancel_order() \xE2\x80\xA6" "etc");
  // Each descriptor is passed as a template argument, which is why all of them are constexpr
  // objects at namespace scope. The order in this list is their order in the method table.
  add_methods<StockValue, kPlaceOrder, kGetOrderResults, kCancelOrder, kModifyPrice, kModifyQuantity, kOrderHistory,
              kFilledHistory, kMakeModifyPriceObj, kMakeModifyQuantityObj>(b);
  // Sits between the two add_methods calls; moving it moves the batch methods within the table.
  define_batch_methods(b);
  // The stock information queries close the method table, after the batches.
  add_methods<StockValue, kMarginQuota, kDaytradeAndStockInfo>(b);
}

}  // namespace orvik::py
