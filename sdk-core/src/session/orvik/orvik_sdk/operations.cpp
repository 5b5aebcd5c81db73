/*
 * Holds the parts of the operation declarations that are not written inline: the fill-history
 * request that falls back to today, the payload both stock quotas share, the texts an operation's
 * start line shows for its arguments, and the trading-date lookup that Sdk::run makes for
 * operations whose request takes a TradingDate.
 */
#include "orvik/orvik_sdk/operations.hpp"

namespace orvik::ops {
namespace {
constexpr std::string_view kOrderResultTarget = "sdk_core::orvik::orvik_sdk::order_result";
}

models::DealtHistoryRequest FilledHistory::request(std::optional<std::string> start_date,
                                                   std::optional<std::string> end_date) {
  // With no first day, models::local_date() gives today; that day is logged on its own line before
  // the request is built.
  std::string date = start_date ? std::move(*start_date) : models::local_date();
  log::info(kOrderResultTarget, "[dealt history] date={}", date);
  return {std::move(date), std::move(end_date), 0};
}

models::MarginLoanQuota quota_request(std::string symbol) {
  models::MarginLoanQuota q;
  q.symb = std::move(symbol);
  return q;
}

std::string shown_text(const models::Account& account, bool) { return models::debug_text(account); }

// Only the debug form quotes a plain text; `{}` shows it as it is.
std::string shown_text(std::string_view text, bool debug) {
  return debug ? models::quote_text(text) : std::string(text);
}

// The debug flag is ignored: an optional text always shows as None or Some("...").
std::string shown_text(const std::optional<std::string>& text, bool) {
  return text ? "Some(" + models::quote_text(*text) + ")" : "None";
}

}  // namespace orvik::ops

namespace orvik {

// Asks the day-trade query for stock "0000" and keeps only its date; an error from that query is
// passed on unchanged.
Result<std::string> Sdk::trading_date(const models::Account& account) {
  auto info = run<ops::DayTradeInfo>(account, std::string(ops::kTradingDateStock));
  if (!info) return info.error();
  return std::move(info.value().date);
}

}  // namespace orvik
