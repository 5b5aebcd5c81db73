/*
 * Picks one gauge entry from a quota reply. Both public parsers call first_of_kind on the array at
 * kGauges, reading each entry's ggno. Kind 3 entries serve the margin-short quota, and all other
 * kinds serve day-trade stock info. The first matching entry that reads is returned.
 */
#include "orvik/models/margin_loan_quota.hpp"

#include "orvik/orvik_sdk/error.hpp"

namespace orvik::models {
namespace {

constexpr std::int64_t kMarginKind = 3;
constexpr const char* kGauges = "/XBIFSINSS/XBIFSINSS/0/XPIGAUGES/XPIGAUGES";

Error other(const Error& e) { return SdkError::other(e.display()); }

// The entry's kind: "ggno", an integer in the signed 64-bit range.
Result<std::int64_t> entry_kind(const Value& entry) {
  if (!entry.is_object()) return invalid_type(entry, "a quota entry with `ggno`");
  const auto kind = entry.find("ggno");
  if (kind == entry.end()) return missing_field("ggno");
  return I64::read(Value(*kind));
}

template <class R>
Result<R> first_of_kind(const Value& reply, bool margin) {
  const Value::json_pointer ptr(kGauges);
  if (!reply.contains(ptr)) return SdkError::empty_target_response();
  const Value& gauges = reply.at(ptr);
  if (!gauges.is_array()) return other(invalid_type(gauges, "a sequence"));
  std::optional<R> first;
  for (const Value& entry : gauges) {
    auto kind = entry_kind(entry);
    // An entry that is not an object, lacks ggno, or has an unreadable ggno fails the whole parse,
    // whatever its kind.
    if (!kind) return other(kind.error());
    // With margin true only ggno == 3 passes. With false, every other kind passes, for example 1
    // or 4.
    if ((kind.value() == kMarginKind) != margin) continue;
    auto rec = read_record<R>(Value(entry));
    if (!rec) return other(rec.error());
    if (!first) first = std::move(rec.value());
  }
  // A missing path is an empty response, but an array with no matching entry gives empty_data.
  if (!first) return SdkError::empty_data();
  return std::move(*first);
}

}  // namespace

Result<MarginShortQuota> parse_margin_short_quota(const Value& reply) {
  return first_of_kind<MarginShortQuota>(reply, true);
}

Result<DayTradeStockInfo> parse_day_trade_stock_info(const Value& reply) {
  return first_of_kind<DayTradeStockInfo>(reply, false);
}

}  // namespace orvik::models
