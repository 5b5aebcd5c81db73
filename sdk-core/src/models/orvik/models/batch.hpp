#pragma once
// Batches of orders: the batch requests (many orders in one flat body under
// numbered keys) and one batch of the day's batch list.
#include <string>
#include <vector>

#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/models/record.hpp"

namespace orvik::models {

struct BatchResult {
  std::int32_t function_type = 0;
  std::string date;
  std::string branch_no;
  std::string account;
  std::string batch_seq_no;
};

template <>
struct Record<BatchResult> {
  using R = BatchResult;
  static constexpr std::string_view name = "BatchResult";
  static constexpr auto fields = std::make_tuple(
      field<I32>("_oxtp", "function_type", &R::function_type), field<Text>("date", "date", &R::date),
      field<NumberAsText>("comp", "branch_no", &R::branch_no), field<Text>("sett", "account", &R::account),
      field<Text>("txse", "batch_seq_no", &R::batch_seq_no));
};

// ---- the four batch changes -------------------------------------------------
//
// Each item's members go into the one body under its keys followed by the
// item's number, counting from 1: "lino1", "symb1", "lino2", ... The body
// keeps its keys in byte order, so "lino10" sorts between "lino1" and "lino2".
// The writers only write, into a body that lives in a json::Tree: the
// session checks every item first.

struct BatchPlaceOrderRequest {
  std::vector<Order> orders;
};
struct BatchCancelOrderRequest {
  std::vector<OrderResult> orders;
};
struct BatchModifyQuantityRequest {
  std::vector<ModifyQuantity> orders;
};
struct BatchModifyPriceRequest {
  std::vector<ModifyPrice> orders;
};

void serialize_batch_place_order_request(const BatchPlaceOrderRequest& r, Value& body);
void serialize_batch_cancel_order_request(const BatchCancelOrderRequest& r, Value& body);
void serialize_batch_modify_quantity_request(const BatchModifyQuantityRequest& r, Value& body);
// An item with neither a new price nor a new price type is written with its
// sequence number only; the session refuses such an item before it gets here.
void serialize_batch_modify_price_request(const BatchModifyPriceRequest& r, Value& body);

template <>
struct Record<BatchPlaceOrderRequest> {
  using R = BatchPlaceOrderRequest;
  static constexpr std::string_view name = "BatchPlaceOrderRequest";
  static constexpr auto fields = std::make_tuple(field<ListOf<Order>>("", "orders", &R::orders));
  static void write(const R& r, Value& body) { serialize_batch_place_order_request(r, body); }
};

template <>
struct Record<BatchCancelOrderRequest> {
  using R = BatchCancelOrderRequest;
  static constexpr std::string_view name = "BatchCancelOrderRequest";
  static constexpr auto fields = std::make_tuple(field<ListOf<OrderResult>>("", "orders", &R::orders));
  static void write(const R& r, Value& body) { serialize_batch_cancel_order_request(r, body); }
};

template <>
struct Record<BatchModifyQuantityRequest> {
  using R = BatchModifyQuantityRequest;
  static constexpr std::string_view name = "BatchModifyQuantityRequest";
  static constexpr auto fields = std::make_tuple(field<ListOf<ModifyQuantity>>("", "orders", &R::orders));
  static void write(const R& r, Value& body) { serialize_batch_modify_quantity_request(r, body); }
};

template <>
struct Record<BatchModifyPriceRequest> {
  using R = BatchModifyPriceRequest;
  static constexpr std::string_view name = "BatchModifyPriceRequest";
  static constexpr auto fields = std::make_tuple(field<ListOf<ModifyPrice>>("", "orders", &R::orders));
  static void write(const R& r, Value& body) { serialize_batch_modify_price_request(r, body); }
};

// ---- the two batch queries --------------------------------------------------

struct BatchOrderListRequest {
  FunctionType oxtp = FunctionType::BatchOrderList;
  std::string date;

  // Today's batches: the local date now.
  static BatchOrderListRequest today();
};

template <>
struct Record<BatchOrderListRequest> {
  using R = BatchOrderListRequest;
  static constexpr std::string_view name = "BatchOrderListRequest";
  static constexpr auto fields =
      std::make_tuple(field<Enum<FunctionType>>("_oxtp", "oxtp", &R::oxtp), field<Text>("date", "date", &R::date));
};

struct BatchOrderDetailRequest {
  FunctionType oxtp = FunctionType::BatchOrderDetail;
  std::string date;
  std::string batch_seq_no;

  static BatchOrderDetailRequest of(BatchResult batch);
};

template <>
struct Record<BatchOrderDetailRequest> {
  using R = BatchOrderDetailRequest;
  static constexpr std::string_view name = "BatchOrderDetailRequest";
  static constexpr auto fields = std::make_tuple(field<Enum<FunctionType>>("_oxtp", "oxtp", &R::oxtp),
                                                 field<Text>("date", "date", &R::date),
                                                 field<Text>("txse", "batch_seq_no", &R::batch_seq_no));
};

// The batches of a batch-list reply ("/XBFTXORDS/XBFTXORDS"): none when the
// reply has no list, ResponseParseError when it cannot be read.
Result<std::vector<BatchResult>> parse_batch_list_reply(json::Tree reply);
// The orders of a batch-detail reply, with the same rules.
Result<std::vector<OrderResult>> parse_batch_detail_reply(json::Tree reply);

}  // namespace orvik::models
