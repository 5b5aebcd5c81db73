// The batch methods of `Stock`: many orders in one request, the day's
// batches and the orders of one batch.
#include "stock_batch.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/orvik_sdk/error.hpp"
#include "query.hpp"
#include "session.hpp"

namespace orvik::py {

namespace {

// A sequence's length only sizes the first allocation: a hostile __len__
// must not ask for more than this up front.
constexpr Py_ssize_t kMaxReserve = 4096;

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

template <class R>
std::vector<R> extract_list(PyObject* o, const char* name) {
  return extract_sequence<R>(o, name, [](PyObject* item) { return Class<R>::copy(item); });
}

// One batch and the records of its reply.
template <class Send>
Result<std::vector<models::OrderResult>> batch_and_wait(SdkHandle handle, std::string_view label, Send&& send) {
  return order_and_wait(std::move(handle), label, send,
                        [](PendingCall& reply) { return Sdk::batch_order_reply(reply); });
}

PyObject* stock_batch_place_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.batch_place_order()", {"account", "orders"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    std::vector<PyOrder> py_orders = extract_list<PyOrder>(a[1], "orders");
    std::vector<models::Order> orders;
    orders.reserve(py_orders.size());
    for (PyOrder& o : py_orders) orders.push_back(order_from_py_order(std::move(o)));
    return query_result(batch_and_wait(stock->sdk, "[batch_place_order]: ", [&](Sdk& sdk) {
      return sdk.batch_place_order(std::move(account), std::move(orders));
    }));
  });
}

PyObject* stock_batch_modify_quantity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.batch_modify_quantity()", {"account", "orders"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    auto changes = extract_list<models::ModifyQuantity>(a[1], "orders");
    return query_result(batch_and_wait(stock->sdk, "[batch_modify_quantity]: ", [&](Sdk& sdk) {
      return sdk.batch_modify_quantity(std::move(account), std::move(changes));
    }));
  });
}

PyObject* stock_batch_modify_price(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.batch_modify_price()", {"account", "orders"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    auto changes = extract_list<models::ModifyPrice>(a[1], "orders");
    // The service has always logged this one under the single method's label.
    return query_result(batch_and_wait(stock->sdk, "[modify_price]: ", [&](Sdk& sdk) {
      return sdk.batch_modify_price(std::move(account), std::move(changes));
    }));
  });
}

PyObject* stock_batch_cancel_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.batch_cancel_order()", {"account", "orders"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    auto orders = extract_list<models::OrderResult>(a[1], "orders");
    return query_result(batch_and_wait(stock->sdk, "[batch_cancel_order]: ", [&](Sdk& sdk) {
      return sdk.batch_cancel_order(std::move(account), std::move(orders));
    }));
  });
}

PyObject* stock_batch_order_lists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<1> params{"Stock.batch_order_lists()", {"account"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    return query_result(
        run_query(stock->sdk, [&](Sdk& sdk) { return sdk.batch_order_list(std::move(account)); }));
  });
}

PyObject* stock_batch_order_detail(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Params<2> params{"Stock.batch_order_detail()", {"account", "batch"}};
    const auto a = params.bind(args, kwargs);
    auto stock = StockClass::borrow(self);
    models::Account account = extract_clone<models::Account>(a[0], "account");
    models::BatchResult batch = extract_clone<models::BatchResult>(a[1], "batch");
    return query_result(run_query(
        stock->sdk, [&](Sdk& sdk) { return sdk.batch_order_detail(std::move(account), std::move(batch)); }));
  });
}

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

std::string batch_place_order_doc() {
  return std::string(
             "batch_place_order($self, account, orders)\n--\n\n"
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
             "    result = sdk.stock.batch_place_order(account, orders)\n") +
         kListExample;
}

std::string batch_modify_quantity_doc() {
  return std::string(
             "batch_modify_quantity($self, account, orders)\n--\n\n"
             "Batch modify order quantity\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the orders\n"
             "    orders ( list[ModifyQuantity] ) : the changes, made by make_modify_quantity_obj\n\n"
             "Return:\n"
             "    A list contains one or more result objects, one per change.\n\n"
             "Example:\n"
             "    placed = sdk.stock.batch_place_order(account, orders).data\n"
             "    changes = [sdk.stock.make_modify_quantity_obj(o, 1000) for o in placed]\n"
             "    result = sdk.stock.batch_modify_quantity(account, changes)\n") +
         kListExample;
}

std::string batch_modify_price_doc() {
  return std::string(
             "batch_modify_price($self, account, orders)\n--\n\n"
             "Batch Modify order price\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the orders\n"
             "    orders ( list[ModifyPrice] ) : the changes, made by make_modify_price_obj\n\n"
             "Return:\n"
             "    A list contains one or more result objects, one per change.\n\n"
             "Example:\n"
             "    placed = sdk.stock.batch_place_order(account, orders).data\n"
             "    changes = [sdk.stock.make_modify_price_obj(o, \"581\") for o in placed]\n"
             "    result = sdk.stock.batch_modify_price(account, changes)\n") +
         kListExample;
}

std::string batch_cancel_order_doc() {
  return std::string(
             "batch_cancel_order($self, account, orders)\n--\n\n"
             "Batch cancel  active order\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the orders\n"
             "    orders ( list[OrderResult] ) : the orders to cancel\n\n"
             "Return:\n"
             "    A list contains one or more result objects, one per order.\n\n"
             "Example:\n"
             "    placed = sdk.stock.batch_place_order(account, orders).data\n"
             "    result = sdk.stock.batch_cancel_order(account, placed)\n") +
         kListExample;
}

constexpr const char* kBatchOrderListsDoc =
    "batch_order_lists($self, account)\n--\n\n"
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

std::string batch_order_detail_doc() {
  return std::string(
             "batch_order_detail($self, account, batch)\n--\n\n"
             "Check execution status of  batch list\n\n"
             "Args:\n"
             "    account ( Account ) : the account of the batch\n"
             "    Batch order list ( BatchResult ) : one entry of batch_order_lists\n\n"
             "Return:\n"
             "    A list contains one or more result objects, the orders of the batch.\n\n"
             "Example:\n"
             "    batches = sdk.stock.batch_order_lists(account).data\n"
             "    result = sdk.stock.batch_order_detail(account, batches[0])\n") +
         kListExample;
}

}  // namespace

void define_batch_methods(TypeBuilder& b) {
  b.method("batch_place_order", with_keywords(&stock_batch_place_order), kArgs, batch_place_order_doc());
  b.method("batch_modify_quantity", with_keywords(&stock_batch_modify_quantity), kArgs, batch_modify_quantity_doc());
  b.method("batch_modify_price", with_keywords(&stock_batch_modify_price), kArgs, batch_modify_price_doc());
  b.method("batch_cancel_order", with_keywords(&stock_batch_cancel_order), kArgs, batch_cancel_order_doc());
  b.method("batch_order_lists", with_keywords(&stock_batch_order_lists), kArgs, kBatchOrderListsDoc);
  b.method("batch_order_detail", with_keywords(&stock_batch_order_detail), kArgs, batch_order_detail_doc());
}

}  // namespace orvik::py
