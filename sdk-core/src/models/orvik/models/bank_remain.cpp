/*
 * Finds the balance list at a fixed nested path and returns its first entry whose currency is
 * "TWD".
 */
#include "orvik/models/bank_remain.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {

Result<BankRemain> parse_bank_remain(json::Tree reply) {
  static const Value::json_pointer kBalances("/XBBASLDRS/XBBASLDRS/0/XBBASLDRS/XBBASLDRS");
  Value* balances = find_at(*reply, kBalances);
  if (balances == nullptr) return SdkError::empty_target_response();
  auto first = first_kept<BankRemain, Text>(*balances, "curr", "a balance entry with `curr`",
                                            [](const std::string& currency) { return currency == "TWD"; });
  if (!first) return SdkError::other(first.error().display());
  // A readable list with no "TWD" entry counts as an empty reply, like a missing path.
  if (!first.value()) return SdkError::empty_target_response();
  return std::move(*first.value());
}

}  // namespace orvik::models
