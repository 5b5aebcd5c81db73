#pragma once
// The body of every request but the login-side ones: one flat object of the
// account, the session's common fields, the payload and "_json".
#include <optional>
#include <string>

#include "orvik/models/account.hpp"
#include "orvik/models/record.hpp"

namespace orvik::models {

struct StockCommon {
  std::optional<FunctionType> oxtp;
  std::optional<std::string> clerk;
  std::string domain = "1";
  std::string sub_domain = "0";
  std::optional<std::int32_t> async_flag;
};

template <>
struct Record<StockCommon> {
  using R = StockCommon;
  static constexpr std::string_view name = "StockCommon";
  static constexpr auto fields = std::make_tuple(
      field<Enum<FunctionType>>("_oxtp", "oxtp", &R::oxtp, Presence::Optional),
      field<Text>("clerk", "clerk", &R::clerk, Presence::Optional), field<Text>("domn", "domain", &R::domain),
      field<Text>("sbdm", "sub_domain", &R::sub_domain),
      field<I32>("_asyn", "async_flag", &R::async_flag, Presence::Optional));
};

template <Described P>
struct Command {
  std::optional<Account> account;
  std::optional<StockCommon> stock_common;
  P data;
  std::int32_t is_json = 1;
};

// A payload may bring its own writer (for keys made at run time).
template <class P>
concept WritesItself = requires(const P& p, Value& v) { Record<P>::write(p, v); };

// The body, made in place in its tree.
template <Described P>
json::Tree serialize_command(const Command<P>& cmd) {
  json::Tree body(Value::object());
  Value& obj = *body;
  if (cmd.account) write_record(*cmd.account, obj);
  if (cmd.stock_common) write_record(*cmd.stock_common, obj);
  // The payload comes after the common block, so its keys win.
  if constexpr (WritesItself<P>) {
    Record<P>::write(cmd.data, obj);
  } else {
    write_record(cmd.data, obj);
  }
  obj["_json"] = cmd.is_json;
  return body;
}

template <Described P>
std::string debug_text(const Command<P>& cmd) {
  std::string out = "Command { account: ";
  detail::debug_value<Nested<Account>>(out, cmd.account);
  out += ", stock_common: ";
  detail::debug_value<Nested<StockCommon>>(out, cmd.stock_common);
  out += ", data: ";
  debug_record(out, cmd.data);
  out += ", is_json: " + std::to_string(cmd.is_json) + " }";
  return out;
}

}  // namespace orvik::models
