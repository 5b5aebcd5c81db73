// A connect that fails keeps nothing for good: after a hundred failed
// connects of each kind, memory running out at each step included, the
// process holds the descriptors it held before (exactly) and the memory
// (within a little), and no io_context is left behind. Beside them, an
// opening whose io_context asked for memory to end while memory was short:
// left behind then, given back once memory allows, at the next connect or at
// the connector's end at the latest.
#include <gtest/gtest.h>
#include <malloc.h>
#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "allocation_limit.hpp"
#include "allocation_loop.hpp"
#include "connect_memory.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"
#include "transport/base_websocket_client.hpp"
#include "transport/websocket_connection.hpp"
#include "util/openssl_memory.hpp"
#include "util/steps.hpp"

using namespace orvik;
using EventKind = EventCode::Kind;
namespace asio = boost::asio;

namespace {

constexpr auto kGuard = std::chrono::seconds(20);
constexpr int kConnects = 100;
// An io_context left behind by each connect keeps an epoll, an eventfd and a
// timerfd, and with what its opening held 1.4 KiB (ws) to 2.4 KiB (wss) here,
// more in a session: over a hundred connects 300 descriptors and 140 KiB at
// the least. Connects that keep nothing move the bytes in use by less than
// 10 KiB.
constexpr long long kMemoryTolerance = 32 * 1024;

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;  // the directory's own descriptor among them, each time
}

// What the process holds: its descriptors, and the bytes malloc has handed
// out and not had back (every arena, mapped chunks too).
struct Held {
  std::size_t descriptors;
  long long bytes;
};

Held held() {
  const struct mallinfo2 info = ::mallinfo2();
  return {open_descriptors(), static_cast<long long>(info.uordblks + info.hblkhd)};
}

// What is held once the threads of connections that ended are gone: a
// connection's thread gives its socket up just after its end is told.
Held settled(const Held& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Held now = held();
  while (now.descriptors > before.descriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = held();
  }
  return now;
}

void expect_back(const Held& before, const Held& after, const std::string& what) {
  std::cout << what << ": descriptors " << before.descriptors << " -> " << after.descriptors << ", bytes in use "
            << before.bytes << " -> " << after.bytes << " (" << (after.bytes - before.bytes) << ")\n";
  EXPECT_EQ(after.descriptors, before.descriptors) << what << ": descriptors kept";
  EXPECT_LT(after.bytes - before.bytes, kMemoryTolerance)
      << what << ": memory kept: " << before.bytes << " bytes in use before, " << after.bytes << " after";
  EXPECT_EQ(transport::left_behind(), 0u) << what << ": io_contexts left behind";
}

std::string quoted(const std::string& url) {
  std::string out;
  for (const unsigned char c : url) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A peer that takes each TCP connection and ends it before any handshake,
// once the client's first bytes are in, unread: the end is then a reset,
// which the client meets as it reads, over TCP and TLS alike. Ended before
// those bytes came, it was met as the end of the stream, or over TLS as a
// stream cut short, as the timing of the two sides fell.
class Cutter {
 public:
  Cutter() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        boost::system::error_code ec;
        asio::ip::tcp::socket taken(ioc_);
        acceptor_.accept(taken, ec);
        if (ec) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        pollfd in{taken.native_handle(), POLLIN, 0};
        while (!stop_.load() && ::poll(&in, 1, 10) == 0) {
        }
        taken.close(ec);
      }
    });
  }
  ~Cutter() {
    stop_.store(true);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A kind of failed connect: where to, how it fails (the start of its error),
// and how many connects.
struct Failing {
  const char* name;
  std::function<std::string(TestServer&, int cut_port)> url;
  const char* error;
  int connects = kConnects;
};

const std::string kNulHost = "localhost%00.evil.example";

std::string nul_host_url(TestServer& server) {
  return "wss://" + kNulHost + ":" + std::to_string(server.port("wss_port")) + "/TASP/XCPXWS";
}

const std::string kNulHostError = "URL error: Invalid host name in the URL: " + kNulHost;

const Failing kFailing[] = {
    {"nothing_listens_ws", [](TestServer&, int) { return "ws://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
     "URL error: Unable to connect to ws://127.0.0.1:"},
    {"nothing_listens_wss", [](TestServer&, int) { return "wss://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
     "URL error: Unable to connect to wss://127.0.0.1:"},
    {"upgrade_refused_ws", [](TestServer& s, int) { return s.ws_url("/status/403"); }, "HTTP error: 403 Forbidden"},
    {"upgrade_refused_wss", [](TestServer& s, int) { return s.wss_url("/status/403"); }, "HTTP error: 403 Forbidden"},
    {"cut_at_once_ws", [](TestServer&, int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; },
     "IO error: Connection reset by peer"},
    {"cut_at_once_wss", [](TestServer&, int port) { return "wss://127.0.0.1:" + std::to_string(port) + "/"; },
     "IO error: Connection reset by peer"},
    // Past the limit of redirects: 255 hops each.
    {"redirect_loop_ws", [](TestServer& s, int) { return s.ws_url("/redirect/100000"); }, "HTTP error: 302 Found"},
    {"redirect_loop_wss", [](TestServer& s, int) { return s.wss_url("/redirect/100000"); }, "HTTP error: 302 Found",
     25},
    {"untrusted_certificate",
     [](TestServer& s, int) { return "wss://localhost:" + std::to_string(s.port("rogue_wss_port")) + "/TASP/XCPXWS"; },
     "TLS error: certificate verify failed"},
    {"nul_host", [](TestServer& s, int) { return nul_host_url(s); }, kNulHostError.c_str()},
    {"nul_host_by_redirect",
     [](TestServer& s, int) { return s.wss_url("/redirect-to?url=" + quoted(nul_host_url(s))); },
     kNulHostError.c_str()},
    {"nul_host_by_redirect_from_ws",
     [](TestServer& s, int) { return s.ws_url("/redirect-to?url=" + quoted(nul_host_url(s))); },
     kNulHostError.c_str()},
};

class FailedConnect : public ServerTest, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailedConnect, KeepsNothing) {
  const Cutter cutter;
  const std::string url = GetParam().url(server(), cutter.port());
  PlainConnector plain(url);
  auto once = [&] {
    auto connected = plain.connector.connect();
    ASSERT_FALSE(connected.ok()) << url;
    const std::string text = connected.error().display();
    EXPECT_EQ(text.rfind(GetParam().error, 0), 0u) << text;
    EXPECT_EQ(text.find("memory"), std::string::npos) << text;
    EXPECT_EQ(transport::left_behind(), 0u) << "given back at once";
  };
  // What a first connect sets up for good (OpenSSL's tables, the resolver).
  once();
  const Held before = held();
  for (int i = 0; i < GetParam().connects && !HasFailure(); ++i) once();
  expect_back(before, settled(before), url);
}

INSTANTIATE_TEST_SUITE_P(Each, FailedConnect, ::testing::ValuesIn(kFailing),
                         [](const ::testing::TestParamInfo<Failing>& info) { return std::string(info.param.name); });

#if ORVIK_LIMITS_ALLOCATIONS

// Memory running out in a connect's thread at each of its allocations in
// turn (over wss, a hundred of them spread over all), and never coming back
// there or back right after: each connect gives back at once all it held.
struct Starved {
  const char* name;
  bool tls;
  bool once;
  std::size_t stride;  // every how many allocations memory runs out
};

const Starved kStarved[] = {
    {"ws", false, false, 1},
    {"ws_once", false, true, 1},
    {"wss", true, false, 45},
    {"wss_once", true, true, 45},
};

class StarvedConnect : public ServerTest, public ::testing::WithParamInterface<Starved> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(util::prepare_openssl());
  }
};

TEST_P(StarvedConnect, KeepsNothing) {
  PlainConnector plain(GetParam().tls ? server().wss_url() : server().ws_url());
  auto next_event = [&]() -> std::optional<EventKind> {
    for (;;) {
      auto got = plain.events.recv_for(kGuard);
      if (!got.ok()) return std::nullopt;
      if (got.value->kind() != EventKind::PongMissed) return got.value->kind();
    }
  };
  // A connect that works, ended: what a connection sets up for good.
  auto works = [&] {
    ASSERT_EQ(next_event(), EventKind::Connected);
    plain.connector.close();
    ASSERT_EQ(next_event(), EventKind::ManualDisconnect);
  };
  const Held start = held();
  auto first = plain.connector.connect();
  ASSERT_TRUE(first.ok()) << first.error().display();
  works();
  const Held before = settled(start);
  ASSERT_EQ(before.descriptors, start.descriptors) << "a connection that ended kept descriptors";
  std::size_t starved = 0;
  std::size_t failed = 0;
  for (std::size_t n = 0; n <= loop::kMaxSteps && !HasFailure(); n += GetParam().stride) {
    SCOPED_TRACE("memory runs out after " + std::to_string(n) + " allocations");
    Result<bool> connected = false;
    bool ran_out = false;
    {
      StepBudget budget(util::Step::ConnectStarts, n, 0, Counted::EveryMalloc);
      if (GetParam().once) budget.only_once();
      connected = plain.connector.connect();
      ran_out = budget.ran_out();
    }
    EXPECT_EQ(transport::left_behind(), 0u) << "given back at once";
    if (ran_out) ++starved;
    if (connected) {
      works();
      if (!ran_out) break;  // the connect needs no more than n
      continue;
    }
    EXPECT_TRUE(ran_out) << connected.error().display();
    ++failed;
  }
  std::cout << starved << " connects ran out of memory, " << failed << " of them failed\n";
  EXPECT_GE(starved, GetParam().tls ? 90u : 60u);
  expect_back(before, settled(before), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Memory, StarvedConnect, ::testing::ValuesIn(kStarved),
                         [](const ::testing::TestParamInfo<Starved>& info) { return std::string(info.param.name); });

// An opening that memory ran out in, leaving a WebSocket stream under way in
// its io_context: Beast's service asks for memory to end it, and memory is
// still short. The io_context is left behind whole, and given back once
// memory allows: by a release, by the next connect, or by a connector's end.
class LeftBehind : public ::testing::Test {
 protected:
  // Fails an opening so; true where the io_context was left behind.
  bool starve_an_opening() {
    std::optional<AllocationBudget> budget;
    auto open = [&budget](asio::io_context& ioc) -> Result<std::unique_ptr<transport::WsStream>> {
      auto ws = std::make_shared<boost::beast::websocket::stream<boost::beast::tcp_stream>>(ioc);
      asio::post(ioc, [ws] {});
      budget.emplace(0);
      throw std::bad_alloc();
    };
    auto [tx, rx] = util::channel<transport::TransportMessage>();
    bool threw = false;
    try {
      (void)transport::WebSocketConnection::serve(open, std::nullopt, std::move(tx), transport::WsConfig{});
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool ran_out = budget && budget->ran_out();
    budget.reset();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(ran_out) << "the io_context's end asked for no memory";
    return transport::left_behind() == 1;
  }

  // A connect that fails for its URL, with memory to spare.
  static void connect_once_more() {
    auto [tx, rx] = util::channel<transport::TransportMessage>();
    auto failed = transport::WebSocketConnection::create("ftp://localhost/", std::nullopt, std::move(tx));
    EXPECT_FALSE(failed.ok());
  }
};

TEST_F(LeftBehind, IsGivenBackOnceMemoryAllows) {
  ASSERT_EQ(transport::left_behind(), 0u);
  const Held before = held();
  ASSERT_TRUE(starve_an_opening());
  EXPECT_GT(open_descriptors(), before.descriptors) << "left behind with its descriptors";
  {
    // Still no memory: it stays.
    const AllocationBudget none(0);
    transport::release_left_behind();
  }
  EXPECT_EQ(transport::left_behind(), 1u);
  transport::release_left_behind();
  expect_back(before, held(), "released");
}

TEST_F(LeftBehind, IsGivenBackAtTheNextConnect) {
  ASSERT_EQ(transport::left_behind(), 0u);
  connect_once_more();
  const Held before = held();
  ASSERT_TRUE(starve_an_opening());
  connect_once_more();
  expect_back(before, held(), "the next connect");
}

TEST_F(LeftBehind, IsGivenBackAtTheConnectorsEnd) {
  ASSERT_EQ(transport::left_behind(), 0u);
  auto plain = std::make_unique<PlainConnector>("ws://127.0.0.1:1/");
  const Held before = held();
  ASSERT_TRUE(starve_an_opening());
  plain.reset();
  EXPECT_EQ(transport::left_behind(), 0u) << "the connector's end";
  EXPECT_EQ(open_descriptors(), before.descriptors);
}

#else

TEST(StarvedConnect, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
