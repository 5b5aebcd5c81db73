#pragma once
// Inventories: one flat reply object per holding line, whose own keys, board
// lot figures and odd-lot figures stand side by side; what the caller gets
// is the line with the odd-lot figures as a block of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// The reply body; the lines are at "/XBBACCFSS/XBBACCFSS" inside it.
struct InventoryResponse {
  std::optional<json::Tree> accounts;
};

template <>
struct Record<InventoryResponse> {
  static constexpr std::string_view name = "InventoryResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XBFTXACC", &InventoryResponse::accounts, Presence::Optional));
};

// The nine figures of the odd-lot holding.
struct InventoryOdd {
  std::int32_t lastday_qty = 0;
  std::int32_t buy_qty = 0;
  std::int32_t buy_filled_qty = 0;
  std::int32_t buy_value = 0;
  std::int32_t today_qty = 0;
  std::int32_t tradable_qty = 0;
  std::int32_t sell_qty = 0;
  std::int32_t sell_filled_qty = 0;
  std::int32_t sell_value = 0;

  bool operator==(const InventoryOdd&) const = default;
};

template <>
struct Record<InventoryOdd> {
  using R = InventoryOdd;
  static constexpr std::string_view name = "InventoryOdd";
  static constexpr auto fields = std::make_tuple(
      field<I32>("fsde", "lastday_qty", &R::lastday_qty), field<I32>("fsdb", "buy_qty", &R::buy_qty),
      field<I32>("fsdv", "buy_filled_qty", &R::buy_filled_qty), field<I32>("fsdn", "buy_value", &R::buy_value),
      field<I32>("fsdw", "today_qty", &R::today_qty), field<I32>("fsce", "tradable_qty", &R::tradable_qty),
      field<I32>("fscb", "sell_qty", &R::sell_qty), field<I32>("fscv", "sell_filled_qty", &R::sell_filled_qty),
      field<I32>("fscn", "sell_value", &R::sell_value));
};

// One holding line as the caller sees it. Read only by `read_inventory`:
// the table below names the attributes, not the wire keys.
struct Inventory {
  std::string date;
  std::string account;
  std::string branch_no;
  std::string stock_no;
  OrderType order_type = OrderType::Stock;
  std::int32_t lastday_qty = 0;
  std::int32_t buy_qty = 0;
  std::int32_t buy_filled_qty = 0;
  std::int32_t buy_value = 0;
  std::int32_t today_qty = 0;
  std::int32_t tradable_qty = 0;
  std::int32_t sell_qty = 0;
  std::int32_t sell_filled_qty = 0;
  std::int32_t sell_value = 0;
  InventoryOdd odd;
};

template <>
struct Record<Inventory> {
  using R = Inventory;
  static constexpr std::string_view name = "Inventory";
  static constexpr auto fields = std::make_tuple(
      field<Text>("", "date", &R::date), field<Text>("", "account", &R::account),
      field<Text>("", "branch_no", &R::branch_no), field<Text>("", "stock_no", &R::stock_no),
      field<Enum<OrderType>>("", "order_type", &R::order_type), field<I32>("", "lastday_qty", &R::lastday_qty),
      field<I32>("", "buy_qty", &R::buy_qty), field<I32>("", "buy_filled_qty", &R::buy_filled_qty),
      field<I32>("", "buy_value", &R::buy_value), field<I32>("", "today_qty", &R::today_qty),
      field<I32>("", "tradable_qty", &R::tradable_qty), field<I32>("", "sell_qty", &R::sell_qty),
      field<I32>("", "sell_filled_qty", &R::sell_filled_qty), field<I32>("", "sell_value", &R::sell_value),
      field<Nested<InventoryOdd>>("", "odd", &R::odd));
};

// One line read from its flat object ("struct InventoryInner": an object
// only). Errors come in this order: a bad own value (key order), a missing
// own key, then the same for the board-lot keys and for the odd-lot keys.
// Keys of neither are ignored. The odd-lot figures of a line that is not a
// plain stock holding are 0, whatever the reply held.
Result<Inventory> read_inventory(Value&& v);

// The lines of the reply's "XBFTXACC" member, in order. No member, or no
// lines in it: an empty list. Lines that are no array, or an unreadable
// line: ResponseParseError with the reader's text.
Result<std::vector<Inventory>> inventories_from_json(std::optional<json::Tree> accounts);

}  // namespace orvik::models
