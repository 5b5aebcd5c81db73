// Inbound messages: status check, classification, order results, redaction.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <map>

#include "allocation_limit.hpp"
#include "log_capture.hpp"
#include "orvik/methods.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/types.hpp"
#include "orvik/ws_connector.hpp"
#include "thrown.hpp"
#include "util/memory.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

Value parse(std::string_view text) { return std::move(*json::parse(text).value()); }

// The calls an unreadable reply names, in order: "4,5".
std::string calls(const UnreadReply& unread) {
  std::string out;
  for (const auto& id : unread.request_ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// "ok", or the error's display text.
std::string check(std::string_view reply) {
  auto r = check_response(parse(reply));
  if (r) return "ok";
  EXPECT_TRUE(r.error().is<SdkError>());
  return "error:" + r.error().display();
}

// A header opening of `member` repeated over some megabytes.
std::string flood(std::string_view member) {
  std::string out = "{";
  while (out.size() < (4u << 20)) out += member;
  return out;
}

// The kind; "fail" when no form fits. The calls that the text names without
// being their readable reply follow an arrow.
std::string classify(std::string_view text) {
  static constexpr const char* names[] = {"MethodResponse", "System",   "Order",           "OrderChanged",
                                          "Filled",         "Calendar", "UnhandledNotify", "Unrecognised"};
  auto r = classify_incoming_message(text);
  if (!r) {
    const auto* e = r.error().as<ClassifyError>();
    EXPECT_NE(e, nullptr) << r.error().debug();
    return e && e->unread_reply() ? "fail->" + calls(*e->unread_reply()) : "fail";
  }
  std::string out = names[static_cast<int>(r->kind)];
  if (r->kind == IncomingMessage::Kind::MethodResponse) out += ":" + r->request_id + ":" + json::compact(*r->body);
  if (r->unread_reply) out += "->" + calls(*r->unread_reply);
  if (r->unreadable) out += " unreadable: " + *r->unreadable;
  return out;
}

}  // namespace

TEST(StatusCheck, Table) {
  struct Case {
    const char* reply;
    const char* result;
  };
  const Case cases[] = {
      {R"({"TAStatus":{"date":"d","time":"t","code":0,"count":1}})", "ok"},
      {R"({"TAStatus":{"date":"d","time":"t","code":0,"count":1,"erro":"0"}})", "ok"},
      {R"({"TAStatus":{"date":"d","time":"t","code":0,"count":1,"erro":null}})", "ok"},
      {R"({"TAStatus":{"date":"d","time":"t","code":0,"count":1,"erro":""}})", "error:"},
      {R"({"TAStatus":{"date":"d","time":"t","code":0,"count":1,"erro":"00","cause":"c"}})", "error:c"},
      {R"({"TAStatus":{"date":"d","time":"t","code":7,"count":1,"erro":"0","cause":"bad"}})", "error:bad"},
      {R"({"TAStatus":{"date":"d","time":"t","code":7,"count":1}})", "error:"},
      {R"({"TASystem":{"oprn":"BatXBFTXOrd"},"TAStatus":{"date":"d","time":"t","code":7,"count":1}})", "ok"},
      {R"({"TASystem":{"oprn":"batxbftxord"},"TAStatus":{"date":"d","time":"t","code":7,"count":1}})", "error:"},
      {R"({"TASystem":{"oprn":"BatXBFTXOrd "},"TAStatus":{"date":"d","time":"t","code":7,"count":1}})", "error:"},
      {R"({"TASystem":"BatXBFTXOrd","TAStatus":{"date":"d","time":"t","code":7,"count":1}})", "error:"},
      {R"([1,2])", "ok"},
      {R"("text")", "ok"},
      {R"({"other":1})", "ok"},
      {R"({"TAStatus":["d","t",0,1,null,null]})", "ok"},
      // An unreadable status block fails the call with the reader's message.
      {R"({"TAStatus":["d","t",0,1,null]})", "error:invalid length 5, expected struct TAStatus with 6 elements"},
      {R"({"TAStatus":{"date":"d","time":"t","code":0.0,"count":1}})",
       "error:invalid type: floating point `0`, expected i64"},
      {R"({"TAStatus":{"date":"d","time":"t","code":"0","count":1}})",
       "error:invalid type: string \"0\", expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.reply), c.result) << c.reply;
}

TEST(Classification, Table) {
  using namespace std::string_literals;
  const std::string reply_header = R"({"_requestID":"5","Z":0,"_code":0})";
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {R"({"_requestID":"5","Z":0,"_code":0}{"a":1})", R"(MethodResponse:5:{"a":1})"},
      {R"({"_requestID":"5","Z":0,"_code":0,"value":{"x":1}}{"a":1})", R"(MethodResponse:5:{"a":1})"},
      {R"({"_requestID":"5","Z":0,"_code":0,"_c":"c","_t":"a.XBFTXORD","U":"u"}{})", "MethodResponse:5:{}"},
      {"{\"_requestID\":\"5\",\"Z\":0,\"_code\":0}\n  {\"a\":1} trailing", R"(MethodResponse:5:{"a":1})"},
      {R"({"_requestID":5,"Z":0,"_code":0}{})", "Unrecognised"},
      {R"({"_requestID":"5","_code":0}{})", "Unrecognised->5"},
      {R"({}{})", "Unrecognised"},
      {R"({"_c":"c","_t":"x.y.XBFTXORD","U":"u"}{"_oxtp":0})", "Order"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":10})", "Order"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":90})", "Order"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":15})", "OrderChanged"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":-1})", "OrderChanged"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":"0"})",
       R"(Order unreadable: invalid type: string "0", expected i64)"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{})", "Order unreadable: order notice without _oxtp"},
      {R"({"_c":"c","_t":"x.XBFTXFIL","U":"u"}[1])", "Filled"},
      {R"({"_c":"c","_t":"x.NGCCALND","U":"u"}{"domn":1,"sbdm":0,"lino":0,"mark":"m","sess":0})", "Calendar"},
      {R"({"_c":"c","_t":"x.NGCCALND","U":"u"}{"domn":1})", "fail"},
      {R"({"_c":"c","_t":"x.XBFTXORDS","U":"u"}{})", "UnhandledNotify"},
      {R"({"_c":"c","_t":"x.xbftxord","U":"u"}{})", "UnhandledNotify"},
      {R"({"_c":"c","_t":"XBFTXORD","U":"u"}{})", "fail"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":1}{"_oxtp":0})", "Unrecognised"},
      {R"({"_c":"c","_t":"t","Z":0,"_code":0,"_time":"x"}{})", "System"},
      {R"({"_code":"x"}{})", "fail"},
      // A header broken anywhere names the calls of its own ids; one that
      // gives its id twice answers no call.
      {R"({"Z":NaN,"_requestID":"5"}{})", "fail->5"},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0}{})", "Unrecognised->4,5"},
      {R"({"x":{"_requestID":"4","_requestID":"4"},"_requestID":"5","Z":0,"_code":0}{})", "MethodResponse:5:{}"},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u","_requestID":"4","_requestID":"5"}{"_oxtp":0})", "Order"},
      // With one id the first form that reads wins; with it twice, a
      // reply's header is no other form's, and one that is no reply's
      // even with one id keeps its form.
      {R"({"_requestID":"10","Z":0,"_code":0,"_c":"c","_t":"a.b","_time":"t"}{})", "MethodResponse:10:{}"},
      {R"({"_requestID":"10","_requestID":"10","Z":0,"_code":0,"_c":"c","_t":"a.b","_time":"t"}{})",
       "Unrecognised->10,10"},
      {R"({"_requestID":"4","Z":0,"_code":0,"_c":"c","_t":"x.XBFTXORD","U":"u","_requestID":5}{"_oxtp":0})",
       "Unrecognised->4"},
      {R"({"_requestID":"4","_requestID":"5","_oprn":1,"Z":0,"_code":0,"_c":"c","_t":"a.b","_time":"t"}{})",
       "System"},
      {R"({"_requestID":4,"_requestID":5,"Z":0,"_code":0,"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":0})", "Order"},
      {R"({"_requestID":"5","Z":0,"_code":0})", "fail->5"},
      {R"({"_requestID":"5","Z":0,"_code":0},{})", "fail->5"},
      {"not json", "fail"},
      // Neither a NUL nor a byte-order mark is JSON; nesting is bounded.
      {reply_header + "1\0junk"s, "fail->5"},
      {"\xEF\xBB\xBF" + reply_header + "{}", "fail"},
      {reply_header + deep, "fail->5"},
      {deep + "{}", "fail"},
      {reply_header + deepest, "MethodResponse:5:" + deepest},
      {reply_header + R"({"a":1}junk)" + "\0"s, R"(MethodResponse:5:{"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.result) << c.text.substr(0, 80);
}

// A reply that reaches the library but cannot be read names its calls, with
// the reason, whatever is wrong with the rest of the frame; a frame whose
// call cannot be read at all, or a notice, names none.
TEST(Classification, UnreadableRepliesNameTheirCall) {
  using namespace std::string_literals;
  const std::string header = R"({"_requestID":"5","Z":0,"_code":0})";
  struct Case {
    std::string text;
    const char* call;  // "" for none; "4,5" for two
    const char* why;   // a part of the reason
  };
  const Case cases[] = {
      {header + std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'), "5",
       "nesting deeper than 256 levels"},
      {header + R"({"TAStatus":{"code":NaN}})", "5", "parse error"},
      {header + "{\"cause\":\"a\0b\"}"s, "5", "NUL byte"},
      {header + R"({"TAStatus":{"date":"d","time":"t","code":0)", "5", "parse error"},
      {R"({"_requestID":"5"}{"TAStatus":{}})", "5", "missing field `Z`"},
      {R"({"_requestID":"5","Z":0}{})", "5", "missing field `_code`"},
      {R"({"_requestID":"5","Z":"0","_code":0}{})", "5", "invalid type: string \"0\", expected i64"},
      // The header itself broken before or after the call's id, read as a
      // reader would read it; members nested deeper are passed over whole.
      {R"({"_requestID":"5","Z":NaN,"_code":0}{})", "5", "parse error"},
      {R"({"Z":NaN,"_requestID":"5"}{})", "5", "parse error"},
      {"{\"_oprn\":\"a\0b\",\"_requestID\":\"5\"}{}"s, "5", "NUL byte"},
      {"{\"_mesg\":\"a\nb\",\"_requestID\":\"5\"}{}", "5", "parse error"},
      {R"({"_mesg":"a\qb","_requestID":"5"}{})", "5", "parse error"},
      {R"({"Z":1e99999,"_requestID":"5"}{})", "5", "number overflow"},
      {R"({"Z":-Infinity,"x":{"_requestID":"4","y":["}",{"_requestID":"6"}]},"\u005frequestID":"\u0035"})", "5",
       "parse error"},
      {R"({"Z":NaN,"_requestID":"5"})", "5", "parse error"},
      // An id given twice: every call it names, readable or not.
      {R"({"_requestID":"4","_requestID":"5","Z":0,)", "4,5", "parse error"},
      {R"({"_requestID":"4","Z":NaN,"_requestID":"5"}{})", "4,5", "parse error"},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0}{})", "4,5", "duplicate field `_requestID`"},
      {R"({"_requestID":5,"_requestID":"5","Z":0,"_code":0}{})", "5", "duplicate field `_requestID`"},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0}{"a":NaN})", "4,5", "duplicate field `_requestID`"},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0,"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":0})", "4,5",
       "duplicate field `_requestID`"},
      // Megabytes of members that cannot be read, around the id.
      {flood(R"("\q":,)") + R"("_requestID":"5"}{})", "5", "parse error"},
      {R"({"_requestID":"5",)" + flood(R"("_requestID":q,)").substr(1) + "}{}", "5", "parse error"},
      // Nothing to end: the id is no text or cannot be read, or stands
      // deeper than the header's own members; a notice is no reply.
      {R"({"_requestID":5,"Z":"0"}{})", "", ""},
      {R"({"Z":NaN,"_requestID":"5\q"}{})", "", ""},
      {R"({"x":{"_requestID":"5"},"Z":NaN}{})", "", ""},
      {R"({"x":[{"_requestID":"5"}],"Z":NaN,"y":{"a":{"_requestID":"6"}}}{})", "", ""},
      {R"([{"_requestID":"5"}]{})", "", ""},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u","_requestID":"5"}{"_oxtp":"0"})", "", ""},
      {R"({"_c":"c","_t":"x.XBFTXORD","U":"u","_requestID":"4","_requestID":"5"}{"_oxtp":"0"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = classify_incoming_message(c.text);
    std::optional<UnreadReply> unread;
    if (r) {
      unread = r->unread_reply;
    } else {
      ASSERT_NE(r.error().as<ClassifyError>(), nullptr);
      unread = r.error().as<ClassifyError>()->unread_reply();
    }
    EXPECT_EQ(unread ? calls(*unread) : "", c.call);
    if (unread) EXPECT_NE(unread->why.find(c.why), std::string::npos) << unread->why;
  }
}

// A header of members that the scan for its ids cannot read costs no
// exception a member: thrown and caught for each, they held the reading
// thread for seconds. Reading the header itself fails once.
TEST(Classification, HeaderScanThrowsNoExceptionPerMember) {
#if ORVIK_COUNTS_THROWS
  const std::string texts[] = {flood(R"("\q":,)") + R"("_requestID":"5"})",
                               R"({"_requestID":"5",)" + flood(R"("\u005frequestID":q,)").substr(1) + "}"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::size_t before = exceptions_thrown();
    EXPECT_EQ(json::key_members(text, "_requestID").texts, std::vector<std::string>{"5"});
    EXPECT_EQ(exceptions_thrown() - before, 0u);
    before = exceptions_thrown();
    (void)classify_incoming_message(text);
    EXPECT_LE(exceptions_thrown() - before, 1u);
  }
#else
  GTEST_SKIP() << "exceptions are not counted under the sanitizers";
#endif
}

namespace {

// Calls registered under `ids`, their frames written, waiting for replies.
std::map<std::string, PendingCall> calls_waiting(transport::WaitingCallRegistry& registry,
                                                 std::initializer_list<const char*> ids) {
  std::map<std::string, PendingCall> waiting;
  for (const char* id : ids) {
    std::promise<Result<void>> written;
    written.set_value(Result<void>{});
    waiting.emplace(id, PendingCall{id, written.get_future(), registry.register_call(id), std::nullopt});
  }
  return waiting;
}

}  // namespace

// The incoming-message thread's work on such a frame: the waiting calls it
// names end at once with the reason, which the session reports as a reading
// error; any other call waits on.
TEST(Classification, UnreadableReplyEndsItsCall) {
  using namespace std::string_literals;
  struct Case {
    std::string frame;
    const char* why;
    std::vector<std::string> ended = {"5"};
  };
  const Case cases[] = {
      // A frame that fails classification, and one that classifies as an
      // unrecognised message while its header names the call.
      {R"({"_requestID":"5","Z":0,"_code":0}{"TAStatus":NaN})", "parse error"},
      {R"({"_requestID":"5","_code":0}{"TAStatus":{}})", "missing field `Z`"},
      // The header unreadable before its id: a raw NaN, a raw NUL or
      // control character in a text, a bad escape, a number out of range.
      {R"({"Z":NaN,"_requestID":"5","_code":0}{})", "parse error"},
      {"{\"_oprn\":\"a\0b\",\"_requestID\":\"5\",\"Z\":0,\"_code\":0}{}"s, "NUL byte"},
      {"{\"_mesg\":\"a\tb\",\"_requestID\":\"5\",\"Z\":0,\"_code\":0}{}", "parse error"},
      {R"({"Z":1e99999,"_requestID":"5","_code":0}{})", "number overflow"},
      {R"({"_mesg":"a\qb","_requestID":"5","Z":0,"_code":0}{})", "parse error"},
      // An id given twice names every call it names, and answers none of
      // them: not even when the last one would read as a reply.
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0}{})", "duplicate field `_requestID`", {"4", "5"}},
      {R"({"_requestID":"9","_requestID":"5","Z":0,"_code":0}{})", "duplicate field `_requestID`"},
      {R"({"_requestID":"5","_requestID":9,"Z":0,"_code":0}{})", "duplicate field `_requestID`"},
      {R"({"_requestID":"5","Z":0,"_code":0,"\u005frequestID":"4"}{})", "duplicate field `_requestID`", {"4", "5"}},
      {R"({"_requestID":"4","_requestID":"5","Z":NaN}{})", "parse error", {"4", "5"}},
      // Not even when it would also read as a system message or a notice;
      // one that would be no reply's with one id is no reply.
      {R"({"_requestID":"5","_requestID":"5","Z":0,"_code":0,"_c":"c","_t":"a.b","_time":"t"}{})",
       "duplicate field `_requestID`"},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0,"_c":"c","_t":"a.XBFTXORD","U":"u"}{"_oxtp":0})",
       "duplicate field `_requestID`", {"4", "5"}},
      {R"({"_requestID":"4","_requestID":"5","Z":"0","_code":0,"_c":"c","_t":"a.XBFTXORD","U":"u"}{"_oxtp":0})", "",
       {}},
      // A token with a raw control character, cut short, or with a bad
      // escape: the reason tells where, never the token.
      {"{\"_requestID\":\"5\",\"Z\":0,\"_code\":0}{\"XPSAUTHN\":{\"auth\":\"T0k3n-S3cr3t\x01\"}}",
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"_requestID":"5","Z":0,"_code":0}{"XPSAUTHN":{"auth":"T0k3n-S3cr3t)", "missing closing quote"},
      {R"({"_requestID":"5","Z":0,"_code":0}{"XPSAUTHN":{"auth":"T0k3n-S3cr3t\q"}})",
       "invalid string: forbidden character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    transport::WaitingCallRegistry registry{kReceivedBodyLines};
    auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
    std::map<std::string, PendingCall> waiting = calls_waiting(registry, {"4", "5", "6"});
    orvik::detail::handle_inbound_text(c.frame, registry, callback_tx);
    for (auto& [id, call] : waiting) {
      SCOPED_TRACE(id);
      if (std::find(c.ended.begin(), c.ended.end(), id) == c.ended.end()) {
        EXPECT_TRUE(registry.is_registered(id));
        EXPECT_EQ(call.reply.try_recv().status, util::RecvStatus::Empty);
        continue;
      }
      EXPECT_FALSE(registry.is_registered(id)) << "the call was ended";
      if (registry.is_registered(id)) continue;
      auto r = Sdk::await_reply(call);
      EXPECT_FALSE(r.ok()) << "no reply was delivered";
      if (r.ok()) continue;
      ASSERT_TRUE(r.error().is<SdkError>()) << r.error().debug();
      EXPECT_EQ(r.error().as<SdkError>()->kind(), SdkError::Kind::ResponseParseError);
      EXPECT_EQ(r.error().display().rfind("回傳格式解析失敗, 原因 ", 0), 0u) << r.error().display();
      EXPECT_NE(r.error().display().find(c.why), std::string::npos) << r.error().display();
      EXPECT_EQ(r.error().display().find("S3cr3t"), std::string::npos) << r.error().display();
    }
    // An id that no call waits for changes nothing.
    orvik::detail::handle_inbound_text(R"({"_requestID":"7"}{})", registry, callback_tx);
    EXPECT_TRUE(registry.is_registered("6"));
  }
}

// Memory running out while the incoming-message thread reads a frame ends
// none of the process: the calls the frame's header names end with the
// reading error, any other waits on, and the next frame is read as usual.
TEST(Classification, MemoryRunningOutEndsTheCallsItsFrameNames) {
#if ORVIK_LIMITS_ALLOCATIONS
  std::string zeros = "[0";
  for (int i = 0; i < 100'000; ++i) zeros += ",0";
  zeros += "]";
  struct Case {
    std::string frame;
    std::vector<std::string> ended;
  };
  const Case cases[] = {
      // Its body, its header, the body of a header that names two calls, of a notice.
      {R"({"_requestID":"5","Z":0,"_code":0})" + zeros, {"5"}},
      {R"({"_requestID":"5","x":)" + zeros + R"(,"Z":0,"_code":0}{})", {"5"}},
      {R"({"_requestID":"4","_requestID":"5","Z":0,"_code":0})" + zeros, {"4", "5"}},
      {R"({"_c":"c","_t":"a.XBFTXORD","U":"u"})" + zeros, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 60));
    LogCapture logs;
    transport::WaitingCallRegistry registry{kReceivedBodyLines};
    auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
    std::map<std::string, PendingCall> waiting = calls_waiting(registry, {"4", "5", "6"});
    {
      // Its values take more than a megabyte.
      AllocationLimit limit(1 << 20);
      orvik::detail::handle_inbound_text(c.frame, registry, callback_tx);
    }
    for (auto& [id, call] : waiting) {
      SCOPED_TRACE(id);
      if (std::find(c.ended.begin(), c.ended.end(), id) == c.ended.end()) {
        EXPECT_TRUE(registry.is_registered(id));
        continue;
      }
      ASSERT_FALSE(registry.is_registered(id)) << "the call was ended";
      auto r = Sdk::await_reply(call);
      ASSERT_FALSE(r.ok()) << "no reply was delivered";
      ASSERT_TRUE(r.error().is<SdkError>()) << r.error().debug();
      EXPECT_EQ(r.error().as<SdkError>()->kind(), SdkError::Kind::ResponseParseError);
      EXPECT_EQ(r.error().display(), "回傳格式解析失敗, 原因 memory ran out while reading the reply 請洽所屬營業員");
    }
    const std::string told = "Memory ran out while reading an incoming message of " + std::to_string(c.frame.size()) +
                             " bytes";
    EXPECT_TRUE(logs.contains(log::Level::Error, told));
    orvik::detail::handle_inbound_text(R"({"_requestID":"6","Z":0,"_code":0}{"a":1})", registry, callback_tx);
    auto six = Sdk::await_reply(waiting.at("6"));
    ASSERT_TRUE(six.ok()) << six.error().display();
    EXPECT_EQ(json::compact(*six.value()), R"({"a":1})");
  }
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// A notice that memory cannot hold reaches its callback as one that cannot
// be read does: with the error and no record, told apart by its topic and
// its `_oxtp` as they stand in the text.
TEST(Classification, NoticeThatMemoryCannotHoldReachesItsCallback) {
#if ORVIK_LIMITS_ALLOCATIONS
  std::string zeros = "[0";
  for (int i = 0; i < 100'000; ++i) zeros += ",0";
  zeros += "]";
  const std::string order = R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"A123456789"})";
  const std::string fill = R"({"_c":"TWSE","_t":"orvik.push.XBFTXFIL","U":"A123456789"})";
  struct Case {
    std::string frame;
    std::optional<CallbackMsg::Kind> told;  // none: no callback
  };
  const Case cases[] = {
      {fill + R"({"date":"20261214","symb":"2330","junk":)" + zeros + "}", CallbackMsg::Kind::Filled},
      {order + R"({"_oxtp":0,"txse":"1","junk":)" + zeros + "}", CallbackMsg::Kind::Order},
      {order + R"({"junk":)" + zeros + R"(,"_oxtp":90})", CallbackMsg::Kind::Order},
      {order + R"({"_oxtp":30,"junk":)" + zeros + "}", CallbackMsg::Kind::OrderChanged},
      // The last of two `_oxtp` is the one a reading keeps.
      {order + R"({"_oxtp":0,"_oxtp":20,"junk":)" + zeros + "}", CallbackMsg::Kind::OrderChanged},
      // Without an `_oxtp` that reads, an order notice is a new order's, as when read whole.
      {order + R"({"_oxtp":"0","junk":)" + zeros + "}", CallbackMsg::Kind::Order},
      {order + R"({"junk":)" + zeros + "}", CallbackMsg::Kind::Order},
      {R"({"_c":"TWSE","_t":"orvik.push.NGCCALND","U":""}{"junk":)" + zeros + "}", std::nullopt},
      {R"({"_c":"SYS","_t":"orvik.sys","Z":0,"_code":9,"_time":"0900"})" + zeros, std::nullopt},
      {R"({"_requestID":"5","_t":"orvik.push.XBFTXFIL","Z":0,"_code":0})" + zeros, std::nullopt},
      // A header without a notice's texts is no notice's.
      {R"({"_c":"TWSE","_t":"orvik.push.XBFTXFIL"}{"junk":)" + zeros + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 90));
    transport::WaitingCallRegistry registry{kReceivedBodyLines};
    auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
    {
      // Its values take more than a megabyte.
      AllocationLimit limit(1 << 20);
      orvik::detail::handle_inbound_text(c.frame, registry, callback_tx);
    }
    auto got = callback_rx.try_recv();
    if (!c.told) {
      EXPECT_FALSE(got.ok()) << "a callback for a text that tells no notice";
      continue;
    }
    ASSERT_TRUE(got.ok()) << "the notice reached no callback";
    EXPECT_EQ(got.value->kind, *c.told);
    EXPECT_EQ(got.value->error, std::string(util::kNoticeOutOfMemory));
    EXPECT_FALSE(got.value->order.has_value() || got.value->filled.has_value());
    EXPECT_FALSE(callback_rx.try_recv().ok()) << "once only";
  }
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// A notice of an order or fill topic whose body cannot be read reaches its
// callback with the reason and no record, as one whose record cannot be
// read does: a fill's on_filled, an order's by its `_oxtp` where the text
// tells it and on_order where it does not. A frame whose header cannot be
// read, or that names no such topic, reaches none.
TEST(Classification, NoticeWhoseBodyCannotBeReadReachesItsCallback) {
  const std::string order = R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"A123456789"})";
  const std::string fill = R"({"_c":"TWSE","_t":"orvik.push.XBFTXFIL","U":"A123456789"})";
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  using K = CallbackMsg::Kind;
  struct Case {
    const char* name;
    std::string frame;
    std::optional<K> told;  // none: no callback
    std::string why;        // what the error it carries says
  };
  const Case cases[] = {
      {"an order cut short", order + R"({"_oxtp":30,"txse":"00000001","symb":"23)", K::OrderChanged,
       "syntax error while parsing"},
      {"an order cut short before its code", order + R"({"txse":"00000001","_oxtp":)", K::Order,
       "syntax error while parsing"},
      {"an order without a body", order, K::Order, "syntax error while parsing"},
      {"an order that is a list", order + R"([{"_oxtp":30}])", K::Order, "order notice without _oxtp"},
      {"an order without a code", order + R"({"txse":"00000001"})", K::Order, "order notice without _oxtp"},
      {"an order whose code is a text", order + R"({"_oxtp":"30"})", K::Order, "invalid type: string"},
      {"an order whose code is a fraction", order + R"({"_oxtp":30.5})", K::Order, "invalid type: floating point"},
      {"an order whose code is longer than any integer", order + R"({"_oxtp":123456789012345678901234567890})",
       K::Order, "invalid type: floating point"},
      {"an order with NaN", order + R"({"_oxtp":30,"txpr":NaN})", K::OrderChanged, "syntax error while parsing"},
      {"an order nested past the bound", order + R"({"_oxtp":0,"junk":)" + deep + "}", K::Order, "nesting deeper"},
      {"a fill cut short", fill + R"({"date":"20261214","symb":"23)", K::Filled, "syntax error while parsing"},
      {"a fill without a body", fill, K::Filled, "syntax error while parsing"},
      {"a fill that is a list", fill + R"([1,2])", K::Filled, "invalid type: integer"},
      {"a fill with NaN", fill + R"({"agpr":NaN})", K::Filled, "syntax error while parsing"},
      {"a fill nested past the bound", fill + R"({"junk":)" + deep + "}", K::Filled, "nesting deeper"},
      {"a header that cannot be read", R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":NaN}{"_oxtp":0})",
       std::nullopt, ""},
      {"a calendar notice cut short", R"({"_c":"TWSE","_t":"orvik.push.NGCCALND","U":""}{"domn":)", std::nullopt,
       ""},
      {"a topic without a dot", R"({"_c":"TWSE","_t":"XBFTXORD","U":"u"}{"_oxtp":)", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    transport::WaitingCallRegistry registry{kReceivedBodyLines};
    auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
    EXPECT_TRUE(orvik::detail::handle_inbound_text(c.frame, registry, callback_tx));
    auto got = callback_rx.try_recv();
    if (!c.told) {
      EXPECT_FALSE(got.ok()) << "a callback for a frame that is no notice";
      EXPECT_TRUE(logs.contains_prefix(log::Level::Error, "Incoming message isn't recognised"));
      continue;
    }
    ASSERT_TRUE(got.ok()) << "the notice reached no callback";
    EXPECT_EQ(got.value->kind, *c.told);
    ASSERT_TRUE(got.value->error.has_value());
    EXPECT_NE(got.value->error->find(c.why), std::string::npos) << *got.value->error;
    EXPECT_FALSE(got.value->order.has_value() || got.value->filled.has_value());
    const char* line = *c.told == K::Filled ? "unreadable fill notice: " : "unreadable order notice: ";
    EXPECT_TRUE(logs.contains_prefix(log::Level::Error, line + *got.value->error));
  }
}

// The body of an unreadable notice shows in its lines as it came, but for
// its secrets.
TEST(Classification, UnreadableNoticeBodyHidesItsSecrets) {
  LogCapture logs;
  transport::WaitingCallRegistry registry{kReceivedBodyLines};
  auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
  (void)orvik::detail::handle_inbound_text(
      R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"u"}{"_oxtp":0,"auin":"S3cr3t-pass","auth":"T0k3n)",
      registry, callback_tx);
  ASSERT_TRUE(callback_rx.try_recv().ok());
  ASSERT_TRUE(logs.contains_prefix(log::Level::Error, "unreadable order notice: "));
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.message.find("S3cr3t"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("T0k3n"), std::string::npos) << l.message;
  }
}

TEST(OrderResults, MarketTypeDerivation) {
  LogCapture logs;
  struct Case {
    int domn, lino, sess;
    const char* mark;
    MarketType type;
    const char* log;
  };
  const Case cases[] = {
      {1, 0, 0, nullptr, MarketType::Common, nullptr},
      {1, 20, 0, nullptr, MarketType::IntradayOdd, nullptr},
      {1, 30, 0, nullptr, MarketType::Fixing, nullptr},
      {1, 40, 0, nullptr, MarketType::UnSupported, "unsupported MarketType. domn=1, lino=40, sess=0"},
      {1, 5, 0, nullptr, MarketType::UnDefined, "undefined MarketType. domn=1, lino=5, sess=0"},
      {1, 20, 1, nullptr, MarketType::Odd, nullptr},
      {1, 30, 1, nullptr, MarketType::UnDefined, nullptr},
      {1, 10, 1, nullptr, MarketType::UnSupported, nullptr},
      {1, 0, 61, nullptr, MarketType::UnSupported, "unsupported MarketType. domn=1, lino=0, sess=61"},
      {9, 9, 61, nullptr, MarketType::UnSupported, nullptr},
      {1, 0, 63, nullptr, MarketType::UnDefined, nullptr},
      {1, 0, -1, nullptr, MarketType::UnDefined, nullptr},
      {2, 11, 5, nullptr, MarketType::UnSupported, nullptr},
      {2, 12, 0, nullptr, MarketType::UnSupported, nullptr},
      {2, 0, 0, nullptr, MarketType::UnDefined, nullptr},
      {3, 20, 7, "TAIEMG", MarketType::EmgOdd, "undefined MarketType. domn=3, lino=20, sess=7"},
      {3, 0, 7, "TAIEMG", MarketType::Emg, nullptr},
      {1, 0, 0, "taiemg", MarketType::Common, nullptr},
      {1, 0, 0, "TAIEMG ", MarketType::Common, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> mark = c.mark ? std::optional<std::string>(c.mark) : std::nullopt;
    EXPECT_EQ(derive_market_type(c.domn, c.lino, c.sess, mark), c.type) << c.domn << "," << c.lino << "," << c.sess;
    if (c.log) EXPECT_TRUE(logs.contains(log::Level::Info, c.log)) << c.log;
  }
}

TEST(OrderResults, DerivedFields) {
  const std::string base = R"({"domn":1,"date":"d","lino":0,"sess":0,"txse":"s","comp":6460,"sett":"a")";
  struct Case {
    const char* extra;
    bool pre_order;
    std::optional<std::int32_t> status;
    const char* last_time;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", false, std::nullopt, "", std::nullopt},
      {R"(,"txst":0)", true, 0, "", std::nullopt},
      {R"(,"txst":10)", false, 10, "", std::nullopt},
      {R"(,"txtm":"B")", false, std::nullopt, "B", std::nullopt},
      {R"(,"txtm":"B","tttm":"A")", false, std::nullopt, "A", std::nullopt},
      {R"(,"ttec":"E2")", false, std::nullopt, "", "E2"},
      {R"(,"ttec":"E2","txec":"E1")", false, std::nullopt, "", "E1"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_order_result(parse(base + c.extra + "}"));
    ASSERT_TRUE(r.ok()) << c.extra;
    EXPECT_EQ(r->is_pre_order, c.pre_order) << c.extra;
    EXPECT_EQ(r->status, c.status) << c.extra;
    EXPECT_EQ(r->last_time, c.last_time) << c.extra;
    EXPECT_EQ(r->error_message, c.error) << c.extra;
    EXPECT_EQ(r->branch_no, "6460");
  }
}

TEST(OrderResults, RepliesOfOrderOperations) {
  const char* order = R"({"domn":1,"date":"d","lino":0,"sess":0,"txse":"s","comp":1,"sett":"a"})";
  EXPECT_EQ(parse_order_result_reply(parse("{}")).error().display(), "查無資料");
  EXPECT_TRUE(parse_order_result_reply(parse(std::string(R"({"XBFTXORD":)") + order + "}")).ok());
  auto bad = parse_order_result_reply(parse(R"({"XBFTXORD":{"domn":1}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "回傳格式解析失敗, 原因 missing field `date` 請洽所屬營業員");

  EXPECT_EQ(parse_order_results_batch_reply(parse(R"({"XBFTXORDS":{}})")).error().display(), "查無資料");
  auto empty = parse_order_results_batch_reply(parse(R"({"XBFTXORDS":{"XBFTXORDS":[]}})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto two = parse_order_results_batch_reply(
      parse(std::string(R"({"XBFTXORDS":{"XBFTXORDS":[)") + order + "," + order + "]}}"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

namespace {

// A reply that carries a credential: the secret sits in a nested record and
// in the elements of a list.
struct TokenInfo {
  std::string ptid;
  std::optional<std::string> token;
};
struct TokenKey {
  std::string ptid;
  std::optional<std::string> key;
};
struct TokenReply {
  TokenInfo auth;
  std::vector<TokenKey> keys;
};

}  // namespace

namespace orvik::models {
template <>
struct Record<TokenInfo> {
  static constexpr std::string_view name = "TokenInfo";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field<Text>("ptid", &TokenInfo::ptid),
                                                 secret_field<Text>("auth", "token", &TokenInfo::token,
                                                                    Presence::Optional));
};
template <>
struct Record<TokenKey> {
  static constexpr std::string_view name = "TokenKey";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field<Text>("ptid", &TokenKey::ptid),
                                                 secret_field<Text>("key", &TokenKey::key, Presence::Optional));
};
template <>
struct Record<TokenReply> {
  static constexpr std::string_view name = "TokenReply";
  static constexpr auto fields = std::make_tuple(field<Nested<TokenInfo>>("XPSAUTHN", &TokenReply::auth),
                                                 field<ListOf<TokenKey>>("KEYS", "keys", &TokenReply::keys,
                                                                          Presence::Optional));
};
}  // namespace orvik::models

namespace {

std::string names(const json::SecretKeys& keys) {
  std::string out;
  for (std::string_view k : keys) out += (out.empty() ? "" : ",") + std::string(k);
  return out;
}

template <class R>
std::string shown(std::string_view text) {
  return json::hide_secrets(text, secret_keys<R>());
}

}  // namespace

TEST(Secrets, TablesDeclareWhatIsHidden) {
  static_assert(has_secrets<AuthenticatePhase1>() && has_secrets<AuthenticatePhase2>() &&
                has_secrets<DMAAuthenticate>() && has_secrets<RequestSignature>() && has_secrets<TokenReply>());
  static_assert(!has_secrets<AccountResponse>() && !has_secrets<AuthEncrypt>() && !has_secrets<Account>());

  struct Case {
    std::string shown;
    const char* expected;
  };
  const Case cases[] = {
      // The phase-2 "auin" is the personal ID: readable; its signature is not.
      {names(secret_keys<AuthenticatePhase2>()), "auth"},
      {shown<AuthenticatePhase2>(R"({"auin":"A1","auth":"c2ln","ause":"42","ptid":"A1"})"),
       R"({"auin":"A1","auth":"***","ause":"42","ptid":"A1"})"},
      {shown<AuthenticatePhase1>(R"({"auin":"pw","ptid":"A1"})"), R"({"auin":"***","ptid":"A1"})"},
      {shown<DMAAuthenticate>(R"({"auin":"pw","ptid":"A1"})"), R"({"auin":"***","ptid":"A1"})"},
      {shown<RequestSignature>(R"({"_json":1,"_sigf":"_json","_sign":"c2ln","_sigs":"42","comp":"1"})"),
       R"({"_json":1,"_sigf":"***","_sign":"***","_sigs":"***","comp":"1"})"},
      // Nested records and list elements count; each key once.
      {names(secret_keys<TokenReply>()), "auth,key"},
      {names(secret_keys<TokenReply, TokenInfo, AuthenticatePhase1>()), "auth,key,auin"},
      {shown<TokenReply>(R"({"XPSAUTHN":{"auth":"tok","ptid":"A1"},"KEYS":[{"ptid":"A2","key":"k2"},{"key":null}]})"),
       R"({"XPSAUTHN":{"auth":"***","ptid":"A1"},"KEYS":[{"ptid":"A2","key":"***"},{"key":null}]})"},
      {shown<TokenReply>(R"({"XPSAUTHN":"tok","KEYS":7})"), R"({"XPSAUTHN":"tok","KEYS":7})"},
      // Received text hides what any record declares, requests included.
      {names(kReceivedSecrets), "auin,auth,_sigs,_sigf,_sign,payload,apiKey"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);

  const TokenReply reply{{"A1", "tok"}, {{"A2", std::nullopt}}};
  EXPECT_EQ(debug_text(reply), R"(TokenReply { XPSAUTHN: TokenInfo { ptid: "A1", token: Some("***") }, )"
                               R"(keys: [TokenKey { ptid: "A2", key: None }] })");
  EXPECT_EQ(debug_text(AuthenticatePhase2::make("A1", "A1", "c2ln", "42")).find("c2ln"), std::string::npos);
  EXPECT_EQ(debug_text(RequestSignature{"42", "_json", "c2ln"}),
            R"(RequestSignature { serial: "***", field_list: "***", signature: "***" })");
}

TEST(Secrets, ReceivedTextShowsAllButTheSecretValues) {
  // The login replies declare no secret: every text is logged as received.
  const std::string received =
      "{\"_requestID\":\"2\", \"Z\":0,\"_code\":0}\n{\"XPSAUTHN\":{\"ptid\":\"A1\",\"auec\":\"\\u6e2c\"},"
      "\"XPPPARTYS\":{\"XPPPARTYS\":[]}} {\"third\":[1.50]}";
  EXPECT_EQ(redacted_frame(received), received);
  EXPECT_EQ(redacted_frame("not json at all"), "not json at all");

  json::SecretKeys odd;
  odd.add("k/\xF0\x9F\x98\x80");  // "k/" and U+1F600
  struct Case {
    const char* frame;
    const char* logged;
    const json::SecretKeys& keys = kReceivedSecrets;
  };
  const Case cases[] = {
      // Only the secret changes; spacing, key order and escapes stay.
      {R"({"_requestID":"3","Z":0} {"XPSAUTHN":{"ptid":"A1", "auth":"T0k3n"},"TAStatus":{"cause":"測"}})",
       R"({"_requestID":"3","Z":0} {"XPSAUTHN":{"ptid":"A1", "auth":"***"},"TAStatus":{"cause":"測"}})"},
      {R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"T0k\/3n\"\\","ptid":"A1"}})",
       R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"***","ptid":"A1"}})"},
      {"{ \"auth\" \n:\t \"T0k3n\" }", "{ \"auth\" \n:\t \"***\" }"},
      // Any value but null, whatever its kind; a value that only looks like the mask stays.
      {R"({"auth":12345,"apiKey":-1.5e3,"payload":true,"_sign":S1gn})",
       R"({"auth":"***","apiKey":"***","payload":"***","_sign":"***"})"},
      {R"({"auth":null,"apiKey" : null ,"payload":"***"})", R"({"auth":null,"apiKey" : null ,"payload":"***"})"},
      {R"({"auth":{"a":"}","b":["]"]},"x":1,"apiKey":[1,[2,"]"]],"y":2})", R"({"auth":"***","x":1,"apiKey":"***","y":2})"},
      // A key in any spelling a reader takes; near misses are other keys.
      {R"({"\u0061uth":"A","a\u0075th":"B","\u0061\u0055TH":"C","AUTH":"D","auth ":"E","aut":"F","authx":"G"})",
       R"({"\u0061uth":"***","a\u0075th":"***","\u0061\u0055TH":"C","AUTH":"D","auth ":"E","aut":"F","authx":"G"})"},
      {R"({"k\/\ud83d\ude00":"A","k/😀":"B","k\/\ud83d":"C","k\/\ude00":"D"})",
       R"({"k\/\ud83d\ude00":"***","k/😀":"***","k\/\ud83d":"C","k\/\ude00":"D"})", odd},
      // The key twice: the reader keeps the last, the text shows both.
      {R"({"XPSAUTHN":{"auth":"first","auth":"last"}})", R"({"XPSAUTHN":{"auth":"***","auth":"***"}})"},
      // A secret inside a secret is hidden with it.
      {R"({"auth":["x",{"auth":"y"}],"z":1})", R"({"auth":"***","z":1})"},
      // Text that does not read: the value runs to the end of the text.
      {R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"T0k3n)", R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"***")"},
      {R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"T0k3n")", R"({"_requestID":"3"}{"XPSAUTHN":{"auth":"***")"},
      {R"({"auth":{"a":"x"})", R"({"auth":"***")"},
      // An earlier unterminated string does not swallow the key after it.
      {R"({"auth":"x"auth":"T0k3n"})", R"({"auth":"***"auth":"***"})"},
      // No ':' after it: no member.
      {R"(["auth","x"] {"note":"\"auth\" is it"} {"auth" "x"} {"auth":} {"auth":)",
       R"(["auth","x"] {"note":"\"auth\" is it"} {"auth" "x"} {"auth":} {"auth":)"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::hide_secrets(c.frame, c.keys), c.logged) << c.frame;
}

TEST(Secrets, LongHostileTextIsHiddenInOnePass) {
  // Megabytes whose every quote opens a key, or whose every key nests a
  // value inside the last: scanning each value anew would take hours.
  const auto times = [](std::string_view part, std::size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::size_t n = 400'000;
  const Case cases[] = {
      {times(R"("auth":[)", n), R"("auth":"***")"},
      {"{" + times(R"("auth":"x)", n) + "}", R"({"auth":)" + times(R"("***"auth":)", n - 1) + R"("***")"},
      {times(R"("x",)", n) + R"({"auth":"x"})", times(R"("x",)", n) + R"({"auth":"***"})"},
      {times(R"("\u0061\u0075\u0074)", n), times(R"("\u0061\u0075\u0074)", n)},
      // Past a budget of scans inside hidden places, the rest of the text is hidden.
      {"[" + times(R"({"auth":)", n) + "1" + times("}", n) + R"(,"auth":"x"] tail)", R"([{"auth":"***")"},
  };
  for (const auto& c : cases) EXPECT_TRUE(json::hide_secrets(c.text, kReceivedSecrets) == c.logged) << c.text.substr(0, 40);
}

TEST(Secrets, NoLineOfAReceivedTextHoldsOne) {
  // Each frame's secret values start with "s3c": none may reach a line.
  const char* frames[] = {
      // The body does not read (and so the reply is unrecognised).
      R"({"_oprn":"Ath3rdAUTHN","_requestID":"4","Z":0,"_code":0}{"TAStatus":{"code":0},"XPSAUTHN":{"auth":"s3c-a")",
      R"({"_requestID":"4","Z":0,"_code":0,"auth":"s3c-b"})",
      // Headers without "Z" and "_code": unrecognised, system, unhandled notice.
      R"({"_oprn":"Ath3rdAUTHN","_requestID":"4"}{"XPSAUTHN":{"auth":"s3c-c"}})",
      R"({"_c":"c","_t":"t","Z":0,"_code":0,"_time":"x"}{"XPSAUTHN":{"auth":"s3c-d"}})",
      R"({"_c":"c","_t":"x.XBFTXORDS","U":"u"}{"apiKey":"s3c-e"})",
      // Order and fill notices, unreadable ones included.
      R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":0,"auth":"s3c-f"})",
      R"({"_c":"c","_t":"x.XBFTXFIL","U":"u"}{"_sign":"s3c-g","txen":"E","txec":"1"})",
      // Replies: the key twice, an echoed password, a reply nobody waits for.
      R"({"_oprn":"Ath3rdAUTHN","_requestID":"4","Z":0,"_code":0}{"XPSAUTHN":{"auth":"s3c-h","auth":"s3c-i"}})",
      R"({"_requestID":"4","Z":0,"_code":0}{"auin":"s3c-j","ptid":"A1"})",
      R"({"_requestID":"99","Z":0,"_code":0}{"TAStatus":{"code":0},"apiKey":"s3c-k"})",
  };
  for (const char* frame : frames) {
    LogCapture logs;
    transport::WaitingCallRegistry registry{kReceivedBodyLines};
    auto waiting = registry.register_call("4");
    auto [callbacks, delivered] = util::channel<CallbackMsg>();
    orvik::detail::handle_inbound_text(frame, registry, callbacks);
    bool masked = false;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.message.find("s3c"), std::string::npos) << line.message;
      masked = masked || line.message.find("\"***\"") != std::string::npos;
    }
    EXPECT_TRUE(masked) << frame;
  }
}

// What glibc counts in use: in the main arena and in chunks of their own
// (those past its mmap threshold, however that is set).
std::size_t in_use_now() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What is in use when the first line beginning with `prefix` is written.
class InUseAtLine final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit InUseAtLine(std::string prefix) : prefix_(std::move(prefix)) { set_level(spdlog::level::trace); }
  std::optional<std::size_t> in_use() {
    std::lock_guard lk(mutex_);
    return in_use_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (in_use_ || std::string_view(msg.payload.data(), msg.payload.size()).rfind(prefix_, 0) != 0) return;
    in_use_ = in_use_now();
  }
  void flush_() override {}

 private:
  const std::string prefix_;
  std::optional<std::size_t> in_use_;
};

// A received body may be a tree of millions of values, and its line six
// times its text: no line of it is made while its tree is held, whichever
// way the message goes. Measured on this thread, whose allocations the main
// arena holds.
TEST(Inbound, NoLineOfAReceivedBodyIsMadeWhileItsTreeIsHeld) {
#if !ORVIK_LIMITS_ALLOCATIONS
  GTEST_SKIP() << "the sanitizers' allocators count apart";
#endif
  std::string values = "[";
  for (int i = 0; i < 150'000; ++i) values += i ? R"(,{"a":{}})" : R"({"a":{}})";
  values += "]";
  const std::size_t before_tree = in_use_now();
  std::size_t tree_bytes = 0;
  {
    auto tree = json::parse(values);
    ASSERT_TRUE(tree.ok());
    tree_bytes = in_use_now() - before_tree;
  }
  ASSERT_GT(tree_bytes, 10 * values.size());
  const std::string body = R"({"x":)" + values + "}";
  struct Case {
    const char* label;
    std::string frame;
    const char* line;
  };
  const Case cases[] = {
      {"a reply, traced", R"({"_requestID":"4","Z":0,"_code":0})" + body, "Resolving call: "},
      {"a reply that no call waits for", R"({"_requestID":"99","Z":0,"_code":0})" + body, "duplicate requestID, "},
      {"a system message", R"({"_c":"c","_t":"t","Z":0,"_code":0,"_time":"x"})" + body, "[ws system body]"},
      {"a notice of an unknown topic", R"({"_c":"c","_t":"x.XBFTXUNK","U":"u"})" + body, "notify else "},
      {"a message of no known form", R"({"_intf":"i"})" + body, "ws else body = "},
      {"an order notice", R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":0,"x":)" + values + "}", "[notify] body="},
      {"an order-changed notice", R"({"_c":"c","_t":"x.XBFTXORD","U":"u"}{"_oxtp":20,"x":)" + values + "}",
       "[notify order_change] body="},
      {"a fill notice", R"({"_c":"c","_t":"x.XBFTXFIL","U":"u"})" + body, "[notify filled] body="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto at_line = std::make_shared<InUseAtLine>(c.line);
    log::add_sink(at_line);
    {
      transport::WaitingCallRegistry registry{kReceivedBodyLines};
      auto waiting = registry.register_call("4");
      auto [callbacks, delivered] = util::channel<CallbackMsg>();
      const std::size_t before = in_use_now();
      EXPECT_TRUE(orvik::detail::handle_inbound_text(c.frame, registry, callbacks));
      const auto in_use = at_line->in_use();
      ASSERT_TRUE(in_use.has_value()) << "no line " << c.line;
      // The compact text and the line, some megabytes: not the tree.
      EXPECT_LT(*in_use, before + tree_bytes / 2) << (*in_use - before) << " bytes more, the tree " << tree_bytes;
    }
    log::remove_sink(at_line);
  }
}

TEST(WaitReply, EndsAtOnceWhenTheSenderIsGone) {
  transport::WaitingCallRegistry registry{kReceivedBodyLines};
  auto first = registry.register_call("1");
  auto second = registry.register_call("1");  // replaces the first waiter's sender
  auto r = WsConnector::wait_reply(first, std::chrono::seconds(100'000'000));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<transport::ConnectionClosed>());
  ASSERT_TRUE(registry.resolve_call("1", Value{{"ok", 1}}).ok());
  auto ok = WsConnector::wait_reply(second, std::chrono::seconds(100'000'000));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok.value())["ok"], 1);
}
