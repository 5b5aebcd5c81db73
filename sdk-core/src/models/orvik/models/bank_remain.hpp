#pragma once
// The bank balance of an account.
#include <cstdint>
#include <string>

#include "orvik/models/record.hpp"

namespace orvik::models {

struct BankRemain {
  std::string branch_no;
  std::string account;
  std::string currency;
  std::int64_t balance = 0;
  std::int64_t available_balance = 0;
};

template <>
struct Record<BankRemain> {
  using R = BankRemain;
  static constexpr std::string_view name = "BankRemain";
  static constexpr auto fields = std::make_tuple(
      field<NumberAsText>("comp", "branch_no", &R::branch_no), field<Text>("sett", "account", &R::account),
      field<Text>("curr", "currency", &R::currency), field<I64>("dbor", "balance", &R::balance),
      field<I64>("dbpr", "available_balance", &R::available_balance));
};

// The first balance in "TWD" (byte for byte) of the reply
// ("/XBBASLDRS/XBBASLDRS/0/XBBASLDRS/XBBASLDRS"). Every "TWD" balance is
// read, so an unreadable one fails the call even after a good one; others
// are passed over unread. No list, or no "TWD" balance:
// EmptyTargetResponseError; an unreadable "TWD" balance, or a list or entry
// whose currency cannot be told: OtherError with the reason.
Result<BankRemain> parse_bank_remain(json::Tree reply);

}  // namespace orvik::models
