#pragma once
// The session's operations, each declared once. A query names the line it
// writes when called, the label of its "[label]: elapsed" line, the payload
// of its request and the reader of its reply; `Sdk::run<Op>` follows from
// that (login check, lines, the call, the reading), and so do the Python
// method that binds it (python/src/method.hpp) and the fuzz family that reads
// its replies (sdk-core/fuzz/replies.cpp). An order or batch keeps its checks
// in its own `Sdk` function and declares that, its reply reader and label.
//
//   struct OrderHistory {
//     static constexpr Line line{"[order_history] account={:?}, date={}, date1={:?}"};
//     static constexpr std::string_view result_label = "";  // no elapsed-time line
//     static models::OrderHistoryRequest request(std::string start_date, std::optional<std::string> end_date);
//     static constexpr auto read = &readers::order_list;
//     static constexpr Family family = Family::Orders;
//   };
//
// The caller passes the account and then what `request` takes. `request` may
// first take the account (`const models::Account&`) or the service's trading
// date (`TradingDate`, asked of the day-trade query for "0000" before the
// operation's line); `read` may take, after the body, the account or the
// request's payload.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "orvik/models/batch.hpp"
#include "orvik/models/query.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "util/log.hpp"

namespace orvik::ops {

// The line an operation writes as it starts, before the login check or after
// it. In `text`, `{}` shows an argument as it is and `{:?}` in its debug
// form: a record as its debug text, a text quoted, an optional text as None
// or Some("text"). The account comes first, then the caller's arguments.
struct Line {
  std::string_view text;
  std::string_view target = "client";
  log::Level level = log::Level::Info;
  bool before_login = true;
};

// Which family of replies an operation reads: the fuzz target of a family
// reads its input with the readers of the family's operations.
enum class Family { Orders, Fills, Batches, Settlements, Inventories, Gains, Maintenance, BankBalance, Quotas };

// The service's trading date, which the day-trade query for "0000" tells.
struct TradingDate {
  std::string date;
};

inline constexpr std::string_view kStockInfoTarget = "sdk_core::orvik::orvik_sdk::stock_info";
inline constexpr std::string_view kDetailResult = "inventory_stock_detail_result";
inline constexpr std::string_view kTradingDateStock = "0000";

// ---- queries ----------------------------------------------------------------------

struct OrderResults {
  static constexpr Line line{"[get_order_results] account={:?}"};
  static constexpr std::string_view result_label = "order_result";
  static models::OrderResultRequest request() { return models::OrderResultRequest::today(); }
  static constexpr auto read = &readers::order_list;
  static constexpr Family family = Family::Orders;
};

struct OrderHistory {
  static constexpr Line line{"[order_history] account={:?}, date={}, date1={:?}"};
  static constexpr std::string_view result_label = "";
  static models::OrderHistoryRequest request(std::string start_date, std::optional<std::string> end_date) {
    return {std::move(start_date), std::move(end_date), 1, 0};
  }
  static constexpr auto read = &readers::order_list;
  static constexpr Family family = Family::Orders;
};

struct FilledHistory {
  static constexpr Line line{"[filled] account={:?}, date={:?}, date1={:?}"};
  static constexpr std::string_view result_label = "";
  // From today when no first day is given; the day asked about has a line
  // of its own.
  static models::DealtHistoryRequest request(std::optional<std::string> start_date,
                                             std::optional<std::string> end_date);
  static constexpr auto read = &readers::fill_list;
  static constexpr Family family = Family::Fills;
};

// `range` "3d" asks for the coming settlements, any other text for today's.
struct Settlement {
  static constexpr Line line{"[query_settlement] account={:?}, range={:?}"};
  static constexpr std::string_view result_label = "";
  static models::QuerySettlementsRequest request(std::string range) {
    return models::QuerySettlementsRequest::for_range(range);
  }
  static constexpr auto read = &readers::settlement;
  static constexpr Family family = Family::Settlements;
};

// Both quotas of a stock send the same request and read different entries.
models::MarginLoanQuota quota_request(std::string symbol);

struct MarginQuota {
  static constexpr Line line{"[margin_quota]", kStockInfoTarget, log::Level::Debug, false};
  static constexpr std::string_view result_label = "margin loan quota";
  static models::MarginLoanQuota request(std::string symbol) { return quota_request(std::move(symbol)); }
  static constexpr auto read = &readers::margin_quota;
  static constexpr Family family = Family::Quotas;
};

struct DayTradeInfo {
  static constexpr Line line{"[daytrade_and_stock_info]", kStockInfoTarget, log::Level::Debug, false};
  static constexpr std::string_view result_label = "daytrade_and_stock_info";
  static models::MarginLoanQuota request(std::string symbol) { return quota_request(std::move(symbol)); }
  static constexpr auto read = &readers::day_trade;
  static constexpr Family family = Family::Quotas;
};

struct Inventories {
  static constexpr Line line{"[get inventories] account={:?}"};
  static constexpr std::string_view result_label = "inventory_result";
  static models::InventoryRequest request() { return {}; }
  static constexpr auto read = &readers::inventories;
  static constexpr Family family = Family::Inventories;
};

struct BankBalance {
  static constexpr Line line{"[bank remain] account={:?}"};
  static constexpr std::string_view result_label = "bank remain";
  static models::BankRemainRequest request() { return {}; }
  static constexpr auto read = &readers::bank_balance;
  static constexpr Family family = Family::BankBalance;
};

struct Maintenance {
  static constexpr Line line{"[maintenance] account={:?}"};
  static constexpr std::string_view result_label = "maintenance";
  static models::MaintenanceNew request(const models::Account& account) {
    models::MaintenanceNew payload;
    payload.ptid = account.account;
    return payload;
  }
  static constexpr auto read = &readers::maintenance;
  static constexpr Family family = Family::Maintenance;
};

struct Unrealized {
  static constexpr Line line{"[unrealized gains and loses] account={:?}"};
  static constexpr std::string_view result_label = kDetailResult;
  static models::UnrealizedProfit request() { return {}; }
  static constexpr auto read = &readers::unrealized;
  static constexpr Family family = Family::Gains;
};

// The realized figures of the trading date, line by line or summed.
struct Realized {
  static constexpr Line line{"[realized gains and loses] account={:?}"};
  static constexpr std::string_view result_label = kDetailResult;
  static models::RealizedProfit request(TradingDate day) { return models::RealizedProfit::query(day.date, day.date); }
  static constexpr auto read = &readers::realized;
  static constexpr Family family = Family::Gains;
};

struct RealizedSummary : Realized {
  static constexpr auto read = &readers::realized_summary;
};

struct BatchList {
  static constexpr Line line{"[batch order list] account={:?}"};
  static constexpr std::string_view result_label = "batch_order_list";
  static models::BatchOrderListRequest request() { return models::BatchOrderListRequest::today(); }
  static constexpr auto read = &readers::batch_list;
  static constexpr Family family = Family::Batches;
};

struct BatchDetail {
  static constexpr Line line{"[batch order detail] account={:?}"};
  static constexpr std::string_view result_label = "batch_order_result";
  static models::BatchOrderDetailRequest request(models::BatchResult batch) {
    return models::BatchOrderDetailRequest::of(std::move(batch));
  }
  static constexpr auto read = &readers::batch_detail;
  static constexpr Family family = Family::Batches;
};

// ---- orders and batches: sent at once, the reply awaited holding nothing ----------

// A label as a template argument.
template <std::size_t N>
struct Label {
  char text[N]{};
  constexpr Label(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Sent by its own `Sdk` function (`send`, which checks it first); `read`
// reads its reply and the elapsed time until then is logged under `label`.
template <auto Send, auto Read, Family F, Label L>
struct Sent {
  static constexpr auto send = Send;
  static constexpr auto read = Read;
  static constexpr Family family = F;
  static constexpr std::string_view result_label = L.view();
};

using PlaceOrder = Sent<&Sdk::place_order, &readers::order, Family::Orders, "place_order">;
using CancelOrder = Sent<&Sdk::cancel_order, &readers::order, Family::Orders, "cancel_order">;
using ModifyPrice = Sent<&Sdk::modify_price, &readers::order, Family::Orders, "modify_price">;
using ModifyQuantity = Sent<&Sdk::modify_quantity, &readers::order, Family::Orders, "modify_quantity">;
using BatchPlaceOrder = Sent<&Sdk::batch_place_order, &readers::batch_orders, Family::Batches, "batch_place_order">;
using BatchModifyQuantity =
    Sent<&Sdk::batch_modify_quantity, &readers::batch_orders, Family::Batches, "batch_modify_quantity">;
// The service has always logged this one under the single change's label.
using BatchModifyPrice = Sent<&Sdk::batch_modify_price, &readers::batch_orders, Family::Batches, "modify_price">;
using BatchCancelOrder = Sent<&Sdk::batch_cancel_order, &readers::batch_orders, Family::Batches, "batch_cancel_order">;

// Every operation above, for what goes through all of them (the fuzz families).
using All = std::tuple<OrderResults, OrderHistory, FilledHistory, Settlement, MarginQuota, DayTradeInfo, Inventories,
                       BankBalance, Maintenance, Unrealized, Realized, RealizedSummary, BatchList, BatchDetail,
                       PlaceOrder, CancelOrder, ModifyPrice, ModifyQuantity, BatchPlaceOrder, BatchModifyQuantity,
                       BatchModifyPrice, BatchCancelOrder>;

// Whether `Op` is in the list above: whatever runs or binds an operation
// asks, so one left out of the list fails the build, not only the fuzz targets.
template <class Op>
inline constexpr bool listed = []<class... Listed>(std::tuple<Listed...>*) {
  return (std::is_same_v<Op, Listed> || ...);
}(static_cast<All*>(nullptr));

// ---- what follows from a declaration ------------------------------------------------

namespace detail {

template <class F>
struct ParamsOf;
template <class R, class... P>
struct ParamsOf<R (*)(P...)> {
  using type = std::tuple<std::remove_cvref_t<P>...>;
};

template <class Tuple>
struct Rest;
template <class First, class... P>
struct Rest<std::tuple<First, P...>> {
  using first = First;
  using type = std::tuple<P...>;
};
template <>
struct Rest<std::tuple<>> {
  using first = void;
  using type = std::tuple<>;
};

template <class Op>
using request_params = typename ParamsOf<decltype(&Op::request)>::type;
template <class Op>
using first_param = typename Rest<request_params<Op>>::first;

}  // namespace detail

// What a query's request takes before the caller's arguments.
template <class Op>
inline constexpr bool takes_account = std::is_same_v<detail::first_param<Op>, models::Account>;
template <class Op>
inline constexpr bool takes_trading_date = std::is_same_v<detail::first_param<Op>, TradingDate>;

// What the caller passes after the account.
template <class Op>
using args_t = std::conditional_t<takes_account<Op> || takes_trading_date<Op>,
                                  typename detail::Rest<detail::request_params<Op>>::type, detail::request_params<Op>>;

template <class Op>
using payload_t = decltype(std::apply(Op::request, std::declval<detail::request_params<Op>>()));

// A query's reply read with what its reader takes after the body.
template <class Op>
auto read_reply(json::Tree body, const models::Command<payload_t<Op>>& request) {
  if constexpr (std::is_invocable_v<decltype(Op::read), json::Tree, const models::Account&>) {
    return Op::read(std::move(body), *request.account);
  } else if constexpr (std::is_invocable_v<decltype(Op::read), json::Tree, const payload_t<Op>&>) {
    return Op::read(std::move(body), request.data);
  } else {
    return Op::read(std::move(body));
  }
}

template <class Op>
using result_t = decltype(read_reply<Op>(json::Tree(), std::declval<const models::Command<payload_t<Op>>&>()));

// An argument as the operation's line shows it (see Line).
template <class T>
struct Shown {
  const T& value;
};
template <class T>
Shown(const T&) -> Shown<T>;

std::string shown_text(const models::Account& account, bool debug);
std::string shown_text(std::string_view text, bool debug);
inline std::string shown_text(const std::string& text, bool debug) { return shown_text(std::string_view(text), debug); }
std::string shown_text(const std::optional<std::string>& text, bool debug);
template <models::Described R>
std::string shown_text(const R& record, bool) {
  return models::debug_text(record);
}

}  // namespace orvik::ops

template <class T>
struct fmt::formatter<orvik::ops::Shown<T>> {
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("an operation's line shows {} or {:?}");
    return it;
  }

  template <class FormatContext>
  auto format(const orvik::ops::Shown<T>& shown, FormatContext& ctx) const {
    const std::string text = orvik::ops::shown_text(shown.value, debug);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

namespace orvik {

template <class Op, class... A>
auto Sdk::run(models::Account account, A&&... caller_args) {
  static_assert(ops::listed<Op>, "every operation is listed in ops::All");
  using Out = ops::result_t<Op>;
  ops::args_t<Op> args{std::forward<A>(caller_args)...};
  std::optional<ops::TradingDate> day;
  if constexpr (ops::takes_trading_date<Op>) {
    auto date = trading_date(account);
    if (!date) return Out(date.error());
    day.emplace(ops::TradingDate{std::move(date.value())});
  }
  if constexpr (!Op::line.before_login) {
    if (!logged_in()) return Out(not_logged_in());
  }
  std::apply(
      [&](const auto&... a) {
        log::emit(Op::line.level, Op::line.target, Op::line.text, ops::Shown{account}, ops::Shown{a}...);
      },
      args);
  if (!logged_in()) return Out(not_logged_in());
  auto payload = std::apply(
      [&](auto&... a) {
        if constexpr (ops::takes_account<Op>) {
          return Op::request(account, std::move(a)...);
        } else if constexpr (ops::takes_trading_date<Op>) {
          return Op::request(std::move(*day), std::move(a)...);
        } else {
          return Op::request(std::move(a)...);
        }
      },
      args);
  const models::Command<ops::payload_t<Op>> request{std::move(account), stock_common_, std::move(payload), 1};
  auto body = timed_call(Op::result_label, request);
  if (!body) return Out(body.error());
  return Out(read_within_memory([&] { return ops::read_reply<Op>(std::move(body.value()), request); }));
}

template <class Op>
auto Sdk::await_sent(PendingCall& call, std::chrono::steady_clock::time_point start) {
  static_assert(ops::listed<Op>, "every operation is listed in ops::All");
  using Out = decltype(Op::read(json::Tree()));
  // Held as a tree to the end: memory may run out on any line below.
  auto reply = await_reply(call);
  if (!reply) return Out(reply.error());
  if (log::enabled(log::Level::Info)) {
    log::info("client", "[{}]: {}", Op::result_label, duration_text(std::chrono::steady_clock::now() - start));
  }
  return Out(read_within_memory([&] { return Op::read(std::move(reply.value())); }));
}

}  // namespace orvik
