/*
 * Turns each operation's reply body into its records and decides how a missing or unreadable part
 * is reported: as an empty list, an SdkError of a given kind, or a plain message. Most readers
 * first read an envelope record and hand the member they need to a models function. The order and
 * fill lists instead take a subtree out by JSON pointer with take_at. empty_if_absent and
 * as_message run after the models call, so they change only errors, never results. The login
 * readers check the login reply and that it names at least one trade account.
 */
#include "orvik/orvik_sdk/readers.hpp"

#include <optional>
#include <utility>

#include "orvik/base/error.hpp"

namespace orvik::readers {
namespace {

// Takes the value at `pointer` out of a reply body into a tree of its own;
// none when nothing is there.
std::optional<json::Tree> take_at(Value& body, const char* pointer) {
  const Value::json_pointer ptr(pointer);
  // Checking `contains` first makes a missing path give none instead of letting `at` fail.
  if (!body.contains(ptr)) return std::nullopt;
  return json::take(body.at(ptr));
}

// Nothing where the records would stand is an empty answer.
template <class T>
Result<std::vector<T>> empty_if_absent(Result<std::vector<T>> r) {
  // Only an SdkError of kind EmptyTargetResponseError becomes an empty vector; any other error, or
  // a success, is returned as it came.
  if (!r) {
    const auto* s = r.error().template as<SdkError>();
    if (s && s->kind() == SdkError::Kind::EmptyTargetResponseError) return std::vector<T>{};
  }
  return r;
}

// A reading failure reaches the caller as its words only.
template <class T>
Result<T> as_message(Result<T> r) {
  // The error's kind is dropped and only its display text is kept, as a message error.
  if (!r) return Error::message(r.error().display());
  return r;
}

}  // namespace

Result<models::OrderResult> order(json::Tree body) { return models::parse_order_result_reply(std::move(body)); }

Result<std::vector<models::OrderResult>> batch_orders(json::Tree body) {
  return models::parse_order_results_batch_reply(std::move(body));
}

Result<std::vector<models::OrderResult>> order_list(json::Tree body) {
  // The list sits at XBFTXORDS inside XBFTXORDS. With no list there the result is
  // EmptyTargetResponseError; a list that cannot be read is a ResponseParseError carrying the
  // reader's text.
  auto list = take_at(*body, "/XBFTXORDS/XBFTXORDS");
  if (!list) return SdkError::empty_target_response();
  auto orders = models::read_order_result_list(std::move(**list));
  if (!orders) return SdkError::response_parse_error(orders.error().display());
  return orders;
}

Result<std::vector<models::FilledData>> fill_list(json::Tree body) {
  auto envelope = models::read_record<models::FilledResponse>(std::move(body));
  // An envelope that cannot be read at all gives an empty list. A readable envelope without
  // xbftxfils, or without XBFTXFILS inside it, is an EmptyTargetResponseError instead.
  if (!envelope) return std::vector<models::FilledData>{};
  auto& member = envelope.value().xbftxfils;
  if (!member) return SdkError::empty_target_response();
  auto list = take_at(**member, "/XBFTXFILS");
  if (!list) return SdkError::empty_target_response();
  auto fills = models::read_list<models::FilledData>(std::move(**list));
  if (!fills) return SdkError::response_parse_error(fills.error().display());
  return fills;
}

Result<std::vector<models::BatchResult>> batch_list(json::Tree body) {
  return models::parse_batch_list_reply(std::move(body));
}

Result<std::vector<models::OrderResult>> batch_detail(json::Tree body) {
  return models::parse_batch_detail_reply(std::move(body));
}

Result<models::SettlementData> settlement(json::Tree body) {
  auto envelope = models::read_record<models::SettlementResponse>(std::move(body));
  // Here an unreadable envelope is a plain message; inventories below turn the same failure into a
  // ResponseParseError.
  if (!envelope) return Error::message(envelope.error().display());
  return models::settlement_data_from_json(std::move(envelope.value().accounts));
}

Result<std::vector<models::Inventory>> inventories(json::Tree body) {
  auto envelope = models::read_record<models::InventoryResponse>(std::move(body));
  if (!envelope) return SdkError::response_parse_error(envelope.error().display());
  return models::inventories_from_json(std::move(envelope.value().accounts));
}

Result<models::BankRemain> bank_balance(json::Tree body) {
  return as_message(models::parse_bank_remain(std::move(body)));
}

Result<models::MaintenanceData> maintenance(json::Tree body, const models::Account& account) {
  auto envelope = models::read_record<models::MaintenanceNewResponse>(std::move(body));
  // Whatever made the envelope unreadable, the caller sees only the fixed message "Empty
  // response".
  if (!envelope) return Error::message("Empty response");
  // The account number and branch come from the caller's account, not from the reply.
  return models::maintenance_data_from_json(std::move(envelope.value().block), account.account, account.branch_no);
}

Result<std::vector<models::UnrealizedData>> unrealized(json::Tree body) {
  auto envelope = models::read_record<models::UnrealizedResponse>(std::move(body));
  if (!envelope) return envelope.error();
  // Positions that give EmptyTargetResponseError come back as an empty list. An unreadable
  // envelope's error is passed on unchanged.
  return empty_if_absent(models::parse_unrealized_list(std::move(envelope.value().positions)));
}

Result<std::vector<models::Realized>> realized(json::Tree body) {
  auto envelope = models::read_record<models::RealizedResponse>(std::move(body));
  if (!envelope) return envelope.error();
  return empty_if_absent(models::realized_list_from_json(std::move(envelope.value().accounts)));
}

// Reads the same envelope as `realized` but sums it over the request's date and date1, which
// Realized's request sets both to the trading date.
Result<std::vector<models::RealizedSummary>> realized_summary(json::Tree body, const models::RealizedProfit& request) {
  auto envelope = models::read_record<models::RealizedResponse>(std::move(body));
  if (!envelope) return envelope.error();
  return empty_if_absent(
      models::realized_summaries_from_json(std::move(envelope.value().accounts), request.date, request.date1));
}

Result<models::MarginShortQuota> margin_quota(json::Tree body) {
  return as_message(models::parse_margin_short_quota(std::move(body)));
}

Result<models::DayTradeStockInfo> day_trade(json::Tree body) {
  return as_message(models::parse_day_trade_stock_info(std::move(body)));
}

Result<models::AccountResponse> login(json::Tree body) {
  auto response = models::read_record<models::AccountResponse>(std::move(body));
  // Any failure to read the login reply becomes login_error, and its own detail is dropped.
  if (!response) return SdkError::login_error();
  return response;
}

Result<std::vector<models::Account>> cert_accounts(models::AccountResponse reply) {
  auto accounts = models::account_list_from_reply(std::move(reply));
  if (!accounts) return accounts.error();
  // A reply that lists no accounts is a no_trade_account error, not an empty success.
  if (accounts->empty()) return SdkError::no_trade_account();
  return accounts;
}

}  // namespace orvik::readers
