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
#include <optional>
#include <thread>

#include "allocation_loop.hpp"
#include "connector_rig.hpp"
#include "log_capture.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"
#include "util/memory.hpp"

using namespace orvik;
using Json = nlohmann::json;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

using rig::kGuard;
using rig::Rig;
using rig::kStopped;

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

// One run of the loops below; `ran_out` tells whether memory ran out.
// `once`: only the allocation past the budget fails.
void incoming_messages_with(std::size_t n, bool& ran_out, bool once) {
  Rig r(kStopped);
  ASSERT_TRUE(r.connect());
  auto call = r.call();
  ASSERT_TRUE(call.ok());
  {
    // Lasting, its first post too: the connection's shutdown, where it ends it.
    StepBudget budget(util::Step::IncomingMessage, n, 0, Counted::NewAndLibraries, !once);
    if (once) budget.only_once();
    // Both notices come before the reply, so that once the call has ended
    // the thread has taken them.
    r.peer().send_texts({kOrderNotice, kFillNotice, r.answers_to_taken().at(0)});
    const std::string ended = Rig::ended(call);
    EXPECT_NE(ended, transport::Timeout().debug()) << "the call never ended";
    std::vector<std::string> told;
    for (auto m = r.callbacks().try_recv(); m.ok(); m = r.callbacks().try_recv()) told.push_back(shown(*m.value));
    if (!r.connector->connected()) {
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
  // With memory back, the end is told once, however it came; then a new
  // connection (which checks that nothing more was told) answers a call.
  if (r.connector->connected()) r.peer().send_close();
  EXPECT_EQ(r.end_told(), EventCode::Kind::Disconnect);
  // Shut down, though memory ran out where the shutdown was first posted.
  EXPECT_TRUE(r.faults.wait_streams_gone()) << "the connection's thread never gave the stream up";
  ASSERT_TRUE(r.connect());
  r.expect_working();
}

TEST(ThreadsLiveThroughMemoryRunningOut, IncomingMessageThread) {
  const loop::EveryLine lines;
  loop::until_through([](std::size_t n, bool& ran_out) { incoming_messages_with(n, ran_out, false); });
}

// Memory that runs out at one allocation and is back at the next: what
// could not be done there is told with what memory allows after it.
TEST(ThreadsLiveThroughMemoryRunningOut, IncomingMessageThreadOutOfMemoryOnce) {
  const loop::EveryLine lines;
  loop::until_through([](std::size_t n, bool& ran_out) { incoming_messages_with(n, ran_out, true); });
}

// A connect whose own thread runs out of memory ends with the error that
// says so; the next connect works.
TEST(ThreadsLiveThroughMemoryRunningOut, ConnectThread) {
  const loop::EveryLine lines;
  Rig r(kStopped);
  loop::until_through([&](std::size_t n, bool& ran_out) {
    {
      StepBudget budget(util::Step::ConnectStarts, n);
      auto connected = r.open();
      if (!connected) EXPECT_EQ(connected.error().display(), "memory ran out while connecting");
      EXPECT_TRUE(budget.reached());
      ran_out = budget.ran_out();
      EXPECT_EQ(connected.ok(), !ran_out) << "a connect that ran out of memory went through";
      if (connected) EXPECT_EQ(r.next_event(), EventCode::Kind::Connected);
    }
    if (ran_out) {
      ASSERT_TRUE(r.connect());
    }
    r.expect_working();
  });
}

// A connect that memory runs out in on its caller's thread, up to telling
// the connection's start: the process lives, and the connect either works
// and is told, or fails and tells nothing of its connection, which is given
// up. The next connect works.
TEST(ThreadsLiveThroughMemoryRunningOut, ConnectCaller) {
  const loop::EveryLine lines;
  Rig r(kStopped, true);
  loop::until_through([&](std::size_t n, bool& ran_out) {
    r.add_peer();
    // The queue of events is filled up to the end of its block, so that
    // telling the start asks for memory: a missed pong (which the rig skips)
    // at a time until one cannot be sent without.
    for (bool full = false; !full;) {
      AllocationBudget none(0);
      try {
        (void)r.event_sender().send(EventCode::Kind::PongMissed);
      } catch (const std::bad_alloc&) {
        full = true;
      }
    }
    std::optional<Result<bool>> connected;
    {
      AllocationBudget budget(n);
      try {
        connected.emplace(r.connector->connect());
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget.ran_out();
    }
    if (connected && connected->ok()) {
      EXPECT_EQ(r.next_event(), EventCode::Kind::Connected);
    } else {
      EXPECT_TRUE(ran_out) << "a connect failed with memory to spare";
      // Its connection's end is not told: the next event is the next start.
      ASSERT_TRUE(r.connect());
    }
    r.expect_working();
  });
}

// A call whose frame memory cannot hand to the connection leaves no
// registration behind: the connection's end finds only calls that wait.
TEST(ThreadsLiveThroughMemoryRunningOut, ACallThatCannotBeSentLeavesNoRegistration) {
  Rig r(kStopped);
  ASSERT_TRUE(r.connect());
  std::vector<PendingCall> sent;
  sent.reserve(1000);
  loop::at_every_step([] { return 0; },
                      [&](int) {
                        auto call = r.connector->start_call(rig::inventory());
                        if (call) sent.push_back(std::move(call.value()));
                        return call.ok();
                      },
                      [](bool, bool) {});
  ASSERT_FALSE(sent.empty());
  const LogCapture logs;
  EXPECT_EQ(r.logout(), EventCode::Kind::ManualDisconnect);
  for (auto& call : sent) {
    auto reply = WsConnector::wait_reply(call, kGuard);
    EXPECT_TRUE(!reply && reply.error().is<transport::ConnectionClosed>());
  }
  EXPECT_FALSE(logs.contains_prefix(log::Level::Trace, "Couldn't send ConnectionClosed to waiting method call"))
      << "a call that was never sent stayed registered";
}

// A logout that memory runs out in, on the caller's thread: every call
// ends at once, the connection ends all the same and tells so once, and a
// new connection works.
TEST(ThreadsLiveThroughMemoryRunningOut, LogoutThatMemoryRunsOutIn) {
  const loop::EveryLine lines;
  loop::until_through([&](std::size_t n, bool& ran_out) {
    Rig r(kStopped);
    ASSERT_TRUE(r.connect());
    auto call = r.call();
    {
      AllocationBudget budget(n);
      try {
        r.connector->close();
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget.ran_out();
    }
    EXPECT_EQ(Rig::ended(call), "closed");
    EXPECT_EQ(r.end_told(), EventCode::Kind::ManualDisconnect);
    ASSERT_TRUE(r.connect());
    r.expect_working();
  });
}

// The connector's release that memory runs out in, its connection live and
// a call waiting: the process lives, the call ends, the end is told once.
TEST(ThreadsLiveThroughMemoryRunningOut, ReleaseThatMemoryRunsOutIn) {
  const loop::EveryLine lines;
  loop::until_through([&](std::size_t n, bool& ran_out) {
    Rig r(kStopped);
    ASSERT_TRUE(r.connect());
    auto call = r.call();
    // The server answers the close on its own thread: the release waits
    // for the closing handshake.
    std::thread server([&] {
      if (r.peer().wait_close_or_gone().value_or(false)) r.peer().send_close();
    });
    {
      AllocationBudget budget(n);
      r.connector.reset();
      ran_out = budget.ran_out();
    }
    server.join();
    EXPECT_EQ(Rig::ended(call), "closed");
    EXPECT_EQ(r.next_event(), EventCode::Kind::ManualDisconnect);
    EXPECT_EQ(r.next_event(), std::nullopt) << "one end, then nothing";
  });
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
  loop::until_through([&](std::size_t n, bool& ran_out) {
    ASSERT_TRUE(sdk.value()->dma_login(kId, kPassword).ok());
    for (std::string e; e != "200";) {
      e = next_event(callbacks);
      ASSERT_NE(e, "none");
    }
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
  });
  if (::testing::Test::HasFailure()) return;
  // Nothing was told twice: the next event is the next login's.
  ASSERT_TRUE(sdk.value()->dma_login(kId, kPassword).ok());
  EXPECT_EQ(next_event(callbacks), "100");
  EXPECT_EQ(next_event(callbacks), "200");
}

// A session released while its forwarder waits for memory that never comes
// back: the release does not wait for memory, and the event it held is
// dropped, not told once memory comes back after all.
TEST_F(EventForwarder, AReleasedSessionTellsNothingMore) {
  auto [tx, callbacks] = util::channel<CallbackMsg>();
  auto sdk = Sdk::create("1.0.3", server().wss_url(), std::move(tx));
  ASSERT_TRUE(sdk.ok()) << sdk.error().display();
  ASSERT_TRUE(sdk.value()->dma_login(kId, kPassword).ok());
  ASSERT_EQ(next_event(callbacks), "100");
  ASSERT_EQ(next_event(callbacks), "200");
  {
    StepBudget budget(util::Step::EventForward, 0);
    server().control({{"cmd", "close"}});
    for (;;) {
      auto m = callbacks.recv_for(std::chrono::milliseconds(10));
      ASSERT_FALSE(m.ok()) << "an event was handed on without memory";
      if (budget.seen(util::Step::WaitsForMemory)) break;
    }
    sdk.value().reset();
  }
  // With memory back, nothing comes: the channel ends with its last sender.
  auto m = callbacks.recv_for(kGuard);
  EXPECT_EQ(m.status, util::RecvStatus::Disconnected)
      << (m.ok() && m.value->event ? m.value->event->code() : "") << " told of a released session";
}

#else

TEST(ThreadsLiveThroughMemoryRunningOut, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
