/*
 * Both parsers search the same gauge list and return the first entry whose "ggno" is 3 for the
 * margin and short-sale quota, or anything but 3 for the day-trade information.
 */
#include "orvik/models/margin_loan_quota.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

constexpr std::int64_t kMarginKind = 3;

// The first entry whose kind ("ggno") is, or is not, the margin kind.
template <class R>
Result<R> first_of_kind(Value& reply, bool margin) {
  static const Value::json_pointer kGauges("/XBIFSINSS/XBIFSINSS/0/XPIGAUGES/XPIGAUGES");
  Value* gauges = find_at(reply, kGauges);
  if (gauges == nullptr) return SdkError::empty_target_response();
  auto first = first_kept<R, I64>(*gauges, "ggno", "a quota entry with `ggno`",
                                  [margin](std::int64_t kind) { return (kind == kMarginKind) == margin; });
  if (!first) return SdkError::other(first.error().display());
  // The list was read but held no entry of the wanted kind.
  if (!first.value()) return SdkError::empty_data();
  return std::move(*first.value());
}

}  // namespace

Result<MarginShortQuota> parse_margin_short_quota(json::Tree reply) {
  return first_of_kind<MarginShortQuota>(*reply, true);
}

Result<DayTradeStockInfo> parse_day_trade_stock_info(json::Tree reply) {
  return first_of_kind<DayTradeStockInfo>(*reply, false);
}

}  // namespace orvik::models
