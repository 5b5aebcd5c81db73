/*
 * Defines the raw order record as the server sends it, its wire layout, and the caller-facing
 * OrderResult it becomes, together with the functions that read and convert them.
 * OrderResultHidden keeps the server's keys and many optional fields. convert_order_result_hidden
 * renames them, picks one of two alternative time and error fields, and derives market_type and
 * is_pre_order. The Record of OrderResult only supplies names, since OrderResult is built from the
 * raw record rather than read.
 */
#pragma once
// The server's raw record of one order, as replies and pushes carry it.
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

// domn, date, lino, sess, txse, comp and sett are read without a presence mark; every other field
// is marked Optional or Default in the Record below.
struct OrderResultHidden {
  std::optional<std::int32_t> _oxtp;
  // domn, lino and sess default to 0 and feed derive_market_type.
  std::int32_t domn = 0;
  std::string date;
  std::int32_t lino = 0;
  std::int32_t sess = 0;
  std::string txse;
  // Read through NumberAsText into a string, and becomes branch_no.
  std::string comp;
  std::string sett;
  std::optional<std::string> comm;
  std::optional<std::int32_t> asty;
  std::optional<std::string> mark;
  std::optional<std::string> symb;
  std::optional<BSAction> losh;
  std::optional<PriceType> txpt;
  std::optional<double> txpr;
  std::optional<std::int64_t> txsh;
  std::optional<TimeInForce> txcn;
  std::optional<std::int32_t> txst;
  std::optional<OrderType> txtr;
  std::optional<PriceType> ttpt;
  std::optional<double> txvp;
  std::optional<std::int32_t> txun;
  std::optional<std::int32_t> txvs;
  std::optional<std::int32_t> txex;
  // Read through Rounded into an integer, and becomes filled_money.
  std::optional<std::int64_t> txem;
  std::optional<std::int32_t> ttov;
  std::optional<double> ttor;
  std::optional<std::string> clor;
  // tttm is preferred over txtm for last_time, and txec over ttec for error_message.
  std::optional<std::string> tttm;
  std::optional<std::string> txtm;
  std::optional<std::string> ttec;
  std::optional<std::string> txec;
};

template <>
struct Record<OrderResultHidden> {
  using R = OrderResultHidden;
  static constexpr std::string_view name = "OrderResultHidden";
  static constexpr auto O = Presence::Optional;
  static constexpr auto D = Presence::Default;
  // There are 32 entries, as many as the array form of a record accepted by
  // deserialize_order_result.
  static constexpr auto fields = std::make_tuple(
      field<I32>("_oxtp", &R::_oxtp, O), field<I32>("domn", &R::domn), field<Text>("date", &R::date),
      field<I32>("lino", &R::lino), field<I32>("sess", &R::sess), field<Text>("txse", &R::txse),
      field<NumberAsText>("comp", &R::comp), field<Text>("sett", &R::sett), field<Text>("comm", &R::comm, O),
      field<I32>("asty", &R::asty, O), field<Text>("mark", &R::mark, O), field<Text>("symb", &R::symb, O),
      field<Enum<BSAction>>("losh", &R::losh, D), field<Enum<PriceType>>("txpt", &R::txpt, D),
      field<F64>("txpr", &R::txpr, O), field<I64>("txsh", &R::txsh, O),
      field<Enum<TimeInForce>>("txcn", &R::txcn, D), field<I32>("txst", &R::txst, O),
      field<Enum<OrderType>>("txtr", &R::txtr, D), field<Enum<PriceType>>("ttpt", &R::ttpt, D),
      field<F64>("txvp", &R::txvp, O), field<I32>("txun", &R::txun, O), field<I32>("txvs", &R::txvs, O),
      field<I32>("txex", &R::txex, O), field<Rounded>("txem", &R::txem, D), field<I32>("ttov", &R::ttov, O),
      field<F64>("ttor", &R::ttor, O), field<Text>("clor", &R::clor, O), field<Text>("tttm", &R::tttm, O),
      field<Text>("txtm", &R::txtm, O), field<Text>("ttec", &R::ttec, O), field<Text>("txec", &R::txec, O));
};

// One order as the caller sees it, derived from the raw record.
struct OrderResult {
  std::optional<std::int32_t> function_type;
  std::string date;
  std::string seq_no;
  std::string branch_no;
  std::string account;
  std::optional<std::string> order_no;
  std::optional<std::int32_t> asset_type;
  std::optional<std::string> market;
  // Set by derive_market_type during conversion, never read directly from a record.
  MarketType market_type = MarketType::UnDefined;
  // When absent, every from_order_result builder fails with can_not_modify.
  std::optional<std::string> stock_no;
  std::optional<BSAction> buy_sell;
  // ModifyPrice::from_order_result fails when this is absent.
  std::optional<PriceType> price_type;
  std::optional<double> price;
  std::optional<std::int64_t> quantity;
  std::optional<TimeInForce> time_in_force;
  std::optional<OrderType> order_type;
  // True only when status is exactly 0.
  bool is_pre_order = false;
  std::optional<std::int32_t> status;
  std::optional<PriceType> after_price_type;
  std::optional<double> after_price;
  std::optional<std::int32_t> unit;
  std::optional<std::int32_t> after_qty;
  std::optional<std::int32_t> filled_qty;
  std::optional<std::int64_t> filled_money;
  std::optional<std::int32_t> before_qty;
  std::optional<double> before_price;
  std::optional<std::string> user_def;
  // Empty text when the raw record had neither tttm nor txtm.
  std::string last_time;
  std::optional<std::string> error_message;
};

// Never read from the wire directly: the names drive debug text and Python.
template <>
struct Record<OrderResult> {
  using R = OrderResult;
  static constexpr std::string_view name = "OrderResult";
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field<I32>("", "function_type", &R::function_type, O), field<Text>("", "date", &R::date),
      field<Text>("", "seq_no", &R::seq_no), field<Text>("", "branch_no", &R::branch_no),
      field<Text>("", "account", &R::account), field<Text>("", "order_no", &R::order_no, O),
      field<I32>("", "asset_type", &R::asset_type, O), field<Text>("", "market", &R::market, O),
      field<Enum<MarketType>>("", "market_type", &R::market_type), field<Text>("", "stock_no", &R::stock_no, O),
      field<Enum<BSAction>>("", "buy_sell", &R::buy_sell, O),
      field<Enum<PriceType>>("", "price_type", &R::price_type, O), field<F64>("", "price", &R::price, O),
      field<I64>("", "quantity", &R::quantity, O), field<Enum<TimeInForce>>("", "time_in_force", &R::time_in_force, O),
      field<Enum<OrderType>>("", "order_type", &R::order_type, O), field<Bool>("", "is_pre_order", &R::is_pre_order),
      field<I32>("", "status", &R::status, O), field<Enum<PriceType>>("", "after_price_type", &R::after_price_type, O),
      field<F64>("", "after_price", &R::after_price, O), field<I32>("", "unit", &R::unit, O),
      field<I32>("", "after_qty", &R::after_qty, O), field<I32>("", "filled_qty", &R::filled_qty, O),
      field<Rounded>("", "filled_money", &R::filled_money, O), field<I32>("", "before_qty", &R::before_qty, O),
      field<F64>("", "before_price", &R::before_price, O), field<Text>("", "user_def", &R::user_def, O),
      field<Text>("", "last_time", &R::last_time), field<Text>("", "error_message", &R::error_message, O));
};

// The market type of an order's domain, line and session codes.
MarketType derive_market_type(std::int32_t domn, std::int32_t lino, std::int32_t sess, const std::optional<std::string>& mark);

// Renames each raw field, derives market_type and is_pre_order, and consumes the record passed in.
OrderResult convert_order_result_hidden(OrderResultHidden h);

// Reads a raw order record (object or 32-element array) and converts it.
Result<OrderResult> deserialize_order_result(Value&& v);

// The order of a single-order reply ("/XBFTXORD"); the records are moved out
// of the reply, not copied.
Result<OrderResult> parse_order_result_reply(json::Tree reply);

// The orders of a batch reply ("/XBFTXORDS/XBFTXORDS").
Result<std::vector<OrderResult>> parse_order_results_batch_reply(json::Tree reply);

// Reads an array of raw order records.
Result<std::vector<OrderResult>> read_order_result_list(Value&& v);

}  // namespace orvik::models
