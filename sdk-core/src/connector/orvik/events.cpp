/*
 * Maps each EventCode kind to the code string and message text that on_event receives, and to a
 * name for debugging. Only ChangePass and UserDefTooLong use text_: ChangePass passes it through
 * as its message, UserDefTooLong embeds it in a fixed notice, and debug appends it quoted.
 */
#include "orvik/events.hpp"

namespace orvik {

std::string EventCode::code() const {
  switch (kind_) {
    case Kind::LoggedIn: return "200";
    case Kind::Connected: return "100";
    case Kind::Disconnect: return "300";
    case Kind::ManualDisconnect: return "302";
    case Kind::PongMissed: return "301";
    case Kind::GeneralError: return "500";
    case Kind::ChangePass: return "201";
    case Kind::UserDefTooLong: return "400";
  }
  // Reached only when kind_ holds a value outside the eight enumerators, since the switch covers
  // them all.
  return "";
}

std::string EventCode::message() const {
  switch (kind_) {
    case Kind::LoggedIn: return "logged in";
    case Kind::Connected: return "connected";
    case Kind::Disconnect: return "disconnect";
    case Kind::ManualDisconnect: return "manual disconnect";
    case Kind::PongMissed: return "pong missed";
    case Kind::GeneralError: return "error";
    case Kind::ChangePass: return text_;
    case Kind::UserDefTooLong:
      return "[委託單資訊] 自訂欄位長度超過10位元，您的文字[" + text_ + "]，系統將進行自動截取；請檢視自訂欄位的長度。";
  }
  return "";
}

std::string EventCode::debug() const {
  // Indexed by the enum's underlying value, so this order must follow Kind's declaration order,
  // and a new kind needs an entry here.
  static constexpr const char* names[] = {"LoggedIn",   "Connected",    "Disconnect", "ManualDisconnect",
                                          "PongMissed", "GeneralError", "ChangePass", "UserDefTooLong"};
  std::string out = names[static_cast<int>(kind_)];
  if (kind_ == Kind::ChangePass || kind_ == Kind::UserDefTooLong) out += "(" + models::quote_text(text_) + ")";
  return out;
}

}  // namespace orvik
