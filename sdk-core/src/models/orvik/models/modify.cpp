/*
 * Builds cancel, price-change and quantity-change requests from an OrderResult, and checks the two
 * modifications before they are sent. Each from_order_result copies the order's sequence number,
 * order number, date and stock number into its request. It fails with SdkError::can_not_modify
 * when the stock number is missing; the price change also needs the original price type.
 * validate_modify_price and check_modify_quantity read fields these builders fill, such as the
 * kept price type and market type, so a request should come from its builder before it is checked.
 */
#include "orvik/models/modify.hpp"

#include "orvik/models/order.hpp"
#include "orvik/base/error.hpp"

namespace orvik::models {

Result<CancelOrderRequest> CancelOrderRequest::from_order_result(const OrderResult& r) {
  if (!r.stock_no) return SdkError::can_not_modify();
  CancelOrderRequest c;
  c.txse = r.seq_no;
  // An order without an order number gets an empty comm rather than a failure.
  c.comm = r.order_no.value_or("");
  c.date = r.date;
  c.symb = *r.stock_no;
  return c;
}

Result<ModifyPrice> ModifyPrice::from_order_result(const OrderResult& r, std::optional<std::string> new_price,
                                                   std::optional<PriceType> new_price_type) {
  if (!r.stock_no || !r.price_type) return SdkError::can_not_modify();
  ModifyPrice m;
  m.txse = r.seq_no;
  m.order_no = r.order_no.value_or("");
  m.date = r.date;
  m.price_type = *r.price_type;
  m.stock_no = *r.stock_no;
  // A price given with no type becomes a Limit change. For example, new_price "25.5" with no type
  // gives Limit, which validate_modify_price accepts as long as the original order was not Market.
  if (!new_price_type && new_price) new_price_type = PriceType::Limit;
  m.new_price = std::move(new_price);
  m.new_price_type = new_price_type;
  return m;
}

Result<ModifyQuantity> ModifyQuantity::from_order_result(const OrderResult& r, std::int64_t new_quantity) {
  if (!r.stock_no) return SdkError::can_not_modify();
  ModifyQuantity m;
  m.txse = r.seq_no;
  m.order_no = r.order_no.value_or("");
  m.date = r.date;
  m.market_type = r.market_type;
  m.stock_no = *r.stock_no;
  m.new_quantity = new_quantity;
  return m;
}

Result<void> validate_modify_price(const ModifyPrice& m) {
  const auto type = m.new_price_type;
  // unusable is true only when a type was given and it is UnSupported or UnDefined.
  const bool unusable = type && (*type == PriceType::UnSupported || *type == PriceType::UnDefined);
  // Without a new price, the request must name a type that needs no price: no type, Limit and
  // Market each fail, and any other defined type passes.
  if (!m.new_price) {
    if (!type) return OrderCheckError::modify_price_param();
    if (unusable) return OrderCheckError::unsupported_undefined();
    if (*type == PriceType::Limit) return OrderCheckError::no_price();
    if (*type == PriceType::Market) return OrderCheckError::other_change_to_market();
    return {};
  }
  // With a new price, a missing type passes here, though from_order_result never produces that
  // case because it fills in Limit. Otherwise the price is allowed only with Limit, never when the
  // order being changed was Market, and only as digits with at most one dot.
  if (!type) return {};
  if (unusable) return OrderCheckError::unsupported_undefined();
  if (*type != PriceType::Limit) return OrderCheckError::have_price();
  if (m.price_type == PriceType::Market) return OrderCheckError::market_change_to_other();
  if (!is_price_text(*m.new_price)) return OrderCheckError::price_format(*m.new_price);
  return {};
}

Result<void> check_modify_quantity(const ModifyQuantity& m) {
  const std::int64_t q = m.new_quantity;
  // Limits follow the market type kept from the order. Odd-lot markets take at most 999; Emg takes
  // anything under 1000 or any multiple of 1000; every other market takes only multiples of 1000.
  // For example, under Emg 1500 fails while 500 and 2000 pass, and under Common 500 fails. A
  // quantity of 0 passes every branch.
  switch (m.market_type) {
    case MarketType::Odd:
    case MarketType::IntradayOdd:
    case MarketType::EmgOdd:
      if (q > 999) return OrderCheckError::odd_quantity_greater_than_999(q);
      return {};
    case MarketType::Emg:
      if (q >= 1000 && q % 1000 != 0) return OrderCheckError::odd_quantity_greater_than_999(q);
      return {};
    default:
      if (q % 1000 != 0) return OrderCheckError::quantity_unit(q);
      return {};
  }
}

}  // namespace orvik::models
