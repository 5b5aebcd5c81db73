// Memory that runs out in a connection's own thread, from the start of one
// kind of its handlers on, and never comes back there: for N = 0, 1, 2, ...
// the thread's N+1-th allocation from there on and every later one fail,
// until a run needs no more than N. For every N the process lives, every
// call made ends with its reply or ConnectionClosed, the thread gives the
// stream up and the connection's end is told once, and the same connector
// then connects again and answers a call. Beside the loop: writes and pings
// that fail end the connection, a connection that has ended is unusable to
// the connector before its incoming-message thread takes the end, and a
// send that reaches the thread after its end is answered with memory out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include "allocation_loop.hpp"
#include "connector_rig.hpp"
#include "log_capture.hpp"
#include "orvik/ws_connector.hpp"
#include "scripted_peer.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/steps.hpp"

using namespace orvik;
using Json = nlohmann::json;
using Kind = EventCode::Kind;
using std::chrono::milliseconds;

namespace {

using rig::Rig;
using rig::kGuard;
using rig::kNeverFails;
using rig::inventory;

using rig::kBeating;
using rig::kNever;
using rig::kStopped;
// libstdc++ gives a deque blocks of 512 bytes: every that many writes, the
// write queue asks for a new one.
constexpr std::size_t kWritesABlockHolds = 512 / sizeof(std::shared_ptr<int>);

#if ORVIK_LIMITS_ALLOCATIONS

// How a path's connection ends with memory to spare.
enum class End {
  Lives,   // it does not: a logout ends it after the run
  Lost,    // the server or the heartbeat ends it: the disconnect event
  Logout,  // the path's logout ends it: the manual disconnect
};

struct Path {
  std::string name;
  util::Step step;
  std::size_t skip = 0;  // reaches of the step before the one that sets the budget
  transport::ConnectionClocks clocks = kStopped;
  End end = End::Lives;
  // Whether the server answers the client's close frame.
  bool answers_close = false;
  // Runs the path on a fresh connection; gives back the calls it made.
  std::function<std::vector<Result<PendingCall>>(Rig&)> drive;
};

std::ostream& operator<<(std::ostream& out, const Path& p) { return out << p.name; }

// A call made, then `then`: the calls.
std::vector<Result<PendingCall>> one_call(Rig& rig, const std::function<void(Rig&)>& then = {}) {
  std::vector<Result<PendingCall>> calls;
  calls.push_back(rig.call());
  if (then) then(rig);
  return calls;
}

struct Verdict {
  bool reached = false;
  bool ran_out = false;
};

// One run of `path`, `n` allocations allowed from its step on.
Verdict run(const Path& path, std::size_t n) {
  Rig rig(path.clocks);
  Verdict v;
  std::optional<Kind> end;
  {
    StepBudget budget(path.step, n, path.skip);
    if (!rig.connect()) return v;
    auto calls = path.drive(rig);
    std::vector<std::string> ends;
    for (auto& call : calls) ends.push_back(Rig::ended(call));
    for (const auto& e : ends) EXPECT_TRUE(e == "reply" || e == "closed") << "a call ended as " << e;
    v.ran_out = budget.ran_out();
    if (!v.ran_out && path.end == End::Lives) {
      for (const auto& e : ends) EXPECT_EQ(e, "reply") << "a call failed with memory to spare";
    }
    if (path.end != End::Lives || v.ran_out) {
      // The peer answers or sees a close frame only once the connection ends.
      if (path.answers_close && rig.peer().wait_close_or_gone().value_or(false)) rig.peer().send_close();
      // With memory still out.
      end = rig.next_event();
      EXPECT_TRUE(end.has_value()) << "the connection's end is never told";
      EXPECT_TRUE(rig.faults.wait_streams_gone()) << "the connection's thread never gave the stream up";
    }
    v.reached = budget.reached();
    v.ran_out = budget.ran_out();
  }
  if (!end) {
    // It lived on, or memory ran out just now: a logout ends it.
    end = rig.logout();
    EXPECT_TRUE(end == Kind::ManualDisconnect || end == Kind::Disconnect);
    EXPECT_TRUE(rig.faults.wait_streams_gone()) << "the connection's thread never gave the stream up";
  } else if (path.end == End::Logout) {
    EXPECT_EQ(end, Kind::ManualDisconnect);
  } else {
    EXPECT_EQ(end, Kind::Disconnect);
  }
  // Told once: the next event is the next connection's.
  if (!rig.connect()) return v;
  rig.expect_working();
  return v;
}

const Path kPaths[] = {
    // The send past a block of the write queue: the queue's new block, then
    // the write itself.
    {"send", util::Step::ConnectionSend, kWritesABlockHolds - 1, kStopped, End::Lives, false,
     [](Rig& rig) {
       for (std::size_t i = 0; i + 1 < kWritesABlockHolds; ++i) {
         auto earlier = rig.call();
         rig.answer();
         EXPECT_EQ(Rig::ended(earlier), "reply");
       }
       return one_call(rig, [](Rig& r) { r.answer(); });
     }},
    // The first write's completion, which starts the second write queued
    // behind it meanwhile.
    {"write done", util::Step::ConnectionWriteDone, 0, kStopped, End::Lives, false,
     [](Rig& rig) {
       std::vector<Result<PendingCall>> calls;
       rig.faults.hold_next_write();
       auto first = rig.connector->start_call(inventory());
       EXPECT_TRUE(rig.faults.wait_held()) << "the first write never completed";
       calls.push_back(rig.connector->start_call(inventory()));
       rig.faults.release();
       calls.insert(calls.begin(), std::move(first));
       for (auto& call : calls) {
         if (call && call->sent.wait_for(kGuard) != std::future_status::ready) {
           ADD_FAILURE() << "a call's write is never answered";
           call = transport::Timeout();
         }
       }
       rig.answer();
       return calls;
     }},
    {"ping frame", util::Step::ControlFrame, 0, kStopped, End::Lives, false,
     [](Rig& rig) {
       return one_call(rig, [](Rig& r) {
         r.peer().send_control(scripted::Peer::Control::Ping, "beat", r.answers_to_taken());
       });
     }},
    {"pong frame", util::Step::ControlFrame, 0, kStopped, End::Lives, false,
     [](Rig& rig) {
       return one_call(rig, [](Rig& r) {
         r.peer().send_control(scripted::Peer::Control::Pong, "beat", r.answers_to_taken());
       });
     }},
    {"close frame", util::Step::ControlFrame, 0, kStopped, End::Lost, false,
     [](Rig& rig) { return one_call(rig, [](Rig& r) { r.peer().send_close(); }); }},
    {"message read", util::Step::MessageRead, 0, kStopped, End::Lives, false,
     [](Rig& rig) { return one_call(rig, [](Rig& r) { r.answer(); }); }},
    {"logout", util::Step::ConnectionClose, 0, kStopped, End::Logout, true,
     [](Rig& rig) { return one_call(rig, [](Rig& r) { r.connector->close(); }); }},
    // The server's answer to the close frame never comes whole: the closing
    // handshake reads on by itself, holding the stream's locks, until the
    // time-out.
    {"logout answered in part", util::Step::ConnectionClose, 0, {kNever, kNever, milliseconds(20)}, End::Logout,
     false,
     [](Rig& rig) {
       return one_call(rig, [](Rig& r) {
         r.connector->close();
         if (r.peer().wait_close_or_gone().value_or(false)) r.peer().send_close(1);
       });
     }},
    // The server never answers the close frame.
    {"close timer", util::Step::CloseTimer, 0, {kNever, kNever, milliseconds(1)}, End::Logout, false,
     [](Rig& rig) { return one_call(rig, [](Rig& r) { r.connector->close(); }); }},
    // The server never answers a ping or the call: the heartbeat's second
    // ping, its check, the third ping and the check that ends the connection.
    {"heartbeat ping", util::Step::HeartbeatPing, 0, kBeating, End::Lost, true,
     [](Rig& rig) { return one_call(rig); }},
    // From the first check that finds the pong missed.
    {"heartbeat check", util::Step::HeartbeatCheck, 1, kBeating, End::Lost, true,
     [](Rig& rig) { return one_call(rig); }},
};

class ConnectionThread : public ::testing::TestWithParam<Path> {};

TEST_P(ConnectionThread, MemoryRunsOutAtEachStepOfItsHandler) {
  const Path& path = GetParam();
  // Every line is written, so that the lines of a handler count too.
  const loop::EveryLine lines;
  SCOPED_TRACE(path.name);
  const std::size_t n = loop::until_through([&](std::size_t n, bool& ran_out) {
    const Verdict v = run(path, n);
    if (HasFailure()) return;
    EXPECT_TRUE(v.reached) << "the handler never ran";
    ran_out = v.ran_out;
  });
  RecordProperty("came_through_with", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(Handlers, ConnectionThread, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           std::string name;
                           for (char c : info.param.name) name += c == ' ' ? '_' : c;
                           return name;
                         });

// The server's close frame, the server keeping its end open after it:
// when the close's time-out cannot be set (its wait is posted), the
// connection ends at once rather than wait for a server that never ends it.
TEST(ConnectionThread, ACloseWhoseTimeOutCannotBeSetEndsTheConnection) {
  Rig rig(kStopped);
  rig.faults.keep_open_after_close();
  ASSERT_TRUE(rig.connect());
  {
    StepBudget budget(util::Step::ControlFrame, kNeverFails, 0, Counted::NewAndLibraries, true);
    rig.peer().send_close();
    EXPECT_EQ(rig.next_event(), Kind::Disconnect);
    EXPECT_TRUE(budget.ran_out()) << "the time-out's wait was set";
  }
  EXPECT_TRUE(rig.faults.wait_streams_gone());
  rig.faults.heal();
  ASSERT_TRUE(rig.connect());
  rig.expect_working();
}

// The connection's thread held at the start of a handler (its drain, or a
// send), once.
struct Gate {
  util::Step step = util::Step::ConnectionDrain;
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool go = false;
  std::thread::id thread;
};
std::optional<Gate> gate_at;

void hold_at_gate(util::Step s) noexcept {
  Gate& gate = *gate_at;
  if (s != gate.step) return;
  std::unique_lock lk(gate.m);
  if (gate.reached) return;
  gate.reached = true;
  gate.thread = std::this_thread::get_id();
  gate.cv.notify_all();
  gate.cv.wait(lk, [&] { return gate.go; });
}

// Lets the thread held at the gate go on with no memory at all: the send
// is answered with the connection's end, and the connection ends.
void answered_without_memory(Gate& gate, std::unique_lock<std::mutex>& held, std::future<Result<void>>& sent,
                             transport::WebSocketConnection& conn) {
  AllocationBudget none(0, gate.thread);
  gate.go = true;
  gate.cv.notify_all();
  held.unlock();
  ASSERT_EQ(sent.wait_for(kGuard), std::future_status::ready);
  const Result<void> outcome = sent.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "Trying to work with closed connection");
  EXPECT_TRUE(conn.wait_ended(kGuard));
  EXPECT_TRUE(none.ran_out()) << "the thread asked for no memory";
}

#endif

// A write or a ping that fails leaves the stream unusable while its read
// goes on: the connection ends, as for a failed read, rather than failing
// every later call with nothing told.
TEST(ConnectionThread, AFailedWriteOrPingEndsTheConnection) {
  for (const bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "ping" : "write");
    Rig rig(kStopped);
    const boost::system::error_code broken = boost::asio::error::broken_pipe;
    // The first ping goes out as the connection starts.
    if (ping) rig.faults.fail_pings(broken);
    if (!rig.connect()) continue;
    if (!ping) {
      rig.faults.fail_writes(broken);
      auto call = rig.call();
      EXPECT_EQ(Rig::ended(call), "closed");
    }
    EXPECT_EQ(rig.next_event(), Kind::Disconnect);
    EXPECT_TRUE(rig.faults.wait_streams_gone());
    rig.faults.heal();
    if (!rig.connect()) continue;
    rig.expect_working();
  }
}

// A connection that ends on its own is unusable to the connector from the
// moment its end is known, before its incoming-message thread (held here
// before it takes the end) clears `connected`: a login then connects afresh
// rather than being handed a connection that answers every call with its
// end. The end is still told once, as a lost connection.
TEST(ConnectionThread, AnEndedConnectionIsUnusableBeforeItsMessageLoopTakesTheEnd) {
  struct Case {
    const char* name;
    // Ends the connection and comes back once the end is known this side.
    std::function<void(Rig&)> end;
  };
  const Case cases[] = {
      // The write's failure is answered before the connection ends.
      {"failed write",
       [](Rig& rig) {
         rig.faults.fail_writes(boost::asio::error::broken_pipe);
         auto call = rig.call();
         EXPECT_EQ(Rig::ended(call), "closed");
       }},
      // No call is answered yet: the close frame alone ends it.
      {"server's close frame",
       [](Rig& rig) {
         rig.peer().send_close();
         EXPECT_EQ(rig.peer().wait_close_or_gone(), true) << "the close frame was never answered";
       }},
#if ORVIK_LIMITS_ALLOCATIONS
      // The queue cannot take the write: it is answered as it goes, before
      // the thread (held at its line) ends the connection.
      {"write queue out of memory",
       [](Rig& rig) {
         for (std::size_t i = 0; i + 1 < kWritesABlockHolds; ++i) {
           auto earlier = rig.call();
           rig.answer();
           EXPECT_EQ(Rig::ended(earlier), "reply");
         }
         StepBudget budget(util::Step::ConnectionSend, 0);
         budget.only_once();
         auto call = rig.call();
         EXPECT_EQ(Rig::ended(call), "closed");
         EXPECT_TRUE(budget.ran_out()) << "the queue took the write";
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kStopped);
    if (!rig.connect()) continue;
    // Held until the check: the incoming-message thread before it takes the
    // end, and the connection's thread, where memory ran out, before it ends
    // the connection.
    auto taken = std::make_shared<HoldAtLine>("Received shutdown message inner");
    auto failure = std::make_shared<HoldAtLine>("unexpected failure in the reader");
    struct Released {
      std::vector<std::shared_ptr<HoldAtLine>> holds;
      ~Released() {
        for (auto& h : holds) {
          h->release();
          log::remove_sink(h);
        }
      }
    } released{{taken, failure}};
    for (auto& h : released.holds) log::add_sink(h);
    c.end(rig);
    EXPECT_TRUE(rig.connector->connected()) << "the incoming-message thread took the end";
    EXPECT_FALSE(rig.connector->usable()) << "an ended connection would be handed to a login";
    for (auto& h : released.holds) h->release();
    EXPECT_EQ(rig.next_event(), Kind::Disconnect);
    EXPECT_TRUE(rig.faults.wait_streams_gone());
    rig.faults.heal();
    if (!rig.connect()) continue;
    rig.expect_working();
  }
}

// A send that reaches the thread once the connection has ended, its memory
// out since the read that ended it (whose lines ask for some), is answered
// with the connection's end all the same.
TEST(ConnectionThread, ASendAfterTheEndIsAnsweredWithMemoryOut) {
#if ORVIK_LIMITS_ALLOCATIONS
  const loop::EveryLine lines;
  scripted::Peer peer(kNeverFails);
  auto [tx, rx] = util::channel<transport::TransportMessage>();
  auto conn = transport::WebSocketConnection::serve(peer.opener(), std::nullopt, std::move(tx),
                                                    transport::WsConfig{}, kStopped);
  ASSERT_TRUE(conn.ok());
  Gate& gate = gate_at.emplace();
  gate.step = util::Step::MessageRead;
  util::watch_steps(&hold_at_gate);
  conn.value()->abort();
  std::unique_lock lk(gate.m);
  ASSERT_TRUE(gate.cv.wait_for(lk, kGuard, [&] { return gate.reached; })) << "the cut read never completed";
  auto sent = conn.value()->send_text_async("{}{}");
  answered_without_memory(gate, lk, sent, *conn.value());
  util::watch_steps(nullptr);
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// A send that the thread's write queue cannot take for want of memory, held
// by nobody else then (its sender has let go), is answered as it goes: the
// answer made at the connection's start, where a promise freed unanswered
// would ask for memory to make its broken-promise error.
TEST(ConnectionThread, ASendTheQueueCannotTakeIsAnswered) {
#if ORVIK_LIMITS_ALLOCATIONS
  scripted::Peer peer(kNeverFails);
  auto [tx, rx] = util::channel<transport::TransportMessage>();
  auto conn = transport::WebSocketConnection::serve(peer.opener(), std::nullopt, std::move(tx),
                                                    transport::WsConfig{}, kStopped);
  ASSERT_TRUE(conn.ok());
  // The queue's block is full after these: the next send asks for a new one.
  for (std::size_t i = 0; i + 1 < kWritesABlockHolds; ++i) ASSERT_TRUE(conn.value()->send_text("{}{}").ok());
  Gate& gate = gate_at.emplace();
  gate.step = util::Step::ConnectionSend;
  util::watch_steps(&hold_at_gate);
  auto sent = conn.value()->send_text_async("{}{}");
  std::unique_lock lk(gate.m);
  ASSERT_TRUE(gate.cv.wait_for(lk, kGuard, [&] { return gate.reached; })) << "the send never reached the thread";
  // Its failure ends the connection.
  answered_without_memory(gate, lk, sent, *conn.value());
  util::watch_steps(nullptr);
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

}  // namespace
