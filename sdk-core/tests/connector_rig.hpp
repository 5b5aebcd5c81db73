#pragma once
// A connector over scripted peers, a new peer for each connection, every
// stream through `faults`, and the calls a test makes on it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "orvik/ws_connector.hpp"
#include "scripted_peer.hpp"
#include "transport/base_websocket_client.hpp"

namespace rig {

using namespace orvik;
using Json = nlohmann::json;
using Kind = EventCode::Kind;
using std::chrono::milliseconds;

inline constexpr auto kGuard = scripted::Peer::kGuard;
inline constexpr auto kCallTimeout = std::chrono::seconds(100'000'000);
inline constexpr std::size_t kNeverFails = std::numeric_limits<std::size_t>::max();
inline constexpr std::chrono::hours kNever{1};
// No clock ends a connection here but those a path sets.
inline constexpr transport::ConnectionClocks kStopped{kNever, kNever, kNever};
// The heartbeat's second ping comes in a later second than the connect,
// so that it and the next go unanswered: two missed pongs end the connection.
inline constexpr transport::ConnectionClocks kBeating{milliseconds(1), milliseconds(1000), kNever};

inline models::Command<models::InventoryRequest> inventory() {
  return {models::Account{"6460", "1234567", "stock", "N"}, models::StockCommon{}, models::InventoryRequest{}, 1};
}

// The server's answer to each request frame (a header, then a body): a
// reply that names the request.
inline std::vector<std::string> answers(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) {
    const std::string id = Json::parse(request.substr(0, request.find("}{") + 1)).at("_requestID");
    out.push_back(Json{{"_requestID", id}, {"Z", 0}, {"_code", 0}}.dump() + Json{{"answers", id}}.dump());
  }
  return out;
}

class Rig {
 public:
  // `sends_events`: the test sends events of its own too (event_sender);
  // then the events never end for want of senders.
  explicit Rig(const transport::ConnectionClocks& clocks, bool sends_events = false) {
    auto [callback_tx, callbacks] = util::channel<CallbackMsg>();
    auto [event_tx, events] = event_channel();
    callbacks_ = std::move(callbacks);
    events_ = std::move(events);
    if (sends_events) event_sender_ = event_tx;
    auto open = faults.opener([this](boost::asio::io_context& ioc) { return peers_.back()->opener()(ioc); });
    connector = std::make_unique<WsConnector>(
        *boost::urls::parse_uri("wss://localhost/TASP/XCPXWS"), nullptr, std::nullopt, kCallTimeout,
        std::move(callback_tx), std::move(event_tx), std::make_shared<std::atomic<bool>>(true),
        ConnectorOpening{std::move(open), clocks, milliseconds(0)});
  }
  // The connections go before the peers they were opened on.
  ~Rig() { connector.reset(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  scripted::Peer& peer() { return *peers_.back(); }

  // The peer the next connection is opened on.
  void add_peer() { peers_.push_back(std::make_unique<scripted::Peer>(kNeverFails)); }

  // Connects afresh, to a new peer.
  Result<bool> open() {
    add_peer();
    return connector->connect();
  }

  // The same; true once connected and told so.
  bool connect() {
    auto connected = open();
    if (!connected) {
      ADD_FAILURE() << "connect: " << connected.error().display();
      return false;
    }
    const auto event = next_event();
    EXPECT_EQ(event, Kind::Connected) << "a connection's start follows the end of the one before, told once";
    return event == Kind::Connected;
  }

  // The next event but a missed pong; none within the guard.
  std::optional<Kind> next_event() {
    for (;;) {
      auto got = events_->recv_for(kGuard);
      if (!got.ok()) return std::nullopt;
      if (got.value->kind() != Kind::PongMissed) return got.value->kind();
    }
  }

  // A call whose frame's write has been answered; the server has taken the
  // frame when it went out.
  Result<PendingCall> call() {
    auto call = connector->start_call(inventory());
    if (call && call->sent.wait_for(kGuard) != std::future_status::ready) {
      ADD_FAILURE() << "a call's write is never answered";
      return transport::Timeout();
    }
    taken_ = peer().take_texts();
    return call;
  }

  // The event that tells the connection's end, once the server has answered
  // the client's close frame, if it sent one: the message loop waits for
  // the transport's end.
  std::optional<Kind> end_told() {
    if (peer().wait_close_or_gone().value_or(false)) peer().send_close();
    return next_event();
  }

  // A logout that the server answers: the event that tells the end.
  std::optional<Kind> logout() {
    connector->close();
    return end_told();
  }

  // The server answers the frames that reached it.
  void answer() {
    auto requests = std::move(taken_);
    for (auto& text : peer().take_texts()) requests.push_back(std::move(text));
    taken_.clear();
    peer().send_texts(answers(requests));
  }
  std::vector<std::string> answers_to_taken() { return answers(std::exchange(taken_, {})); }

  // What a connection that works does: it answers a call, then a logout
  // ends it as one.
  void expect_working() {
    auto again = call();
    answer();
    EXPECT_EQ(ended(again), "reply") << "the connection answers";
    EXPECT_EQ(logout(), Kind::ManualDisconnect);
  }

  // How a call ends: "reply" (its own), "closed" (ConnectionClosed) or what
  // else it came to.
  static std::string ended(Result<PendingCall>& call) {
    if (!call) return call.error().is<transport::ConnectionClosed>() ? "closed" : call.error().debug();
    auto reply = WsConnector::wait_reply(*call, kGuard);
    if (reply) return *reply.value() == Json{{"answers", call->id}} ? "reply" : json::compact(*reply.value());
    return reply.error().is<transport::ConnectionClosed>() ? "closed" : reply.error().debug();
  }

  orvik::CallbackReceiver& callbacks() { return *callbacks_; }
  const EventSender& event_sender() const { return *event_sender_; }

  scripted::StreamFaults faults;
  std::unique_ptr<WsConnector> connector;

 private:
  std::vector<std::unique_ptr<scripted::Peer>> peers_;
  std::optional<CallbackReceiver> callbacks_;
  std::optional<EventReceiver> events_;
  std::optional<EventSender> event_sender_;
  std::vector<std::string> taken_;
};

}  // namespace rig
