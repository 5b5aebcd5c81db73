// Every step of a connection's life failing in turn: the connector over a
// fake stream whose n-th operation fails, for n = 1, 2, 3, ... until a run
// goes through whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include <boost/beast/_experimental/test/error.hpp>
#include <boost/url/parse.hpp>

#include "connector_rig.hpp"
#include "log_capture.hpp"
#include "orvik/ws_connector.hpp"
#include "scripted_peer.hpp"
#include "transport/base_websocket_client.hpp"

using namespace orvik;
using namespace orvik::models;
using Json = nlohmann::json;

namespace {

using rig::kCallTimeout;
using rig::kGuard;
// Far more operations than a whole run takes.
constexpr std::size_t kMaxSteps = 100;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The thread count once it is down to `expected`, or after the guard: a
// thread that has been joined may still be listed for a moment while the
// kernel lets it go, the longer the busier the machine.
std::size_t thread_count_down_to(std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  std::size_t n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

using rig::answers;
using rig::inventory;

// Where the failing operation fell, in the order a run goes through.
enum class Outcome { ConnectFailed, CallsFailed, RepliedThenFailed, Whole };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::ConnectFailed: return "connect failed";
    case Outcome::CallsFailed: return "calls failed";
    case Outcome::RepliedThenFailed: return "replied, then failed";
    case Outcome::Whole: return "whole";
  }
  return "?";
}

// How a run ends once its calls are over.
enum class Ending { Logout, ServerClose };

// One run: connect, a blocking and an order call that the server answers,
// then the end. Whichever operation fails, every waiting call ends (with its
// reply or ConnectionClosed), one disconnect event follows Connected, and
// the connection gives everything back.
Outcome run(std::size_t fail_at, Ending ending) {
  SCOPED_TRACE("operation " + std::to_string(fail_at) + " fails");
  LogCapture logs;
  const std::size_t threads = thread_count();
  scripted::Peer peer(fail_at);
  auto [callback_tx, callbacks] = util::channel<CallbackMsg>();
  auto [event_tx, events] = event_channel();
  auto connector = std::make_unique<WsConnector>(
      *boost::urls::parse_uri("wss://localhost/TASP/XCPXWS"), nullptr, std::nullopt, kCallTimeout,
      std::move(callback_tx), std::move(event_tx), std::make_shared<std::atomic<bool>>(true),
      ConnectorOpening{peer.opener(), rig::kStopped, std::chrono::milliseconds(0)});
  Outcome outcome = Outcome::Whole;

  auto connected = connector->connect();
  if (!connected) {
    outcome = Outcome::ConnectFailed;
    EXPECT_EQ(connected.error().display(),
              transport::ws_error_from(boost::beast::test::error::test_failure).display());
  } else {
    auto event = events.recv_for(kGuard);
    EXPECT_TRUE(event.ok() && event.value->kind() == EventCode::Kind::Connected);

    std::vector<Result<PendingCall>> calls;
    calls.push_back(connector->start_call(inventory()));
    calls.push_back(connector->call_method_no_wait(inventory()));
    for (auto& call : calls) {
      if (call) EXPECT_EQ(call->sent.wait_for(kGuard), std::future_status::ready) << "a frame's write never ended";
    }
    // The server answers what reached it.
    peer.send_texts(answers(peer.take_texts()));
    for (auto& call : calls) {
      Result<json::Tree> reply = call ? WsConnector::wait_reply(*call, kGuard) : Result<json::Tree>(call.error());
      if (reply) {
        EXPECT_EQ(*reply.value(), (Json{{"answers", call->id}}));
        continue;
      }
      EXPECT_TRUE(reply.error().is<transport::ConnectionClosed>()) << "the call hangs: " << reply.error().debug();
      outcome = Outcome::CallsFailed;
    }

    if (ending == Ending::Logout) {
      connector->close();
    } else {
      peer.send_close();
    }
    const auto close_frame = peer.wait_close_or_gone();
    EXPECT_TRUE(close_frame.has_value()) << "the client neither closed nor let go of the stream";
    if (ending == Ending::Logout && close_frame.value_or(false)) peer.send_close();
    EXPECT_TRUE(peer.wait_gone()) << "the client never let go of the stream";

    auto end = events.recv_for(kGuard);
    const std::string code = end.ok() ? end.value->code() : "none";
    // The failing operation leaves its error in a line, or no closing handshake.
    const std::string failure = boost::system::error_code(boost::beast::test::error::test_failure).message();
    const auto lines = logs.lines();
    const bool failed = std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
      return l.message.find(failure) != std::string::npos;
    });
    if (outcome == Outcome::Whole && (failed || !logs.contains_prefix(log::Level::Trace, "received close = Some("))) {
      outcome = Outcome::RepliedThenFailed;
    }
    if (ending == Ending::ServerClose) {
      EXPECT_EQ(code, "300");
    } else if (outcome == Outcome::Whole) {
      EXPECT_EQ(code, "302");
    } else {
      // A connection that failed before the logout may tell either.
      EXPECT_TRUE(code == "300" || code == "302") << code;
    }
  }

  connector.reset();
  EXPECT_EQ(events.recv_for(kGuard).status, util::RecvStatus::Disconnected) << "one disconnect event, then none";
  EXPECT_EQ(callbacks.try_recv().status, util::RecvStatus::Disconnected);
  EXPECT_EQ(thread_count_down_to(threads), threads) << "every thread joined";
  EXPECT_FALSE(logs.contains(log::Level::Warn, "incoming message thread did not end in time"));
  EXPECT_FALSE(logs.contains_prefix(log::Level::Warn, "Couldn't send message to transport loop"));
  return outcome;
}

TEST(FaultLoop, EveryStepFailsInTurnAndEndsEverything) {
  // A sanitizer's runtime may start a thread of its own with the program's
  // first one: that happens here, before any run counts threads.
  std::thread([] {}).join();
  for (const Ending ending : {Ending::Logout, Ending::ServerClose}) {
    SCOPED_TRACE(ending == Ending::Logout ? "logout" : "server close");
    std::vector<Outcome> seen;
    for (std::size_t n = 1; n <= kMaxSteps; ++n) {
      const Outcome o = run(n, ending);
      // One broken run is enough: the next would wait out the same guards.
      if (::testing::Test::HasFailure()) return;
      if (seen.empty() || seen.back() != o) seen.push_back(o);
      if (o == Outcome::Whole) break;
    }
    // The failure goes through connect, the calls, the replies and the end
    // in turn; a later one never breaks an earlier step.
    std::string shown;
    for (Outcome o : seen) shown += std::string(name(o)) + "; ";
    EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::ConnectFailed, Outcome::CallsFailed, Outcome::RepliedThenFailed,
                                          Outcome::Whole}))
        << shown;
  }
}

}  // namespace
