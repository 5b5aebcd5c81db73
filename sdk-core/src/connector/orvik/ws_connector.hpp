#pragma once
// A session's connector to the trading server: one connection at a time, its
// incoming-message thread, and the two families of service calls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/url/url.hpp>

#include "orvik/events.hpp"
#include "orvik/base/json.hpp"
#include "orvik/methods.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/models/command.hpp"
#include "orvik/models/realtime.hpp"
#include "orvik/base/secret_text.hpp"
#include "orvik/services.hpp"
#include "transport/waiting_call_registry.hpp"
#include "transport/websocket_connection.hpp"
#include "util/log.hpp"
#include "util/wait.hpp"

namespace orvik {

namespace cert {
class CertKeyPair;
}

// Secrets never reach a log line: the values of the members that record
// tables declare secret (passwords, signatures, tokens, keys) show as "***"
// in every sent or received text a line carries.

// What received text hides: every member any record declares secret,
// requests included, for a server may echo what it was sent.
inline constexpr json::SecretKeys kReceivedSecrets =
    models::secret_keys<models::AuthenticatePhase1, models::AuthenticatePhase2, models::DMAAuthenticate,
                        RequestSignature, models::RealtimeTokenReply, models::ApiKeyRequest, models::ApiKeyReply>();

// A received text as log lines show it.
std::string redacted_frame(std::string_view frame);
// How log lines show a received body: its secrets hidden as in any received
// text; read back, where it goes on, as received text is read.
inline constexpr json::BodyLines kReceivedBodyLines{redacted_frame, json::parse};

namespace detail {

// What one received text frame leads to: its log lines, a reply handed to
// its waiting call, a notice put on the callback channel. The
// incoming-message thread runs it for every text; the fuzz targets too.
// False when memory ran out and what the text was for (a call, a callback)
// may not have learnt of it: the connection must end.
bool handle_inbound_text(std::string_view text, transport::WaitingCallRegistry& registry,
                         const CallbackSender& callbacks);

// Writes the Debug line of a sent frame: the frame as sent but for the
// values of `secrets` and, when it is signed, of the signature's members.
// Without either the frame is written as it is, not copied.
void log_method_call(std::string_view frame, const json::SecretKeys* secrets, bool signed_body);

// The error text of a rejected order or fill notice; none for a notice that
// carries a record.
std::optional<std::string> notice_error(const json::Value& body);

// The text of a call's frame, the one its connection is handed: its header,
// then its body, signed by `signer` first when the call signs and a signer
// is given; its Debug line is written. A failed signature gives the
// signer's error and makes no frame.
Result<std::string> call_frame(MethodCall& call, const cert::CertKeyPair* signer, const json::SecretKeys* mask);

// What the connector shares with its incoming-message threads.
struct ConnectorShared {
  // `connected` is read without the lock; it changes only together with
  // `generation`, under the lock, so that an ending connection clears the
  // flag of no newer one.
  std::mutex m;
  std::atomic<bool> connected{true};
  std::uint64_t generation = 0;  // of the newest connection
  transport::WaitingCallRegistry registry{kReceivedBodyLines};
};

// One connection's own state.
struct ConnectionState {
  // Its life, in order; it never goes back.
  enum class Phase {
    Open,
    Closing,   // closed on purpose (logout, release): its end is no lost connection
    Finished,  // its incoming-message thread has told its end and is over
  };
  std::uint64_t generation = 0;

  // Open to Closing; a finished connection stays finished.
  void close() { enter(Phase::Closing); }
  // The incoming-message thread's last act, after its event.
  void finish() { enter(Phase::Finished); }
  Phase phase() const;
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  // Every change of phase; a phase already reached or passed is not entered again.
  void enter(Phase next);

  mutable std::mutex m_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Open;
};

// A connect under way. Its own thread opens the connection; the callers of
// `WsConnector::connect` wait for it beside their hosts holding no lock, and
// `close` abandons it: the opening stops at once, what it opened after all is
// cut, and its callers come back.
struct Opening {
  using Opened = Result<std::shared_ptr<transport::WebSocketConnection>>;

  // The thread's last act.
  void finish(Opened outcome);
  // Stops the opening and wakes its callers; `cut`: what it opened after all
  // too, as nobody will take it up.
  void abandon(bool cut);
  bool abandoned() const;
  // Ends its callers' pause at once: the connection it opened has ended, and
  // a new connect takes its place.
  void supersede();
  // Waits beside the thread's host, letting go of `held` meanwhile, until the
  // opening is over (`for_done`), it is abandoned or superseded, or `limit`
  // has passed.
  util::WaitOutcome wait(std::unique_lock<std::mutex>* held, std::chrono::nanoseconds limit, bool for_done);
  // Waits until `deadline` at the latest, beside no host, for the thread's outcome.
  bool wait_done(std::chrono::steady_clock::time_point deadline);

  transport::ConnectStop stop;
  // Under the connector's callers' lock; `opened` read there once taken up.
  std::thread thread;
  std::optional<transport::TransportReceiver> transport;
  std::optional<Opened> opened;
  int callers = 0;
  bool taken = false;                             // its outcome is in the connector
  std::optional<Error> no_memory;                 // made while memory is to spare
  std::chrono::steady_clock::time_point settled;  // the end of the pause after it

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool abandoned_ = false;
  bool superseded_ = false;
};
}  // namespace detail

// A call on its way: its frame handed to the connection, its reply to come.
struct PendingCall {
  std::string id;
  std::future<Result<void>> sent;  // the frame's write
  transport::ReplyReceiver reply;
  // A blocking call's request as its Trace lines show it (Trace only).
  std::optional<std::string> trace_text;
};

// How `WsConnector::connect` opens a connection: by default a WebSocket to
// the server URL, then a pause that lets the server's first messages queue
// up. A test hands in a stream of its own, served with the clocks given, and
// a pause of its own.
struct ConnectorOpening {
  transport::StreamOpener open;
  transport::ConnectionClocks clocks;
  std::chrono::milliseconds settle{500};
};

class WsConnector {
 public:
  using Signer = std::shared_ptr<const cert::CertKeyPair>;

  WsConnector(boost::urls::url server_url, Signer signer, std::optional<std::uint32_t> connection_id,
              std::chrono::nanoseconds call_timeout, CallbackSender callbacks, EventSender events,
              std::shared_ptr<std::atomic<bool>> logged_in, ConnectorOpening opening = {});
  WsConnector(const WsConnector&) = delete;
  WsConnector& operator=(const WsConnector&) = delete;
  ~WsConnector();

  // Opens a new connection and starts its incoming-message thread. An earlier
  // connection is ended first, and its disconnect event goes out before this
  // one's Connected. The connect and the pause after it are waits beside the
  // thread's host that let go of `held` (the lock the callers of this
  // connector share) meanwhile; a caller that comes while a connect is under
  // way waits for that one, unless the connection it opened has ended since:
  // then it connects afresh. Ended by `close`: ConnectionClosed.
  Result<bool> connect(std::unique_lock<std::mutex>* held = nullptr);
  // Shuts the connection down and stops its thread, and ends a connect under
  // way; returns at once.
  void close();

  // True while a connection is up and not being closed: otherwise a login
  // must connect first. False by the time any call is told the connection
  // has ended, though its incoming-message thread may not know it yet
  // (`connected` is still true then).
  bool usable() const;
  bool connected() const { return shared_->connected.load(); }

  void set_signer(Signer signer);

  // Sends a request of the blocking family; `wait_reply` then waits for it
  // holding no lock of the connector, so a caller's lock may cover just this.
  template <class Req>
  Result<PendingCall> start_call(const Req& req) {
    using S = Service<typename RequestTraits<Req>::payload>;
    auto call = send_call(S::opr, S::intf, RequestTraits<Req>::body(req), false, mask_of<Req>());
    if (call && log::enabled(log::Level::Trace)) call->trace_text = RequestTraits<Req>::debug(req);
    return call;
  }

  // Sends a request and waits for its reply; the reply's status is checked.
  template <class Req>
  Result<json::Tree> call_method(const Req& req) {
    auto call = start_call(req);
    if (!call) return call.error();
    return wait_reply(*call, call_timeout_);
  }

  // Sends an order request, signed when a certificate login set a signer,
  // and hands back the pending reply at once.
  template <class Req>
  Result<PendingCall> call_method_no_wait(const Req& req) {
    using S = Service<typename RequestTraits<Req>::payload>;
    return send_call(S::opr, S::intf, RequestTraits<Req>::body(req), true, mask_of<Req>());
  }

  // Waits for a call's frame to be written and for its reply, whose status
  // is checked. A frame that could not be written fails as a closed
  // connection. The wait stands beside the thread's host (util/wait.hpp).
  static Result<json::Tree> wait_reply(PendingCall& call, std::chrono::nanoseconds limit);
  static Result<json::Tree> wait_reply(transport::ReplyReceiver& rx, std::chrono::nanoseconds limit);

  std::chrono::nanoseconds call_timeout() const { return call_timeout_; }

  // The frame of `req` as call `id`: what `start_call` hands to the
  // connection, and `call_method_no_wait` too, signed by `signer` when one
  // is given.
  template <class Req>
  static Result<std::string> frame_of(const Req& req, std::string id, const cert::CertKeyPair* signer = nullptr) {
    using S = Service<typename RequestTraits<Req>::payload>;
    MethodCall call{std::move(id), RequestTraits<Req>::body(req), S::opr, S::intf, signer != nullptr};
    return detail::call_frame(call, signer, mask_of<Req>());
  }

 private:
  template <class Req>
  struct RequestTraits {
    using payload = Req;
    static json::Tree body(const Req& r) {
      json::Tree obj(json::Value::object());
      models::write_record(r, *obj);
      return obj;
    }
    static std::string debug(const Req& r) { return models::debug_text(r); }
    static constexpr json::SecretKeys secrets = models::secret_keys<Req>();
  };
  template <class P>
  struct RequestTraits<models::Command<P>> {
    using payload = P;
    static json::Tree body(const models::Command<P>& c) { return models::serialize_command(c); }
    static std::string debug(const models::Command<P>& c) { return models::debug_text(c); }
    // The body is flat: each part's declared secrets stand at its top.
    static constexpr json::SecretKeys secrets = models::secret_keys<models::Account, models::StockCommon, P>();
  };

  // The members a sent frame's log line hides (the request record's table);
  // null for a request that declares no secret: its frame shows as it is sent.
  using SecretMask = const json::SecretKeys*;
  template <class Req>
  static constexpr SecretMask mask_of() {
    // Whatever a request hides, its echo in a received text is hidden too.
    static_assert(kReceivedSecrets.contains(RequestTraits<Req>::secrets));
    return RequestTraits<Req>::secrets.empty() ? nullptr : &RequestTraits<Req>::secrets;
  }

  // Sends one frame: the call registered and its frame queued, or the
  // signing error (a failed signature sends nothing) or ConnectionClosed.
  Result<PendingCall> send_call(std::string_view opr, std::string_view intf, json::Tree body, bool sign,
                                SecretMask mask);

  boost::urls::url server_url_;
  std::optional<std::uint32_t> connection_id_;
  std::chrono::nanoseconds call_timeout_;
  CallbackSender callbacks_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> logged_in_;
  ConnectorOpening opening_;

  std::shared_ptr<detail::ConnectorShared> shared_ = std::make_shared<detail::ConnectorShared>();
  std::atomic<std::uint32_t> request_counter_{0};

  std::mutex signer_m_;
  Signer signer_;

  // Waits for the current connection's thread to end: `grace` for the closing
  // handshake, then the socket is cut. Joins the thread once it has ended.
  void retire(std::chrono::milliseconds grace);

  // The parts of `connect`: starting the opening's thread, waiting for it,
  // and taking its connection up.
  Result<std::shared_ptr<detail::Opening>> start_opening();
  Result<bool> await_opening(detail::Opening& opening, std::unique_lock<std::mutex>* held);
  void take_up(detail::Opening& opening);
  // Gives up the connect under way, if any.
  void abandon_opening();
  // Joins the threads of abandoned openings that are over, or (`all`) waits
  // a while for all of them together.
  void join_abandoned(bool all);

  std::shared_ptr<detail::Opening> connecting_;
  std::vector<std::shared_ptr<detail::Opening>> abandoned_;

  std::shared_ptr<transport::WebSocketConnection> websocket_;
  std::shared_ptr<detail::ConnectionState> state_;
  std::thread incoming_;
  std::mutex stop_m_;
  std::optional<util::Sender<bool>> stop_sender_;
};

}  // namespace orvik
