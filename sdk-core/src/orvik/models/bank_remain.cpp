/*
 * Finds the TWD balance in a bank-balance reply. parse_bank_remain walks the array at kBalances,
 * checks each entry's "curr" through currency_of, and reads only TWD entries into BankRemain,
 * keeping the first one that reads.
 */
#include "orvik/models/bank_remain.hpp"

#include <optional>

#include "orvik/orvik_sdk/error.hpp"

namespace orvik::models {
namespace {

constexpr const char* kBalances = "/XBBASLDRS/XBBASLDRS/0/XBBASLDRS/XBBASLDRS";
constexpr std::string_view kCurrency = "TWD";

Error other(const Error& e) { return SdkError::other(e.display()); }

// The entry's currency: "curr", a text.
Result<std::string> currency_of(const Value& entry) {
  if (!entry.is_object()) return invalid_type(entry, "a balance entry with `curr`");
  const auto curr = entry.find("curr");
  if (curr == entry.end()) return missing_field("curr");
  return Text::read(Value(*curr));
}

}  // namespace

Result<BankRemain> parse_bank_remain(const Value& reply) {
  const Value::json_pointer ptr(kBalances);
  if (!reply.contains(ptr)) return SdkError::empty_target_response();
  const Value& balances = reply.at(ptr);
  if (!balances.is_array()) return other(invalid_type(balances, "a sequence"));
  std::optional<BankRemain> first;
  for (const Value& entry : balances) {
    // Every entry's currency is checked before filtering, so a malformed non-TWD entry still fails
    // the parse.
    auto currency = currency_of(entry);
    if (!currency) return other(currency.error());
    if (currency.value() != kCurrency) continue;
    auto rec = read_record<BankRemain>(Value(entry));
    if (!rec) return other(rec.error());
    // Later TWD entries are still read, so a bad one after a good one fails too.
    if (!first) first = std::move(rec.value());
  }
  // An empty array, or one with no TWD entry, is an empty response.
  if (!first) return SdkError::empty_target_response();
  return std::move(*first);
}

}  // namespace orvik::models
