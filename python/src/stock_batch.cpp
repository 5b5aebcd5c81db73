// The batch methods of `Stock`: many orders in one request, the day's
// batches and the orders of one batch.
#include "stock_batch.hpp"

#include "method.hpp"

namespace orvik::py {

namespace {

// Example output shared by the four batch order methods and batch_order_detail. It writes the list
// inline as one OrderResult followed by ", ...". It begins with its own print(result) line because
// none of the batch help texts that use it ends with one.
constexpr const char* kListExample =
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [OrderResult {\n"
    "        function_type: 0,\n"
    "        date: \"20260102\",\n"
    "        seq_no: \"00000001\",\n"
    "        branch_no: \"6460\",\n"
    "        account: \"9809789\",\n"
    "        order_no: \"A0001\",\n"
    "        ...\n"
    "        last_time: \"093005367\",\n"
    "        error_message: None,\n"
    "      }, ...]\n"
    "    }\n";

// Help for batch_place_order. The two example orders differ in side, price type and time in force,
// and the market order leaves out price. The result has one entry per order sent.
constexpr const char* kBatchPlaceOrderHelp =
    "Send in a new batch order\n\n"
    "Args:\n"
    "    account ( Account ) : the account to trade with, as login returned it\n"
    "    orders ( list[Order] ) : the orders to send, in one request\n\n"
    "Return:\n"
    "    A list contains one or more result objects, one per order.\n\n"
    "Example:\n"
    "    orders = [Order(BSAction.Buy, \"2330\", 1000, MarketType.Common, PriceType.Limit,\n"
    "                    TimeInForce.ROD, OrderType.Stock, price=\"580\"),\n"
    "              Order(BSAction.Sell, \"2317\", 2000, MarketType.Common, PriceType.Market,\n"
    "                    TimeInForce.IOC, OrderType.Stock)]\n"
    "    result = sdk.stock.batch_place_order(account, orders)\n";

// Help for batch_modify_quantity. Its list comprehension builds one change per placed order from
// the data of a batch_place_order result.
constexpr const char* kBatchModifyQuantityHelp =
    "Batch modify order quantity\n\n"
    "Args:\n"
    "    account ( Account ) : the account of the orders\n"
    "    orders ( list[ModifyQuantity] ) : the changes, made by make_modify_quantity_obj\n\n"
    "Return:\n"
    "    A list contains one or more result objects, one per change.\n\n"
    "Example:\n"
    "    placed = sdk.stock.batch_place_order(account, orders).data\n"
    "    changes = [sdk.stock.make_modify_quantity_obj(o, 1000) for o in placed]\n"
    "    result = sdk.stock.batch_modify_quantity(account, changes)\n";

// The price counterpart of kBatchModifyQuantityHelp, using ModifyPrice objects from
// make_modify_price_obj.
constexpr const char* kBatchModifyPriceHelp =
    "Batch Modify order price\n\n"
    "Args:\n"
    "    account ( Account ) : the account of the orders\n"
    "    orders ( list[ModifyPrice] ) : the changes, made by make_modify_price_obj\n\n"
    "Return:\n"
    "    A list contains one or more result objects, one per change.\n\n"
    "Example:\n"
    "    placed = sdk.stock.batch_place_order(account, orders).data\n"
    "    changes = [sdk.stock.make_modify_price_obj(o, \"581\") for o in placed]\n"
    "    result = sdk.stock.batch_modify_price(account, changes)\n";

// Help for batch_cancel_order. It takes the order results themselves, so the data of a
// batch_place_order result can be passed unchanged.
constexpr const char* kBatchCancelOrderHelp =
    "Batch cancel  active order\n\n"
    "Args:\n"
    "    account ( Account ) : the account of the orders\n"
    "    orders ( list[OrderResult] ) : the orders to cancel\n\n"
    "Return:\n"
    "    A list contains one or more result objects, one per order.\n\n"
    "Example:\n"
    "    placed = sdk.stock.batch_place_order(account, orders).data\n"
    "    result = sdk.stock.batch_cancel_order(account, placed)\n";

// Help for batch_order_lists, with its output written inline, so kBatchOrderLists passes no
// example. Each BatchResult entry is what batch_order_detail takes.
constexpr const char* kBatchOrderListsHelp =
    "Get batch order record list\n\n"
    "Args:\n"
    "    account ( Account ) : the account whose batches of today are listed\n\n"
    "Return:\n"
    "    A list contains one or more result objects, one per batch.\n\n"
    "Example:\n"
    "    result = sdk.stock.batch_order_lists(account)\n"
    "    print(result)\n\n"
    "    Result {\n"
    "      is_success: True,\n"
    "      message: None,\n"
    "      data: [BatchResult {\n"
    "        function_type: 10,\n"
    "        date: \"20260102\",\n"
    "        branch_no: \"6460\",\n"
    "        account: \"9809789\",\n"
    "        batch_seq_no: \"B0000001\",\n"
    "      }]\n"
    "    }\n";

// Help for batch_order_detail. Its example passes the first entry of batch_order_lists back in,
// and the result lists that batch's orders in kListExample's form.
constexpr const char* kBatchOrderDetailHelp =
    "Check execution status of  batch list\n\n"
    "Args:\n"
    "    account ( Account ) : the account of the batch\n"
    "    Batch order list ( BatchResult ) : one entry of batch_order_lists\n\n"
    "Return:\n"
    "    A list contains one or more result objects, the orders of the batch.\n\n"
    "Example:\n"
    "    batches = sdk.stock.batch_order_lists(account).data\n"
    "    result = sdk.stock.batch_order_detail(account, batches[0])\n";

// The batch order methods register only account and orders; unlike the single-order methods, they
// take no unblock argument.
constexpr auto kBatchPlaceOrder = method<Order<ops::BatchPlaceOrder>>(
    "batch_place_order", {"account", "orders"}, kBatchPlaceOrderHelp, kListExample);
// Quantity changes come before price changes and cancels, the same order they keep in
// define_batch_methods.
constexpr auto kBatchModifyQuantity = method<Order<ops::BatchModifyQuantity>>(
    "batch_modify_quantity", {"account", "orders"}, kBatchModifyQuantityHelp, kListExample);
constexpr auto kBatchModifyPrice =
    method<Order<ops::BatchModifyPrice>>(
        "batch_modify_price", {"account", "orders"}, kBatchModifyPriceHelp, kListExample);
// Takes order results, not change objects.
constexpr auto kBatchCancelOrder = method<Order<ops::BatchCancelOrder>>(
    "batch_cancel_order", {"account", "orders"}, kBatchCancelOrderHelp, kListExample);
// A query with a single account argument and no separate example.
constexpr auto kBatchOrderLists =
    method<Query<ops::BatchList>>("batch_order_lists", {"account"}, kBatchOrderListsHelp);
// Registers the second argument as batch: one entry of batch_order_lists.
constexpr auto kBatchOrderDetail = method<Query<ops::BatchDetail>>(
    "batch_order_detail", {"account", "batch"}, kBatchOrderDetailHelp, kListExample);

}  // namespace

// Called by PyClass<StockValue>::define between its two add_methods calls, so these six methods
// land in the middle of the Stock method table, registered on the same StockValue as the others.
void define_batch_methods(TypeBuilder& b) {
  // Four order operations first, then the two batch queries; this is the order they take in the
  // table.
  add_methods<StockValue, kBatchPlaceOrder, kBatchModifyQuantity, kBatchModifyPrice, kBatchCancelOrder,
              kBatchOrderLists, kBatchOrderDetail>(b);
}

}  // namespace orvik::py
