#pragma once
// Realized gains and losses: the reply's lines, one `Realized` per line, and
// the summary that groups them per stock, side and order type.
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// The reply body; the account block is read later.
struct RealizedResponse {
  std::optional<json::Tree> accounts;
};

template <>
struct Record<RealizedResponse> {
  static constexpr std::string_view name = "RealizedResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XBBOPACCS", &RealizedResponse::accounts, Presence::Optional));
};

// The profit and loss of one realized line.
struct DetailInner {
  std::optional<std::int32_t> jodo10060;  // profit
  std::optional<std::int32_t> joco10060;  // loss
};

template <>
struct Record<DetailInner> {
  static constexpr std::string_view name = "DetailInner";
  static constexpr auto fields =
      std::make_tuple(field<I32>("jodo10060", &DetailInner::jodo10060, Presence::Optional),
                      field<I32>("joco10060", &DetailInner::joco10060, Presence::Optional));
};

struct RealizedInner {
  std::string date;
  std::string comp;
  std::string sett;
  std::string symb;
  BSAction losh = BSAction::UnDefined;
  std::int32_t opsh = 0;
  double oppr = 0;
  OrderType astr = OrderType::UnDefined;
  std::vector<DetailInner> details;  // may be empty
};

template <>
struct Record<RealizedInner> {
  using R = RealizedInner;
  static constexpr std::string_view name = "RealizedInner";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", &R::date), field<NumberAsText>("comp", &R::comp), field<Text>("sett", &R::sett),
      field<Text>("symb", &R::symb), field<Enum<BSAction>>("losh", &R::losh), field<I32>("opsh", &R::opsh),
      field<F64>("oppr", &R::oppr), field<Enum<OrderType>>("astr", &R::astr),
      field<ListOf<DetailInner>>("XBBOPAST", &R::details));
};

// ---- what the caller sees -------------------------------------------------------

struct Realized {
  std::string date;
  std::string branch_no;
  std::string account;
  std::string stock_no;
  BSAction buy_sell = BSAction::UnDefined;
  std::int32_t filled_qty = 0;
  double filled_price = 0;
  OrderType order_type = OrderType::UnDefined;
  std::int32_t realized_profit = 0;
  std::int32_t realized_loss = 0;
};

template <>
struct Record<Realized> {
  using R = Realized;
  static constexpr std::string_view name = "Realized";
  static constexpr auto fields = std::make_tuple(
      field<Text>("", "date", &R::date), field<Text>("", "branch_no", &R::branch_no),
      field<Text>("", "account", &R::account), field<Text>("", "stock_no", &R::stock_no),
      field<Enum<BSAction>>("", "buy_sell", &R::buy_sell), field<I32>("", "filled_qty", &R::filled_qty),
      field<F64>("", "filled_price", &R::filled_price), field<Enum<OrderType>>("", "order_type", &R::order_type),
      field<I32>("", "realized_profit", &R::realized_profit), field<I32>("", "realized_loss", &R::realized_loss));
};

struct RealizedSummary {
  std::string start_date;
  std::string end_date;
  std::string branch_no;
  std::string account;
  std::string stock_no;
  BSAction buy_sell = BSAction::UnDefined;
  OrderType order_type = OrderType::UnDefined;
  std::int32_t filled_qty = 0;
  double filled_avg_price = 0;  // the sum of quantity times price until the group is finished
  std::int64_t realized_profit_and_loss = 0;
};

template <>
struct Record<RealizedSummary> {
  using R = RealizedSummary;
  static constexpr std::string_view name = "RealizedSummary";
  static constexpr auto fields = std::make_tuple(
      field<Text>("", "start_date", &R::start_date), field<Text>("", "end_date", &R::end_date),
      field<Text>("", "branch_no", &R::branch_no), field<Text>("", "account", &R::account),
      field<Text>("", "stock_no", &R::stock_no), field<Enum<BSAction>>("", "buy_sell", &R::buy_sell),
      field<Enum<OrderType>>("", "order_type", &R::order_type), field<I32>("", "filled_qty", &R::filled_qty),
      field<F64>("", "filled_avg_price", &R::filled_avg_price),
      field<I64>("", "realized_profit_and_loss", &R::realized_profit_and_loss));
};

// The line with the profit and loss of its first detail (none counts 0).
// A line without any detail has no figures to report: ResponseParseError.
Result<Realized> realized_from_inner(RealizedInner inner);

// Every element of `lines` read as a `RealizedInner` and converted, in
// order. Not an array, an unreadable line or one without details:
// ResponseParseError with the reason.
Result<std::vector<Realized>> collect_realized(json::Tree lines);

// The lines of the reply's account block ("XBBOPACCS"), at
// "/XBBOPACCS/0/XBBOPRNSS/XBBOPRNSS". None or nothing there:
// EmptyTargetResponseError; otherwise as `collect_realized`.
Result<std::vector<Realized>> realized_list_from_json(std::optional<json::Tree> accounts);

// Adds one line to its group: the quantity wraps around in 32 bits, the
// quantity times price is summed in `filled_avg_price`, profit minus loss is
// summed in 64 bits; leaving that range is a ResponseParseError.
Result<void> add_to_group(RealizedSummary& group, const Realized& line);

// The lines grouped per stock, side and order type, the groups in the order
// of their first line, each with its average price (sum over quantity: NaN
// or infinite for a quantity of 0).
Result<std::vector<RealizedSummary>> group_realized(const std::vector<Realized>& lines, const std::string& start_date,
                                                    const std::string& end_date);

// The summary of the reply's account block, dated `start_date` to
// `end_date`; the failures of `realized_list_from_json` and `add_to_group`.
Result<std::vector<RealizedSummary>> realized_summaries_from_json(std::optional<json::Tree> accounts,
                                                                  std::string start_date, std::string end_date);

}  // namespace orvik::models
