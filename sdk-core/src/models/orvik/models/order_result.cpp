/*
 * Turns the server's raw order records into OrderResult values. A reply is read at a fixed JSON
 * pointer into OrderResultHidden records, and each record is converted field by field. The market
 * type is derived from the domain, line and session codes plus the market text, with a log line
 * when the codes give no usable type. A missing target reports empty_target_response, and an
 * unreadable record reports response_parse_error.
 */
#include "orvik/models/order_result.hpp"

#include <algorithm>
#include <initializer_list>

#include "orvik/base/error.hpp"
#include "util/log.hpp"

namespace orvik::models {
namespace {

constexpr std::string_view kTarget = "sdk_core::orvik::models::order_result";

bool one_of(std::int32_t v, std::initializer_list<std::int32_t> values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

MarketType from_codes(std::int32_t domn, std::int32_t lino, std::int32_t sess) {
  const auto unsupported_line = {10, 40, 50, 60, 70, 80};
  if (one_of(sess, {50, 60, 61, 62})) return MarketType::UnSupported;
  if (domn == 1) {
    if (one_of(lino, unsupported_line)) return MarketType::UnSupported;
    if (sess == 0) {
      if (lino == 0) return MarketType::Common;
      if (lino == 20) return MarketType::IntradayOdd;
      if (lino == 30) return MarketType::Fixing;
    } else if (sess == 1 && lino == 20) {
      return MarketType::Odd;
    }
    return MarketType::UnDefined;
  }
  if (domn == 2 && (lino == 11 || lino == 12)) return MarketType::UnSupported;
  return MarketType::UnDefined;
}

}  // namespace

MarketType derive_market_type(std::int32_t domn, std::int32_t lino, std::int32_t sess,
                              const std::optional<std::string>& mark) {
  MarketType t = from_codes(domn, lino, sess);
  if (t == MarketType::UnSupported) {
    log::info(kTarget, "unsupported MarketType. domn={}, lino={}, sess={}", domn, lino, sess);
  } else if (t == MarketType::UnDefined) {
    log::info(kTarget, "undefined MarketType. domn={}, lino={}, sess={}", domn, lino, sess);
  }
  if (mark && *mark == "TAIEMG") t = lino == 20 ? MarketType::EmgOdd : MarketType::Emg;
  return t;
}

// Takes the raw record by value so its strings can be moved out rather than copied.
OrderResult convert_order_result_hidden(OrderResultHidden h) {
  OrderResult r;
  r.market_type = derive_market_type(h.domn, h.lino, h.sess, h.mark);
  r.function_type = h._oxtp;
  r.date = std::move(h.date);
  r.seq_no = std::move(h.txse);
  r.branch_no = std::move(h.comp);
  r.account = std::move(h.sett);
  r.order_no = std::move(h.comm);
  r.asset_type = h.asty;
  r.market = std::move(h.mark);
  r.stock_no = std::move(h.symb);
  r.buy_sell = h.losh;
  r.price_type = h.txpt;
  r.price = h.txpr;
  r.quantity = h.txsh;
  r.time_in_force = h.txcn;
  r.order_type = h.txtr;
  // Only a status of exactly 0 marks a pre-order; a missing status gives false.
  r.is_pre_order = h.txst && *h.txst == 0;
  r.status = h.txst;
  r.after_price_type = h.ttpt;
  r.after_price = h.txvp;
  r.unit = h.txun;
  r.after_qty = h.txvs;
  r.filled_qty = h.txex;
  r.filled_money = h.txem;
  r.before_qty = h.ttov;
  r.before_price = h.ttor;
  r.user_def = std::move(h.clor);
  // last_time prefers tttm, falls back to txtm, and is empty text when both are missing.
  r.last_time = h.tttm ? std::move(*h.tttm) : h.txtm ? std::move(*h.txtm) : std::string();
  // error_message prefers txec over ttec and stays empty when neither is present.
  r.error_message = h.txec ? std::move(h.txec) : std::move(h.ttec);
  return r;
}

Result<OrderResult> deserialize_order_result(Value&& v) {
  auto hidden = read_record<OrderResultHidden>(std::move(v));
  // A read failure is passed on unchanged here; read_at is what rewraps it for whole replies.
  if (!hidden) return hidden.error();
  return convert_order_result_hidden(std::move(hidden.value()));
}

Result<std::vector<OrderResult>> read_order_result_list(Value&& v) {
  return read_list_with<OrderResult>(std::move(v), [](Value&& e) { return deserialize_order_result(std::move(e)); });
}

namespace {

// The records at a pointer of a reply: absent is "no data", unreadable a
// failed call carrying the reader's text.
template <class T, class Read>
Result<T> read_at(Value& reply, const char* pointer, Read read) {
  const Value::json_pointer ptr(pointer);
  if (!reply.contains(ptr)) return SdkError::empty_target_response();
  // The records are moved out of the reply, so the reply's value at this pointer is left
  // moved-from.
  Result<T> r = read(std::move(reply.at(ptr)));
  if (!r) return SdkError::response_parse_error(r.error().display());
  return r;
}

}  // namespace

Result<OrderResult> parse_order_result_reply(json::Tree reply) {
  return read_at<OrderResult>(*reply, "/XBFTXORD", [](Value&& v) { return deserialize_order_result(std::move(v)); });
}

Result<std::vector<OrderResult>> parse_order_results_batch_reply(json::Tree reply) {
  // Both levels of the doubled key must exist, or the call reports empty_target_response.
  return read_at<std::vector<OrderResult>>(*reply, "/XBFTXORDS/XBFTXORDS",
                                           [](Value&& v) { return read_order_result_list(std::move(v)); });
}

}  // namespace orvik::models
