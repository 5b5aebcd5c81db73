// Unrealized and realized gains and losses. The realized queries ask for the
// service's trading date first (the day-trade information of "0000") and
// report that one day.
#include "orvik/models/query.hpp"
#include "orvik/models/realized.hpp"
#include "orvik/models/unrealized.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kDetailResult = "inventory_stock_detail_result";
constexpr const char* kTradingDateStock = "0000";

// The day-trade query for the trading date, then the realized figures of
// that day, read by `read`.
template <class Read>
auto realized_query(Sdk& sdk, models::Account account, Read read) -> decltype(read(json::Value(), {})) {
  auto info = sdk.daytrade_and_stock_info(account, kTradingDateStock);
  if (!info) return info.error();
  const std::string& date = info.value().date;
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[realized gains and loses] account={}", models::debug_text(account));
  }
  auto request = models::RealizedProfit::query(date, date);
  auto body = sdk.query(kDetailResult, std::move(account), request);
  if (!body) return body.error();
  return read(std::move(body.value()), request);
}

}  // namespace

Result<std::vector<models::UnrealizedData>> Sdk::unrealized_gains_and_loses(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[unrealized gains and loses] account={}", models::debug_text(account));
  }
  auto body = query(kDetailResult, std::move(account), models::UnrealizedProfit{});
  if (!body) return body.error();
  return readers::unrealized(std::move(body.value()));
}

Result<std::vector<models::Realized>> Sdk::realized_gains_and_loses(models::Account account) {
  return realized_query(*this, std::move(account),
                        [](json::Value body, const models::RealizedProfit&) { return readers::realized(std::move(body)); });
}

Result<std::vector<models::RealizedSummary>> Sdk::realized_gains_and_loses_summary(models::Account account) {
  return realized_query(*this, std::move(account), readers::realized_summary);
}

}  // namespace orvik
