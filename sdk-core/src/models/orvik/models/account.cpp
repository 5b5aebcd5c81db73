/*
 * Turns a login reply into the accounts a session may trade. Both paths read the raw list stored
 * under "/XPPPARTYS" inside the reply's XPPPARTYS member and keep the entries `is_tradable`
 * accepts, each becoming a stock Account. The DMA path first takes the login address from "lmor".
 * It then also keeps only entries whose `chmm_21` equals that address.
 */
#include "orvik/models/account.hpp"

#include "orvik/base/error.hpp"

namespace orvik::models {
namespace {

// `comp` becomes the branch number and `ptid` the account number; the entry is moved from, so it
// must not be read afterwards.
Account to_account(AccountInner&& a) { return Account{std::move(a.comp), std::move(a.ptid), "stock", std::move(a.name)}; }

// Every entry of the account list, or the reason it cannot be read.
Result<std::vector<AccountInner>> collect_account_inners(AccountResponse& reply) {
  // A missing member, a non-object or a missing inner list all give the same empty-target error.
  if (!reply.xppartys) return SdkError::empty_target_response();
  const Value::json_pointer ptr("/XPPPARTYS");
  if (!(*reply.xppartys)->is_object() || !(*reply.xppartys)->contains(ptr)) return SdkError::empty_target_response();
  // Moves the list out of the reply's tree; an unreadable list becomes a parse error carrying its
  // display text.
  auto list = read_list<AccountInner>(std::move((*reply.xppartys)->at(ptr)));
  if (!list) return SdkError::response_parse_error(list.error().display());
  return list;
}

}  // namespace

// All three must hold, and a missing `chst_25` fails: `domn` 1, `mode` 10000 is rejected whatever
// `chst_25` is.
bool is_tradable(const AccountInner& a) { return a.domn == 1 && a.mode != 10000 && a.chst_25 && *a.chst_25 == 0; }

Result<std::vector<Account>> account_list_from_reply(AccountResponse reply) {
  auto inners = collect_account_inners(reply);
  if (!inners) return inners.error();
  std::vector<Account> out;
  for (auto& a : inners.value()) {
    if (is_tradable(a)) out.push_back(to_account(std::move(a)));
  }
  return out;
}

Result<std::string> map_reply_message(const AccountResponse& reply) {
  const auto& lmor = reply.xpsauthn.lmor;
  // `rfind` takes the last "//": for "a//b//x" `at` points at the second one, giving "x".
  const auto at = lmor ? lmor->rfind("//") : std::string::npos;
  if (at == std::string::npos) return SdkError::login_error2("您的登入IP不符，請聯絡營業員");
  // Empty when "lmor" ends in "//".
  return lmor->substr(at + 2);
}

Result<std::vector<Account>> account_list_from_dma_reply(AccountResponse reply) {
  // The address is checked before the list, so its error wins even when the list is missing.
  auto ip = map_reply_message(reply);
  if (!ip) return sdk_error_from_any(ip.error());
  auto inners = collect_account_inners(reply);
  if (!inners) return inners.error();
  // Tells "no tradable account" apart from "none at this address".
  bool any_tradable = false;
  std::vector<Account> out;
  for (auto& a : inners.value()) {
    if (!is_tradable(a)) continue;
    any_tradable = true;
    // Exact comparison; an entry without `chmm_21` never matches.
    if (a.chmm_21 && *a.chmm_21 == ip.value()) out.push_back(to_account(std::move(a)));
  }
  if (!any_tradable) return SdkError::no_trade_account();
  if (out.empty()) return SdkError::no_dma_ip();
  return out;
}

}  // namespace orvik::models
