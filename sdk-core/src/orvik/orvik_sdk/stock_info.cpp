// Quotas of one stock: both queries send the same request and pick
// different entries of the reply.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kTarget = "sdk_core::orvik::orvik_sdk::stock_info";

models::MarginLoanQuota quota_query(std::string symbol) {
  models::MarginLoanQuota q;
  q.symb = std::move(symbol);
  return q;
}

// A reading failure reaches the caller as its words only.
template <class T>
Result<T> as_message(Result<T> r) {
  if (!r) return Error::message(r.error().display());
  return r;
}

}  // namespace

Result<models::MarginShortQuota> Sdk::margin_quota(models::Account account, std::string symbol) {
  if (!logged_in()) return not_logged_in();
  log::debug(kTarget, "[margin_quota]");
  auto body = query("margin loan quota", std::move(account), quota_query(std::move(symbol)));
  if (!body) return body.error();
  return as_message(models::parse_margin_short_quota(body.value()));
}

// Also asked by the realized-gain queries for the trading date ("0000").
Result<models::DayTradeStockInfo> Sdk::daytrade_and_stock_info(models::Account account, std::string symbol) {
  if (!logged_in()) return not_logged_in();
  log::debug(kTarget, "[daytrade_and_stock_info]");
  auto body = query("daytrade_and_stock_info", std::move(account), quota_query(std::move(symbol)));
  if (!body) return body.error();
  return as_message(models::parse_day_trade_stock_info(body.value()));
}

}  // namespace orvik
