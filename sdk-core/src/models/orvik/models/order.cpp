/*
 * Builds a new-order request and checks it against the order rules. Order::make stamps today's
 * local date, sets the session only for the two odd-lot markets, and copies the caller's values.
 * Order::check then returns the first rule broken. is_price_text is shared with the
 * price-modification check, and cut_utf8 shortens text to a byte limit.
 */
#include "orvik/models/order.hpp"

#include "orvik/base/error.hpp"
#include "util/utf8.hpp"

namespace orvik::models {

Order Order::make(BSAction buy_sell, std::string stock_no, std::optional<std::string> price, std::int64_t quantity,
                  MarketType market_type, PriceType price_type, TimeInForce time_in_force, OrderType order_type,
                  std::optional<std::string> user_def) {
  Order o;
  o.date = local_date();
  // Only Odd and IntradayOdd get a session value; every other market leaves the optional sess
  // unset.
  if (market_type == MarketType::Odd) o.sess = "1";
  if (market_type == MarketType::IntradayOdd) o.sess = "0";
  o.market_type = market_type;
  o.buy_sell = buy_sell;
  o.stock_no = std::move(stock_no);
  o.price_type = price_type;
  o.price = std::move(price);
  o.quantity = quantity;
  o.time_in_force = time_in_force;
  o.order_type = order_type;
  o.user_def = std::move(user_def);
  return o;
}

bool is_price_text(std::string_view text) {
  // Counting stops at the first character that is neither a digit nor a dot. So "12.5", "5." and
  // ".5" pass, while an empty text, ".", "1.2.3", "-1" and "1e3" fail.
  int digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && dots <= 1;
}

std::string cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  return util::utf8_lossy(text.substr(0, bytes));
}

Result<void> Order::check() const {
  const bool odd_market =
      market_type == MarketType::Odd || market_type == MarketType::IntradayOdd || market_type == MarketType::EmgOdd;
  // Rules are checked in this order, and the first failure is returned. Quantity must be at least
  // 1 and at most 999 on odd-lot markets. The market must be defined. Board-lot markets then need
  // whole thousands up to 499000. For example, on Common, 1500 fails with quantity_unit and 500000
  // with quantity_exceed_max.
  if (quantity < 1) return OrderCheckError::quantity_less_than_1(quantity);
  if (odd_market && quantity > 999) return OrderCheckError::odd_quantity_greater_than_999(quantity);
  if (market_type == MarketType::UnSupported || market_type == MarketType::UnDefined) {
    return OrderCheckError::unsupported_undefined();
  }
  if (!odd_market) {
    if (quantity % 1000 != 0) return OrderCheckError::quantity_unit(quantity);
    if (quantity > 499000) return OrderCheckError::quantity_exceed_max(quantity);
  }
  // Limit needs a readable price text; every other defined price type must come without one.
  switch (price_type) {
    case PriceType::Limit:
      if (!price) return OrderCheckError::no_price();
      if (!is_price_text(*price)) return OrderCheckError::price_format(*price);
      break;
    case PriceType::UnSupported:
    case PriceType::UnDefined:
      return OrderCheckError::unsupported_undefined();
    default:
      if (price) return OrderCheckError::have_price();
  }
  // The remaining enums only need defined values; they are not checked against each other.
  if (buy_sell == BSAction::UnSupported || buy_sell == BSAction::UnDefined ||
      time_in_force == TimeInForce::UnSupported || time_in_force == TimeInForce::UnDefined ||
      order_type == OrderType::UnSupported || order_type == OrderType::UnDefined) {
    return OrderCheckError::unsupported_undefined();
  }
  return {};
}

}  // namespace orvik::models
