// Unrealized and realized gains and losses. The realized queries ask for the
// service's trading date first (the day-trade information of "0000") and
// report that one day.
#include "orvik/models/query.hpp"
#include "orvik/models/realized.hpp"
#include "orvik/models/unrealized.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/reply_lists.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kDetailResult = "inventory_stock_detail_result";
constexpr const char* kTradingDateStock = "0000";

using models::Value;

// The day-trade query for the trading date, then the realized figures of
// that day: the reply's account block, and the date in `date`.
Result<std::optional<Value>> realized_accounts(Sdk& sdk, models::Account account, std::string& date) {
  auto info = sdk.daytrade_and_stock_info(account, kTradingDateStock);
  if (!info) return info.error();
  date = std::move(info.value().date);
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[realized gains and loses] account={}", models::debug_text(account));
  }
  auto body = sdk.query(kDetailResult, std::move(account), models::RealizedProfit::query(date, date));
  if (!body) return body.error();
  auto envelope = models::read_record<models::RealizedResponse>(std::move(body.value()));
  if (!envelope) return envelope.error();
  return std::move(envelope.value().accounts);
}

}  // namespace

Result<std::vector<models::UnrealizedData>> Sdk::unrealized_gains_and_loses(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[unrealized gains and loses] account={}", models::debug_text(account));
  }
  auto body = query(kDetailResult, std::move(account), models::UnrealizedProfit{});
  if (!body) return body.error();
  auto envelope = models::read_record<models::UnrealizedResponse>(std::move(body.value()));
  if (!envelope) return envelope.error();
  return empty_if_absent(models::parse_unrealized_list(envelope.value().positions));
}

Result<std::vector<models::Realized>> Sdk::realized_gains_and_loses(models::Account account) {
  std::string date;
  auto accounts = realized_accounts(*this, std::move(account), date);
  if (!accounts) return accounts.error();
  return empty_if_absent(models::realized_list_from_json(accounts.value()));
}

Result<std::vector<models::RealizedSummary>> Sdk::realized_gains_and_loses_summary(models::Account account) {
  std::string date;
  auto accounts = realized_accounts(*this, std::move(account), date);
  if (!accounts) return accounts.error();
  return empty_if_absent(models::realized_summaries_from_json(accounts.value(), date, date));
}

}  // namespace orvik
