// The market-data key exchange and the event recovery.
#include "orvik/models/query.hpp"
#include "orvik/models/realtime.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {
constexpr std::string_view kAuthTarget = "sdk_core::orvik::orvik_sdk::auth";
constexpr std::string_view kEventTarget = "sdk_core::orvik::orvik_sdk::event";
// What the token request announces.
constexpr std::string_view kRealtimeTokenCode = "TAZEL";
}  // namespace

Result<std::string> Sdk::exchange_realtime_token() {
  if (log::enabled(log::Level::Info)) log::info(kAuthTarget, "[login] exchange_realtime_token");
  // A logout from here on ends the HTTPS part too.
  const market_data::StopAt stop{exchanges_, exchanges_.round()};
  // Only the token request needs the connector; the HTTPS exchange does not.
  auto reply = call(models::AuthEncrypt{std::string(kRealtimeTokenCode), 1});
  if (!reply) return login_call_error(reply.error());
  auto token = read_within_memory([&] { return market_data::token_from_reply(*reply.value()); });
  if (!token) return token.error();

  // Logged as read: a URL that cannot be is not shown.
  auto url = market_data::read_url(market_data::api_key_url());
  if (!url) return url.error();
  if (log::enabled(log::Level::Debug)) {
    log::debug(kAuthTarget, "[exchange_realtime_token] POST {} {}", url->shown,
               models::debug_text(models::ApiKeyRequest{token.value()}));
  }
  auto body = market_data::post_json(*url, market_data::api_key_request_body(token.value()),
                                     market_data::request_timeout(), stop);
  if (!body) {
    // Ended by a logout: told as in the token request.
    if (body.error().is<transport::ConnectionClosed>()) return login_call_error(body.error());
    return body.error();
  }
  return read_within_memory([&] { return market_data::api_key_from_reply(body.value()); });
}

Result<void> Sdk::recover_event_data() {
  if (!logged_in()) return not_logged_in();
  if (log::enabled(log::Level::Debug)) log::debug(kEventTarget, "[recover_event_data]");
  auto reply = call(models::Command<models::RecoverEvent>{std::nullopt, stock_common_, {}, 1});
  if (!reply) return reply.error();
  return {};
}

}  // namespace orvik
