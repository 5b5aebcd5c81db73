// Pure parts of the transport: channel, registry, text and header helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "allocation_limit.hpp"
#include "log_capture.hpp"
#include "scripted_peer.hpp"
#include "orvik/base/json.hpp"
#include "orvik/base/secret_text.hpp"
#include "util/received_body.hpp"
#include "transport/base_websocket_client.hpp"
#include "transport/url_host.hpp"
#include "transport/waiting_call_registry.hpp"
#include "transport/websocket_connection.hpp"
#include "util/channel.hpp"
#include "util/utf8.hpp"

using namespace orvik;
using namespace orvik::transport;
using Json = nlohmann::json;

// Replies shown as they are, read back as received text is.
constexpr json::BodyLines kAsItIs{nullptr, json::parse};

// The copy tx2 is destroyed at the end of the block, but the channel stays open because tx still
// lives. Only tx.reset() ends it. Values arrive in send order, 1, 2, 3, across both senders.
TEST(Channel, DeliversInOrderAndClosesWithLastSender) {
  auto [tx, rx] = util::channel<int>();
  {
    // Copying a sender adds a second sender to the same channel, and destroying one copy does not
    // close it.
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
  }
  tx.send(3);
  // Dropping the last sender is what lets the recv loop below stop instead of blocking once the
  // queue is empty.
  tx.reset();
  std::vector<int> got;
  // recv blocks until there is a value or the end. The loop stops at the first result that is not
  // ok, which here is the disconnect after the three queued values.
  for (auto r = rx.recv(); r.ok(); r = rx.recv()) got.push_back(*r.value);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // Once the channel is drained with no sender left, try_recv reports Disconnected rather than an
  // empty queue.
  EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected);
}

// The first send succeeds while the receiver is open. After close, every send returns false, and
// receiver_alive tells the sender so without sending.
TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = util::channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, ManySendersLoseNothing) {
  auto [tx, rx] = util::channel<int>();
  // Thread t sends t*kEach+i, so v/kEach recovers the sender. With kEach 2000, the value 5003 came
  // from thread 2 (5003/2000 = 2).
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own copy of the sender, so the channel stays open while any thread's
    // copy is alive.
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  // After this reset the threads' copies are the only senders, so the recv loop ends only after
  // every thread's copy is gone.
  tx.reset();
  // Each entry starts at -1, so the first value from thread t, t*kEach, which is at least 0,
  // passes the greater-than check. Each later value must exceed the one before it.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (auto r = rx.recv(); r.ok(); r = rx.recv()) {
    int v = *r.value, t = v / kEach;
    EXPECT_GT(v, last[t]) << "per-sender order";
    last[t] = v;
    ++count;
  }
  // Joining after the drain is enough, because the loop ended only once every thread's sender was
  // gone.
  for (auto& th : threads) th.join();
  // 8 * 2000 = 16000 values: none lost, and the per-sender check above would catch a repeated one.
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  // With capacity 2, the two sends fill the channel. The producer's send of 3 then blocks until a
  // recv frees a slot.
  auto [tx, rx] = util::channel<int>(2);
  tx.send(1);
  tx.send(2);
  std::thread producer([tx = tx] { tx.send(3); });
  EXPECT_EQ(*rx.recv().value, 1);
  // The join comes after the first recv. Joining first would wait on a send that can only finish
  // once a slot is freed.
  producer.join();
  EXPECT_EQ(*rx.recv().value, 2);
  EXPECT_EQ(*rx.recv().value, 3);
  // With the queue empty and a sender still alive, recv_for gives Timeout rather than
  // Disconnected.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).status, util::RecvStatus::Timeout);
  tx.send(4);
  tx.send(5);
  // The values 4 and 5 fill both slots again, so try_send of 6 returns false at once where send
  // would block.
  EXPECT_FALSE(tx.try_send(6)) << "a full channel refuses without waiting";
}

// A value whose place was made beforehand goes out in its turn, asking for
// no memory: once, and never to a receiver that is gone.
TEST(Channel, PreparedSendAsksForNoMemory) {
  using Listed = std::list<std::string>;
  using Prepared = util::Sender<std::string, Listed>::Prepared;
  // The second template argument picks std::list as the channel's queue, the same type Prepared is
  // declared with.
  auto [tx, rx] = util::channel<std::string, Listed>();
  // The Prepared value is built before the zero budget below, so any memory it needs is taken here
  // and not during the send.
  Prepared prepared(std::string(100, 'p'));  // past the string's own buffer
  tx.send("a");
  {
#if ORVIK_LIMITS_ALLOCATIONS
    // When the build limits allocations, this budget of zero makes any allocation in the block
    // count against it. The sends below must therefore use only what Prepared already holds.
    AllocationBudget none(0);
#endif
    EXPECT_TRUE(tx.send_prepared(prepared));
    // A Prepared value goes out once. The second call returns false because its value has already
    // left.
    EXPECT_FALSE(tx.send_prepared(prepared)) << "sent twice";
  }
  tx.send("b");
  tx.reset();
  std::vector<std::string> got;
  for (auto r = rx.recv(); r.ok(); r = rx.recv()) got.push_back(*r.value);
  // The prepared value arrives between "a" and "b", in the order of the send calls around it.
  EXPECT_EQ(got, (std::vector<std::string>{"a", std::string(100, 'p'), "b"}));

  auto [to_gone, gone] = util::channel<std::string, Listed>();
  gone.close();
  Prepared unsent("x");
  // A receiver closed before the send makes send_prepared return false.
  EXPECT_FALSE(to_gone.send_prepared(unsent));
}

TEST(Channel, RecvWakesWhenLastSenderLeaves) {
  auto [tx, rx] = util::channel<int>();
  // The other thread owns the only sender and resets it, which must wake the recv below that is
  // blocked with nothing queued.
  std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(rx.recv().status, util::RecvStatus::Disconnected);
  t.join();
}

// resolve_call hands the reply to the waiter for that id and removes the entry. A second reply for
// the same id still returns ok, but it only logs a Warn line, and the waiter then sees
// Disconnected because the registry has dropped its sender.
TEST(Registry, ResolveDeliversOnceThenIsDuplicate) {
  LogCapture logs;
  WaitingCallRegistry reg{kAsItIs};
  auto rx = reg.register_call("7");
  ASSERT_TRUE(reg.resolve_call("7", Json{{"a", 1}}).ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok());
  EXPECT_EQ(*got.value->value(), (Json{{"a", 1}}));
  EXPECT_TRUE(reg.resolve_call("7", Json{{"a", 2}}).ok());
  // The Warn line joins the id and the compact JSON of the unexpected reply after a comma.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "duplicate requestID, 7 {\"a\":2}"));
  EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected);
}

// The same value, of the same class, down to the sign of a zero.
bool same(const Json& a, const Json& b) {
  // The types are checked first, so integer 1 and float 1.0, or a signed and an unsigned integer,
  // never count as the same.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // The doubles are compared byte for byte, so -0.0 and 0.0 differ by their sign bit, although
    // == would call them equal.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both containers are walked in step. For objects the keys must also match at each position,
    // and each value is compared with same itself.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if ((a.is_object() && i.key() != j.key()) || !same(*i, *j)) return false;
    }
    return true;
  }
  // Strings, booleans, null and integers of an already matching type fall to ordinary equality.
  return a == b;
}

// A reply that a trace line shows is made into its line with its tree freed,
// and still reaches its call as the very tree it came as; its line hides
// its secrets.
TEST(Registry, AReplyShownByATraceLineReachesItsCallUnchanged) {
  // The cases cover integers at the limits of 64-bit types, negative zero, a denormal, exponent
  // forms and a number too long for any integer type. They also cover empty containers, escapes,
  // duplicate keys, an "auth" secret at the top and nested under another "auth", and bare scalars.
  const std::string replies[] = {
      R"({"a":1,"b":-1,"c":18446744073709551615,"d":-9223372036854775808,"e":0.1,"f":-0.0,"g":1.0,"h":1e300,"i":5e-324,"j":1E2})",
      R"([[], {}, [{}], null, true, false, "", 0, -0, 123456789012345678901234567890])",
      "{\"z\":\"\\u00e9\\u0000\\u001f\\\"\\\\\\/\xe4\xb8\xad\",\"auth\":\"s3c-1\",\"y\":{\"auth\":{\"x\":\"s3c-2\"}},\"b\":1,\"b\":2}",
      R"("text")",
      "7",
      "null",
  };
  // BodyLines pairs the function that makes a reply's logged text with the parser that reads text
  // back. Here the first hides what sits under any "auth" key.
  constexpr json::BodyLines hiding{[](std::string_view text) {
                                     json::SecretKeys secrets;
                                     secrets.add("auth");
                                     return json::hide_secrets(text, secrets);
                                   },
                                   json::parse};
  for (const std::string& text : replies) {
    SCOPED_TRACE(text);
    LogCapture logs;
    WaitingCallRegistry reg(hiding);
    auto rx = reg.register_call("7");
    // The text is parsed twice: one tree is moved into the registry and the other stays as the
    // expected value.
    auto came = json::parse(text);
    auto expected = json::parse(text);
    ASSERT_TRUE(came.ok() && expected.ok());
    // ReceivedBody carries the tree together with the length of the text it was read from.
    ASSERT_TRUE(reg.resolve_call("7", json::ReceivedBody(std::move(came.value()), text.size())).ok());
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok() && got.value->ok());
    // same is used rather than ==, so the delivered tree must keep each number's exact type and
    // each zero's sign.
    EXPECT_TRUE(same(*got.value->value(), *expected.value())) << got.value->value()->dump();
    EXPECT_TRUE(logs.contains(log::Level::Trace,
                              "Resolving call: " + hiding.hide(json::compact(*expected.value()))));
    // No captured line, at any level, may contain either secret, including the nested one.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("s3c"), std::string::npos) << line.message;
  }
}

// A reply whose text does not read back ends its call with why, rather
// than hand it a null.
TEST(Registry, AReplyThatDoesNotReadBackEndsItsCallWithWhy) {
  LogCapture logs;  // at Trace
  // The parser here always fails. The hide function is null, so the reply is logged as it is, and
  // the waiter gets an UnreadableReply whose display is the parser's message.
  WaitingCallRegistry reg(json::BodyLines{
      nullptr, [](std::string_view) -> Result<json::Tree> { return json::JsonError("unreadable here"); }});
  auto rx = reg.register_call("7");
  // resolve_call itself returns ok. The failure reaches only the waiter, and the entry is removed
  // all the same.
  EXPECT_TRUE(reg.resolve_call("7", Json{{"a", 1}}).ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got.value->ok());
  EXPECT_TRUE(got.value->error().is<UnreadableReply>());
  EXPECT_EQ(got.value->error().display(), "unreadable here");
  EXPECT_FALSE(reg.is_registered("7"));
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Resolving call: {\"a\":1}"));
}

// The lines of a reply are made outside the registry's lock: a call that
// registers meanwhile goes on.
TEST(Registry, ItsLinesOfAReplyAreMadeOutsideItsLock) {
  // The first case logs the Resolving line for the registered id "7". The second resolves the
  // unregistered "8", which takes the duplicate path and its Warn line.
  const std::pair<const char*, const char*> cases[] = {{"Resolving call: ", "7"}, {"duplicate requestID, ", "8"}};
  for (const auto& [prefix, id] : cases) {
    SCOPED_TRACE(prefix);
    WaitingCallRegistry reg{kAsItIs};
    auto waiting = reg.register_call("7");
    // While this sink is added, it stops the logging thread on the first line that starts with
    // prefix. wait_held returns once the resolving thread is stopped there.
    auto hold = std::make_shared<HoldAtLine>(prefix);
    log::add_sink(hold);
    std::thread resolving([&reg, id = std::string(id)] { (void)reg.resolve_call(id, Json{{"a", 1}}); });
    EXPECT_TRUE(hold->wait_held());
    // register_call from a third thread must finish within 20 seconds while the line is held. It
    // can do so only if the registry's lock is not held while the line is made.
    auto other = std::async(std::launch::async, [&reg] { return reg.register_call("9"); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the line is made under the registry's lock";
    // Releasing the held line lets resolve_call return so the join can finish. The sink is then
    // removed before the next case adds its own.
    hold->release();
    resolving.join();
    log::remove_sink(hold);
    EXPECT_TRUE(reg.is_registered("9"));
  }
}

TEST(Registry, WaiterGoneGivesSendErrorAndEntryIsRemoved) {
  WaitingCallRegistry reg{kAsItIs};
  { auto rx = reg.register_call("7"); }
  // Sending to the gone waiter fails with the channel's closed error, and the entry is removed
  // even so.
  auto r = reg.resolve_call("7", Json(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "sending on a closed channel");
  EXPECT_FALSE(reg.is_registered("7"));
  // With the entry gone, a further reply takes the duplicate path and returns ok.
  EXPECT_TRUE(reg.resolve_call("7", Json(1)).ok());
}

TEST(Registry, SecondRegistrationReplacesFirst) {
  WaitingCallRegistry reg{kAsItIs};
  auto first = reg.register_call("7");
  // Registering the same id again drops the first waiter's sender, so first sees Disconnected and
  // only second receives the reply.
  auto second = reg.register_call("7");
  EXPECT_EQ(first.try_recv().status, util::RecvStatus::Disconnected);
  ASSERT_TRUE(reg.resolve_call("7", Json("x")).ok());
  EXPECT_EQ(*second.try_recv().value->value(), Json("x"));
}

TEST(Registry, CancelAllTellsEveryWaiterAndKeepsLiveEntries) {
  WaitingCallRegistry reg{kAsItIs};
  auto one = reg.register_call("1");
  auto two = reg.register_call("2");
  // Each waiter gets a ConnectionClosed error, but the entries stay registered.
  reg.cancel_all_calls();
  for (auto* rx : {&one, &two}) {
    auto got = rx->try_recv();
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got.value->ok());
    EXPECT_TRUE(got.value->error().is<ConnectionClosed>());
    EXPECT_EQ(got.value->error().display(), "Unable to make method calls because underlying connection is closed");
  }
  EXPECT_TRUE(reg.is_registered("1"));
  EXPECT_TRUE(reg.is_registered("2"));
  // Because the entries stay, a second cancel sends each open receiver another error.
  reg.cancel_all_calls();
  EXPECT_FALSE(one.try_recv().value->ok());
}

TEST(Registry, CancelAllOnEmptyLogsOnlyItsLine) {
  LogCapture logs;
  WaitingCallRegistry reg{kAsItIs};
  // With no calls waiting, cancel_all_calls writes only its own line, with no line for any call.
  reg.cancel_all_calls();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "Cancelling outstanding method calls");
}

TEST(Registry, DeregisterUnknownIdIsHarmless) {
  WaitingCallRegistry reg{kAsItIs};
  // Deregistering an id that was never registered does nothing.
  reg.deregister_call("9");
  auto rx = reg.register_call("9");
  // Deregistering a known id removes it and drops its sender, so its receiver sees Disconnected.
  reg.deregister_call("9");
  EXPECT_FALSE(reg.is_registered("9"));
  EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected);
}

TEST(Errors, DisplayTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  // Each WsError kind prefixes its text with its own label. The Utf8 and AlreadyClosed cases,
  // given an empty detail here, show a fixed text. The Http case shows its text, with no separate
  // status number.
  const Case cases[] = {
      {ConnectionClosed(), "Unable to make method calls because underlying connection is closed"},
      {Timeout(), "The event waited for never came"},
      {WsError(WsError::Kind::Url, "URL scheme not supported"), "URL error: URL scheme not supported"},
      {WsError(WsError::Kind::Http, "404 Not Found", 404), "HTTP error: 404 Not Found"},
      {WsError(WsError::Kind::Io, "x"), "IO error: x"},
      {WsError(WsError::Kind::Tls, "Invalid DNS name"), "TLS error: Invalid DNS name"},
      {WsError(WsError::Kind::Utf8, ""), "UTF-8 encoding error"},
      {WsError(WsError::Kind::AlreadyClosed, ""), "Trying to work with closed connection"},
      {WsError(WsError::Kind::Protocol, "Sending after closing is not allowed"),
       "WebSocket protocol error: Sending after closing is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
  struct Case {
    std::string in, out;
  };
  // r is the replacement sequence, U+FFFD in UTF-8. Each invalid unit of input becomes one r.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"\xFF", r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3\xA9", "\xC3\xA9"},                  // é stays
      {"\xE2\x82", r},                           // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},               // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte emoji stays
      {"\xC0\xAF", r + r},                       // overlong
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  // Valid sequences, a NUL byte included, pass through. A truncated prefix of a sequence becomes a
  // single r, while a sequence rejected at its second byte gives one r for each of its bytes.
  for (const auto& c : cases) EXPECT_EQ(util::utf8_lossy(c.in), c.out) << c.in;
}

// The second byte's range of each lead, at both of its ends, as both
// readers of UTF-8 take it: a sequence outside it is each of its bytes on
// its own (an overlong form, a surrogate, past U+10FFFF, a lead that begins
// none).
TEST(Utf8, EachLeadTakesOnlyItsSecondBytesRange) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Each row pairs a byte sequence with whether it is valid. Invalid rows are expected as one
  // replacement per byte from utf8_lossy, and as one \x escape per byte from one_line.
  const Case cases[] = {
      {"\xC2\xA0", true},          {"\xC1\xBF", false},          {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},      {"\xE0\x80\x80", false},      {"\xE0\x9F\xBF", false},
      {"\xE1\x80\x80", true},      {"\xEC\xBF\xBF", true},
      {"\xED\x9F\xBF", true},      {"\xED\xA0\x80", false},      {"\xED\xBF\xBF", false},
      {"\xEE\x80\x80", true},
      {"\xF0\x90\x80\x80", true},  {"\xF0\x80\x80\x80", false},  {"\xF0\x8F\xBF\xBF", false},
      {"\xF1\x80\x80\x80", true},  {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  {"\xF4\xBF\xBF\xBF", false},
      {"\xF5\x80\x80\x80", false},  {"\xF6\x90\x80\x80", false},  {"\xF7\xBF\xBF\xBF", false},
      {"\xF8\x88\x80\x80\x80", false}, {"\xFC\x84\x80\x80\x80\x80", false}, {"\xFE\x80", false},
      {"\xFF\x80", false},
  };
  const std::string replacement = "\xEF\xBF\xBD";
  for (const Case& c : cases) {
    std::string lossy, escaped;
    for (const char byte : c.bytes) {
      lossy += replacement;
      // Each byte becomes a lowercase two-digit \x escape. The high nibble comes from the unsigned
      // byte shifted right by 4, the low one from byte & 0xF. For 0xC1, 0xC1 >> 4 is 12 ('c') and
      // 0xC1 & 0xF is 1, giving "\xc1".
      escaped += "\\x" + std::string(1, "0123456789abcdef"[static_cast<unsigned char>(byte) >> 4]) +
                 "0123456789abcdef"[byte & 0xF];
    }
    // Between letters, which neither takes into a sequence.
    const std::string text = "a" + c.bytes + "z";
    SCOPED_TRACE(escaped);
    // Valid text passes unchanged. Otherwise each byte of the sequence becomes one replacement
    // between the a and the z.
    EXPECT_EQ(util::utf8_lossy(text), c.valid ? text : "a" + lossy + "z");
    // one_line gives nullopt when the text needs no escaping, and the escaped copy otherwise.
    EXPECT_EQ(util::one_line(text), c.valid ? std::nullopt : std::optional<std::string>("a" + escaped + "z"));
  }
}

TEST(Heartbeat, PongTestComparesWholeSeconds) {
  // The first argument must be at least the second: 100 >= 100 and 101 >= 100 pass, while 99 < 100
  // fails.
  EXPECT_TRUE(pong_answered(100, 100));   // same second counts, even before the ping
  EXPECT_TRUE(pong_answered(101, 100));
  EXPECT_FALSE(pong_answered(99, 100));
}

TEST(Reader, EndingErrorsUseTheirLogLines) {
  namespace asio = boost::asio;
  struct Case {
    boost::system::error_code ec;
    std::optional<std::uint32_t> id;
    std::string line;
  };
  // Close, end of stream, a truncated TLS stream and an aborted operation each map to a fixed
  // name. Other errors give an I/O line with the system message and the id shown as None or
  // Some(n).
  const Case cases[] = {
      {boost::beast::websocket::error::closed, std::nullopt, "ConnectionClosed"},
      {asio::error::eof, std::nullopt, "Protocol(ResetWithoutClosingHandshake)"},
      {asio::ssl::error::stream_truncated, std::nullopt, "Protocol(ResetWithoutClosingHandshake)"},
      {asio::error::operation_aborted, std::nullopt, "AlreadyClosed"},
      // A reset or a broken pipe is an I/O error, not the end of the stream.
      {asio::error::connection_reset, std::nullopt, "WS IO Error for Chrome #None: Connection reset by peer"},
      {asio::error::broken_pipe, 7u, "WS IO Error for Chrome #Some(7): Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_end_line(c.ec, c.id), c.line) << c.ec.message();
}

TEST(Connect, RefusesBadUrlsBeforeResolving) {
  struct Case {
    const char* url;
    const char* error;
  };
  // create checks the URL before any lookup. The host check refuses percent escapes of control
  // bytes, space, URL delimiters, brackets, backslash, colon, percent, dot and non-ASCII bytes, as
  // well as a wildcard. Each is shown as the URL escapes it.
  const Case cases[] = {
      {"https://localhost/x", "URL error: URL scheme not supported"},
      {"http://localhost/x", "URL error: URL scheme not supported"},
      {"ws:/path", "URL error: No host name in the URL"},
      {"ws://user@/path", "URL error: URL contains empty host name"},
      // A host name that no host can hold, refused before any lookup: the
      // lookup and the name sent for TLS would end at the NUL, at another
      // host than the one the URL names. Shown as the URL escapes it.
      {"wss://localhost%00.evil.example:8443/TASP/XCPXWS",
       "URL error: Invalid host name in the URL: localhost%00.evil.example"},
      {"ws://localhost%00/", "URL error: Invalid host name in the URL: localhost%00"},
      {"ws://user:pw@%00localhost/", "URL error: Invalid host name in the URL: %00localhost"},
      {"ws://local%0Ahost/", "URL error: Invalid host name in the URL: local%0Ahost"},
      {"ws://local%0dhost/", "URL error: Invalid host name in the URL: local%0dhost"},
      {"ws://local%1Fhost/", "URL error: Invalid host name in the URL: local%1Fhost"},
      {"ws://local%7Fhost/", "URL error: Invalid host name in the URL: local%7Fhost"},
      {"ws://local%20host/", "URL error: Invalid host name in the URL: local%20host"},
      {"ws://localhost%2Fevil/", "URL error: Invalid host name in the URL: localhost%2Fevil"},
      {"ws://localhost%3Fevil/", "URL error: Invalid host name in the URL: localhost%3Fevil"},
      {"ws://localhost%23evil/", "URL error: Invalid host name in the URL: localhost%23evil"},
      {"ws://evil%40localhost/", "URL error: Invalid host name in the URL: evil%40localhost"},
      {"ws://local%5Bhost/", "URL error: Invalid host name in the URL: local%5Bhost"},
      {"ws://local%5Dhost/", "URL error: Invalid host name in the URL: local%5Dhost"},
      {"ws://localhost%5Cevil/", "URL error: Invalid host name in the URL: localhost%5Cevil"},
      {"ws://localhost%3A8443/", "URL error: Invalid host name in the URL: localhost%3A8443"},
      {"ws://localhost%2500/", "URL error: Invalid host name in the URL: localhost%2500"},
      {"ws://127%2e1/", "URL error: Invalid host name in the URL: 127%2e1"},
      {"wss://*.b.example/", "URL error: Invalid host name in the URL: *.b.example"},
      {"wss://b%C3%BCcher.example/", "URL error: Invalid host name in the URL: b%C3%BCcher.example"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = util::channel<TransportMessage>();
    // The sender is moved into create, so a refused URL drops it and the receiver sees
    // Disconnected.
    auto conn = WebSocketConnection::create(c.url, std::nullopt, std::move(tx));
    ASSERT_FALSE(conn.ok()) << c.url;
    EXPECT_EQ(conn.error().display(), c.error) << c.url;
    // Nothing started: the channel's only sender is gone.
    EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected);
  }
  auto [tx, rx] = util::channel<TransportMessage>();
  // A raw space in the host is refused with an "HTTP format error" prefix rather than by the host
  // check. Only that prefix is compared.
  auto bad = WebSocketConnection::create("ws://exa mple.com/", std::nullopt, std::move(tx));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("HTTP format error: ", 0), 0u) << bad.error().display();
}

TEST(Channel, WakerEndsAWaitFromOutside) {
  auto [tx, rx] = util::channel<int>();
  // The waker is taken before the thread starts, and the thread calls wake while the main thread
  // blocks in recv.
  auto waker = rx.waker();
  std::thread t([&waker] { waker.wake(); });
  // Waking ends the blocked recv even though tx is alive. The send that follows still returns
  // true, so waking ended the wait, not the sender's side of the channel.
  EXPECT_EQ(rx.recv().status, util::RecvStatus::Disconnected) << "a live sender does not keep a woken receiver";
  t.join();
  EXPECT_TRUE(tx.send(1));
}

TEST(Channel, FinishDeliversWhatIsQueuedThenStopsWaiting) {
  auto [tx, rx] = util::channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // finish lets the two queued values out first. After them every recv returns Disconnected
  // without blocking, though tx still lives.
  rx.waker().finish();
  EXPECT_EQ(rx.recv().value, 1);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.recv().status, util::RecvStatus::Disconnected) << "a live sender does not keep a finished receiver";
  EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected);
  // A waiting receiver is let go as well.
  auto [tx2, rx2] = util::channel<int>();
  auto waker = rx2.waker();
  // finish from another thread also releases a recv that is already blocked on an empty queue.
  std::thread t([&waker] { waker.finish(); });
  EXPECT_EQ(rx2.recv().status, util::RecvStatus::Disconnected);
  t.join();
}

namespace {

// A connection whose server end is in the test's hands.
struct Piped {
  // server is declared first, so it is destroyed after conn and rx, which depend on its opener.
  scripted::RawServer server;
  std::shared_ptr<WebSocketConnection> conn;
  // This is optional so that the receiver can be moved in after make_unique has built the struct.
  std::optional<TransportReceiver> rx;
};

std::unique_ptr<Piped> piped(const WsConfig& config) {
  auto p = std::make_unique<Piped>();
  auto [tx, rx] = util::channel<TransportMessage>();
  p->rx.emplace(std::move(rx));
  // serve runs the connection over the scripted server's opener instead of connecting over the
  // network.
  auto conn = WebSocketConnection::serve(p->server.opener(), std::nullopt, std::move(tx), config);
  // If serve fails, conn stays null, which callers check before using it.
  if (conn) p->conn = conn.value();
  return p;
}

}  // namespace

TEST(Reader, MessageOverTheSizeLimitIsRefusedFromItsFrameHeader) {
  constexpr std::size_t kLimit = 1024;
  const std::string refused = "Received message of at least {} bytes is over the limit of 1024 bytes, ending the connection";
  struct Case {
    const char* name;
    std::vector<scripted::Frame> frames;
    std::size_t sent = 0;            // of the bytes the server writes; 0: all
    std::vector<std::size_t> texts;  // sizes of the messages handed on
    std::optional<std::size_t> over;  // the size the Error line names
  };
  // In "one byte over", a single 1025-byte message exceeds the 1024 limit, so nothing is handed on
  // and the Error line names 1025. In "over in a later fragment", 600 passes, and 600 + 600 = 1200
  // is over, so 1200 is named.
  const Case cases[] = {
      {"at the limit", {{kLimit}}, 0, {kLimit}, {}},
      {"at the limit in fragments", {{500, false}, {kLimit - 500}}, 0, {kLimit}, {}},
      // Between two fragments no frame header tells what follows.
      {"at the limit before an empty last fragment", {{kLimit, false}, {0}}, 0, {kLimit}, {}},
      {"one byte over", {{kLimit + 1}}, 0, {}, kLimit + 1},
      {"binary", {{kLimit, true, true}, {kLimit + 1, true, true}}, 0, {kLimit}, kLimit + 1},
      {"over in a later fragment", {{600, false}, {600}}, 0, {}, 1200},
      {"after a message within the limit", {{10}, {5000}}, 0, {10}, 5000},
      // Refused before the rest of the frame has come, let alone been kept.
      {"told by the header alone", {{1 << 20}}, 4096, {}, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    WsConfig config;
    config.max_message_size = kLimit;
    auto p = piped(config);
    ASSERT_TRUE(p->conn);
    std::string bytes = scripted::server_bytes(c.frames);
    // Cutting the bytes to 4096 leaves the header of a 1 << 20 byte frame with only part of its
    // payload. The refusal must therefore come from the length in the header.
    if (c.sent != 0) bytes.resize(c.sent);
    p->server.write(bytes);

    std::vector<std::size_t> texts;
    for (;;) {
      auto m = p->rx->recv_for(std::chrono::seconds(10));
      ASSERT_TRUE(m.ok()) << "the connection neither ended nor handed the messages on";
      // Only Text messages are counted. Any other kind is skipped until Shutdown ends the loop.
      if (m.value->kind == TransportMessage::Kind::Shutdown) break;
      if (m.value->kind != TransportMessage::Kind::Text) continue;
      texts.push_back(m.value->text.size());
      // When no refusal is expected, the connection is aborted once all the expected texts have
      // arrived, so a Shutdown still comes and ends the loop.
      if (!c.over && texts.size() == c.texts.size()) p->conn->abort();
    }
    EXPECT_EQ(texts, c.texts);
    std::vector<std::string> errors;
    for (const auto& line : logs.lines()) {
      // Error lines are compared with their target in front, so both the source and the text must
      // match.
      if (line.level == log::Level::Error) errors.push_back(line.target + ": " + line.message);
    }
    const std::vector<std::string> wanted =
        c.over ? std::vector<std::string>{"sdk_core::transport::websocket_connection: " +
                                          fmt::format(fmt::runtime(refused), *c.over)}
               : std::vector<std::string>{};
    EXPECT_EQ(errors, wanted);
    EXPECT_TRUE(p->conn->wait_ended(std::chrono::seconds(10))) << "the socket and thread are given up";
    // After the connection ends, send_text fails with the AlreadyClosed text whichever way it
    // ended.
    auto sent = p->conn->send_text("{}{}");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().display(), "Trying to work with closed connection");
  }
}

// Over TLS, memory that runs out inside OpenSSL's read comes as the read's
// error, whose reason says so: the connection ends with the Error line of
// memory running out, as when the reader's own allocation fails. Any other
// TLS error keeps its Debug line, however fatal OpenSSL takes it.
TEST(Reader, OpenSslRunningOutOfMemoryGivesTheMemoryLine) {
  struct Case {
    const char* name;
    int reason;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"allocation failed", ERR_R_MALLOC_FAILURE, true},
      {"bad record", SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, false},
      // Errors OpenSSL flags as its own, which a peer's record can raise too.
      {"internal error", ERR_R_INTERNAL_ERROR, false},
      {"the digest library's failure", ERR_R_EVP_LIB, false},
  };
  const std::string memory_line = "Memory ran out while receiving a message of at least 0 bytes, ending the connection";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    scripted::RawServer server;
    scripted::StreamFaults faults;
    // ERR_PACK packs the SSL library, function 0 and the case's reason into one code, placed in
    // asio's SSL category as the read's error.
    const boost::system::error_code ec(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, c.reason)),
                                       boost::asio::error::get_ssl_category());
    auto [tx, rx] = util::channel<TransportMessage>();
    auto conn = WebSocketConnection::serve(faults.opener(server.opener()), std::nullopt, std::move(tx), WsConfig{});
    ASSERT_TRUE(conn.ok());
    // The first read is under way: the read after the server's message fails.
    faults.fail_reads(ec);
    // This is one complete text frame, which must be handed on before the failing read ends the
    // connection.
    server.write(std::string("\x81\x02{}", 4));
    auto told = rx.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(told.ok()) << "the message is never handed on";
    EXPECT_EQ(told.value->kind, TransportMessage::Kind::Text);
    told = rx.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(told.ok()) << "the connection's end is never told";
    EXPECT_EQ(told.value->kind, TransportMessage::Kind::Shutdown);
    EXPECT_TRUE(conn.value()->wait_ended(std::chrono::seconds(10)));
    // Exactly one of the two lines appears: the memory Error line for the allocation reason, and
    // otherwise the Debug line read_end_line gives for that error.
    EXPECT_EQ(logs.contains(log::Level::Error, memory_line), c.out_of_memory);
    EXPECT_EQ(logs.contains(log::Level::Debug, read_end_line(ec, std::nullopt)), !c.out_of_memory);
  }
}

// The first read and ping take their first steps as the connection is
// opened. Where memory runs out inside OpenSSL there, the connection ends at
// once: the opening ends as memory running out rather than hand on a
// connection that is gone. Another failure, an internal error too, leaves
// it as it was, the connection ending by itself.
TEST(Reader, AFirstReadOrPingThatMemoryFailsEndsTheOpening) {
  struct Case {
    const char* name;
    // A pointer to member picks whether reads or pings fail, and is called on faults before serve
    // runs.
    void (scripted::StreamFaults::*fail)(boost::system::error_code);
    int reason;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"read, allocation failed", &scripted::StreamFaults::fail_reads, ERR_R_MALLOC_FAILURE, true},
      {"ping, allocation failed", &scripted::StreamFaults::fail_pings, ERR_R_MALLOC_FAILURE, true},
      {"read, internal error", &scripted::StreamFaults::fail_reads, ERR_R_INTERNAL_ERROR, false},
      {"read, bad record", &scripted::StreamFaults::fail_reads, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::RawServer server;
    scripted::StreamFaults faults;
    (faults.*c.fail)(boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, c.reason)),
                                               boost::asio::error::get_ssl_category()));
    auto [tx, rx] = util::channel<TransportMessage>();
    std::optional<Result<std::shared_ptr<WebSocketConnection>>> conn;
    // A memory failure in the first read or ping comes out of serve as bad_alloc, leaving conn
    // empty. Other failures return an ok connection.
    try {
      conn.emplace(WebSocketConnection::serve(faults.opener(server.opener()), std::nullopt, std::move(tx), WsConfig{}));
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(!conn.has_value(), c.out_of_memory);
    if (conn) {
      ASSERT_TRUE(conn->ok());
      // A connection that opened must still end by itself, within 10 seconds.
      EXPECT_TRUE(conn->value()->wait_ended(std::chrono::seconds(10)));
    }
    // Whichever way the opening ended, the stream must be released.
    EXPECT_TRUE(faults.wait_streams_gone()) << "the stream is given up";
  }
}
