// Memory that runs out at one step of the work of a thread the library
// starts, and does not come back there until the test gives it back: the
// incoming-message thread at each message it takes, the session's event
// forwarder at each event. For N = 0, 1, 2, ... until a run needs no more
// than N: the process lives, every call ends, every notice reaches its
// callback or the connection ends, the end of the connection is told once
// (once memory is back, if it could not be told before), and a new
// connection works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>

#include "allocation_loop.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/ws_connector.hpp"
#include "scripted_peer.hpp"
#include "transport/base_websocket_client.hpp"
#include "test_server.hpp"
#include "util/memory.hpp"

using namespace orvik;
using Json = nlohmann::json;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

constexpr auto kCallTimeout = std::chrono::seconds(100'000'000);
constexpr auto kGuard = scripted::Peer::kGuard;
// No operation of the stream fails.
constexpr std::size_t kNoFault = 1'000'000;
// Past any run: only the test ends a connection.
constexpr transport::ConnectionClocks kStoppedClocks{std::chrono::hours(1), std::chrono::hours(1),
                                                     std::chrono::hours(1)};

models::Command<models::InventoryRequest> inventory() {
  return {models::Account{"6460", "1234567", "stock", "N"}, models::StockCommon{}, models::InventoryRequest{}, 1};
}

// The server's reply to a request frame: the body names the request.
std::string reply_to(const std::string& request) {
  std::istringstream in(request);
  Json header;
  in >> header;
  const std::string id = header.at("_requestID");
  return Json{{"_requestID", id}, {"Z", 0}, {"_code", 0}}.dump() + Json{{"call", id}}.dump();
}

const std::string kOrderNotice =
    R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"A123456789"})"
    R"({"_oxtp":0,"domn":1,"date":"20261214","lino":0,"sess":0,"txse":"00000001","comp":6460,"sett":"9809789",)"
    R"("symb":"2330","losh":1,"txpt":0,"txpr":500.0,"txsh":1000,"clor":"mine"})";
const std::string kFillNotice =
    R"({"_c":"TWSE","_t":"orvik.push.XBFTXFIL","U":"A123456789"})"
    R"({"date":"20261214","comp":6460,"sett":"9809789","comm":"A0001","symb":"2330","losh":1,"txtr":0,)"
    R"("txse":"00000001","clor":"mine","fxse":"00000001","agpr":500,"agsh":1000,"fxpr":500,"fxtm":"130136552"})";

// A notice as it reached its callback: its kind, and its record or error.
std::string shown(const CallbackMsg& m) {
  const char* kind = m.kind == CallbackMsg::Kind::Filled ? "fill" : "order";
  if (m.error) return std::string(kind) + " error " + *m.error;
  return std::string(kind) + ((m.order || m.filled) ? " record" : " nothing");
}

// A connector whose next connect opens on whichever peer `current` names.
struct Connection {
  std::unique_ptr<scripted::Peer> peer = std::make_unique<scripted::Peer>(kNoFault);
  scripted::Peer* current = peer.get();
  util::Receiver<CallbackMsg> callbacks;
  util::Receiver<EventCode> events;
  std::unique_ptr<WsConnector> connector;

  Connection() {
    auto [callback_tx, callback_rx] = util::channel<CallbackMsg>();
    auto [event_tx, event_rx] = util::channel<EventCode>();
    callbacks = std::move(callback_rx);
    events = std::move(event_rx);
    connector = std::make_unique<WsConnector>(
        *boost::urls::parse_uri("wss://localhost/TASP/XCPXWS"), nullptr, std::nullopt, kCallTimeout,
        std::move(callback_tx), std::move(event_tx), std::make_shared<std::atomic<bool>>(true),
        ConnectorOpening{[this](boost::asio::io_context& ioc) { return current->opener()(ioc); }, kStoppedClocks,
                         std::chrono::milliseconds(0)});
  }

  std::string next_event() {
    auto e = events.recv_for(kGuard);
    return e.ok() ? e.value->code() : "none";
  }

  // A call that the server answers.
  bool answered_call() {
    auto call = connector->start_call(inventory());
    if (!call || call->sent.wait_for(kGuard) != std::future_status::ready) return false;
    const auto requests = current->take_texts();
    if (requests.size() != 1) return false;
    current->send_texts({reply_to(requests.front())});
    auto reply = WsConnector::wait_reply(*call, kGuard);
    return reply.ok() && *reply.value() == Json{{"call", call->id}};
  }

  // Ends the connection from the server's side, answering the client's
  // close if it ended it first.
  void end() {
    if (connector->connected()) current->send_close();
    if (current->wait_close_or_gone().value_or(false) && !connector->connected()) current->send_close();
    EXPECT_TRUE(current->wait_gone()) << "the client never let go of the stream";
  }
};

TEST(ThreadsLiveThroughMemoryRunningOut, IncomingMessageThread) {
  const loop::EveryLine lines;
  for (std::size_t n = 0; n <= loop::kMaxSteps; ++n) {
    SCOPED_TRACE("memory runs out after " + std::to_string(n) + " allocations");
    Connection c;
    ASSERT_TRUE(c.connector->connect().ok());
    ASSERT_EQ(c.next_event(), "100");
    auto call = c.connector->start_call(inventory());
    ASSERT_TRUE(call.ok());
    ASSERT_EQ(call->sent.wait_for(kGuard), std::future_status::ready);
    const auto requests = c.current->take_texts();
    ASSERT_EQ(requests.size(), 1u);
    bool ran_out = false;
    {
      StepBudget budget(util::Step::IncomingMessage, n);
      // Both notices come before the reply, so that once the call has ended
      // the thread has taken them.
      c.current->send_texts({kOrderNotice, kFillNotice, reply_to(requests.front())});
      auto reply = WsConnector::wait_reply(*call, kGuard);
      if (!reply) {
        EXPECT_FALSE(reply.error().is<transport::Timeout>()) << "the call never ended";
        EXPECT_FALSE(reply.error().is<util::Interrupted>());
      }
      std::vector<std::string> told;
      for (auto m = c.callbacks.try_recv(); m.ok(); m = c.callbacks.try_recv()) told.push_back(shown(*m.value));
      if (!c.connector->connected()) {
        // Ended for want of memory: what reached a callback reached it once.
        EXPECT_LE(told.size(), 2u);
      } else {
        ASSERT_EQ(told.size(), 2u) << "a notice vanished while the connection went on";
        for (const std::string& t : told) {
          EXPECT_TRUE(t == "order record" || t == "fill record" ||
                      t.ends_with(" error " + std::string(util::kNoticeOutOfMemory)))
              << t;
        }
        EXPECT_EQ(told[0].rfind("order", 0), 0u);
        EXPECT_EQ(told[1].rfind("fill", 0), 0u);
      }
      EXPECT_TRUE(budget.reached());
      ran_out = budget.ran_out();
    }
    // With memory back, the end is told once, however it came.
    c.end();
    EXPECT_EQ(c.next_event(), "300");
    // A new connection works, and the old one tells nothing more.
    auto second = std::make_unique<scripted::Peer>(kNoFault);
    c.current = second.get();
    ASSERT_TRUE(c.connector->connect().ok());
    EXPECT_EQ(c.next_event(), "100");
    EXPECT_TRUE(c.answered_call());
    c.connector->close();
    c.end();
    EXPECT_EQ(c.next_event(), "302");
    c.connector.reset();
    EXPECT_EQ(c.events.recv_for(kGuard).status, util::RecvStatus::Disconnected) << "no event more";
    if (::testing::Test::HasFailure()) return;
    if (!ran_out) {
      EXPECT_GT(n, 0u) << "the thread took no allocation: the budget never bit";
      return;
    }
  }
  ADD_FAILURE() << "the thread never came through";
}

// ---- the event forwarder -------------------------------------------------------------

constexpr const char* kId = "A123456789";
constexpr const char* kPassword = "S3cret-pw";

class EventForwarder : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server().control({{"cmd", "user"}, {"ptid", kId}, {"password", kPassword}});
    dir_ = std::filesystem::temp_directory_path() / ("orvik-forwarder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "dma_setting.json") << "{}";
    work_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(work_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string next_event(CallbackReceiver& callbacks) {
    for (;;) {
      auto m = callbacks.recv_for(kGuard);
      if (!m.ok()) return "none";
      if (m.value->kind == CallbackMsg::Kind::Event) return m.value->event->code();
    }
  }

  std::filesystem::path dir_, work_;
};

// The server ends the connection: its disconnect event reaches the
// callbacks, at once or once memory is back, and once.
TEST_F(EventForwarder, DisconnectReachesTheCallbacks) {
  const loop::EveryLine lines;
  auto [tx, callbacks] = util::channel<CallbackMsg>();
  auto sdk = Sdk::create("1.0.3", server().wss_url(), std::move(tx));
  ASSERT_TRUE(sdk.ok()) << sdk.error().display();
  ASSERT_EQ(next_event(callbacks), "100");
  for (std::size_t n = 0; n <= loop::kMaxSteps; ++n) {
    SCOPED_TRACE("memory runs out after " + std::to_string(n) + " allocations");
    ASSERT_TRUE(sdk.value()->dma_login(kId, kPassword).ok());
    for (std::string e; e != "200";) {
      e = next_event(callbacks);
      ASSERT_NE(e, "none");
    }
    bool ran_out = false;
    std::optional<util::RecvResult<CallbackMsg>> early;
    {
      StepBudget budget(util::Step::EventForward, n);
      server().control({{"cmd", "close"}});
      // Either the event comes, or the forwarder waits for memory.
      for (;;) {
        auto m = callbacks.recv_for(std::chrono::milliseconds(10));
        if (m.ok()) {
          early.emplace(std::move(m));
          break;
        }
        if (budget.seen(util::Step::WaitsForMemory)) break;
        ASSERT_NE(m.status, util::RecvStatus::Disconnected);
      }
      EXPECT_TRUE(budget.reached());
      ran_out = budget.ran_out();
    }
    const std::string code =
        early ? (early->value->kind == CallbackMsg::Kind::Event ? early->value->event->code() : "a notice")
              : next_event(callbacks);
    EXPECT_EQ(code, "300");
    EXPECT_FALSE(sdk.value()->logged_in());
    if (::testing::Test::HasFailure()) return;
    if (!ran_out) {
      EXPECT_GT(n, 0u) << "the forwarder took no allocation: the budget never bit";
      break;
    }
  }
  // Nothing was told twice: the next event is the next login's.
  ASSERT_TRUE(sdk.value()->dma_login(kId, kPassword).ok());
  EXPECT_EQ(next_event(callbacks), "100");
  EXPECT_EQ(next_event(callbacks), "200");
}

#else

TEST(ThreadsLiveThroughMemoryRunningOut, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
