// One received frame through the connector: its log text, the header forms,
// the body, and then what the session reads of a reply or a notice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/ws_connector.hpp"
#include "replies.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvik::fuzz::log_every_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvik::IncomingMessage;
  // A text frame is valid UTF-8 (the transport refuses others); a binary
  // one is made so. Either way the connector sees what this gives.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // A line that carries a peer's bytes as they came reaches the files as
  // one line of text all the same.
  orvik::log::debug("fuzz", "[raw frame]{}", raw);
  const std::string text = orvik::util::utf8_lossy(raw);
  // The transport's and the connector's log lines of a received frame.
  const std::string shown = orvik::redacted_frame(text);
  orvik::log::trace("fuzz", "received message = Ok({}({:?}))", "Text", std::string_view(shown));
  orvik::log::debug("fuzz", "[ws response body]{}", shown);
  // What a notice that memory could not hold is told as, read off the text.
  const auto told = orvik::notice_kind_of(text);
  auto classified = orvik::classify_incoming_message(text);
  if (!classified) {
    (void)classified.error().display();
    return 0;
  }
  IncomingMessage& msg = classified.value();
  switch (msg.kind) {
    case IncomingMessage::Kind::MethodResponse:
    {
      // A reply shown by a trace line goes on to its call as the same tree.
      const std::string before = orvik::json::compact(*msg.body);
      const auto kept = msg.body.show_kept(orvik::kReceivedBodyLines, [](const std::string&) {});
      if (!kept || orvik::json::compact(*msg.body) != before) __builtin_trap();
    }
      orvik::fuzz::checked_reply(*msg.body, orvik::fuzz::reader_of_call(msg.request_id));
      break;
    case IncomingMessage::Kind::Order:
    case IncomingMessage::Kind::OrderChanged:
    case IncomingMessage::Kind::Filled:
      // Where the text tells a kind, it is the one the notice is read as.
      if (told && *told != msg.kind) __builtin_trap();
      orvik::fuzz::notice(msg);
      break;
    case IncomingMessage::Kind::Calendar:
      (void)orvik::models::debug_text(*msg.calendar);
      break;
    default:
      (void)msg.body.shown_freed(orvik::kReceivedBodyLines);
      break;
  }
  return 0;
}
