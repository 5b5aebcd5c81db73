/*
 * Turns the settlement reply's account block into SettlementData. settlement_data_from_json checks
 * the block's "ptid", "comp" and "XBBOPACCS" members, then converts each day through
 * settlement_from_value, which reads the raw record and passes it to settlement_from_hidden. That
 * last step copies the first amount value into signed fields, negates the buy settlement and
 * computes four totals with checked 64-bit arithmetic. Any overflow fails the whole list with a
 * ResponseParseError that names the day and the operation.
 */
#include "orvik/models/settlement.hpp"

#include <limits>

#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

// A none amount counts as 0 in the totals.
std::int64_t or_zero(const std::optional<std::int64_t>& v) { return v.value_or(0); }

// The message carries the day's date and the failing operation, for example "-cror1000" or "cror1
// + dbor1".
Error overflow(const std::string& date, std::string_view what) {
  return SdkError::response_parse_error(
      fmt::format("settlement amounts of {} out of the 64-bit range: {}", date, what));
}

}  // namespace

Result<Settlement> settlement_from_hidden(SettlementHidden day) {
  Settlement s;
  s.date = std::move(day.date);
  // A day without amounts, or with an empty list, claims nothing: date only.
  if (!day.amounts.values || day.amounts.values->empty()) return s;
  // Only the first value counts; the others are dropped with the list.
  SettlementValue& v = day.amounts.values->front();
  s.settlement_date = std::move(v.setd);
  s.currency = std::move(v.curr);
  s.buy_value = v.cror1;
  s.buy_fee = v.crtx10;
  s.buy_tax = v.crtx20;
  s.sell_value = v.dbor1;
  s.sell_fee = v.crmx10;
  s.sell_settlement = v.dbor1000;
  s.sell_tax = v.crmx20;
  // A missing cror1000 leaves buy_settlement empty, not 0.
  if (v.cror1000) {
    // Negating the smallest int64 has no 64-bit result, so it is refused. Any other value is
    // negated: 250 becomes -250.
    if (*v.cror1000 == std::numeric_limits<std::int64_t>::min()) return overflow(s.date, "-cror1000");
    s.buy_settlement = -*v.cror1000;
  }
  // Missing operands count as 0, so cror1 = 100 with dbor1 absent gives 100. Once a value exists,
  // all four totals are set even when every operand is missing.
  std::int64_t total = 0;
  if (__builtin_add_overflow(or_zero(v.cror1), or_zero(v.dbor1), &total)) return overflow(s.date, "cror1 + dbor1");
  s.total_bs_value = total;
  // total is reused for each sum. Each result is stored before the next check overwrites it.
  if (__builtin_add_overflow(or_zero(v.crtx10), or_zero(v.crmx10), &total)) {
    return overflow(s.date, "crtx10 + crmx10");
  }
  s.total_fee = total;
  if (__builtin_add_overflow(or_zero(v.crtx20), or_zero(v.crmx20), &total)) {
    return overflow(s.date, "crtx20 + crmx20");
  }
  s.total_tax = total;
  // Uses the raw cror1000, not the negated buy_settlement: dbor1000 = 500 and cror1000 = 200 give
  // 300.
  if (__builtin_sub_overflow(or_zero(v.dbor1000), or_zero(v.cror1000), &total)) {
    return overflow(s.date, "dbor1000 - cror1000");
  }
  s.total_settlement_amount = total;
  return s;
}

Result<Settlement> settlement_from_value(Value&& day) {
  auto hidden = read_record<SettlementHidden>(std::move(day));
  // A reading failure is returned unchanged; settlement_data_from_json wraps it later.
  if (!hidden) return hidden.error();
  return settlement_from_hidden(std::move(hidden.value()));
}

Result<SettlementData> settlement_data_from_json(std::optional<json::Tree> accounts) {
  // A none block, or one that is not an object, counts as no data rather than a parse error.
  if (!accounts || !(*accounts)->is_object()) return SdkError::empty_target_response();
  Value& block = **accounts;
  auto parse_error = [](const Error& e) -> Error { return SdkError::response_parse_error(e.display()); };

  // For each required member, absence means an empty response, while the wrong kind means a parse
  // error.
  const auto ptid = block.find("ptid");
  if (ptid == block.end()) return SdkError::empty_target_response();
  if (!ptid->is_string()) return parse_error(invalid_type(*ptid, "a string"));
  const auto comp = block.find("comp");
  if (comp == block.end()) return SdkError::empty_target_response();
  // comp must read as a 64-bit integer. branch_no is that number's decimal text, so 6460 gives
  // "6460".
  auto branch = I64::read(scalar_copy(*comp));
  if (!branch) return parse_error(branch.error());
  const auto days = block.find("XBBOPACCS");
  if (days == block.end()) return SdkError::empty_target_response();
  if (!days->is_array()) return parse_error(invalid_type(*days, "a sequence"));

  SettlementData data;
  data.account = {std::to_string(branch.value()), ptid->get<std::string>()};
  // A failing day fails the whole list.
  auto details = read_list_with<Settlement>(std::move(*days), settlement_from_value);
  if (!details) {
    // The overflow of a total is already the caller's error.
    if (details.error().is<SdkError>()) return details.error();
    // Any other error, such as a reader's, becomes a ResponseParseError carrying its text.
    return parse_error(details.error());
  }
  data.details = std::move(details.value());
  return data;
}

}  // namespace orvik::models
