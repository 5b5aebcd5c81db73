#include "replies.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "orvik/events.hpp"
#include "orvik/models/account.hpp"
#include "orvik/models/bank_remain.hpp"
#include "orvik/models/batch.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/models/maintenance.hpp"
#include "orvik/models/margin_loan_quota.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/models/realized.hpp"
#include "orvik/models/settlement.hpp"
#include "orvik/models/unrealized.hpp"
#include "orvik/orvik_sdk/error.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/reply_lists.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/ws_connector.hpp"
#include "util/log.hpp"

namespace orvik::fuzz {
namespace {

using json::Value;

// What the caller (and a log line) makes of an outcome: its debug text or
// its error's words. Writing them out is part of what a reply can reach.
template <models::Described R>
void shown(const Result<R>& r) {
  if (r) {
    (void)models::debug_text(r.value());
  } else {
    (void)r.error().display();
    (void)r.error().debug();
  }
}

template <models::Described R>
void shown(const Result<std::vector<R>>& r) {
  if (r) {
    std::string out;
    models::ListOf<R>::debug(out, r.value());
  } else {
    (void)r.error().display();
    (void)r.error().debug();
  }
}

void shown(const Result<std::string>& r) {
  if (!r) (void)r.error().display();
}

}  // namespace

void log_every_line() {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  sink->set_level(spdlog::level::trace);
  log::add_sink(std::move(sink));
}

void orders(const Value& body) {
  shown(order_list(body));
  shown(models::parse_order_result_reply(body));
  shown(models::deserialize_order_result(Value(body)));  // a notice's record
}

void fills(const Value& body) {
  shown(fill_list(body));
  shown(models::read_record<models::FilledData>(Value(body)));  // a notice's record
}

void batches(const Value& body) {
  shown(models::parse_order_results_batch_reply(body));
  shown(models::parse_batch_list_reply(body));
  shown(models::parse_batch_detail_reply(body));
}

void accounts(const Value& body) {
  auto response = models::read_record<models::AccountResponse>(Value(body));
  shown(response);
  if (response) {
    // The password notice goes out as an event.
    if (auto notice = password_notice(response.value().xpsauthn)) {
      (void)EventCode(EventCode::Kind::ChangePass, std::move(*notice)).debug();
    }
    shown(models::account_list_from_reply(response.value()));
    shown(models::account_list_from_dma_reply(response.value()));
  }
  shown(market_data::token_from_reply(body));
  // The market-data service's answer to that token is read the same way.
  shown(market_data::api_key_from_reply(json::compact(body)));
}

void settlements(const Value& body) {
  auto envelope = models::read_record<models::SettlementResponse>(Value(body));
  if (envelope) shown(models::settlement_data_from_json(envelope.value().accounts));
}

void inventories(const Value& body) {
  auto envelope = models::read_record<models::InventoryResponse>(Value(body));
  if (envelope) shown(models::inventories_from_json(envelope.value().accounts));
}

void gains(const Value& body) {
  if (auto envelope = models::read_record<models::UnrealizedResponse>(Value(body))) {
    shown(empty_if_absent(models::parse_unrealized_list(envelope.value().positions)));
  }
  // The realized queries take their date from the day-trade query first.
  auto info = models::parse_day_trade_stock_info(body);
  const std::string date = info ? info.value().date : std::string("20260102");
  if (auto envelope = models::read_record<models::RealizedResponse>(Value(body))) {
    shown(empty_if_absent(models::realized_list_from_json(envelope.value().accounts)));
    shown(empty_if_absent(models::realized_summaries_from_json(envelope.value().accounts, date, date)));
  }
}

void maintenance(const Value& body) {
  auto envelope = models::read_record<models::MaintenanceNewResponse>(Value(body));
  if (envelope) shown(models::maintenance_data_from_json(envelope.value().block, "9809789", "6460"));
}

void bank_balance(const Value& body) { shown(models::parse_bank_remain(body)); }

void quotas(const Value& body) {
  shown(models::parse_margin_short_quota(body));
  shown(models::parse_day_trade_stock_info(body));
}

ReplyReader reader_of_call(std::string_view request_id) {
  static constexpr ReplyReader kFamilies[] = {orders,      fills, batches,     accounts,     settlements,
                                              inventories, gains, maintenance, bank_balance, quotas};
  const unsigned digit = request_id.empty() ? 0u : static_cast<unsigned char>(request_id.back()) - '0';
  return kFamilies[digit % std::size(kFamilies)];
}

void checked_reply(const Value& body, ReplyReader read) {
  auto checked = check_response(body);
  if (!checked) {
    (void)checked.error().display();
    return;
  }
  read(checked.value());
}

void notice(const IncomingMessage& msg) {
  (void)json::compact(msg.body);
  if (auto error = detail::notice_error(msg.body)) return;
  if (msg.kind == IncomingMessage::Kind::Filled) {
    shown(models::read_record<models::FilledData>(Value(msg.body)));
  } else {
    shown(models::deserialize_order_result(Value(msg.body)));
  }
}

void reply_text(std::string_view text, ReplyReader read) {
  auto body = json::parse(text);
  if (!body) {
    (void)body.error().display();
    return;
  }
  checked_reply(body.value(), read);
}

}  // namespace orvik::fuzz
