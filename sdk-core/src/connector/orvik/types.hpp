#pragma once
// Inbound messages: headers, classification and the reply status block.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/models/calendar.hpp"
#include "orvik/models/record.hpp"
#include "util/received_body.hpp"

namespace orvik {

struct TAStatus {
  std::string date;
  std::string time;
  std::int64_t code = 0;
  std::int64_t count = 0;
  std::optional<std::string> cause;
  std::optional<std::string> erro;
};

template <>
struct models::Record<TAStatus> {
  static constexpr std::string_view name = "TAStatus";
  static constexpr auto fields = std::make_tuple(
      field<Text>("date", &TAStatus::date), field<Text>("time", &TAStatus::time), field<I64>("code", &TAStatus::code),
      field<I64>("count", &TAStatus::count), field<Text>("cause", &TAStatus::cause, Presence::Optional),
      field<Text>("erro", &TAStatus::erro, Presence::Optional));
};

// True when the status reports a failure.
bool ta_status_is_error(const TAStatus& status);

// The reply unchanged, or SdkError::ResponseError with the server's cause.
// Batch-order replies are exempt.
Result<json::Tree> check_response(json::Tree reply);

struct ResponseHeader {
  std::optional<std::string> _oprn;
  std::string _requestID;
  std::int64_t Z = 0;
  std::int64_t _code = 0;
  std::optional<std::string> _mesg;
  std::optional<std::string> _time;
  std::optional<json::Tree> value;
};

struct NotifyHeader {
  std::string _c;
  std::string _t;
  std::string U;
};

struct SystemHeader {
  std::string _c;
  std::string _t;
  std::int64_t Z = 0;
  std::int64_t _code = 0;
  std::optional<std::string> _mesg;
  std::string _time;
};

struct Header {
  std::optional<std::string> _intf;
  std::optional<std::string> _oprn;
  std::optional<std::string> _atom;
  std::optional<std::string> _c;
  std::optional<std::string> _t;
  std::optional<std::int64_t> Z;
  std::optional<std::int64_t> _code;
  std::optional<std::string> _mesg;
  std::optional<std::string> _time;
};

// The header member that names the call a reply answers.
inline constexpr std::string_view kRequestId = "_requestID";

// A reply that came for calls but cannot be read: the calls it names, and why.
struct UnreadReply {
  std::vector<std::string> request_ids;
  std::string why;
};

struct IncomingMessage {
  enum class Kind { MethodResponse, System, Order, OrderChanged, Filled, Calendar, UnhandledNotify, Unrecognised };
  Kind kind;
  std::string request_id;  // MethodResponse
  json::ReceivedBody body;  // every kind but Calendar
  std::optional<models::Calendar> calendar;
  // Unrecognised: a header that names calls in its text `_requestID`
  // members without being a reply's.
  std::optional<UnreadReply> unread_reply;
  // Order, OrderChanged, Filled: why the notice's body cannot be read, when
  // it cannot (its body is then null). It still reaches its callback, with
  // this as its error.
  std::optional<std::string> unreadable;
};

// Why a text is no inbound message of any form, and, when the text still
// names calls (the text `_requestID` members of a header that is not a
// notice's or a system message's, or is a reply's but for naming its call
// twice, found whatever else in it is unreadable), those calls.
class ClassifyError final : public ErrorBase {
 public:
  explicit ClassifyError(std::string why, std::optional<UnreadReply> unread = std::nullopt)
      : why_(std::move(why)), unread_(std::move(unread)) {}
  std::string display() const override { return why_; }
  const std::optional<UnreadReply>& unread_reply() const { return unread_; }

 private:
  std::string why_;
  std::optional<UnreadReply> unread_;
};

// What one inbound text is; fails with ClassifyError on a text that fits no
// form.
Result<IncomingMessage> classify_incoming_message(std::string_view text);

// Which kind of order or fill notice a text is, told from its header's topic
// and its body's `_oxtp` as they stand in the text, without reading the
// rest: for a notice that memory could not hold. An order notice whose
// `_oxtp` cannot be read off the text is a new order's, as classification
// tells it. None for any other text.
std::optional<IncomingMessage::Kind> notice_kind_of(std::string_view text);

}  // namespace orvik

namespace orvik::models {

template <>
struct Record<ResponseHeader> {
  using R = ResponseHeader;
  static constexpr std::string_view name = "ResponseHeader";
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields =
      std::make_tuple(field<Text>("_oprn", &R::_oprn, O), field<Text>("_requestID", &R::_requestID),
                      field<I64>("Z", &R::Z), field<I64>("_code", &R::_code), field<Text>("_mesg", &R::_mesg, O),
                      field<Text>("_time", &R::_time, O), field<RawJson>("value", &R::value, O));
};

template <>
struct Record<NotifyHeader> {
  using R = NotifyHeader;
  static constexpr std::string_view name = "NotifyHeader";
  static constexpr auto fields =
      std::make_tuple(field<Text>("_c", &R::_c), field<Text>("_t", &R::_t), field<Text>("U", &R::U));
};

template <>
struct Record<SystemHeader> {
  using R = SystemHeader;
  static constexpr std::string_view name = "SystemHeader";
  static constexpr auto fields =
      std::make_tuple(field<Text>("_c", &R::_c), field<Text>("_t", &R::_t), field<I64>("Z", &R::Z),
                      field<I64>("_code", &R::_code), field<Text>("_mesg", &R::_mesg, Presence::Optional),
                      field<Text>("_time", &R::_time));
};

template <>
struct Record<Header> {
  using R = Header;
  static constexpr std::string_view name = "Header";
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field<Text>("_intf", &R::_intf, O), field<Text>("_oprn", &R::_oprn, O), field<Text>("_atom", &R::_atom, O),
      field<Text>("_c", &R::_c, O), field<Text>("_t", &R::_t, O), field<I64>("Z", &R::Z, O),
      field<I64>("_code", &R::_code, O), field<Text>("_mesg", &R::_mesg, O), field<Text>("_time", &R::_time, O));
};

}  // namespace orvik::models
