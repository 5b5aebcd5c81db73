/*
 * Describes fill data: FilledResponse keeps the reply's "XBFTXFILS" member as an untouched JSON
 * tree, and FilledData maps the short wire keys of one fill to named fields through its table.
 * Only the sequence number and user definition are marked optional; every other key must be
 * present for a fill to read.
 */
#pragma once
// Fills: the fill-history reply and one fill (also the body of a fill push).
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct FilledResponse {
  std::optional<json::Tree> xbftxfils;  // holds the list under a second XBFTXFILS
};

template <>
struct Record<FilledResponse> {
  static constexpr std::string_view name = "FilledResponse";
  // Marked optional, so a reply without the member reads with xbftxfils left empty rather than
  // failing.
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XBFTXFILS", &FilledResponse::xbftxfils, Presence::Optional));
};

struct FilledData {
  std::string date;
  std::string branch_no;
  std::string account;
  std::string order_no;
  std::string stock_no;
  // Both enums start as UnDefined, which is what a FilledData built without reading holds.
  BSAction buy_sell = BSAction::UnDefined;
  OrderType order_type = OrderType::UnDefined;
  // Left empty when the fill has no "txse" key.
  std::optional<std::string> seq_no;
  std::optional<std::string> user_def;
  std::string filled_no;
  double filled_avg_price = 0;
  std::int32_t filled_qty = 0;
  double filled_price = 0;
  std::string filled_time;
};

template <>
struct Record<FilledData> {
  using R = FilledData;
  static constexpr std::string_view name = "FilledData";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", "date", &R::date), field<NumberAsText>("comp", "branch_no", &R::branch_no),
      field<Text>("sett", "account", &R::account), field<Text>("comm", "order_no", &R::order_no),
      field<Text>("symb", "stock_no", &R::stock_no), field<Enum<BSAction>>("losh", "buy_sell", &R::buy_sell),
      field<Enum<OrderType>>("txtr", "order_type", &R::order_type),
      field<Text>("txse", "seq_no", &R::seq_no, Presence::Optional),
      field<Text>("clor", "user_def", &R::user_def, Presence::Optional),
      field<Text>("fxse", "filled_no", &R::filled_no), field<F64>("agpr", "filled_avg_price", &R::filled_avg_price),
      field<I32>("agsh", "filled_qty", &R::filled_qty), field<F64>("fxpr", "filled_price", &R::filled_price),
      field<Text>("fxtm", "filled_time", &R::filled_time));
};

}  // namespace orvik::models
