// Quotas of one stock: both queries send the same request and pick
// different entries of the reply.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kTarget = "sdk_core::orvik::orvik_sdk::stock_info";

models::MarginLoanQuota quota_query(std::string symbol) {
  models::MarginLoanQuota q;
  q.symb = std::move(symbol);
  return q;
}

}  // namespace

Result<models::MarginShortQuota> Sdk::margin_quota(models::Account account, std::string symbol) {
  if (!logged_in()) return not_logged_in();
  log::debug(kTarget, "[margin_quota]");
  auto body = query("margin loan quota", std::move(account), quota_query(std::move(symbol)));
  if (!body) return body.error();
  return readers::margin_quota(std::move(body.value()));
}

// Also asked by the realized-gain queries for the trading date ("0000").
Result<models::DayTradeStockInfo> Sdk::daytrade_and_stock_info(models::Account account, std::string symbol) {
  if (!logged_in()) return not_logged_in();
  log::debug(kTarget, "[daytrade_and_stock_info]");
  auto body = query("daytrade_and_stock_info", std::move(account), quota_query(std::move(symbol)));
  if (!body) return body.error();
  return readers::day_trade(std::move(body.value()));
}

}  // namespace orvik
