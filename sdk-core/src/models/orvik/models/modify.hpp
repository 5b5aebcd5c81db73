/*
 * Declares the three requests that change a working order and the wire layout of each. Every
 * struct is filled from an OrderResult by its from_order_result. Its Record specialization lists
 * each member under a wire key and, where given, a second member name. The original price type and
 * market type travel with the requests only so the two checks declared at the end can judge the
 * change.
 */
#pragma once
// Changing a working order: cancel, price and quantity modifications.
#include <optional>
#include <string>

#include "orvik/models/order_result.hpp"
#include "orvik/models/record.hpp"

namespace orvik::models {

struct CancelOrderRequest {
  // Fixed to CancelOrder and written under the key "_oxtp".
  FunctionType oxtp = FunctionType::CancelOrder;
  std::string txse;
  std::string comm;
  std::string date;
  // asty defaults to "1" in all three requests, and no from_order_result changes it.
  std::string asty = "1";
  std::string symb;

  // CanNotModifyError when the order has no stock number.
  static Result<CancelOrderRequest> from_order_result(const OrderResult& r);
};

template <>
struct Record<CancelOrderRequest> {
  using R = CancelOrderRequest;
  static constexpr std::string_view name = "CancelOrderRequest";
  static constexpr auto fields = std::make_tuple(
      field<Enum<FunctionType>>("_oxtp", "oxtp", &R::oxtp), field<Text>("txse", &R::txse), field<Text>("comm", &R::comm),
      field<Text>("date", &R::date), field<Text>("asty", &R::asty), field<Text>("symb", &R::symb));
};

struct ModifyPrice {
  std::string txse;
  std::string order_no;
  std::string date;
  std::string asty = "1";
  PriceType price_type = PriceType::UnDefined;  // of the order being changed; never sent
  std::string stock_no;
  // new_price and new_price_type are both marked Presence::Optional in the Record;
  // validate_modify_price decides which combinations may be sent.
  std::optional<std::string> new_price;
  std::optional<PriceType> new_price_type;

  // A new price without a price type means Limit.
  static Result<ModifyPrice> from_order_result(const OrderResult& r, std::optional<std::string> new_price,
                                               std::optional<PriceType> new_price_type);
};

template <>
struct Record<ModifyPrice> {
  using R = ModifyPrice;
  static constexpr std::string_view name = "ModifyPrice";
  static constexpr auto O = Presence::Optional;
  // Wire keys differ from member names here: order_no is written as comm, stock_no as symb,
  // new_price as ttra and new_price_type as ttpt. The second text in each entry is the member's
  // name.
  static constexpr auto fields = std::make_tuple(
      field<Text>("txse", &R::txse), field<Text>("comm", "order_no", &R::order_no), field<Text>("date", &R::date),
      field<Text>("asty", &R::asty), field<Enum<PriceType>>("", "price_type", &R::price_type),
      field<Text>("symb", "stock_no", &R::stock_no), field<Text>("ttra", "new_price", &R::new_price, O),
      field<Enum<PriceType>>("ttpt", "new_price_type", &R::new_price_type, O));
};

struct ModifyQuantity {
  std::string txse;
  std::string order_no;
  std::string date;
  std::string asty = "1";
  MarketType market_type = MarketType::UnDefined;  // of the order; never sent
  std::string stock_no;
  // new_quantity goes out under ttva as a 64-bit integer, and check_modify_quantity judges it
  // against market_type.
  std::int64_t new_quantity = 0;

  // Fails with can_not_modify when the order has no stock number. It copies the order's market
  // type so the quantity check can use it.
  static Result<ModifyQuantity> from_order_result(const OrderResult& r, std::int64_t new_quantity);
};

template <>
struct Record<ModifyQuantity> {
  using R = ModifyQuantity;
  static constexpr std::string_view name = "ModifyQuantity";
  static constexpr auto fields = std::make_tuple(
      field<Text>("txse", &R::txse), field<Text>("comm", "order_no", &R::order_no), field<Text>("date", &R::date),
      field<Text>("asty", &R::asty), field<Enum<MarketType>>("", "market_type", &R::market_type),
      field<Text>("symb", "stock_no", &R::stock_no), field<I64>("ttva", "new_quantity", &R::new_quantity));
};

// Whether a price modification may be sent.
Result<void> validate_modify_price(const ModifyPrice& m);

// Whether a new quantity suits the order's market.
Result<void> check_modify_quantity(const ModifyQuantity& m);

}  // namespace orvik::models
