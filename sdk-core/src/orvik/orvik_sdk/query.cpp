// Order, fill and settlement queries: one blocking call each, the reply read
// once the connector is free again.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

// Log target of the dealt-history line. That line is written without the log::enabled check the
// other lines use.
constexpr std::string_view kOrderResultTarget = "sdk_core::orvik::orvik_sdk::order_result";

// An optional text as log lines show it: None or Some("text").
std::string debug_optional(const std::optional<std::string>& s) {
  // An absent value logs as None, and a present one as Some around its quoted text. This keeps an
  // absent date and an empty one distinct in the log.
  return s ? "Some(" + models::quote_text(*s) + ")" : "None";
}

}  // namespace

Result<std::vector<models::OrderResult>> Sdk::get_order_results(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[get_order_results] account={}", models::debug_text(account));
  }
  // Asks with OrderResultRequest::today(), whereas order_history passes a start and an optional
  // end date.
  auto body = query("order_result", std::move(account), models::OrderResultRequest::today());
  // A failed query returns its error before any reading, so the readers only ever see a reply
  // body.
  if (!body) return body.error();
  return readers::order_list(std::move(body.value()));
}

Result<std::vector<models::OrderResult>> Sdk::order_history(models::Account account, std::string start_date,
                                                            std::optional<std::string> end_date) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[order_history] account={}, date={}, date1={}", models::debug_text(account), start_date,
              debug_optional(end_date));
  }
  // Passes an empty target name, as filled_history and query_settlement also do.
  auto body = query("", std::move(account),
                    models::OrderHistoryRequest{std::move(start_date), std::move(end_date), 1, 0});
  if (!body) return body.error();
  return readers::order_list(std::move(body.value()));
}

Result<std::vector<models::FilledData>> Sdk::filled_history(models::Account account,
                                                            std::optional<std::string> start_date,
                                                            std::optional<std::string> end_date) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[filled] account={}, date={}, date1={}", models::debug_text(account),
              debug_optional(start_date), debug_optional(end_date));
  }
  // Only this query checks logged_in() itself, before a missing start date is filled in.
  if (!logged_in()) return not_logged_in();
  // A missing start date falls back to local_date(). The end date is passed as given, possibly
  // none.
  std::string date = start_date ? std::move(*start_date) : models::local_date();
  log::info(kOrderResultTarget, "[dealt history] date={}", date);
  auto body = query("", std::move(account), models::DealtHistoryRequest{std::move(date), std::move(end_date), 0});
  if (!body) return body.error();
  return readers::fill_list(std::move(body.value()));
}

Result<models::SettlementData> Sdk::query_settlement(models::Account account, std::string range) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[query_settlement] account={}, range={}", models::debug_text(account),
              models::quote_text(range));
  }
  // range is logged quoted and handed unchanged to for_range. The reply is read by
  // readers::settlement.
  auto body = query("", std::move(account), models::QuerySettlementsRequest::for_range(range));
  if (!body) return body.error();
  return readers::settlement(std::move(body.value()));
}

}  // namespace orvik
