#pragma once
// Unrealized gains and losses: one line per open position.
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// The reply body; the positions are taken out of it later.
struct UnrealizedResponse {
  std::optional<json::Tree> positions;
};

template <>
struct Record<UnrealizedResponse> {
  static constexpr std::string_view name = "UnrealizedResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XBBASLDRS", &UnrealizedResponse::positions, Presence::Optional));
};

struct UnrealizedData {
  std::string date;
  std::string account;
  std::string branch_no;
  std::string stock_no;
  BSAction buy_sell = BSAction::UnDefined;
  OrderType order_type = OrderType::UnDefined;
  double cost_price = 0;
  std::int64_t tradable_qty = 0;
  std::int64_t today_qty = 0;
  std::int32_t unrealized_profit = 0;
  std::int32_t unrealized_loss = 0;
};

// Read under the reply's name for the line.
template <>
struct Record<UnrealizedData> {
  using R = UnrealizedData;
  static constexpr std::string_view name = "Unrealized";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", "date", &R::date), field<Text>("sett", "account", &R::account),
      field<NumberAsText>("comp", "branch_no", &R::branch_no), field<Text>("symb", "stock_no", &R::stock_no),
      field<Enum<BSAction>>("losh", "buy_sell", &R::buy_sell),
      field<Enum<OrderType>>("astr", "order_type", &R::order_type),
      field<F64>("aspr", "cost_price", &R::cost_price), field<I64>("asvs", "tradable_qty", &R::tradable_qty),
      field<I64>("assh", "today_qty", &R::today_qty),
      field<I32>("jodo30060", "unrealized_profit", &R::unrealized_profit),
      field<I32>("joco30060", "unrealized_loss", &R::unrealized_loss));
};

// The lines at "/XBBASLDRS/0/XBBASSETS/XBBASSETS" inside the reply's member,
// in array order (later elements of the outer list are not looked at).
// None or nothing there: EmptyTargetResponseError; not an array or an
// unreadable line: ResponseParseError with the reader's text.
Result<std::vector<UnrealizedData>> parse_unrealized_list(std::optional<json::Tree> positions);

}  // namespace orvik::models
