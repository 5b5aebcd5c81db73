// Batch order services: many orders in one request.
#include "orvik/models/batch.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

namespace orvik {
namespace {

constexpr std::string_view kTarget = "sdk_core::orvik::orvik_sdk::batch";
// The longest user_def, in bytes, that an order keeps; a longer one raises a UserDefTooLong event
// and is cut with models::cut_utf8 to fit this bound.
constexpr std::size_t kUserDefBytes = 10;

// Renders the whole list through models::ListOf<R>::debug into one string, so the callers that log
// it twice build it only once.
template <class R>
std::string list_text(const std::vector<R>& items) {
  std::string out;
  models::ListOf<R>::debug(out, items);
  return out;
}

// The first item that fails its check fails the batch.
template <class R, class Check>
Result<void> check_each(const std::vector<R>& items, Check check) {
  for (const R& item : items) {
    if (auto ok = check(item); !ok) return ok.error();
  }
  // An empty list passes, so an empty batch goes on to send_order.
  return {};
}

}  // namespace

// Takes orders by value because user_def may be shortened in place before the vector is moved into
// the request; nothing is sent unless every order passes check(). For example, a 12-byte user_def
// raises one event and is cut to fit 10 bytes.
Result<PendingCall> Sdk::batch_place_order(models::Account account, std::vector<models::Order> orders) {
  // The login is checked before any logging, so a call made without a login writes no client.log
  // line.
  if (!logged_in()) return not_logged_in();
  if (log::enabled(log::Level::Info)) {
    const std::string list = list_text(orders);
    log::info("client", "[batch place order] account={}, order_array={}", models::debug_text(account), list);
    log::info(kTarget, "[batch order] condition={}", list);
  }
  // This loop goes by reference so that the shortened user_def is the one sent.
  for (models::Order& order : orders) {
    if (auto ok = order.check(); !ok) return ok.error();
    // Each long text raises its own event, also when a later order fails its check.
    if (order.user_def && order.user_def->size() > kUserDefBytes) {
      if (!events_.send(EventCode(EventCode::Kind::UserDefTooLong, *order.user_def))) {
        log::error(kTarget, "send event error");
      }
      order.user_def = models::cut_utf8(*order.user_def, kUserDefBytes);
    }
  }
  // stock_common_ carries the clerk code that the login stored.
  return send_order(models::Command<models::BatchPlaceOrderRequest>{std::move(account), stock_common_,
                                                                    {std::move(orders)}, 1});
}

// Unlike batch_place_order, this logs the client line before the login check, so even a refused
// call is recorded; the list text is built only when INFO is enabled.
Result<PendingCall> Sdk::batch_modify_quantity(models::Account account, std::vector<models::ModifyQuantity> orders) {
  const bool info = log::enabled(log::Level::Info);
  const std::string list = info ? list_text(orders) : std::string();
  if (info) log::info("client", "[batch modify volume] account={}, order_array={}", models::debug_text(account), list);
  if (!logged_in()) return not_logged_in();
  if (info) log::info(kTarget, "[batch order] condition={}", list);
  if (auto ok = check_each(orders, models::check_modify_quantity); !ok) return ok.error();
  return send_order(models::Command<models::BatchModifyQuantityRequest>{std::move(account), stock_common_,
                                                                        {std::move(orders)}, 1});
}

// Also logs before the login check, building the list text inline because it is used once; the
// first item that fails models::validate_modify_price stops the batch.
Result<PendingCall> Sdk::batch_modify_price(models::Account account, std::vector<models::ModifyPrice> orders) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[batch modify price] account={}, order_array={}", models::debug_text(account),
              list_text(orders));
  }
  if (!logged_in()) return not_logged_in();
  if (auto ok = check_each(orders, models::validate_modify_price); !ok) return ok.error();
  return send_order(models::Command<models::BatchModifyPriceRequest>{std::move(account), stock_common_,
                                                                     {std::move(orders)}, 1});
}

// The request is logged even without a login, and only then refused with not_logged_in.
Result<PendingCall> Sdk::batch_cancel_order(models::Account account, std::vector<models::OrderResult> orders) {
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[batch cancel order] account={}, order_array={}", models::debug_text(account),
              list_text(orders));
  }
  if (!logged_in()) return not_logged_in();
  // Only the sequence numbers are sent: nothing of an item to check.
  return send_order(models::Command<models::BatchCancelOrderRequest>{std::move(account), stock_common_,
                                                                     {std::move(orders)}, 1});
}

}  // namespace orvik
