// A connect to the test trading server whose own thread runs out of memory
// at its N-th allocation (OpenSSL's included) and never gets any back, or
// gets it back right after (over ws), for N = 0, 1, 2, ... until a run needs
// no more than N: over ws, and over wss with its TLS context, trust file and
// handshake. For every N the process
// lives, the connect ends with its connection or the error that says memory
// ran out, and with memory back the same connector connects again and its
// connection answers.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "allocation_loop.hpp"
#include "connect_memory.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"
#include "util/openssl_memory.hpp"
#include "util/steps.hpp"

using namespace orvik;
using Kind = EventCode::Kind;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

constexpr auto kGuard = std::chrono::seconds(20);

// Over wss or ws, and the share of the loop: the TLS connect's loop runs in
// several shares side by side. `once`: memory comes back right after the
// allocation that failed.
struct Over {
  bool tls;
  loop::Share share;
  bool once = false;
};

class ConnectLoop : public ServerTest, public ::testing::WithParamInterface<Over> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // As a session does before its first connect.
    ASSERT_TRUE(util::prepare_openssl());
    plain_ = std::make_unique<PlainConnector>(GetParam().tls ? server().wss_url() : server().ws_url());
  }
  void TearDown() override { plain_.reset(); }

  std::optional<Kind> next_event() {
    for (;;) {
      auto got = plain_->events.recv_for(kGuard);
      if (!got.ok()) return std::nullopt;
      if (got.value->kind() != Kind::PongMissed) return got.value->kind();
    }
  }

  // The connection answers a request, then a logout ends it, told once.
  void expect_working() {
    ASSERT_EQ(next_event(), Kind::Connected);
    auto call = plain_->connector.start_call(models::Command<models::InventoryRequest>{
        models::Account{"6460", "1234567", "stock", "N"}, models::StockCommon{}, models::InventoryRequest{}, 1});
    ASSERT_TRUE(call.ok()) << call.error().display();
    auto reply = WsConnector::wait_reply(call.value(), kGuard);
    EXPECT_TRUE(reply.ok() || !reply.error().is<transport::ConnectionClosed>()) << "the connection never answered";
    plain_->connector.close();
    EXPECT_EQ(next_event(), Kind::ManualDisconnect);
  }

  std::unique_ptr<PlainConnector> plain_;
};

TEST_P(ConnectLoop, WhereverMemoryRunsOut) {
  const loop::EveryLine lines;
  loop::PeerErrors peer_errors;
  const std::size_t took = loop::until_through([&](std::size_t n, bool& ran_out) {
    Result<bool> connected = false;
    {
      StepBudget budget(util::Step::ConnectStarts, n, 0, Counted::EveryMalloc);
      if (GetParam().once) budget.only_once();
      connected = plain_->connector.connect();
      EXPECT_TRUE(budget.reached());
      ran_out = budget.ran_out();
    }
    if (!connected) {
      // Memory is told only where it ran out; a TLS step whose memory
      // OpenSSL tells of as something else fails with that.
      EXPECT_TRUE(ran_out) << "failed with memory to spare: " << connected.error().display();
      if (!GetParam().tls) EXPECT_TRUE(ended_for_memory(connected.error())) << connected.error().display();
      if (connected.error().display() != kConnectOutOfMemory) peer_errors.met(connected.error().display());
      auto again = plain_->connector.connect();
      ASSERT_TRUE(again.ok()) << "no connect once memory is back: " << again.error().display();
    }
    expect_working();
  }, GetParam().share);
  std::cout << "a connect's thread made up to " << took << " allocations\n";
}

constexpr std::size_t kTlsShares = 8;

std::vector<Over> every_share() {
  std::vector<Over> all{{false, {}}, {false, {}, true}};
  for (std::size_t i = 0; i < kTlsShares; ++i) all.push_back({true, {i, kTlsShares}});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Memory, ConnectLoop, ::testing::ValuesIn(every_share()),
                         [](const ::testing::TestParamInfo<Over>& info) {
                           if (info.param.tls) return "wss_" + std::to_string(info.param.share.index);
                           return std::string(info.param.once ? "ws_once" : "ws");
                         });

#else

TEST(ConnectLoop, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
