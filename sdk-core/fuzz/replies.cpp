#include "replies.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "orvik/events.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/readers.hpp"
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
  shown(readers::order_list(Value(body)));
  shown(readers::order(Value(body)));
  shown(models::deserialize_order_result(Value(body)));  // a notice's record
}

void fills(const Value& body) {
  shown(readers::fill_list(Value(body)));
  shown(models::read_record<models::FilledData>(Value(body)));  // a notice's record
}

void batches(const Value& body) {
  shown(readers::batch_orders(Value(body)));
  shown(readers::batch_list(Value(body)));
  shown(readers::batch_detail(Value(body)));
}

void accounts(const Value& body) {
  auto response = readers::login(Value(body));
  shown(response);
  if (response) {
    // The password notice goes out as an event.
    if (auto notice = password_notice(response.value().xpsauthn)) {
      (void)EventCode(EventCode::Kind::ChangePass, std::move(*notice)).debug();
    }
    shown(readers::cert_accounts(response.value()));
    shown(models::account_list_from_dma_reply(response.value()));
  }
  shown(market_data::token_from_reply(body));
  // The market-data service's answer to that token is read the same way.
  shown(market_data::api_key_from_reply(json::compact(body)));
}

void settlements(const Value& body) { shown(readers::settlement(Value(body))); }

void inventories(const Value& body) { shown(readers::inventories(Value(body))); }

void gains(const Value& body) {
  shown(readers::unrealized(Value(body)));
  shown(readers::realized(Value(body)));
  // The realized queries take their date from the day-trade query first.
  auto info = readers::day_trade(Value(body));
  const std::string date = info ? info.value().date : std::string("20260102");
  shown(readers::realized_summary(Value(body), models::RealizedProfit::query(date, date)));
}

void maintenance(const Value& body) {
  shown(readers::maintenance(Value(body), models::Account{"6460", "9809789", "stock", "n"}));
}

void bank_balance(const Value& body) { shown(readers::bank_balance(Value(body))); }

void quotas(const Value& body) {
  shown(readers::margin_quota(Value(body)));
  shown(readers::day_trade(Value(body)));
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
