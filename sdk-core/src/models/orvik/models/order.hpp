#pragma once
// The new-order request and its checks.
#include <optional>
#include <string>

#include "orvik/models/query.hpp"
#include "orvik/models/record.hpp"

namespace orvik::models {

struct Order {
  FunctionType oxtp = FunctionType::NewOrder;
  MarketType market_type = MarketType::Common;
  std::optional<std::string> sess;
  std::string date;  // the order day; kept, never sent
  BSAction buy_sell = BSAction::Buy;
  std::string stock_no;
  PriceType price_type = PriceType::Limit;
  std::optional<std::string> price;  // the caller's text, unchanged
  std::int64_t quantity = 0;
  TimeInForce time_in_force = TimeInForce::ROD;
  OrderType order_type = OrderType::Stock;
  std::optional<std::string> user_def;

  static Order make(BSAction buy_sell, std::string stock_no, std::optional<std::string> price, std::int64_t quantity,
                    MarketType market_type, PriceType price_type, TimeInForce time_in_force, OrderType order_type,
                    std::optional<std::string> user_def);

  // The first rule the order breaks, as an OrderCheckError.
  Result<void> check() const;
};

template <>
struct Record<Order> {
  using R = Order;
  static constexpr std::string_view name = "Order";
  static constexpr auto fields = std::make_tuple(
      field<Enum<FunctionType>>("_oxtp", "oxtp", &R::oxtp), field<Enum<MarketType>>("lino", "market_type", &R::market_type),
      field<Text>("sess", "sess", &R::sess, Presence::Optional), field<Text>("", "date", &R::date),
      field<Enum<BSAction>>("losh", "buy_sell", &R::buy_sell), field<Text>("symb", "stock_no", &R::stock_no),
      field<Enum<PriceType>>("txpt", "price_type", &R::price_type),
      field<Text>("txpr", "price", &R::price, Presence::Nullable), field<I64>("txsh", "quantity", &R::quantity),
      field<Enum<TimeInForce>>("txcn", "time_in_force", &R::time_in_force),
      field<Enum<OrderType>>("txtr", "order_type", &R::order_type),
      field<Text>("clor", "user_def", &R::user_def, Presence::Optional));
};

// A price the server can read: digits and at most one dot, at least one digit.
bool is_price_text(std::string_view text);

// Cuts a text to its first `bytes` bytes; a character cut in two becomes U+FFFD.
std::string cut_utf8(std::string_view text, std::size_t bytes);

}  // namespace orvik::models
