#pragma once
// Settlements: the reply's days with their amounts, and what the caller gets
// of them (the account, one record per day with signed amounts and totals).
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// The amounts of one settlement.
struct SettlementValue {
  std::string setd;
  std::optional<std::int64_t> cror1;
  std::optional<std::int64_t> crtx10;
  std::optional<std::int64_t> cror1000;
  std::optional<std::int64_t> crtx20;
  std::optional<std::int64_t> dbor1;
  std::optional<std::int64_t> crmx10;
  std::optional<std::int64_t> dbor1000;
  std::optional<std::int64_t> crmx20;
  std::optional<std::string> curr;
};

template <>
struct Record<SettlementValue> {
  using R = SettlementValue;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "SettlementValue";
  static constexpr auto fields = std::make_tuple(
      field<Text>("setd", &R::setd), field<I64>("cror1", &R::cror1, O), field<I64>("crtx10", &R::crtx10, O),
      field<I64>("cror1000", &R::cror1000, O), field<I64>("crtx20", &R::crtx20, O),
      field<I64>("dbor1", &R::dbor1, O), field<I64>("crmx10", &R::crmx10, O),
      field<I64>("dbor1000", &R::dbor1000, O), field<I64>("crmx20", &R::crmx20, O), field<Text>("curr", &R::curr, O));
};

// The holder of the amounts, under a second "XBBOPLDRS". Null or a missing
// key: no list. A present list's elements must all read.
struct Wrapper {
  std::optional<std::vector<SettlementValue>> values;
};

template <>
struct Record<Wrapper> {
  static constexpr std::string_view name = "Wrapper";
  static constexpr auto fields =
      std::make_tuple(field<ListOf<SettlementValue>>("XBBOPLDRS", &Wrapper::values, Presence::Optional));
};

// One settlement day.
struct SettlementHidden {
  std::string date;
  Wrapper amounts;  // absent key: a Wrapper without a list; null: refused
};

template <>
struct Record<SettlementHidden> {
  static constexpr std::string_view name = "SettlementHidden";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", &SettlementHidden::date),
      field<Nested<Wrapper>>("XBBOPLDRS", &SettlementHidden::amounts, Presence::Default));
};

// The reply body; the account block is read later.
struct SettlementResponse {
  std::optional<json::Tree> accounts;
};

template <>
struct Record<SettlementResponse> {
  static constexpr std::string_view name = "SettlementResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XBBOPACCS", &SettlementResponse::accounts, Presence::Optional));
};

// ---- what the caller sees -------------------------------------------------------

struct SettlementAccount {
  std::string branch_no;
  std::string account;
};

template <>
struct Record<SettlementAccount> {
  using R = SettlementAccount;
  static constexpr std::string_view name = "AccountRes";
  static constexpr auto fields =
      std::make_tuple(field<Text>("", "branch_no", &R::branch_no), field<Text>("", "account", &R::account));
};

struct Settlement {
  std::string date;
  std::optional<std::string> settlement_date;
  std::optional<std::int64_t> buy_value;
  std::optional<std::int64_t> buy_fee;
  std::optional<std::int64_t> buy_settlement;
  std::optional<std::int64_t> buy_tax;
  std::optional<std::int64_t> sell_value;
  std::optional<std::int64_t> sell_fee;
  std::optional<std::int64_t> sell_settlement;
  std::optional<std::int64_t> sell_tax;
  std::optional<std::int64_t> total_bs_value;
  std::optional<std::int64_t> total_fee;
  std::optional<std::int64_t> total_tax;
  std::optional<std::int64_t> total_settlement_amount;
  std::optional<std::string> currency;
};

template <>
struct Record<Settlement> {
  using R = Settlement;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "Settlement";
  static constexpr auto fields = std::make_tuple(
      field<Text>("", "date", &R::date), field<Text>("", "settlement_date", &R::settlement_date, O),
      field<I64>("", "buy_value", &R::buy_value, O), field<I64>("", "buy_fee", &R::buy_fee, O),
      field<I64>("", "buy_settlement", &R::buy_settlement, O), field<I64>("", "buy_tax", &R::buy_tax, O),
      field<I64>("", "sell_value", &R::sell_value, O), field<I64>("", "sell_fee", &R::sell_fee, O),
      field<I64>("", "sell_settlement", &R::sell_settlement, O), field<I64>("", "sell_tax", &R::sell_tax, O),
      field<I64>("", "total_bs_value", &R::total_bs_value, O), field<I64>("", "total_fee", &R::total_fee, O),
      field<I64>("", "total_tax", &R::total_tax, O),
      field<I64>("", "total_settlement_amount", &R::total_settlement_amount, O),
      field<Text>("", "currency", &R::currency, O));
};

struct SettlementData {
  SettlementAccount account;
  std::optional<std::vector<Settlement>> details;
};

template <>
struct Record<SettlementData> {
  using R = SettlementData;
  static constexpr std::string_view name = "SettlementData";
  static constexpr auto fields =
      std::make_tuple(field<Nested<SettlementAccount>>("", "account", &R::account),
                      field<ListOf<Settlement>>("", "details", &R::details, Presence::Optional));
};

// One day with its signed amounts and totals, from the first amount value.
// Fails (ResponseParseError) when a total or the negated buy settlement
// leaves the signed 64-bit range.
Result<Settlement> settlement_from_hidden(SettlementHidden day);

// Reads one day of the reply and converts it; a reading failure is the
// reader's error.
Result<Settlement> settlement_from_value(Value&& day);

// The account block of the reply ("XBBOPACCS"): "/ptid", "/comp" and the days
// at "/XBBOPACCS". None or a missing part: EmptyTargetResponseError; a part of
// the wrong kind or an unreadable day: ResponseParseError with the reason.
Result<SettlementData> settlement_data_from_json(std::optional<json::Tree> accounts);

}  // namespace orvik::models
