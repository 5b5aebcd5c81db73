#pragma once
// The login reply and the trading account passed to every call.
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/record.hpp"

namespace orvik::models {

// One user account; only the branch and account numbers reach the wire.
struct Account {
  std::string branch_no;
  std::string account;
  std::string account_type;
  std::string name;
};

template <>
struct Record<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::make_tuple(field<Text>("comp", "branch_no", &Account::branch_no),
                                                 field<Text>("sett", "account", &Account::account),
                                                 field<Text>("", "account_type", &Account::account_type),
                                                 field<Text>("", "name", &Account::name));
};

struct AccountInfo {
  std::string ptid;
  std::optional<std::string> auec;
  std::optional<std::string> auea;
  std::optional<std::string> lmor;
  std::int32_t ausq = 0;
};

template <>
struct Record<AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto fields = std::make_tuple(
      field<Text>("ptid", &AccountInfo::ptid), field<Text>("auec", &AccountInfo::auec, Presence::Optional),
      field<Text>("auea", &AccountInfo::auea, Presence::Optional),
      field<Text>("lmor", &AccountInfo::lmor, Presence::Optional),
      field<I32>("ausq", &AccountInfo::ausq, Presence::Default));
};

struct AccountResponse {
  std::optional<json::Tree> xppartys;  // the account list, read later
  AccountInfo xpsauthn;
};

template <>
struct Record<AccountResponse> {
  static constexpr std::string_view name = "AccountResponse";
  static constexpr auto fields =
      std::make_tuple(field<RawJson>("XPPPARTYS", &AccountResponse::xppartys, Presence::Optional),
                      field<Nested<AccountInfo>>("XPSAUTHN", &AccountResponse::xpsauthn));
};

struct AccountInner {
  std::string comp;
  std::string ptid;
  std::int32_t domn = 0;
  std::int32_t mode = 0;
  std::optional<std::string> chmm_21;
  std::optional<std::int32_t> chst_25;
  std::string name;
};

template <>
struct Record<AccountInner> {
  static constexpr std::string_view name = "AccountInner";
  static constexpr auto fields = std::make_tuple(
      field<NumberAsText>("comp", &AccountInner::comp), field<Text>("ptid", &AccountInner::ptid),
      field<I32>("domn", &AccountInner::domn), field<I32>("mode", &AccountInner::mode),
      field<Text>("chmm_21", &AccountInner::chmm_21, Presence::Optional),
      field<I32>("chst_25", &AccountInner::chst_25, Presence::Optional), field<Text>("name", &AccountInner::name));
};

// An entry of the login reply's account list that can trade stock.
bool is_tradable(const AccountInner& a);

// The tradable accounts of a certificate login's reply; may be empty.
Result<std::vector<Account>> account_list_from_reply(AccountResponse reply);

// The login address: the text after the last "//" of the reply's "lmor".
Result<std::string> map_reply_message(const AccountResponse& reply);

// The tradable accounts registered for the login address; never empty.
Result<std::vector<Account>> account_list_from_dma_reply(AccountResponse reply);

}  // namespace orvik::models
