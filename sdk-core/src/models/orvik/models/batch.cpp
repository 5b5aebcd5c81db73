/*
 * Writes the four batch changes into one flat request body and reads the batch-list and
 * batch-detail replies. Each writer first stamps the function type (and, for cancel and both
 * modifies, fixed domain, sub-domain, line and session values). Then it writes every item into a
 * body of its own through its field table and moves only the listed members across under the
 * item's number, counting from 1. Both replies are read from the same list path, and a missing
 * list gives an empty result rather than an error.
 */
#include "orvik/models/batch.hpp"

#include <initializer_list>

#include "orvik/models/query.hpp"
#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

// Place orders pass change as false, so only "_oxtp" is set here; their line and session numbers
// come with each item instead.
void fixed_members(Value& body, std::string_view oxtp, bool change) {
  body["_oxtp"] = std::string(oxtp);
  if (!change) return;
  body["domn"] = "1";
  body["sbdm"] = "0";
  body["lino"] = "0";
  body["sess"] = "0";
}

// For example, key "txse" and item 12 give "txse12".
std::string numbered(std::string_view key, std::size_t n) { return fmt::format("{}{}", key, n); }

// Moves the listed members of one item's own body under their numbered keys;
// the item's field table decides how each value is written. Each key's place
// is made before its value leaves the item, which frees it if that fails.
void add_item(Value& body, std::size_t n, Value& item, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = item.find(std::string(key));
    // A member the item's table did not write is left out for that item; members not named in keys
    // stay behind in the item's tree and are dropped with it.
    if (it == item.end()) continue;
    Value& place = body[numbered(key, n)];
    place = std::move(*it);
  }
}

// An item's own body, in a tree of its own.
template <class R>
json::Tree own_body(const R& item) {
  json::Tree obj(Value::object());
  write_record(item, *obj);
  return obj;
}

const Value::json_pointer kListPointer("/XBFTXORDS/XBFTXORDS");

template <class T, class Read>
Result<std::vector<T>> list_or_none(Value& reply, Read read) {
  Value* list = find_at(reply, kListPointer);
  if (list == nullptr) return std::vector<T>{};
  Result<std::vector<T>> r = read(std::move(*list));
  // The reader's error survives only as text inside a ResponseParseError.
  if (!r) return SdkError::response_parse_error(r.error().display());
  return r;
}

}  // namespace

void serialize_batch_place_order_request(const BatchPlaceOrderRequest& r, Value& body) {
  fixed_members(body, "10", false);
  std::size_t n = 0;
  for (const Order& order : r.orders) {
    json::Tree item = own_body(order);
    // A batch order always carries its session key.
    if (!order.sess) (*item)["sess"] = "0";
    // For three orders this writes "symb1", "symb2" and "symb3"; ++n runs before the call, so
    // numbering starts at 1.
    add_item(body, ++n, *item, {"lino", "sess", "losh", "symb", "txpt", "txpr", "txsh", "txcn", "txtr", "clor"});
  }
}

void serialize_batch_cancel_order_request(const BatchCancelOrderRequest& r, Value& body) {
  fixed_members(body, "30", true);
  std::size_t n = 0;
  // Only each order's sequence number is sent; none of its other members are written.
  for (const OrderResult& order : r.orders) body[numbered("txse", ++n)] = order.seq_no;
}

void serialize_batch_modify_quantity_request(const BatchModifyQuantityRequest& r, Value& body) {
  fixed_members(body, "20", true);
  std::size_t n = 0;
  for (const ModifyQuantity& change : r.orders) add_item(body, ++n, *own_body(change), {"txse", "ttva"});
}

void serialize_batch_modify_price_request(const BatchModifyPriceRequest& r, Value& body) {
  fixed_members(body, "15", true);
  std::size_t n = 0;
  for (const ModifyPrice& change : r.orders) add_item(body, ++n, *own_body(change), {"txse", "ttra", "ttpt"});
}

BatchOrderListRequest BatchOrderListRequest::today() { return {FunctionType::BatchOrderList, local_date()}; }

BatchOrderDetailRequest BatchOrderDetailRequest::of(BatchResult batch) {
  // The batch is taken by value so its date and sequence number can be moved into the request.
  return {FunctionType::BatchOrderDetail, std::move(batch.date), std::move(batch.batch_seq_no)};
}

Result<std::vector<BatchResult>> parse_batch_list_reply(json::Tree reply) {
  return list_or_none<BatchResult>(*reply, [](Value&& v) { return read_list<BatchResult>(std::move(v)); });
}

Result<std::vector<OrderResult>> parse_batch_detail_reply(json::Tree reply) {
  return list_or_none<OrderResult>(*reply, [](Value&& v) { return read_order_result_list(std::move(v)); });
}

}  // namespace orvik::models
