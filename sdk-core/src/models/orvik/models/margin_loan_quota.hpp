#pragma once
// The quota entries of one stock: margin and short-sale quotas (entry kind
// 3) and day-trade quotas with pre-collection figures (every other kind).
#include <optional>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct MarginShortQuota {
  std::optional<std::string> stock_no;
  std::string date;
  std::optional<std::int64_t> shortsell_orig_quota;
  std::optional<std::int64_t> shortsell_tradable_quota;
  std::optional<std::int64_t> margin_orig_quota;
  std::optional<std::int64_t> margin_tradable_quota;
  std::optional<std::int32_t> margin_ratio;
  std::optional<std::int32_t> short_ratio;
};

template <>
struct Record<MarginShortQuota> {
  using R = MarginShortQuota;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "MarginShortQuota";
  static constexpr auto fields = std::make_tuple(
      field<Text>("symb", "stock_no", &R::stock_no, O), field<Text>("ggdd", "date", &R::date),
      field<I64>("ggso", "shortsell_orig_quota", &R::shortsell_orig_quota, O),
      field<I64>("ggsr", "shortsell_tradable_quota", &R::shortsell_tradable_quota, O),
      field<I64>("gglo", "margin_orig_quota", &R::margin_orig_quota, O),
      field<I64>("gglr", "margin_tradable_quota", &R::margin_tradable_quota, O),
      field<I32>("gglx", "margin_ratio", &R::margin_ratio, O), field<I32>("ggsx", "short_ratio", &R::short_ratio, O));
};

struct DayTradeStockInfo {
  std::optional<std::string> stock_no;
  std::string date;
  std::optional<std::int64_t> daytrade_orig_quota;
  std::optional<std::int64_t> daytrade_tradable_quota;
  std::optional<std::int64_t> precollect_single;
  std::optional<std::int64_t> precollect_accumulate;
  std::optional<std::int32_t> status;
};

template <>
struct Record<DayTradeStockInfo> {
  using R = DayTradeStockInfo;
  static constexpr auto O = Presence::Optional;
  static constexpr std::string_view name = "DayTradeStockInfo";
  static constexpr auto fields = std::make_tuple(
      field<Text>("symb", "stock_no", &R::stock_no, O), field<Text>("ggdd", "date", &R::date),
      field<I64>("ggso", "daytrade_orig_quota", &R::daytrade_orig_quota, O),
      field<I64>("ggsr", "daytrade_tradable_quota", &R::daytrade_tradable_quota, O),
      field<I64>("gglo", "precollect_single", &R::precollect_single, O),
      field<I64>("gglr", "precollect_accumulate", &R::precollect_accumulate, O),
      field<I32>("ggif", "status", &R::status, O));
};

// The first entry of its kind in the quota reply
// ("/XBIFSINSS/XBIFSINSS/0/XPIGAUGES/XPIGAUGES"). Every entry of the kind is
// read, so an unreadable one fails the call even after a good one.
// No list: EmptyTargetResponseError; no entry of the kind: EmptyDataError;
// an unreadable entry, or a list or entry kind that cannot be told:
// OtherError with the reason.
Result<MarginShortQuota> parse_margin_short_quota(json::Tree reply);
Result<DayTradeStockInfo> parse_day_trade_stock_info(json::Tree reply);

}  // namespace orvik::models
