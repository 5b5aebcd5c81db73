// The transport against the test trading server, over real sockets.
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "test_server.hpp"
#include "transport/base_websocket_client.hpp"
#include "transport/websocket_connection.hpp"

using namespace orvik;
using namespace orvik::transport;
using Json = nlohmann::json;
using Kind = TransportMessage::Kind;

namespace {

class Transport : public ServerTest {
 protected:
  struct Open {
    std::shared_ptr<WebSocketConnection> conn;
    TransportReceiver rx;
    int id = -1;  // the server's id of this connection
  };

  Open open(const std::string& url, const WsConfig& config = {}) {
    auto [tx, rx] = util::channel<TransportMessage>();
    auto conn = WebSocketConnection::create(url, std::nullopt, std::move(tx), config);
    if (!conn) {
      ADD_FAILURE() << url << ": " << conn.error().display();
      return {nullptr, std::move(rx)};
    }
    claimed_ = newest_connection(claimed_);
    return {conn.value(), std::move(rx), claimed_};
  }

  std::string connect_error(const std::string& url) {
    auto [tx, rx] = util::channel<TransportMessage>();
    auto conn = WebSocketConnection::create(url, std::nullopt, std::move(tx));
    if (conn) return "connected";
    EXPECT_EQ(rx.try_recv().status, util::RecvStatus::Disconnected) << "a failed connect starts nothing";
    return conn.error().display();
  }

  static TransportMessage next(TransportReceiver& rx, int seconds = 10) {
    auto m = rx.recv_for(std::chrono::seconds(seconds));
    if (!m.ok()) {
      ADD_FAILURE() << "no transport message";
      return TransportMessage::Shutdown();
    }
    return std::move(*m.value);
  }

  static inline int claimed_ = -1;  // the newest connection a test has opened
};

TEST_F(Transport, RoundTripOverWsAndWss) {
  for (const auto& url : {server().ws_url(), server().wss_url()}) {
    auto [conn, rx, id] = open(url);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send_text(R"({"_oprn":"Echo","_requestID":"0"}{"x":1})").ok());
    auto reply = next(rx);
    ASSERT_EQ(reply.kind, Kind::Text);
    EXPECT_EQ(reply.text.rfind(R"({"_oprn":"Echo","_requestID":"0","Z":0,"_code":0})", 0), 0u) << reply.text;
    conn->shutdown();
  }
}

TEST_F(Transport, HandshakeSendsOnlyTheProtocolHeaders) {
  auto [conn, rx, id] = open(server().wss_url());
  ASSERT_TRUE(conn);
  auto hs = server().control({{"cmd", "handshakes"}}).at("handshakes");
  ASSERT_EQ(hs.size(), 1u);
  std::vector<std::string> names;
  std::string host;
  for (const auto& h : hs[0].at("headers")) {
    names.push_back(h[0]);
    if (h[0] == "Host") host = h[1];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key"}));
  EXPECT_EQ(host, "localhost:" + std::to_string(server().port("wss_port")));
  EXPECT_EQ(hs[0].at("path"), "/TASP/XCPXWS");
}

TEST_F(Transport, FollowsRedirectChainWithEachAttemptsHost) {
  LogCapture logs;
  auto [conn, rx, id] = open(server().wss_url("/redirect/3"));
  ASSERT_TRUE(conn);
  auto hs = server().control({{"cmd", "handshakes"}}).at("handshakes");
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[3].at("path"), "/redirect/0");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Redirecting to " + server().wss_url("/redirect/2")));
}

TEST_F(Transport, UrlIsUsedAsWrittenOutAgain) {
  const std::string port = std::to_string(server().port("wss_port"));
  const std::string plain = "wss://localhost:" + port + "/TASP/XCPXWS";
  const std::string with_user = "wss://trader:s3cr3t@localhost:" + port + "/TASP/XCPXWS";
  // Every byte escaped: the password does not stand in the first URL's text.
  std::string escaped;
  for (unsigned char c : with_user) escaped += fmt::format("%{:02X}", c);
  const std::string redirect = "wss://localhost:" + port + "/redirect-to?url=" + escaped;
  struct Case {
    std::string url;
    std::vector<std::pair<log::Level, std::string>> lines;  // each a line's start
  };
  const Case cases[] = {
      // As read: the scheme in lower case, the host as written.
      {"WSS://LocalHost:" + port + "/TASP/XCPXWS",
       {{log::Level::Info, "Successfully connected to WebSocket: wss://LocalHost:" + port + "/TASP/XCPXWS"}}},
      {"wss://localhost:" + port, {{log::Level::Info, "Successfully connected to WebSocket: wss://localhost:" + port + "/"}}},
      // User and password are no part of any line.
      {with_user,
       {{log::Level::Debug, "Trying to contact " + plain + " at "},
        {log::Level::Info, "Successfully connected to WebSocket: " + plain}}},
      {redirect,
       {{log::Level::Debug, "Redirecting to " + plain},
        {log::Level::Debug, "Trying to contact " + plain + " at "},
        {log::Level::Info, "Successfully connected to WebSocket: " + redirect}}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto [conn, rx, id] = open(c.url);
    ASSERT_TRUE(conn) << c.url;
    for (const auto& [level, line] : c.lines) EXPECT_TRUE(logs.contains_prefix(level, line)) << c.url << ": " << line;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("trader"), std::string::npos) << line.message;
    }
    conn->shutdown();
  }
}

TEST_F(Transport, RedirectLimitIsTwoHundredFiftyFour) {
  auto [conn, rx, id] = open(server().ws_url("/redirect/254"));
  EXPECT_TRUE(conn);
  EXPECT_EQ(connect_error(server().ws_url("/redirect/255")), "HTTP error: 302 Found");
}

TEST_F(Transport, RefusedRedirectsAndStatuses) {
  LogCapture logs;
  const std::string ws_target = server().ws_url();
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      // Leaving TLS would carry the login in clear.
      {server().wss_url("/redirect-to?url=" + ws_target), "URL error: URL scheme not supported"},
      {server().ws_url("/redirect-to?url=/TASP/XCPXWS"), "URL error: URL scheme not supported"},
      {server().ws_url("/status/302"), "HTTP error: 302 Found"},
      {server().ws_url("/status/404"), "HTTP error: 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error(c.url), c.error) << c.url;
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No `Location` found in redirect"));
}

TEST_F(Transport, RedirectFromWsToWssIsFollowed) {
  auto [conn, rx, id] = open(server().ws_url("/redirect-to?url=" + server().wss_url()));
  EXPECT_TRUE(conn);
}

TEST_F(Transport, TrustRootsComeOnlyFromSslCertFile) {
  const std::string rogue = "wss://localhost:" + std::to_string(server().port("rogue_wss_port")) + "/";
  EXPECT_EQ(connect_error(rogue).rfind("TLS error: ", 0), 0u);

  ::setenv("SSL_CERT_FILE", "/nonexistent/orvik-roots.pem", 1);
  EXPECT_EQ(connect_error(server().wss_url()), "IO error: No such file or directory");
  EXPECT_TRUE(open(server().ws_url()).conn) << "plain ws does not load roots";

  // A certificate below the root is an anchor of its own: here the server's.
  const auto leaf = std::filesystem::path(server().ca_file()).parent_path() / "server.pem";
  ::setenv("SSL_CERT_FILE", leaf.c_str(), 1);
  EXPECT_EQ(connect_error(server().wss_url()), "connected");

  const auto empty = std::filesystem::temp_directory_path() / "orvik-no-certs.pem";
  std::ofstream(empty) << "no certificate here\n";
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  EXPECT_EQ(connect_error(server().wss_url()).rfind("TLS error: ", 0), 0u);

  // Neither a FIFO nobody writes nor a directory is read: the connect fails at once.
  const auto fifo = std::filesystem::temp_directory_path() / ("orvik-roots-fifo-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dir = std::filesystem::path(server().ca_file()).parent_path();
  for (const auto& path : {fifo, dir}) {
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    EXPECT_EQ(connect_error(server().wss_url()),
              "IO error: Could not load PEM file \"" + path.string() + "\": not a regular file");
  }
  std::filesystem::remove(fifo);
}

TEST_F(Transport, AnAddressSpelledShortIsThatAddressToTheCertificateCheck) {
  // "127.1" reaches 127.0.0.1, which the certificate names as an address:
  // read as a name, it would be refused.
  const std::string port = std::to_string(server().port("wss_port"));
  EXPECT_EQ(connect_error("wss://127.1:" + port + "/"), connect_error("wss://127.0.0.1:" + port + "/"));
  EXPECT_EQ(connect_error("wss://127.0.0.1:" + port + "/").rfind("TLS error: ", 0), std::string::npos);
}

TEST_F(Transport, HandshakeThatNeverAnswersTimesOut) {
  const std::string url = "wss://localhost:" + std::to_string(server().port("hang_port")) + "/";
  EXPECT_EQ(connect_error(url), "IO error: timed out during the opening handshake");
}

TEST_F(Transport, UnreachableHostNamesTheUri) {
  // Port 1 on loopback refuses at once.
  EXPECT_EQ(connect_error("ws://127.0.0.1:1/x"), "URL error: Unable to connect to ws://127.0.0.1:1/x");
  EXPECT_EQ(connect_error("ws://trader:pass-WORD-1@127.0.0.1:1/x"), "URL error: Unable to connect to ws://127.0.0.1:1/x");
}

// A TCP connect that is never answered (a listener that drops every packet,
// as a blackholed address does) ends at the connect's own time-out with the
// address's failure, not after the kernel's SYN retries, minutes later.
TEST_F(Transport, TcpConnectNeverAnsweredEndsAtItsTimeOut) {
  boost::asio::io_context listening;
  boost::asio::ip::tcp::acceptor silent(listening);
  silent.open(boost::asio::ip::tcp::v4());
  silent.bind({boost::asio::ip::address_v4::loopback(), 0});
  sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog filter{1, drop_all};
  ASSERT_EQ(::setsockopt(silent.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter), 0);
  silent.listen();
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";

  boost::asio::io_context ioc;
  auto connecting = std::async(std::launch::async, [&] { return websocket_client_connect(ioc, url, WsConfig{}, 0); });
  // Far past the connect's time-out, and well short of the kernel's own
  // retries (about two minutes): a connect still under way then is stopped.
  if (connecting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ioc.stop();
  const auto ended = connecting.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().display(), "URL error: Unable to connect to " + url);
}

TEST_F(Transport, TextAndBinaryMessagesArriveAsText) {
  auto [conn, rx, id] = open(server().wss_url());
  ASSERT_TRUE(conn);
  server().control({{"cmd", "send"}, {"conn", id}, {"text", "hello"}});
  server().control({{"cmd", "send"}, {"conn", id}, {"binary_b64", "YWJj"}});  // abc
  server().control({{"cmd", "send"}, {"conn", id}, {"binary_b64", "Yf9i"}});  // a 0xFF b
  EXPECT_EQ(next(rx).text, "hello");
  EXPECT_EQ(next(rx).text, "abc");
  EXPECT_EQ(next(rx).text, "a\xEF\xBF\xBD" "b");
}

TEST_F(Transport, ServerPingIsAnsweredWithItsPayload) {
  auto [conn, rx, id] = open(server().wss_url());
  ASSERT_TRUE(conn);
  auto r = server().control({{"cmd", "ping"}, {"conn", id}, {"payload_b64", "cGluZyE="}, {"timeout", 5}});
  EXPECT_TRUE(r.value("pong", false));
}

TEST_F(Transport, LargeMessagesGoWholeBothWays) {
  auto [conn, rx, id] = open(server().wss_url());
  ASSERT_TRUE(conn);
  auto frame = [](std::size_t n) { return R"({"_oprn":"Big","_requestID":"1"}")" + std::string(n, 'x') + "\""; };
  // The echo of one byte tells what the server adds around the body, so that
  // the large echo comes back exactly as large as a received message may be.
  ASSERT_TRUE(conn->send_text(frame(1)).ok());
  auto small = next(rx);
  ASSERT_EQ(small.kind, Kind::Text);
  const std::size_t body = kMaxMessageSize - (small.text.size() - 1);
  ASSERT_TRUE(conn->send_text(frame(body)).ok());
  auto reply = next(rx, 30);
  ASSERT_EQ(reply.kind, Kind::Text);
  EXPECT_EQ(reply.text.size(), kMaxMessageSize) << "the echo carries the whole body back";
  auto frames = server().control({{"cmd", "frames"}}).at("frames");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].at("raw").get<std::string>().size(), frame(body).size());
}

TEST_F(Transport, MessageOverTheSizeLimitEndsTheConnection) {
  LogCapture logs;
  WsConfig config;
  config.max_message_size = 1024;
  auto [conn, rx, id] = open(server().wss_url(), config);
  ASSERT_TRUE(conn);
  server().control({{"cmd", "send"}, {"conn", id}, {"text", std::string(1024, 'a')}});
  server().control({{"cmd", "send"}, {"conn", id}, {"text", std::string(2048, 'b')}});
  EXPECT_EQ(next(rx).text, std::string(1024, 'a'));
  EXPECT_EQ(next(rx).kind, Kind::Shutdown);
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Received message of at least 2048 bytes is over the limit of 1024 bytes, ending the connection"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Sending shutdown message to message handling loop"));
  auto sent = conn->send_text("{}{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().display(), "Trying to work with closed connection");
}

TEST_F(Transport, EveryEndGivesOneShutdownAndGivesUpTheConnection) {
  using L = log::Level;
  struct Line {
    L level;
    std::string prefix;
  };
  const Line server_close{L::Trace, "received close = Some(CloseFrame { code: 1000, reason: \"\" })"};
  struct Case {
    const char* name;
    Json setup;               // server settings first
    Json server_end;          // how the server ends it; null: our shutdown
    std::vector<Line> lines;  // how the reader logs its end: one of these
  };
  const Case cases[] = {
      {"server close", nullptr, {{"cmd", "close"}, {"frame", true}}, {server_close}},
      // The kernel may answer the cut with a reset rather than the end of the stream.
      {"dropped tcp", nullptr, {{"cmd", "close"}, {"frame", false}},
       {{L::Debug, "Protocol(ResetWithoutClosingHandshake)"},
        {L::Debug, "WS IO Error for Chrome #None: Connection reset by peer"}}},
      {"our close", nullptr, nullptr, {{L::Trace, "received close = Some(CloseFrame { code: "}}},
      // Each side's unfinished closing handshake gives the socket up after the close time-out.
      {"server close keeping tcp", nullptr, {{"cmd", "close"}, {"frame", true}, {"keep_tcp", true}}, {server_close}},
      {"our close unanswered", {{"cmd", "set"}, {"ignore_close", true}}, nullptr, {{L::Debug, "AlreadyClosed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    if (!c.setup.is_null()) server().control(c.setup);
    auto [conn, rx, id] = open(server().wss_url());
    ASSERT_TRUE(conn);
    if (c.server_end.is_null()) {
      conn->shutdown();
    } else {
      Json end = c.server_end;
      end["conn"] = id;
      server().control(end);
    }
    // The heartbeat ends with the connection: nothing follows the one Shutdown.
    std::vector<Kind> got;
    for (auto m = rx.recv_for(std::chrono::seconds(30)); m.ok(); m = rx.recv_for(std::chrono::seconds(30))) {
      got.push_back(m.value->kind);
    }
    EXPECT_EQ(got, std::vector<Kind>{Kind::Shutdown});
    EXPECT_TRUE(conn->wait_ended(std::chrono::seconds(30))) << "the socket and thread are given up";
    EXPECT_TRUE(std::any_of(c.lines.begin(), c.lines.end(),
                            [&](const Line& l) { return logs.contains_prefix(l.level, l.prefix); }));
    EXPECT_FALSE(logs.contains(log::Level::Warn, "Couldn't send message to transport loop telling it pong missed"));
    auto sent = conn->send_text("{}{}");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().display(), "Trying to work with closed connection");
    server().control({{"cmd", "reset"}});
  }
}

TEST_F(Transport, SendAfterShutdownIsRefused) {
  // The server leaves our close frame unanswered: the closing handshake is
  // still under way as the text is sent, however slowly this runs.
  server().control({{"cmd", "set"}, {"ignore_close", true}});
  auto [conn, rx, id] = open(server().ws_url());
  ASSERT_TRUE(conn);
  conn->shutdown();
  conn->shutdown();  // a second one sends no second close frame
  auto sent = conn->send_text("{}{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().display(), "WebSocket protocol error: Sending after closing is not allowed");
  // The server cuts the connection it never answered.
  server().control({{"cmd", "close"}, {"conn", id}, {"frame", false}});
  EXPECT_EQ(next(rx).kind, Kind::Shutdown);
}

TEST_F(Transport, MissedPongsEndTheConnection) {
  server().control({{"cmd", "set"}, {"no_pong", true}});
  auto [conn, rx, id] = open(server().wss_url());
  ASSERT_TRUE(conn);
  // Two misses in a row: about 3 s and 10 s after the first ping.
  EXPECT_EQ(next(rx, 20).kind, Kind::PongMissed);
  EXPECT_EQ(next(rx, 20).kind, Kind::PongMissed);
  EXPECT_EQ(next(rx, 20).kind, Kind::Shutdown);
}

}  // namespace
