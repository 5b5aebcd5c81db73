// Order services: checked, sent signed, answered later.
#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {
constexpr std::string_view kTarget = "sdk_core::orvik::orvik_sdk::order";
constexpr std::size_t kUserDefBytes = 10;
constexpr std::int32_t kAsyncFlag = 2;

const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// Works on a copy, so stock_common_ itself is never changed. An async call sets async_flag to 2,
// and a given kind overrides oxtp, as the two modify calls do.
models::StockCommon Sdk::order_common(bool is_async, std::optional<FunctionType> kind) const {
  models::StockCommon common = stock_common_;
  if (is_async) common.async_flag = kAsyncFlag;
  if (kind) common.oxtp = kind;
  return common;
}

// The start line is written before the login check, so it appears even when the call is refused.
// After that come the login check, the order's own check and the user_def cut, and only then the
// send.
Result<PendingCall> Sdk::place_order(models::Account account, models::Order order, bool is_async) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[place_order] account={},order={}, is_async={}", models::debug_text(account),
              models::debug_text(order), flag(is_async));
  }
  if (!logged_in()) return not_logged_in();
  if (auto ok = order.check(); !ok) return ok.error();
  auto common = order_common(is_async, std::nullopt);
  // A user_def longer than 10 bytes is first reported as a UserDefTooLong event carrying the full
  // text, then cut by models::cut_utf8 to 10 bytes. If the event cannot be sent, that is only
  // logged and the order still goes out.
  if (order.user_def && order.user_def->size() > kUserDefBytes) {
    if (!events_.send(EventCode(EventCode::Kind::UserDefTooLong, *order.user_def))) {
      log::error(kTarget, "send event error");
    }
    order.user_def = models::cut_utf8(*order.user_def, kUserDefBytes);
  }
  // The PendingCall is awaited later; the PlaceOrder declaration reads its reply with
  // readers::order.
  return send_order(models::Command<models::Order>{std::move(account), std::move(common), std::move(order), 1});
}

Result<PendingCall> Sdk::cancel_order(models::Account account, const models::OrderResult& order, bool is_async) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[cancel_order] order={}, is_async={}", models::debug_text(order), flag(is_async));
  }
  if (!logged_in()) return not_logged_in();
  auto common = order_common(is_async, std::nullopt);
  // The cancel is built from the order's result record; if that fails, its error returns before
  // anything is sent.
  auto cancel = models::CancelOrderRequest::from_order_result(order);
  if (!cancel) return cancel.error();
  return send_order(models::Command<models::CancelOrderRequest>{std::move(account), std::move(common),
                                                                std::move(cancel.value()), 1});
}

// Unlike place_order, the payload is copied from `m`, and oxtp is set to ModifyPrice on the copied
// common fields.
Result<PendingCall> Sdk::modify_price(models::Account account, const models::ModifyPrice& m, bool is_async) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[modify_price] order={},is_async={}", models::debug_text(m), flag(is_async));
  }
  if (!logged_in()) return not_logged_in();
  if (auto ok = models::validate_modify_price(m); !ok) return ok.error();
  return send_order(models::Command<models::ModifyPrice>{
      std::move(account), order_common(is_async, FunctionType::ModifyPrice), m, 1});
}

// Same steps as modify_price, with its own quantity check and oxtp set to ModifyQuantity.
Result<PendingCall> Sdk::modify_quantity(models::Account account, const models::ModifyQuantity& m, bool is_async) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[modify_quantity] order={}, is_async={}", models::debug_text(m), flag(is_async));
  }
  if (!logged_in()) return not_logged_in();
  if (auto ok = models::check_modify_quantity(m); !ok) return ok.error();
  return send_order(models::Command<models::ModifyQuantity>{
      std::move(account), order_common(is_async, FunctionType::ModifyQuantity), m, 1});
}

}  // namespace orvik
