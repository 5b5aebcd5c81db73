// The first TLS use of a process, where OpenSSL makes most of what it keeps
// for the process: a wss connect, and a market-data exchange, each the first
// of a fresh process (a child forked for each N) whose thread runs out of
// memory at its N-th allocation, every malloc counted; memory never comes
// back there, or comes back right after that one allocation. For every N
// the child lives, the connect or exchange ends as it should, or, as memory
// ran out, with its memory error or, where OpenSSL left no word of memory,
// with what failed for want of it (counted); never with memory where none
// ran out. With memory back the next connect answers a call, the
// next exchange gets its key, and a TLS handshake of the test program's own,
// on OpenSSL's default context as the application's would be, comes through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "allocation_loop.hpp"
#include "child_process.hpp"
#include "connect_memory.hpp"
#include "env_var.hpp"
#include "log_capture.hpp"
#include "market_data_service.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/steps.hpp"

using namespace orvik;
using Kind = EventCode::Kind;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

constexpr auto kGuard = std::chrono::seconds(20);
constexpr const char* kKey = "orvik-api-key";

enum class Path { Connect, Exchange };

struct Case {
  Path path;
  bool once;  // memory comes back right after the allocation that failed
  loop::Share share;
};

std::string name_of(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.path == Path::Connect ? "connect" : "exchange") +
         (info.param.once ? "_once_" : "_for_good_") + std::to_string(info.param.share.index);
}

// A TLS handshake as the application would make one, on OpenSSL's default
// context: "" when it comes through, or why not.
std::string default_context_handshake(int port, const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "no TLS context";
  std::string failed;
  SSL* ssl = nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (SSL_CTX_load_verify_file(ctx, ca_file.c_str()) != 1) {
    failed = "the authority did not load";
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    failed = "no TCP connection";
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, "localhost") != 1 ||
        SSL_connect(ssl) != 1) {
      char text[256] = "no SSL object";
      if (const unsigned long code = ERR_peek_error()) ERR_error_string_n(code, text, sizeof text);
      failed = std::string("the handshake failed: ") + text;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return failed;
}

class FirstTlsUse : public ServerTest, public ::testing::WithParamInterface<Case> {
 public:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    start_.run([] { service_ = new MarketDataService(); });
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    ServerTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Both authorities in one file: the trading server's and the service's.
    bundle_ = std::filesystem::temp_directory_path() / ("orvik-first-tls-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(bundle_) << TestServer::read_file(server().ca_file()) << TestServer::read_file(service_->ca_file());
    trust_.emplace("SSL_CERT_FILE", bundle_.string());
  }
  void TearDown() override {
    trust_.reset();
    std::filesystem::remove(bundle_);
  }

  std::string exchange_url() const { return service_->url() + std::string(settings::kApiKeyPath); }

  // The child's run: "" when all went as it should, or what did not.
  std::string child(std::size_t n, bool& ran_out) {
    // As a session does before its first connect, with memory to spare.
    if (!transport::prepare_connects()) return "the connects could not be prepared";
    PlainConnector plain(server().wss_url());
    WsConnector& connector = plain.connector;
    const std::string body = market_data::api_key_request_body("t0k3n");
    std::string failed;
    bool connected = false;
    if (GetParam().path == Path::Connect) {
      const LogCapture logs;
      const std::string key_dropped = "The server's certificate did not verify: EE certificate key too weak";
      const std::string no_verdict = "The server's certificate did not verify: unspecified certificate verification error";
      Result<bool> got = false;
      {
        StepBudget budget(util::Step::ConnectStarts, n, 0, Counted::EveryMalloc);
        if (GetParam().once) budget.only_once();
        got = connector.connect();
        ran_out = budget.ran_out();
        if (!budget.reached()) return "the connect never started";
      }
      if (got) {
        connected = true;
      } else if (!ran_out) {
        return "the connect failed with " + got.error().display() + " with memory to spare";
      } else if (got.error().display() != kConnectOutOfMemory) {
        // With memory back at once, a verification made again comes
        // through where a leaf's key was dropped as it was read, or where
        // the verification failed with no verdict.
        for (const std::string& unverified : {key_dropped, no_verdict}) {
          if (GetParam().once && logs.contains(log::Level::Debug, unverified)) return "memory told as " + unverified;
        }
        child::tell("peer's error:" + got.error().display() + "\n");
      }
    } else {
      std::optional<Result<std::string>> got;
      {
        AllocationBudget budget(n, std::this_thread::get_id(), Counted::EveryMalloc);
        if (GetParam().once) budget.only_once();
        try {
          got.emplace(market_data::post_json(exchange_url(), body, std::chrono::hours(1)));
        } catch (const std::bad_alloc&) {
        }
        ran_out = budget.ran_out();
      }
      if (!got && !ran_out) return "std::bad_alloc with memory to spare";
      if (got && !got->ok()) {
        if (!ran_out) return "the exchange failed with " + got->error().display() + " with memory to spare";
        if (common_name_checked(got->error().display())) return "memory told as " + got->error().display();
        // With memory back at once, as for the connect.
        for (const char* unverified : {"EE certificate key too weak", "unspecified certificate verification error"}) {
          if (GetParam().once && got->error().display().find(unverified) != std::string::npos) {
            return "memory told as " + got->error().display();
          }
        }
        child::tell("peer's error:" + got->error().display() + "\n");
      }
      if (got && got->ok() && got->value().find(kKey) == std::string::npos) return "the exchange got " + got->value();
    }
    // With memory back.
    if (!connected) {
      auto again = connector.connect();
      if (!again) return "no connect with memory back: " + again.error().display();
    }
    failed = answers(connector, plain.events);
    if (!failed.empty()) return failed + (connected ? " (the first connect)" : " (a connect with memory back)");
    auto key = market_data::post_json(exchange_url(), body, kGuard);
    if (!key || key.value().find(kKey) == std::string::npos) {
      return "no exchange with memory back: " + (key ? key.value() : key.error().display());
    }
    failed = default_context_handshake(server().port("wss_port"), server().ca_file());
    if (!failed.empty()) return "the application's own TLS: " + failed;
    return "";
  }

  // The connection answers a request, then a logout ends it.
  static std::string answers(WsConnector& connector, EventReceiver& events) {
    for (;;) {
      auto got = events.recv_for(kGuard);
      if (!got.ok()) return "no Connected event";
      if (got.value->kind() == Kind::Connected) break;
    }
    auto call = connector.start_call(models::Command<models::InventoryRequest>{
        models::Account{"6460", "1234567", "stock", "N"}, models::StockCommon{}, models::InventoryRequest{}, 1});
    if (!call.ok()) return "no call: " + call.error().display();
    auto reply = WsConnector::wait_reply(call.value(), kGuard);
    if (!reply.ok() && reply.error().is<transport::ConnectionClosed>()) return "the connection never answered";
    connector.close();
    return "";
  }

  static inline MarketDataService* service_ = nullptr;
  std::filesystem::path bundle_;
  std::optional<EnvVar> trust_;
};


TEST_P(FirstTlsUse, WhereverMemoryRunsOut) {
  const loop::EveryLine lines;
  loop::PeerErrors peer_errors;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t took = loop::until_through([&](std::size_t n, bool& ran_out) {
    const child::End end = child::run([&] {
      bool out = false;
      std::string verdict;
      try {
        verdict = this->child(n, out);
      } catch (const std::exception& e) {
        verdict = std::string("threw ") + e.what();
      }
      child::tell(std::string(out ? "ran out\n" : "") + "verdict:" + verdict);
    });
    ASSERT_TRUE(end.forked);
    std::optional<std::string> verdict;
    if (const auto at = end.said.find("verdict:"); at != std::string::npos) verdict = end.said.substr(at + 8);
    ASSERT_EQ(end.signal, 0) << "the child process died";
    ASSERT_TRUE(verdict.has_value()) << "the child process ended early";
    EXPECT_EQ(*verdict, "");
    ran_out = end.said.find("ran out\n") != std::string::npos;
    constexpr std::string_view kPeers = "peer's error:";
    if (const auto at = end.said.find(kPeers); at != std::string::npos) {
      peer_errors.met(end.said.substr(at + kPeers.size(), end.said.find('\n', at) - at - kPeers.size()));
    }
  }, GetParam().share);
  std::cout << "through at " << took << " allocations; the loop ran "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
}

constexpr std::size_t kShares = 6;

std::vector<Case> every_case() {
  std::vector<Case> all;
  for (const Path path : {Path::Connect, Path::Exchange}) {
    for (const bool once : {false, true}) {
      for (std::size_t i = 0; i < kShares; ++i) all.push_back({path, once, {i, kShares}});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Memory, FirstTlsUse, ::testing::ValuesIn(every_case()), name_of);

#else

TEST(FirstTlsUse, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
