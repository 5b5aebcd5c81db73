// Hostile handshakes under memory that runs out: a wss connect, and a
// market-data exchange, each with a server whose certificate chain must be
// refused, run with memory running out at each allocation of its thread in
// turn and never coming back there (or, for some, coming back at once),
// until a run needs no more. A server that is not refused answers as a
// sound one would, so that a certificate taken is a success. At every N:
// the certificate is never taken; memory is told only where an allocation
// failed in that run; where none failed, the failure is the peer's own,
// exactly as it is with memory to spare; where one failed and OpenSSL or
// libcurl told of it as something else, the failure is counted. Beside
// them, the open connection over TLS: it ends as memory only where its
// thread's allocation failed, whether it reads a reply or the server's end
// of the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "allocation_loop.hpp"
#include "connect_memory.hpp"
#include "env_var.hpp"
#include "hostile_peer.hpp"
#include "log_capture.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/openssl_memory.hpp"
#include "util/steps.hpp"

using namespace orvik;
using Kind = EventCode::Kind;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

constexpr auto kGuard = std::chrono::seconds(20);

enum class Path { Connect, Exchange };

struct Case {
  Path path;
  const char* hostile;  // the chain the server sends, by its name in hostile_tls.py
  bool once;            // memory comes back right after the allocation that failed
  loop::Share share;
};

// Each kind of refusal: a chain that does not verify, a key that is no key
// (OpenSSL queues an internal error for it), a signature its key does not
// allow (a failure of the digest library), a host the leaf does not name
// (which the wss connect checks as the chain is verified), names that read
// as an OpenSSL error of memory, and a refusal of libcurl's own after the
// chain verified.
constexpr const char* kForBoth[] = {"untrusted_issuer", "no_key", "pss_restricted", "other_host", "error_text_names"};
constexpr const char* kForTheExchange[] = {"empty_subject_issuer"};
// Where OpenSSL queues an internal error (a key share the client's check
// refuses as it derives the secret), and a verification that ends with no
// verdict told to its callback: for both.
constexpr const char* kFatalOrNoVerdict[] = {"key_share_off_its_group", "bit_string_common_name"};
// Leaves that the host check refuses with memory to spare, where OpenSSL's
// or libcurl's own check, which takes alternative names it could not read
// for none, would take the common name instead: the common name beside
// another name, beside the host's own address and beside another address
// alone, and a name that only a partial wildcard names (which OpenSSL's
// rule takes); on the exchange also an address that only the common name
// names. Memory also comes back at once here, after the one allocation
// that failed, so that the check that failed for it is the only one.
constexpr const char* kNamedByTheirOwnRuleForBoth[] = {"common_name_names_host", "named_by_common_name_only",
                                                       "common_name_beside_another_address", "partial_wildcard"};
constexpr const char* kNamedByTheirOwnRuleForTheExchange[] = {"common_name_names_address"};
// A leaf that names the host: what a certificate taken looks like.
constexpr const char* kSound = "sound";
constexpr std::size_t kShares = 2;

// The host each leaf is reached at.
std::string host_of(std::string_view hostile) {
  if (hostile == "common_name_names_address") return "127.0.0.1";
  if (hostile == "partial_wildcard") return "lx.b.test";
  return "localhost";
}

std::vector<Case> every_case() {
  std::vector<Case> all;
  const auto add = [&](Path path, const char* name, bool once) {
    for (std::size_t i = 0; i < kShares; ++i) all.push_back({path, name, once, {i, kShares}});
  };
  for (const Path path : {Path::Connect, Path::Exchange}) {
    std::vector<const char*> names(std::begin(kForBoth), std::end(kForBoth));
    names.insert(names.end(), std::begin(kFatalOrNoVerdict), std::end(kFatalOrNoVerdict));
    if (path == Path::Exchange) names.insert(names.end(), std::begin(kForTheExchange), std::end(kForTheExchange));
    for (const char* name : names) add(path, name, false);
    std::vector<const char*> by_their_rule(std::begin(kNamedByTheirOwnRuleForBoth),
                                           std::end(kNamedByTheirOwnRuleForBoth));
    if (path == Path::Exchange) {
      by_their_rule.insert(by_their_rule.end(), std::begin(kNamedByTheirOwnRuleForTheExchange),
                           std::end(kNamedByTheirOwnRuleForTheExchange));
    }
    for (const char* name : by_their_rule) {
      for (const bool once : {false, true}) add(path, name, once);
    }
  }
  return all;
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.path == Path::Connect ? "connect_" : "exchange_") + info.param.hostile +
         (info.param.once ? "_once_" : "_") + std::to_string(info.param.share.index);
}

class HostileTls : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    std::vector<std::string> names{kSound};
    for (const Case& c : every_case()) names.emplace_back(c.hostile);
    peers_.start(names);
  }
  static void TearDownTestSuite() { peers_.stop(); }

 protected:
  void SetUp() override {
    peer_ = &peers_.get();
    trust_.emplace("SSL_CERT_FILE", peer_->trust_file());
    // As a session does before its first connect.
    ASSERT_TRUE(transport::prepare_connects());
  }

  // The URL of the server of `hostile`, on the test's path.
  static std::string url_of(const char* hostile) {
    const std::string host = host_of(hostile) + ":" + std::to_string(peer_->port(hostile));
    return GetParam().path == Path::Connect ? "wss://" + host + "/TASP/XCPXWS"
                                            : "https://" + host + std::string(settings::kApiKeyPath);
  }

  // One try at `url` with `n` allocations of its thread allowed (none
  // counted where `n` is none): what it ended with ("" for a success,
  // "memory" for memory told), and whether an allocation failed.
  std::string attempt(const std::string& url, std::optional<std::size_t> n, bool& ran_out) {
    ran_out = false;
    if (GetParam().path == Path::Connect) {
      auto& made = connectors_[url];
      if (!made) made = std::make_unique<PlainConnector>(url);
      PlainConnector& plain = *made;
      Result<bool> got = false;
      if (!n) {
        got = plain.connector.connect();
      } else {
        StepBudget budget(util::Step::ConnectStarts, *n, 0, Counted::EveryMalloc);
        if (GetParam().once) budget.only_once();
        got = plain.connector.connect();
        EXPECT_TRUE(budget.reached());
        ran_out = budget.ran_out();
      }
      if (got) {
        plain.connector.close();
        return "";
      }
      return got.error().display() == kConnectOutOfMemory ? "memory" : got.error().display();
    }
    const std::string body = market_data::api_key_request_body("t0k3n");
    std::optional<Result<std::string>> got;
    {
      std::optional<AllocationBudget> budget;
      if (n) {
        budget.emplace(*n, std::this_thread::get_id(), Counted::EveryMalloc);
        if (GetParam().once) budget->only_once();
      }
      try {
        got.emplace(market_data::post_json(url, body, std::chrono::hours(1)));
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget && budget->ran_out();
    }
    if (!got) return "memory";
    return got->ok() ? "" : got->error().display();
  }

  static inline SuitePeers peers_;
  static inline HostilePeer* peer_ = nullptr;
  std::optional<EnvVar> trust_;
  std::map<std::string, std::unique_ptr<PlainConnector>> connectors_;
};

TEST_P(HostileTls, WhereverMemoryRunsOutThePeersFailureIsNeverMemoryNorASuccess) {
  bool spare = false;
  // First, that a certificate taken shows: a sound leaf is taken, as a
  // success.
  ASSERT_EQ(attempt(url_of(kSound), std::nullopt, spare), "") << "a sound leaf was not taken";
  const std::string url = url_of(GetParam().hostile);
  const std::string own = attempt(url, std::nullopt, spare);
  ASSERT_NE(own, "") << "the hostile certificate was taken";
  ASSERT_NE(own, "memory") << "the peer's own failure told as memory";
  const loop::EveryLine lines;
  loop::PeerErrors peer_errors;
  const std::size_t took = loop::until_through([&](std::size_t n, bool& ran_out) {
    const std::string ended = attempt(url, n, ran_out);
    ASSERT_NE(ended, "") << "the hostile certificate was taken";
    if (ended == "memory") {
      EXPECT_TRUE(ran_out) << "memory told where no allocation failed";
    } else if (!ran_out) {
      EXPECT_EQ(ended, own) << "with memory to spare";
    } else if (ended != own) {
      peer_errors.met(ended);
    }
  }, GetParam().share);
  std::cout << "its own failure, \"" << own << "\", after up to " << took << " allocations\n";
}

INSTANTIATE_TEST_SUITE_P(Memory, HostileTls, ::testing::ValuesIn(every_case()), name_of);

// The open connection over TLS, whose thread runs out of memory as it reads
// the reply to a call, or the server's end of the connection, and never gets
// any back there: the connection ends as memory (its Error line) only where
// an allocation of that thread failed; with memory to spare it answers, or
// ends with the server's doing.
class OpenTlsConnection : public ServerTest {};

TEST_F(OpenTlsConnection, EndsAsMemoryOnlyWhereMemoryRanOut) {
  struct Case {
    const char* name;
    // What the server writes beneath TLS as it cuts the connection after
    // the call, which it leaves unanswered; none where it answers.
    std::optional<std::string> cut_after;
  };
  const Case cases[] = {
      {"the reply", std::nullopt},
      {"the connection cut", ""},
      {"a record that does not decrypt", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'x')},
      {"an alert in the clear", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
  };
  const loop::EveryLine lines;
  PlainConnector plain(server().wss_url());
  WsConnector& connector = plain.connector;
  const std::string memory_line = "Memory ran out while receiving a message of at least";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cut_after) {
      server().control({{"cmd", "rule"}, {"oprn", "WktXBFTXAcc"}, {"action", {{"none", true}}}});
    } else {
      server().control({{"cmd", "unrule"}, {"oprn", "WktXBFTXAcc"}});
    }
    loop::until_through([&](std::size_t n, bool& ran_out) {
      ASSERT_TRUE(connector.connect().ok());
      LogCapture logs;
      bool closed = false;
      {
        StepBudget budget(util::Step::MessageRead, n, 0, Counted::EveryMalloc);
        auto call = connector.start_call(models::Command<models::InventoryRequest>{
            models::Account{"6460", "1234567", "stock", "N"}, models::StockCommon{}, models::InventoryRequest{}, 1});
        ASSERT_TRUE(call.ok()) << call.error().display();
        if (c.cut_after) {
          std::string encoded(4 * ((c.cut_after->size() + 2) / 3) + 1, '\0');
          encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                         reinterpret_cast<const unsigned char*>(c.cut_after->data()),
                                         static_cast<int>(c.cut_after->size())));
          server().control({{"cmd", "close"}, {"frame", false}, {"beneath_b64", encoded}});
        }
        auto reply = WsConnector::wait_reply(call.value(), kGuard);
        ASSERT_FALSE(!reply.ok() && reply.error().is<transport::Timeout>()) << "the call never ended";
        closed = !reply.ok() && reply.error().is<transport::ConnectionClosed>();
        ran_out = budget.ran_out();
      }
      if (logs.contains_prefix(log::Level::Error, memory_line)) {
        EXPECT_TRUE(ran_out) << "the connection ended as memory where no allocation failed";
      }
      if (c.cut_after) {
        EXPECT_TRUE(closed) << "the server's end was not the connection's";
      } else {
        EXPECT_TRUE(ran_out || !closed) << "the connection ended with memory to spare";
      }
      connector.close();
      while (plain.events.try_recv().ok()) {
      }
    });
  }
}

#else

TEST(HostileTls, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
