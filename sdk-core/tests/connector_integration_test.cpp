// The connector against the test trading server: calls, replies, pushes and
// the end of a connection.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/url/parse.hpp>

#include "cert/cert.hpp"
#include "log_capture.hpp"
#include "orvik/methods.hpp"
#include "orvik/base/error.hpp"
#include "orvik/ws_connector.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/wait.hpp"
#include "test_server.hpp"
#include "weak_key.hpp"

using namespace orvik;
using namespace orvik::models;
using Json = nlohmann::json;

namespace {

// So long that no call in these tests ends by its own time-out: a call ends only with its reply or
// with the connection's end.
constexpr auto kCallTimeout = std::chrono::seconds(100'000'000);

// Each test starts with a connector already connected over wss to the test server, its Connected
// event taken, and the receiving ends of its callback and event channels kept here.
class Connector : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The inventory request stands for any blocking call: echoed, not answered as the query.
    server().control({{"cmd", "rule"}, {"oprn", "WktXBFTXAcc"}, {"action", {{"header", nullptr}}}});
    // The sending ends go into the connector; the fixture keeps the receiving ends, so the tests
    // read what the connector tells.
    auto [ctx, crx] = util::channel<CallbackMsg>();
    auto [etx, erx] = event_channel();
    callbacks_ = std::move(crx);
    events_ = std::move(erx);
    // Shared with the connector and false at the start; tests set it before a connection ends, and
    // the cases below pair each setting with the event they expect.
    logged_in_ = std::make_shared<std::atomic<bool>>(false);
    connector_ = std::make_unique<WsConnector>(*boost::urls::parse_uri(server().wss_url()), nullptr, std::nullopt,
                                               kCallTimeout, std::move(ctx), std::move(etx), logged_in_);
    // An ASSERT failing in SetUp stops the test before its body runs, so no test runs without a
    // connection.
    auto ok = connector_->connect();
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    // Taken here so that each test's first next_event() is its own.
    EXPECT_EQ(next_event().kind(), EventCode::Kind::Connected);
  }

  void TearDown() override { connector_.reset(); }

  // Waits up to 20 s; with no event it records a failure and gives GeneralError, which no test
  // expects, so the caller's comparison fails rather than reading nothing.
  EventCode next_event() {
    auto e = events_.recv_for(std::chrono::seconds(20));
    if (!e.ok()) {
      ADD_FAILURE() << "no event";
      return EventCode::Kind::GeneralError;
    }
    return *e.value;
  }

  // Waits up to 10 s; with no callback it records a failure and gives a default message whose
  // optional members are empty.
  CallbackMsg next_callback() {
    auto c = callbacks_.recv_for(std::chrono::seconds(10));
    if (!c.ok()) {
      ADD_FAILURE() << "no callback";
      return {};
    }
    return std::move(*c.value);
  }

  // The request the SetUp rule echoes; the tests use it wherever they need any call at all.
  static Command<InventoryRequest> inventory() {
    return {Account{"6460", "1234567", "stock", "N"}, StockCommon{}, InventoryRequest{}, 1};
  }


  // The server sends `header` and `body` to the newest connection unasked, as it does with order
  // and fill notices.
  void push(const Json& header, const Json& body) {
    server().control({{"cmd", "send"}, {"conn", newest_connection()}, {"header", header}, {"body", body}});
  }

  CallbackReceiver callbacks_;
  EventReceiver events_;
  std::shared_ptr<std::atomic<bool>> logged_in_;
  std::unique_ptr<WsConnector> connector_;
};

// The base of the order notices below; each test copies it and sets `_oxtp` or the error members.
const Json kOrder = {{"domn", 1}, {"date", "20240102"}, {"lino", 0},        {"sess", 0},
                     {"txse", "9"}, {"comp", 6460},      {"sett", "1234567"}, {"symb", "2330"}};

TEST_F(Connector, BlockingCallGetsItsCheckedReply) {
  auto reply = connector_->call_method(inventory());
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ((*reply.value())["echo"]["txcp"], "IK1SBB");

  // A rule used once: the next reply carries a TAStatus with code 7, and the call fails with an
  // SdkError whose display is that cause text.
  server().control({{"cmd", "rule"},
                    {"oprn", "WktXBFTXAcc"},
                    {"once", true},
                    {"action", {{"body", {{"TAStatus", {{"date", ""}, {"time", ""}, {"code", 7}, {"count", 0},
                                                        {"cause", "帳號錯誤"}}}}}}}});
  auto failed = connector_->call_method(inventory());
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().is<SdkError>());
  EXPECT_EQ(failed.error().display(), "帳號錯誤");

  auto frames = server().control({{"cmd", "frames"}}).at("frames");
  ASSERT_EQ(frames.size(), 2u);
  // The raw frame is the header, then the body, with every value sent as a string and the body's
  // members in name order.
  EXPECT_EQ(frames[0].at("raw"),
            R"({"_intf":"ICPXBF","_oprn":"WktXBFTXAcc","_requestID":"0"})"
            R"({"_json":1,"comp":"6460","domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"1234567","txcp":"IK1SBB"})");
  // Ids count from 0, one per call, and the failed call's request still took the second id.
  EXPECT_EQ(frames[1].at("header").at("_requestID"), "1");
}

// The Trace line before the wait carries the request's text cut to its first
// 400 characters, never inside one; the line after the reply, the whole text.
TEST_F(Connector, WaitingLineCutsTheRequestTextAtCharacters) {
  // Characters counted as the bytes that start one.
  auto characters = [](const std::string& s) {
    // A UTF-8 byte starts a character unless its top two bits are 10. For example, "測" is three
    // bytes and counts once, so `han`'s 500 copies are 1500 bytes but 500 characters.
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  // Each name is 500 repeats: `han` of a 3-byte character, `clef` of a 4-byte one, `mixed` of 1-,
  // 2-, 3- and 4-byte ones (2000 characters, 5000 bytes), so a cut made by bytes would land inside
  // one of them.
  std::string han, clef, mixed;
  for (int i = 0; i < 500; ++i) {
    han += "測";
    clef += "\U0001D11E";
    mixed += "a\u00e9測\U0001D11E";
  }
  // "N" is short enough that the waiting line carries it whole.
  for (const std::string& name : {std::string("N"), han, clef, mixed}) {
    // A fresh capture for each name, so the lines read below are this call's alone.
    LogCapture logs;
    auto call = inventory();
    call.account->name = name;
    ASSERT_TRUE(connector_->call_method(std::move(call)).ok());
    std::string waiting, received;
    for (const auto& line : logs.lines()) {
      // The rest of a Trace line after `prefix`, or empty for any other line; the last matching
      // line wins.
      const auto after = [&](std::string_view prefix) {
        return line.level == log::Level::Trace && line.message.rfind(prefix, 0) == 0
                   ? line.message.substr(prefix.size())
                   : std::string();
      };
      if (auto w = after("waiting for response from call registry: "); !w.empty()) waiting = w;
      if (auto r = after("received response for: "); !r.empty()) received = r;
    }
    // The name's byte count tells which of the four names failed.
    ASSERT_FALSE(received.empty()) << name.size();
    ASSERT_NE(received.find(name), std::string::npos) << "the account's name is in the text";
    if (name == "N") {
      EXPECT_EQ(waiting, received) << "a short text whole";
      continue;
    }
    // "<id> " and then the text.
    const std::size_t id = received.find(' ') + 1;
    // The waiting text must be the start of the whole text, so the cut only drops characters from
    // its end.
    ASSERT_EQ(received.compare(0, waiting.size(), waiting), 0) << "a prefix of the whole text";
    EXPECT_EQ(characters(waiting.substr(id)), 400) << name.size();
    // The byte right after the cut starts a character, so no character was split between the two
    // lines.
    EXPECT_NE(static_cast<unsigned char>(received[waiting.size()]) & 0xC0, 0x80) << "cut between characters";
  }
}

TEST_F(Connector, SignedCallCarriesAVerifiableSignature) {
  // The process id in the directory name keeps parallel runs of the tests apart.
  const auto dir = std::filesystem::temp_directory_path() / ("orvik-conn-cert-" + std::to_string(::getpid()));
  const Json cert = TestServer::make_user_cert("A123456789", dir);
  auto pair = cert::load_certificate(cert["p12"], cert["password"]);
  ASSERT_TRUE(pair.ok()) << pair.error().display();
  // From here on, calls made without waiting are signed; the last test shows that blocking calls
  // never are.
  connector_->set_signer(pair.value());

  auto rx = connector_->call_method_no_wait(inventory());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  auto reply = WsConnector::wait_reply(rx.value(), std::chrono::seconds(10));
  ASSERT_TRUE(reply.ok()) << reply.error().display();

  Json body = server().control({{"cmd", "frames"}}).at("frames").at(0).at("body");
  const std::string signature = body.at("_sign");
  // `_sigf` names the signed members in order, and signed_fields joins their values with commas:
  // "1,6460,1,0,0,0,1234567,IK1SBB".
  EXPECT_EQ(body.at("_sigs"), "42");
  EXPECT_EQ(body.at("_sigf"), "_json,comp,domn,lino,sbdm,sess,sett,txcp");
  for (const char* k : {"_sign", "_sigs", "_sigf"}) body.erase(k);
  const std::string text = signed_fields(body).signed_text;
  EXPECT_EQ(text, "1,6460,1,0,0,0,1234567,IK1SBB");

  // The base64 text of a 256-byte signature is 344 characters. EVP_DecodeBlock keeps the two
  // padding bytes and gives 344 / 4 * 3 = 258, so the buffer is cut back to 256.
  std::vector<unsigned char> sig(signature.size());
  const int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(signature.data()),
                                static_cast<int>(signature.size()));
  ASSERT_EQ(n, 258);
  sig.resize(256);
  BIO* bio = BIO_new_file(cert["cert_pem"].get<std::string>().c_str(), "r");
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x509, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature is checked against a SHA-1 digest of the signed text, with the certificate's
  // public key.
  EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(x509)), 1);
  EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()),
            1);
  EVP_MD_CTX_free(md);
  X509_free(x509);
  std::filesystem::remove_all(dir);
}

// The Debug line of each sent frame is the frame with only the members the
// request's table (and the signature's) declares secret replaced.
TEST_F(Connector, FrameLineHidesWhatTheRecordsDeclareSecret) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvik-conn-line-" + std::to_string(::getpid()));
  const Json cert = TestServer::make_user_cert("A123456789", dir);
  auto pair = cert::load_certificate(cert["p12"], cert["password"]);
  ASSERT_TRUE(pair.ok()) << pair.error().display();
  connector_->set_signer(pair.value());
  LogCapture capture;

  (void)connector_->call_method(AuthenticatePhase2::make("A123456789", "A123456789", "UEhBU0UyU0lH", "42"));
  (void)connector_->call_method(AuthenticatePhase1::make("A123456789", "pass-WORD-1", "1.0.3"));
  auto rx = connector_->call_method_no_wait(inventory());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  ASSERT_TRUE(WsConnector::wait_reply(rx.value(), std::chrono::seconds(10)).ok());
  // Unsigned, with nothing declared secret: shown as sent.
  connector_->set_signer(nullptr);
  auto plain = connector_->call_method_no_wait(inventory());
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  ASSERT_TRUE(WsConnector::wait_reply(plain.value(), std::chrono::seconds(10)).ok());
  // After the signed call: the unsigned one made without waiting, then a blocking one, five frames
  // in all.
  ASSERT_TRUE(connector_->call_method(inventory()).ok());

  const Json frames = server().control({{"cmd", "frames"}}).at("frames");
  ASSERT_EQ(frames.size(), 5u);
  const std::string order_raw = frames[2].at("raw");
  const Json& order = frames[2].at("body");
  std::vector<std::string> expected = {frames[0].at("raw"), frames[1].at("raw"), order_raw, frames[3].at("raw"),
                                       frames[4].at("raw")};
  // Replaces the first quoted occurrence of `value` with "***", and fails when it is absent, so
  // each expected secret must appear in its frame.
  auto hide = [](std::string& text, const std::string& value) {
    const std::string literal = "\"" + value + "\"";
    const auto at = text.find(literal);
    ASSERT_NE(at, std::string::npos) << value;
    text.replace(at, literal.size(), "\"***\"");
  };
  hide(expected[0], "UEhBU0UyU0lH");
  hide(expected[1], "pass-WORD-1");
  // The signed frame hides all three signature members; the unsigned frames are logged as they
  // were sent.
  for (const char* k : {"_sigf", "_sign", "_sigs"}) hide(expected[2], order.at(k));

  std::vector<std::string> logged;
  for (const auto& line : capture.lines()) {
    // 16 is the length of the prefix "[method call] = ".
    if (line.level == log::Level::Debug && line.message.rfind("[method call] = ", 0) == 0) {
      logged.push_back(line.message.substr(16));
    }
  }
  EXPECT_EQ(logged, expected);
  // `auin` is not declared secret, so its value stays in the line.
  EXPECT_NE(logged.at(0).find(R"("auin":"A123456789")"), std::string::npos) << "the personal ID stays readable";
  std::filesystem::remove_all(dir);
}

TEST_F(Connector, FailedSignatureSendsNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvik-conn-weak-" + std::to_string(::getpid()));
  const Json cert = TestServer::make_user_cert("A123456789", dir);
  const std::string p12 = (dir / "weak.p12").string();
  // A p12 whose key cannot be signed with: load_certificate accepts it, but signing fails.
  ASSERT_TRUE(weak_key::write_p12(cert["cert_pem"], p12, "weak-pw"));
  auto pair = cert::load_certificate(p12, "weak-pw");
  ASSERT_TRUE(pair.ok()) << pair.error().display();

  Json body = {{"_json", 1}, {"comp", "6460"}};
  const Json unsigned_body = body;
  auto signed_ok = sign_request(*pair.value(), body);
  ASSERT_FALSE(signed_ok.ok());
  ASSERT_NE(signed_ok.error().as<CertError>(), nullptr) << signed_ok.error().debug();
  EXPECT_EQ(signed_ok.error().as<CertError>()->kind(), CertError::Kind::PrivateKeyGenerateError);
  // A failed signing leaves the body as it was.
  EXPECT_EQ(body, unsigned_body);

  connector_->set_signer(pair.value());
  // The signer's failure ends the call before anything is sent.
  auto rx = connector_->call_method_no_wait(inventory());
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(rx.error().display(), "Private Key Error");
  // A blocking call is never signed, so it goes through with the same signer set.
  auto later = connector_->call_method(inventory());
  EXPECT_TRUE(later.ok()) << "the connection goes on: " << later.error().display();
  const Json frames = server().control({{"cmd", "frames"}}).at("frames");
  // Only that blocking call's frame reached the server.
  ASSERT_EQ(frames.size(), 1u) << frames.dump();
  EXPECT_FALSE(frames[0].at("body").contains("_sign"));
  std::filesystem::remove_all(dir);
}

TEST_F(Connector, UnsignedWithoutSignerAndBlockingCallsNeverSigned) {
  auto rx = connector_->call_method_no_wait(inventory());
  ASSERT_TRUE(rx.ok());
  ASSERT_TRUE(WsConnector::wait_reply(rx.value(), std::chrono::seconds(10)).ok());
  const Json body = server().control({{"cmd", "frames"}}).at("frames").at(0).at("body");
  EXPECT_FALSE(body.contains("_sign"));
  EXPECT_FALSE(body.contains("_sigs"));
}

TEST_F(Connector, RequestIdsCountOnAcrossAReconnect) {
  ASSERT_TRUE(connector_->call_method(inventory()).ok());
  connector_->close();
  // Unusable from the close on, before the ManualDisconnect event is told.
  EXPECT_FALSE(connector_->usable());
  EXPECT_EQ(next_event().kind(), EventCode::Kind::ManualDisconnect);
  // Refused calls draw no id.
  auto refused = connector_->call_method(inventory());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Unable to make method calls because underlying connection is closed");
  ASSERT_TRUE(connector_->connect().ok());
  EXPECT_EQ(next_event().kind(), EventCode::Kind::Connected);
  ASSERT_TRUE(connector_->call_method(inventory()).ok());
  auto frames = server().control({{"cmd", "frames"}}).at("frames");
  ASSERT_EQ(frames.size(), 2u);
  // The first connection's call took 0 and the refused call took none, so a restart would give 0
  // here and a refused call drawing an id would give 2.
  EXPECT_EQ(frames[1].at("header").at("_requestID"), "1");
}

// A logout ends the calls that wait for a reply when it closes, not only once
// the closing handshake is over: here the server answers neither the call
// nor the close, so the connection lives on for its close time-out.
TEST_F(Connector, CloseEndsWaitingCallsAtOnce) {
  // The server answers neither the close frame nor the request, so only the close can end the two
  // calls.
  server().control({{"cmd", "set"}, {"ignore_close", true}});
  server().control({{"cmd", "rule"}, {"oprn", "WktXBFTXAcc"}, {"action", {{"none", true}}}});
  // Blocks in its own thread until the close ends it.
  auto blocking = std::async(std::launch::async, [this] { return connector_->call_method(inventory()); });
  auto order = connector_->call_method_no_wait(inventory());
  ASSERT_TRUE(order.ok());
  (void)server().control({{"cmd", "wait_frames"}, {"count", 2}, {"timeout", 10}});
  connector_->close();
  const auto blocked = blocking.get();
  // With kCallTimeout, the wait could only end at once because the close failed the call.
  const auto ordered = WsConnector::wait_reply(order.value(), kCallTimeout);
  for (const auto* r : {&blocked, &ordered}) {
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().is<transport::ConnectionClosed>()) << r->error().debug();
  }
  EXPECT_TRUE(connector_->connected()) << "the connection itself has not ended yet";
  EXPECT_FALSE(connector_->usable());
}

TEST_F(Connector, CloseThenConnectAtOnceWorks) {
  // The old connection does not end by itself before the new one opens.
  server().control({{"cmd", "set"}, {"ignore_close", true}});
  // Set to true, yet the end is told as a manual disconnect, as the comment below says.
  logged_in_->store(true);
  connector_->close();
  // The closed connection is not used again, even before its thread ends.
  ASSERT_TRUE(connector_->connect().ok());
  ASSERT_TRUE(connector_->call_method(inventory()).ok());
  // The old connection's end comes first, and it is no lost connection:
  // it was closed on purpose.
  std::vector<EventCode::Kind> kinds{next_event().kind(), next_event().kind()};
  EXPECT_EQ(kinds, (std::vector<EventCode::Kind>{EventCode::Kind::ManualDisconnect, EventCode::Kind::Connected}));
  EXPECT_TRUE(connector_->usable());
  EXPECT_TRUE(connector_->connected());
}

// Ends every wait it is asked about: a Ctrl-C in the waiting thread.
class StoppingHost final : public util::WaitHost {
 public:
  // Asked every 10 ms, it stops each wait at its first check.
  std::optional<std::chrono::milliseconds> check_interval() const override { return std::chrono::milliseconds(10); }
  bool stop() override { return true; }
};

// A connect held up in its opening handshake (the server's hang port takes
// the TCP connection and never answers) ends at once when another thread
// closes the connector, or when the waiting thread's host ends the wait: not
// by the handshake's time-out. It tells nothing, and the next connect works.
TEST_F(Connector, AConnectUnderWayEndsAtOnceWhenClosedOrInterrupted) {
  const std::string hang = "wss://localhost:" + std::to_string(server().port("hang_port")) + "/TASP/XCPXWS";
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "closed by another thread" : "ended by the host");
    // The first connect goes to the hang port, the next to the server; the
    // channel tells when a connect has begun.
    auto connects = std::make_shared<std::atomic<int>>(0);
    auto [began_tx, began] = util::channel<int>();
    // The opening function is called once per connect attempt. The third member, zero here, is the
    // pause that the test below sets to 2 s.
    ConnectorOpening opening{
        [connects, began_tx = std::make_shared<util::Sender<int>>(std::move(began_tx)), hang,
         url = server().wss_url()](boost::asio::io_context& ioc) {
          // Attempts count from 0: attempt 0 goes to the hang port and every later one to the real
          // server.
          const int n = connects->fetch_add(1);
          (void)began_tx->send(n);
          return transport::websocket_client_connect(ioc, n == 0 ? hang : url, transport::WsConfig{}, 0);
        },
        {},
        std::chrono::milliseconds(0)};
    auto [ctx, crx] = util::channel<CallbackMsg>();
    auto [etx, erx] = event_channel();
    WsConnector connector(*boost::urls::parse_uri(server().wss_url()), nullptr, std::nullopt, kCallTimeout,
                          std::move(ctx), std::move(etx), logged_in_, std::move(opening));
    std::mutex m;  // what the connector's callers share, as a session's lock
    Result<bool> ended = true;
    if (by_close) {
      auto connecting = std::async(std::launch::async, [&] {
        std::unique_lock lk(m);
        // The connect lets the caller's lock go while it waits; otherwise the close below could
        // not take `m` until the connect had ended.
        return connector.connect(&lk);
      });
      // The close must land on a connect whose opening has begun.
      ASSERT_TRUE(began.recv_for(std::chrono::seconds(20)).ok());
      {
        std::lock_guard lk(m);
        connector.close();
      }
      ended = connecting.get();
    } else {
      StoppingHost host;
      // Installs the host for this thread only, so this connect's wait asks it and ends at its
      // first check.
      util::WaitHostScope beside(&host);
      std::unique_lock lk(m);
      ended = connector.connect(&lk);
    }
    ASSERT_FALSE(ended.ok());
    // Each way of ending the connect gives its own error.
    EXPECT_EQ(ended.error().display(), by_close ? "Unable to make method calls because underlying connection is closed"
                                                : "the wait was interrupted");

    std::unique_lock lk(m);
    // This is attempt 1, so it goes to the real server.
    auto again = connector.connect(&lk);
    ASSERT_TRUE(again.ok()) << again.error().display();
    auto event = erx.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(event.ok());
    // The first event is this connect's, so the abandoned attempt told nothing.
    EXPECT_EQ(event.value->kind(), EventCode::Kind::Connected) << "the abandoned connect told nothing";
    EXPECT_TRUE(connector.call_method(inventory()).ok());
  }
}

// A caller that comes while a connect is in its pause joins it only while its
// connection lives: once the server has closed it, the caller connects afresh
// instead of being told of the connection that has ended.
TEST_F(Connector, ACallerNeverJoinsAConnectWhoseConnectionHasEnded) {
  // The fixture's own connector also has a connection on the server; its number is kept and handed
  // to newest_connection for the close below.
  const int fixture_conn = newest_connection();
  auto [ctx, crx] = util::channel<CallbackMsg>();
  auto [etx, erx] = event_channel();
  // A pause long enough for the server's close and the second caller to come in it.
  WsConnector connector(*boost::urls::parse_uri(server().wss_url()), nullptr, std::nullopt, kCallTimeout,
                        std::move(ctx), std::move(etx), logged_in_, ConnectorOpening{{}, {}, std::chrono::seconds(2)});
  std::mutex m;  // what the connector's callers share, as a session's lock
  auto connect = [&] {
    std::unique_lock lk(m);
    return connector.connect(&lk);
  };
  auto next = [&erx] {
    auto e = erx.recv_for(std::chrono::seconds(20));
    return e.ok() ? e.value->kind() : EventCode::Kind::GeneralError;
  };
  // The first connect runs in its own thread and is told Connected, then waits out its 2 s pause.
  auto first = std::async(std::launch::async, connect);
  ASSERT_EQ(next(), EventCode::Kind::Connected);
  server().control({{"cmd", "close"}, {"conn", newest_connection(fixture_conn)}, {"frame", true}});
  // With logged_in_ still false, the server's close is told as a manual disconnect.
  ASSERT_EQ(next(), EventCode::Kind::ManualDisconnect);
  // Comes during the first connect's pause, after its connection has ended, so it must connect
  // afresh.
  auto second = connect();
  ASSERT_TRUE(second.ok()) << second.error().display();
  auto call = connector.call_method(inventory());
  EXPECT_TRUE(call.ok()) << call.error().display();
  EXPECT_EQ(next(), EventCode::Kind::Connected);
  (void)first.get();
}

// Connects given up while something their stop cannot reach holds them (as
// name resolution does) are waited for together when the connector goes: one
// wait for all of them, after which each is left to end by itself.
TEST_F(Connector, ReleaseWaitsOnceForAllConnectsGivenUp) {
  constexpr int kHeld = 3;
  // Every opening holds until the test lets go; the channel tells when one has begun.
  auto gate = std::make_shared<std::promise<void>>();
  auto [began_tx, began] = util::channel<int>();
  ConnectorOpening opening{
      [held = gate->get_future().share(), began_tx = std::make_shared<util::Sender<int>>(std::move(began_tx))](
          boost::asio::io_context&) -> Result<std::unique_ptr<transport::WsStream>> {
        (void)began_tx->send(0);
        held.wait();
        // Once let go, each held opening fails by itself.
        return transport::ConnectionClosed();
      },
      {},
      std::chrono::milliseconds(0)};
  // Ends a wait once its connect has begun: a Ctrl-C then.
  class OnceBegun final : public util::WaitHost {
   public:
    // Stops a wait only once an opening has said it began, so each connect is given up while its
    // opening is held.
    explicit OnceBegun(util::Receiver<int>& began) : began_(began) {}
    std::optional<std::chrono::milliseconds> check_interval() const override { return std::chrono::milliseconds(10); }
    bool stop() override { return began_.recv_for(std::chrono::seconds(20)).ok(); }

   private:
    util::Receiver<int>& began_;
  };
  auto [ctx, crx] = util::channel<CallbackMsg>();
  auto [etx, erx] = event_channel();
  auto connector = std::make_unique<WsConnector>(*boost::urls::parse_uri(server().wss_url()), nullptr, std::nullopt,
                                                 kCallTimeout, std::move(ctx), std::move(etx), logged_in_,
                                                 std::move(opening));
  {
    OnceBegun host(began);
    util::WaitHostScope beside(&host);
    // Three connects, each given up while its opening still holds it.
    for (int i = 0; i < kHeld; ++i) {
      auto connected = connector->connect();
      ASSERT_FALSE(connected.ok());
      EXPECT_TRUE(connected.error().is<util::Interrupted>()) << connected.error().debug();
    }
  }
  LogCapture logs;
  // The connector is destroyed in another thread, so a release that hangs is caught by the wait
  // below rather than hanging the test.
  auto released = std::async(std::launch::async, [&connector] { connector.reset(); });
  // A guard against waiting for each in turn (three such waits), not a measure of speed.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Waits anyway, so the connector is gone before the log is read.
  released.wait();
  const auto lines = logs.lines();
  // One warning for each held connect: three, though the connector waited only once for all of
  // them.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const CapturedLine& l) {
                            return l.level == log::Level::Warn && l.message == "connect thread did not end in time";
                          }),
            kHeld)
      << "each is left to end by itself";
  // Let go only after the connector has gone, so each opening ends by itself.
  gate->set_value();
}

TEST_F(Connector, EveryEndOfAConnectionFailsWaitingCallsAndReports) {
  struct Case {
    const char* name;
    Json setup;
    Json end;
    bool logged_in;
    EventCode::Kind event;
  };
  // A dropped TCP connection with logged_in false is told as a manual disconnect. Missed pongs
  // have no end command: the heartbeat ends the connection.
  const Case cases[] = {
      {"server close", nullptr, {{"cmd", "close"}, {"frame", true}}, true, EventCode::Kind::Disconnect},
      {"dropped tcp", nullptr, {{"cmd", "close"}, {"frame", false}}, false, EventCode::Kind::ManualDisconnect},
      {"missed pongs", {{"cmd", "set"}, {"no_pong", true}}, nullptr, true, EventCode::Kind::Disconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's setting must hold from a connection's start, so the case closes the connection
    // and connects again.
    if (!c.setup.is_null()) {
      server().control(c.setup);
      connector_->close();
      EXPECT_EQ(next_event().kind(), EventCode::Kind::ManualDisconnect);
      ASSERT_TRUE(connector_->connect().ok());
      EXPECT_EQ(next_event().kind(), EventCode::Kind::Connected);
    }
    logged_in_->store(c.logged_in);
    // No replies, so both calls are still waiting when the connection ends.
    server().control({{"cmd", "rule"}, {"oprn", "WktXBFTXAcc"}, {"action", {{"none", true}}}});
    auto first = connector_->call_method_no_wait(inventory());
    auto second = connector_->call_method_no_wait(inventory());
    ASSERT_TRUE(first.ok() && second.ok());
    if (!c.end.is_null()) {
      Json end = c.end;
      // The end goes to the connection that is current now.
      end["conn"] = newest_connection();
      server().control(end);
    }
    EventCode::Kind kind = next_event().kind();
    while (kind == EventCode::Kind::PongMissed) kind = next_event().kind();
    EXPECT_EQ(kind, c.event);
    // Each way the connection ends fails both waiting calls with ConnectionClosed.
    for (auto* rx : {&first.value(), &second.value()}) {
      auto r = WsConnector::wait_reply(*rx, std::chrono::seconds(10));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<transport::ConnectionClosed>());
    }
    EXPECT_FALSE(connector_->connected());
    // The server's setting and rule are dropped before reconnecting, so the next case starts
    // fresh.
    server().control({{"cmd", "reset"}});
    ASSERT_TRUE(connector_->connect().ok());
    EXPECT_EQ(next_event().kind(), EventCode::Kind::Connected);
  }
}

TEST_F(Connector, PushedNoticesArriveInOrderWithTheirRecords) {
  LogCapture logs;
  Json order = kOrder;
  // `_oxtp` 0 makes an Order callback and 15 an OrderChanged one, whose function_type is 15.
  order["_oxtp"] = 0;
  Json changed = kOrder;
  changed["_oxtp"] = 15;
  Json rejected = kOrder;
  rejected["_oxtp"] = 0;
  // With the error members set, the order notice comes as an error made of them, "[X]9", and
  // carries no order.
  rejected["txen"] = "X";
  rejected["txec"] = "9";
  const Json fill = {{"date", "d"}, {"comp", 6460}, {"sett", "1"},   {"comm", "c"},   {"symb", "2330"},
                     {"losh", 1},   {"txtr", 0},    {"fxse", "f"},   {"agpr", 500.5}, {"agsh", 1000},
                     {"fxpr", 500}, {"fxtm", "t"}};
  const Json notice = {{"_c", "c"}, {"_t", "orvik.push.XBFTXORD"}, {"U", "u"}};
  push(notice, order);
  push(notice, changed);
  push({{"_c", "c"}, {"_t", "orvik.push.XBFTXFIL"}, {"U", "u"}}, fill);
  push(notice, rejected);
  // A notice that cannot be read reaches the callback as its reading error.
  push({{"_c", "c"}, {"_t", "x.XBFTXFIL"}, {"U", "u"}}, {{"date", "only"}});
  // An order notice with none of its members gives a missing-field error.
  push(notice, {{"_oxtp", 0}});

  // The callbacks come in the order the notices were pushed.
  auto a = next_callback();
  EXPECT_EQ(a.kind, CallbackMsg::Kind::Order);
  ASSERT_TRUE(a.order.has_value());
  EXPECT_EQ(a.order->stock_no, "2330");
  EXPECT_EQ(a.order->market_type, MarketType::Common);
  auto b = next_callback();
  EXPECT_EQ(b.kind, CallbackMsg::Kind::OrderChanged);
  EXPECT_EQ(b.order->function_type, 15);
  auto c = next_callback();
  EXPECT_EQ(c.kind, CallbackMsg::Kind::Filled);
  ASSERT_TRUE(c.filled.has_value());
  EXPECT_EQ(c.filled->filled_qty, 1000);
  // The fill's numeric `comp` comes back as the text branch number.
  EXPECT_EQ(c.filled->branch_no, "6460");
  auto d = next_callback();
  EXPECT_EQ(d.kind, CallbackMsg::Kind::Order);
  EXPECT_EQ(d.error, "[X]9");
  EXPECT_FALSE(d.order.has_value());
  auto e = next_callback();
  EXPECT_EQ(e.kind, CallbackMsg::Kind::Filled);
  // rfind from position 0 returning 0 means the error starts with the prefix.
  EXPECT_EQ(e.error.value_or("").rfind("missing field `", 0), 0u) << e.error.value_or("");
  EXPECT_FALSE(e.filled.has_value());
  auto f = next_callback();
  EXPECT_EQ(f.kind, CallbackMsg::Kind::Order);
  EXPECT_EQ(f.error.value_or("").rfind("missing field `", 0), 0u) << f.error.value_or("");
  EXPECT_FALSE(f.order.has_value());
  EXPECT_TRUE(logs.contains_prefix(log::Level::Error, "unreadable fill notice: " + e.error.value_or("")));
  EXPECT_TRUE(logs.contains_prefix(log::Level::Error, "unreadable order notice: " + f.error.value_or("")));
}

TEST_F(Connector, StrayAndUnreadableMessagesDoNotHurtTheConnection) {
  LogCapture logs;
  // A reply-like message with an id no call has: the expected log line is checked below.
  push({{"_requestID", "999"}, {"Z", 0}, {"_code", 0}}, {{"late", true}});
  server().control({{"cmd", "send"}, {"conn", newest_connection()}, {"text", "garbage"}});
  // Nesting this deep would overflow the stack wherever a value is copied or written out.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_notice = R"({"_c":"c","_t":"x.XBFTXFIL","U":"u"})" + deep;
  // The deep text followed by "{}" is not recognised as any message. The deep notice is read as a
  // fill notice whose body fails to parse.
  for (const auto& text : {deep + "{}", deep_notice}) {
    server().control({{"cmd", "send"}, {"conn", newest_connection()}, {"text", text}});
  }
  // A reply whose caller has gone is dropped too.
  server().control({{"cmd", "rule"}, {"oprn", "WktXBFTXAcc"}, {"once", true}, {"action", {{"body", Json::object()}, {"delay", 0.2}}}});
  { auto abandoned = connector_->call_method_no_wait(inventory()); }
  // Polls for up to 5 s (500 times 10 ms). The abandoned call was this connection's first, so it
  // had id 0.
  for (int i = 0; i < 500 && !logs.contains_prefix(log::Level::Warn, "reply for call 0 dropped"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.contains_prefix(log::Level::Warn, "reply for call 0 dropped"));
  // After all of these, the connection still answers a call.
  ASSERT_TRUE(connector_->call_method(inventory()).ok());
  EXPECT_TRUE(connector_->connected());
  EXPECT_TRUE(logs.contains_prefix(log::Level::Warn, "duplicate requestID, 999"));
  EXPECT_TRUE(logs.contains_prefix(log::Level::Error, "Incoming message isn't recognised as event or method response: garbage"));
  // Checked whole, not by prefix, so the logged text carries the entire deep message.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Incoming message isn't recognised as event or method response: " + deep + "{}"));
  // A fill notice whose body cannot be read still reaches its callback, with why.
  auto fill = callbacks_.try_recv();
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(fill.value->kind, CallbackMsg::Kind::Filled);
  EXPECT_NE(fill.value->error.value_or("").find("nesting deeper than"), std::string::npos);
  EXPECT_FALSE(fill.value->filled.has_value());
  // Exactly one callback came: the fill notice.
  EXPECT_EQ(callbacks_.try_recv().status, util::RecvStatus::Empty);
}

TEST_F(Connector, PongMissedBecomesAnEvent) {
  // Takes effect on the next connection, so the test closes and connects again.
  server().control({{"cmd", "set"}, {"no_pong", true}});
  connector_->close();
  EXPECT_EQ(next_event().kind(), EventCode::Kind::ManualDisconnect);
  ASSERT_TRUE(connector_->connect().ok());
  EXPECT_EQ(next_event().kind(), EventCode::Kind::Connected);
  EXPECT_EQ(next_event().kind(), EventCode::Kind::PongMissed);
  // One missed pong is told as an event, and the connection lives on.
  EXPECT_TRUE(connector_->connected());
}

}  // namespace
