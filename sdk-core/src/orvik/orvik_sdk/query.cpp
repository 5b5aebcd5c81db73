// Order, fill and settlement queries: one blocking call each, the reply read
// once the connector is free again.
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/reply_lists.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kOrderResultTarget = "sdk_core::orvik::orvik_sdk::order_result";

using models::Value;

// An optional text as log lines show it: None or Some("text").
std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + models::quote_text(*s) + ")" : "None";
}

// Takes the value at `pointer` out of a reply body; none when nothing is there.
std::optional<Value> take_at(Value& body, const char* pointer) {
  const Value::json_pointer ptr(pointer);
  if (!body.contains(ptr)) return std::nullopt;
  return std::move(body.at(ptr));
}

}  // namespace

Result<std::vector<models::OrderResult>> order_list(Value body) {
  auto list = take_at(body, "/XBFTXORDS/XBFTXORDS");
  if (!list) return SdkError::empty_target_response();
  auto orders = models::read_order_result_list(std::move(*list));
  if (!orders) return SdkError::response_parse_error(orders.error().display());
  return orders;
}

Result<std::vector<models::FilledData>> fill_list(Value body) {
  auto envelope = models::read_record<models::FilledResponse>(std::move(body));
  // A body of another shape holds no fills.
  if (!envelope) return std::vector<models::FilledData>{};
  auto& member = envelope.value().xbftxfils;
  if (!member) return SdkError::empty_target_response();
  auto list = take_at(*member, "/XBFTXFILS");
  if (!list) return SdkError::empty_target_response();
  auto fills = models::read_list<models::FilledData>(std::move(*list));
  if (!fills) return SdkError::response_parse_error(fills.error().display());
  return fills;
}

Result<std::vector<models::OrderResult>> Sdk::get_order_results(models::Account account) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[get_order_results] account={}", models::debug_text(account));
  }
  auto body = query("order_result", std::move(account), models::OrderResultRequest::today());
  if (!body) return body.error();
  return order_list(std::move(body.value()));
}

Result<std::vector<models::OrderResult>> Sdk::order_history(models::Account account, std::string start_date,
                                                            std::optional<std::string> end_date) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[order_history] account={}, date={}, date1={}", models::debug_text(account), start_date,
              debug_optional(end_date));
  }
  auto body = query("", std::move(account),
                    models::OrderHistoryRequest{std::move(start_date), std::move(end_date), 1, 0});
  if (!body) return body.error();
  return order_list(std::move(body.value()));
}

Result<std::vector<models::FilledData>> Sdk::filled_history(models::Account account,
                                                            std::optional<std::string> start_date,
                                                            std::optional<std::string> end_date) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[filled] account={}, date={}, date1={}", models::debug_text(account),
              debug_optional(start_date), debug_optional(end_date));
  }
  if (!logged_in()) return not_logged_in();
  std::string date = start_date ? std::move(*start_date) : models::local_date();
  log::info(kOrderResultTarget, "[dealt history] date={}", date);
  auto body = query("", std::move(account), models::DealtHistoryRequest{std::move(date), std::move(end_date), 0});
  if (!body) return body.error();
  return fill_list(std::move(body.value()));
}

Result<models::SettlementData> Sdk::query_settlement(models::Account account, std::string range) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[query_settlement] account={}, range={}", models::debug_text(account),
              models::quote_text(range));
  }
  auto body = query("", std::move(account), models::QuerySettlementsRequest::for_range(range));
  if (!body) return body.error();
  auto envelope = models::read_record<models::SettlementResponse>(std::move(body.value()));
  if (!envelope) return Error::message(envelope.error().display());
  return models::settlement_data_from_json(envelope.value().accounts);
}

}  // namespace orvik
