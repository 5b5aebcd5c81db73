#include "orvik/ws_connector.hpp"

#include <algorithm>
#include <future>
#include <new>
#include <thread>

#include "cert/cert.hpp"
#include "orvik/methods.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/models/realtime.hpp"
#include "orvik/types.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/steps.hpp"
#include "util/thread_start.hpp"
#include "util/told.hpp"
#include "util/wait.hpp"

namespace orvik {

using json::Value;
using transport::TransportMessage;

namespace {

constexpr std::string_view kTarget = "sdk_core::orvik::ws_connector";
constexpr std::string_view kNotify = "notify";
constexpr std::size_t kStopCapacity = 100;
// A connection being replaced or released gets this long for its closing
// handshake; then its socket is cut, which ends it at once.
constexpr auto kRetireGrace = std::chrono::milliseconds(1000);
constexpr auto kAfterAbort = std::chrono::milliseconds(5000);
// The transport gives up its socket within its close time-out.
constexpr auto kTransportEnd =
    std::chrono::duration_cast<std::chrono::milliseconds>(transport::kCloseTimeout) + std::chrono::seconds(2);

std::string first_chars(const std::string& text, std::size_t count) {
  // Count characters, not bytes, so no character is cut.
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

namespace detail {
namespace {

std::optional<std::string> string_member(const Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A rejected notice names its error instead of carrying a record.
std::optional<std::string> notice_error(const Value& body) {
  auto name = string_member(body, "txen");
  if (!name) name = string_member(body, "tten");
  if (!name) return std::nullopt;
  auto code = string_member(body, "txec");
  if (!code) code = string_member(body, "ttec");
  return "[" + *name + "]" + code.value_or("");
}

}  // namespace detail

namespace {

// Lets the incoming-message thread go on once its connection's Connected
// has been sent (true), or gives the connection up when it could not be
// (false). Telling it asks for no memory: a promise freed unset makes its
// error then, and that asks for some.
using GoSignal = util::Told<bool>;

struct ThreadArgs {
  std::shared_ptr<GoSignal> go;
  util::Receiver<bool> stop;
  transport::TransportReceiver transport;
  EventSender events;
  CallbackSender callbacks;
  std::optional<std::uint32_t> connection_id;
  std::chrono::nanoseconds call_timeout;
  std::shared_ptr<detail::ConnectorShared> shared;
  std::shared_ptr<transport::WebSocketConnection> connection;
  std::shared_ptr<detail::ConnectionState> state;
  std::shared_ptr<std::atomic<bool>> logged_in;
};

// Puts a notice's message on the callback channel.
void send_notice(const CallbackSender& callbacks, CallbackMsg out) {
  const bool filled = out.kind == CallbackMsg::Kind::Filled;
  if (callbacks.send(std::move(out))) return;
  if (filled) {
    log::error(kTarget, "send filled response error");
  } else {
    log::error(kTarget, "send order response error");
  }
}

// Hands a notice on to the callbacks; `handed_on` is set once it is queued,
// or its receiver is gone. A notice whose body cannot be read goes on with
// why, and no record.
void handle_notice(IncomingMessage&& msg, std::string_view text, const CallbackSender& callbacks,
                   bool& handed_on) {
  // Written out only when some line may show it; a body that was never read
  // shows as it came. A read body's text is written while its tree is
  // there, and its lines are made once the record is read and the tree freed.
  const bool shown = log::enabled(log::Level::Error);
  const bool came_unread = msg.unreadable.has_value();
  std::string body_text;
  std::optional<json::ReceivedBody::Written> written;
  if (shown && came_unread) body_text = redacted_frame(json::after_first_value(text));
  if (shown && !came_unread) written.emplace(msg.body.written());
  bool unread = came_unread;
  CallbackMsg out{};
  out.error = unread ? std::move(msg.unreadable) : detail::notice_error(*msg.body);
  out.kind = msg.kind == IncomingMessage::Kind::Order          ? CallbackMsg::Kind::Order
             : msg.kind == IncomingMessage::Kind::OrderChanged ? CallbackMsg::Kind::OrderChanged
                                                               : CallbackMsg::Kind::Filled;
  const bool filled = out.kind == CallbackMsg::Kind::Filled;
  // A notice that cannot be read still reaches the trader, as its error.
  if (!out.error) {
    if (filled) {
      auto fill = models::read_record<models::FilledData>(std::move(*msg.body));
      if (fill) {
        out.filled = std::move(fill.value());
      } else {
        out.error = fill.error().display();
      }
    } else {
      auto order = models::deserialize_order_result(std::move(*msg.body));
      if (order) {
        out.order = std::move(order.value());
      } else {
        out.error = order.error().display();
      }
    }
    unread = out.error.has_value();
  }
  if (written) body_text = std::move(*written).shown(msg.body, kReceivedBodyLines);
  msg.body = json::ReceivedBody();  // what reading the record left
  switch (out.kind) {
    case CallbackMsg::Kind::Order: log::info(kNotify, "[notify] body={}", body_text); break;
    case CallbackMsg::Kind::OrderChanged: log::info(kNotify, "[notify order_change] body={}", body_text); break;
    default: log::info(kNotify, "[notify filled] body={}", body_text); break;
  }
  if (unread) {
    if (filled) {
      log::error(kTarget, "unreadable fill notice: {}: {}", *out.error, body_text);
    } else {
      log::error(kTarget, "unreadable order notice: {}: {}", *out.error, body_text);
    }
  }
  send_notice(callbacks, std::move(out));
  handed_on = true;
}

void handle_incoming_messages(ThreadArgs a) {
  // Out of this thread a std::bad_alloc would end the process: its lines are
  // dropped when memory cannot hold them, and so is a pong-missed event.
  util::if_memory_allows([] { log::trace(kTarget, "Inside handle_incoming_messages thread"); });
  // Nothing of this connection is reported before its Connected, nor at
  // all when that could not be told: it is cut then.
  const bool started = a.go->wait();
  const auto chrome = [&] { return transport::id_debug(a.connection_id); };
  while (started) {
    if (auto stop = a.stop.try_recv(); stop.status != util::RecvStatus::Empty) {
      util::if_memory_allows([] { log::info(kTarget, "Transport incoming message loop received shutdown message"); });
      break;
    }
    auto got = a.transport.recv_for(a.call_timeout);
    if (got.status == util::RecvStatus::Timeout) {
      util::if_memory_allows([&] {
        log::error(kTarget, "Transport loop got a timeout while listening for messages (Chrome #{})", chrome());
      });
      break;
    }
    if (got.status == util::RecvStatus::Disconnected) {
      util::if_memory_allows([&] {
        log::error(kTarget, "Transport loop got disconnected from WS's sender (Chrome #{})", chrome());
      });
      break;
    }
    util::step(util::Step::IncomingMessage);
    TransportMessage& m = *got.value;
    if (m.kind == TransportMessage::Kind::Shutdown) {
      util::if_memory_allows([] { log::info(kTarget, "Received shutdown message inner"); });
      break;
    }
    if (m.kind == TransportMessage::Kind::PongMissed) {
      util::if_memory_allows([&] {
        if (!a.events.send(EventCode::Kind::PongMissed)) log::error(kTarget, "Pong missed event send error");
      });
      continue;
    }
    if (!detail::handle_inbound_text(m.text, a.shared->registry, a.callbacks)) {
      // What the message was for may never learn of it: the connection
      // ends, so that every call ends and the disconnect event tells the
      // application to log in again and catch up.
      util::if_memory_allows([&] {
        log::error(kTarget, "An incoming message of {} bytes could not be handed on for want of memory, "
                   "ending the connection", m.text.size());
      });
      break;
    }
  }

  const bool on_purpose = a.state->phase() == detail::ConnectionState::Phase::Closing;
  util::if_memory_allows([] { log::info(kTarget, "Shutting down message handling loop, send event to handler"); });
  const auto shut_down = [&] {
    if (started) {
      a.connection->shutdown();
    } else {
      a.connection->abort();
    }
  };
  bool shut = false;
  util::if_memory_allows([&] {
    shut_down();
    shut = true;
  });
  bool current;
  {
    std::lock_guard lk(a.shared->m);
    // Only the newest connection speaks for the connector.
    current = a.shared->generation == a.state->generation;
    if (current) a.shared->connected.store(false);
  }
  a.shared->registry.cancel_calls(a.state->generation);
  // A shutdown that memory could not hand to the connection's thread is
  // handed on once it can: the calls have ended meanwhile.
  if (!shut) util::until_memory_allows(shut_down);
  // The event tells of a connection whose socket and thread are gone.
  (void)a.connection->wait_ended(kTransportEnd);
  const bool lost = current && !on_purpose && a.logged_in->load();
  // The application cannot do without this event: it waits for memory.
  if (started) util::until_memory_allows([&] {
    if (!a.events.send(lost ? EventCode::Kind::Disconnect : EventCode::Kind::ManualDisconnect)) {
      util::if_memory_allows([] { log::error(kTarget, "disconnect event send error"); });
    }
  });
  a.state->finish();
}

}  // namespace

namespace detail {

namespace {

// A reply that reached the library but cannot be read still ends the calls
// it names, with the reason: waiting on would hold the callers for good.
void end_unread_call(transport::WaitingCallRegistry& registry, const std::optional<UnreadReply>& unread) {
  if (!unread) return;
  for (const auto& id : unread->request_ids) (void)registry.fail_call(id, transport::UnreadableReply(unread->why));
}

void dispatch_inbound_text(std::string_view text, transport::WaitingCallRegistry& registry,
                           const CallbackSender& callbacks, bool& notice_handed_on) {
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "[ws response body]{}", redacted_frame(text));
  auto classified = classify_incoming_message(text);
  if (!classified) {
    log::error(kTarget, "Incoming message isn't recognised as event or method response: {}", redacted_frame(text));
    if (const auto* e = classified.error().as<ClassifyError>()) end_unread_call(registry, e->unread_reply());
    return;
  }
  IncomingMessage& msg = classified.value();
  switch (msg.kind) {
    case IncomingMessage::Kind::MethodResponse:
      // A reply whose caller is gone is dropped with a warning; it does
      // not end the connection and fail every other call.
      (void)registry.resolve_call(std::move(msg.request_id), std::move(msg.body));
      break;
    case IncomingMessage::Kind::System: {
      const std::string body = msg.body.shown_freed(kReceivedBodyLines);
      log::info(kNotify, "[notify] systen body={}", body);
      log::warn(kTarget, "[ws system body]{}", body);
      break;
    }
    case IncomingMessage::Kind::Order:
    case IncomingMessage::Kind::OrderChanged:
    case IncomingMessage::Kind::Filled:
      handle_notice(std::move(msg), text, callbacks, notice_handed_on);
      break;
    case IncomingMessage::Kind::Calendar:
      break;
    case IncomingMessage::Kind::UnhandledNotify:
      log::error(kTarget, "notify else {}, need to handle", msg.body.shown_freed(kReceivedBodyLines));
      break;
    case IncomingMessage::Kind::Unrecognised:
      log::error(kTarget, "ws else body = {}", msg.body.shown_freed(kReceivedBodyLines));
      end_unread_call(registry, msg.unread_reply);
      break;
  }
}

}  // namespace

bool handle_inbound_text(std::string_view text, transport::WaitingCallRegistry& registry,
                         const CallbackSender& callbacks) {
  bool notice_handed_on = false;
  try {
    dispatch_inbound_text(text, registry, callbacks, notice_handed_on);
    return true;
  } catch (const std::bad_alloc&) {
  }
  // Memory ran out. What the frame built is gone by now; what it was for is
  // told, as far as memory allows: the calls its header names end with the
  // error, and a notice reaches its callback as one that cannot be read
  // does, with the error and no record. Where that fails too, the message
  // may have reached neither.
  bool told = true;
  try {
    end_unread_call(registry, UnreadReply{json::key_members(text, kRequestId).texts, std::string(util::kOutOfMemory)});
  } catch (const std::bad_alloc&) {
    told = false;
  }
  util::if_memory_allows(
      [&] { log::error(kTarget, "Memory ran out while reading an incoming message of {} bytes", text.size()); });
  if (!notice_handed_on) {
    try {
      if (const auto kind = notice_kind_of(text)) {
        CallbackMsg out{};
        out.kind = *kind == IncomingMessage::Kind::Filled  ? CallbackMsg::Kind::Filled
                   : *kind == IncomingMessage::Kind::Order ? CallbackMsg::Kind::Order
                                                           : CallbackMsg::Kind::OrderChanged;
        out.error = std::string(util::kNoticeOutOfMemory);
        send_notice(callbacks, std::move(out));
      }
    } catch (const std::bad_alloc&) {
      told = false;
    }
  }
  return told;
}

}  // namespace detail

std::string redacted_frame(std::string_view frame) { return json::hide_secrets(frame, kReceivedSecrets); }

namespace detail {

void log_method_call(std::string_view frame, const json::SecretKeys* secrets, bool signed_body) {
  if (!log::enabled(log::Level::Debug)) return;
  if (secrets == nullptr && !signed_body) {
    log::debug(kTarget, "[method call] = {}", frame);
    return;
  }
  static constexpr json::SecretKeys kSignature = models::secret_keys<RequestSignature>();
  // Both lists lie within kReceivedSecrets: together they fit.
  json::SecretKeys hidden;
  if (secrets != nullptr) hidden.add(*secrets);
  if (signed_body) hidden.add(kSignature);
  log::debug(kTarget, "[method call] = {}", json::hide_secrets(frame, hidden));
}

}  // namespace detail

WsConnector::WsConnector(boost::urls::url server_url, Signer signer, std::optional<std::uint32_t> connection_id,
                         std::chrono::nanoseconds call_timeout, CallbackSender callbacks, EventSender events,
                         std::shared_ptr<std::atomic<bool>> logged_in, ConnectorOpening opening)
    : server_url_(std::move(server_url)),
      connection_id_(connection_id),
      call_timeout_(call_timeout),
      callbacks_(std::move(callbacks)),
      events_(std::move(events)),
      logged_in_(std::move(logged_in)),
      opening_(std::move(opening)),
      signer_(std::move(signer)) {}

namespace detail {

void ConnectionState::enter(Phase next) {
  {
    std::lock_guard lk(m_);
    if (next <= phase_) return;
    phase_ = next;
  }
  if (next == Phase::Finished) cv_.notify_all();
}

ConnectionState::Phase ConnectionState::phase() const {
  std::lock_guard lk(m_);
  return phase_;
}

bool ConnectionState::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [this] { return phase_ == Phase::Finished; });
}

void Opening::finish(Opened outcome) {
  std::shared_ptr<transport::WebSocketConnection> unwanted;
  {
    std::lock_guard lk(m_);
    if (abandoned_ && outcome) unwanted = outcome.value();
    opened = std::move(outcome);
    done_ = true;
  }
  cv_.notify_all();
  if (unwanted) unwanted->abort();
}

void Opening::abandon(bool cut) {
  stop.stop();
  std::shared_ptr<transport::WebSocketConnection> unwanted;
  {
    std::lock_guard lk(m_);
    abandoned_ = true;
    if (cut && done_ && *opened) unwanted = opened->value();
  }
  cv_.notify_all();
  // Left to end by itself, as nobody takes it up, when memory cannot post this.
  if (unwanted) util::if_memory_allows([&] { unwanted->abort(); });
}

void Opening::supersede() {
  {
    std::lock_guard lk(m_);
    superseded_ = true;
  }
  cv_.notify_all();
}

bool Opening::wait_done(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [this] { return done_; });
}

bool Opening::abandoned() const {
  std::lock_guard lk(m_);
  return abandoned_;
}

util::WaitOutcome Opening::wait(std::unique_lock<std::mutex>* held, std::chrono::nanoseconds limit, bool for_done) {
  if (held) held->unlock();
  const auto outcome = util::wait_hosted(limit, [&](std::chrono::nanoseconds slice) {
    std::unique_lock lk(m_);
    // A condition's wait_for takes the slice as it is; keep it in range.
    return cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(slice, std::chrono::hours(24)),
                        [&] { return abandoned_ || superseded_ || (for_done && done_); });
  });
  if (held) held->lock();
  return outcome;
}

}  // namespace detail

// Memory that runs out here leaves nothing half done that could end the
// process: what cannot be posted to a connection's thread, the connection's
// own threads do once memory allows.
WsConnector::~WsConnector() {
  close();
  retire(kRetireGrace);
  join_abandoned(true);
  // What a failed connect could not give back for want of memory goes with
  // the session at the latest.
  transport::release_left_behind();
  util::if_memory_allows([] { log::info(kTarget, "dropping orvik websocket connector"); });
}

void WsConnector::retire(std::chrono::milliseconds grace) {
  if (!incoming_.joinable()) return;
  // A live connection being replaced is closed on purpose; one that is
  // already ending, its thread told of it or not yet, keeps the reason it
  // ends for.
  if (usable()) close();
  bool ended = state_->wait_finished(grace);
  if (!ended) {
    util::if_memory_allows([&] { websocket_->abort(); });
    ended = state_->wait_finished(kAfterAbort);
  }
  if (ended) {
    incoming_.join();
  } else {
    // It holds its own shares of everything it uses and ends by itself.
    util::if_memory_allows([] { log::warn(kTarget, "incoming message thread did not end in time"); });
    incoming_.detach();
  }
}

Result<bool> WsConnector::connect(std::unique_lock<std::mutex>* held) {
  // A connect whose connection has ended since (the server closed it, maybe
  // in the pause) is not joined: its callers would be told of a connection
  // that is gone. Those in its pause go on at once, and a new connect starts.
  if (connecting_ && connecting_->taken && !usable()) {
    connecting_->supersede();
    connecting_.reset();
  }
  if (!connecting_) {
    join_abandoned(false);
    // The earlier connection's end is reported before this one's start.
    retire(kRetireGrace);
    // Room to set the opening aside, so that abandoning it asks for no memory.
    abandoned_.reserve(abandoned_.size() + 1);
    auto started = start_opening();
    if (!started) return started.error();
    connecting_ = std::move(started.value());
  }
  const std::shared_ptr<detail::Opening> opening = connecting_;
  // However this caller leaves, memory that runs out included.
  struct Caller {
    WsConnector& self;
    const std::shared_ptr<detail::Opening>& opening;
    ~Caller() {
      // The last caller out lets go of an opening whose connection was taken up.
      if (--opening->callers == 0 && self.connecting_ == opening && opening->taken) self.connecting_.reset();
    }
  };
  ++opening->callers;
  const Caller caller{*this, opening};
  return await_opening(*opening, held);
}

Result<std::shared_ptr<detail::Opening>> WsConnector::start_opening() {
  auto opening = std::make_shared<detail::Opening>();
  auto [transport_tx, transport_rx] = util::channel<TransportMessage>();
  opening->transport.emplace(std::move(transport_rx));
  transport::WsConfig config;
  config.log_text = redacted_frame;
  // The thread holds its own copies and shares of all it uses: an abandoned
  // opening may end after the connector.
  // Made here: out of the thread, memory that runs out there would end the
  // process, and its callers must hear of the connect's end all the same.
  opening->no_memory = Error::message("memory ran out while connecting");
  auto open = [opening, url = std::string(server_url_.buffer()), id = connection_id_, tx = std::move(transport_tx),
               config, how = opening_]() mutable {
    util::step(util::Step::ConnectStarts);
    std::optional<detail::Opening::Opened> opened;
    try {
      opened.emplace(how.open ? transport::WebSocketConnection::serve(how.open, id, std::move(tx), config, how.clocks,
                                                                      &opening->stop)
                              : transport::WebSocketConnection::create(url, id, std::move(tx), config, &opening->stop));
    } catch (const std::bad_alloc&) {
      opened.emplace(*opening->no_memory);
    }
    // What it opened after all for a connect given up is cut as memory allows.
    util::if_memory_allows([&] { opening->finish(std::move(*opened)); });
  };
  try {
    opening->thread = util::start_thread(std::move(open));
  } catch (const std::system_error& e) {
    return Error::message(e.what());
  }
  return opening;
}

Result<bool> WsConnector::await_opening(detail::Opening& opening, std::unique_lock<std::mutex>* held) {
  auto waited = opening.wait(held, std::chrono::nanoseconds::max(), true);
  if (opening.abandoned()) return transport::ConnectionClosed();
  if (waited == util::WaitOutcome::Interrupted) {
    // A connect that nobody waits for any more is given up.
    if (opening.callers == 1 && !opening.taken) abandon_opening();
    return util::Interrupted();
  }
  if (!opening.taken) take_up(opening);
  if (!*opening.opened) return opening.opened->error();
  // The pause that lets the server's first messages queue up.
  waited = opening.wait(held, opening.settled - std::chrono::steady_clock::now(), false);
  if (opening.abandoned()) return transport::ConnectionClosed();
  if (waited == util::WaitOutcome::Interrupted) return util::Interrupted();
  return true;
}

void WsConnector::take_up(detail::Opening& opening) {
  opening.taken = true;
  // Its outcome is the thread's last act.
  opening.thread.join();
  detail::Opening::Opened& conn = *opening.opened;
  if (!conn) {
    if (connecting_.get() == &opening) connecting_.reset();
    return;
  }
  // Until its thread runs, the connection is given up however this ends,
  // memory that runs out included: without its thread it could never answer
  // a call.
  struct GiveUp {
    WsConnector& self;
    detail::Opening& opening;
    bool kept = false;
    ~GiveUp() {
      if (kept) return;
      if (self.connecting_.get() == &opening) self.connecting_.reset();
      if (!*opening.opened) return;
      try {
        opening.opened->value()->abort();
      } catch (const std::bad_alloc&) {
        // Dropped all the same: its thread ends once the connection does.
      }
    }
  } give_up{*this, opening};
  auto [stop_tx, stop_rx] = util::channel<bool>(kStopCapacity);
  auto state = std::make_shared<detail::ConnectionState>();
  {
    std::lock_guard lk(shared_->m);
    state->generation = shared_->generation + 1;
  }
  auto go = std::make_shared<GoSignal>();
  log::trace(kTarget, "Starting handle_incoming_messages");
  ThreadArgs args{go,           std::move(stop_rx), std::move(*opening.transport), events_, callbacks_, connection_id_,
                  call_timeout_, shared_,           conn.value(),                  state,   logged_in_};
  std::thread thread;
  try {
    thread = util::start_thread([args = std::move(args)]() mutable { handle_incoming_messages(std::move(args)); });
  } catch (const std::system_error& e) {
    // Without its thread the connection could never answer a call.
    conn.value()->abort();
    conn = Error::message(e.what());
    if (connecting_.get() == &opening) connecting_.reset();
    return;
  } catch (const std::bad_alloc&) {
    // Memory could not hold the thread or its storage: the connect's own end.
    util::if_memory_allows([&] { conn.value()->abort(); });
    conn = *opening.no_memory;
    if (connecting_.get() == &opening) connecting_.reset();
    return;
  }
  give_up.kept = true;
  {
    std::lock_guard lk(shared_->m);
    shared_->generation = state->generation;
    shared_->connected.store(true);
  }
  websocket_ = conn.value();
  state_ = state;
  incoming_ = std::move(thread);
  {
    std::lock_guard lk(stop_m_);
    stop_sender_ = std::move(stop_tx);
  }
  bool told = true;
  try {
    if (!events_.send(EventCode::Kind::Connected)) {
      util::if_memory_allows([] { log::error(kTarget, "send ws connected info error"); });
    }
  } catch (const std::bad_alloc&) {
    told = false;
  }
  if (!told) {
    // A connection whose start cannot be told is given up, and its end is
    // not told either: closed, it is no longer usable, and its thread cuts it.
    state->close();
    go->tell(false);
    conn = *opening.no_memory;
    if (connecting_.get() == &opening) connecting_.reset();
    return;
  }
  go->tell(true);
  opening.settled = std::chrono::steady_clock::now() + opening_.settle;
}

void WsConnector::abandon_opening() {
  if (!connecting_) return;
  // Set aside first, in the room `connect` made: memory that runs out below
  // leaves no abandoned opening for the next connect to join.
  const std::shared_ptr<detail::Opening> opening = std::move(connecting_);
  if (opening->thread.joinable()) abandoned_.push_back(opening);
  // A connection taken up is closed as any other; only one not taken is cut.
  opening->abandon(!opening->taken);
}

void WsConnector::join_abandoned(bool all) {
  // One wait for all of them: those still held by what their stop cannot
  // reach (name resolution) do not hold the release up one after another.
  const auto deadline = std::chrono::steady_clock::now() + (all ? kAfterAbort : std::chrono::milliseconds(0));
  std::erase_if(abandoned_, [all, deadline](const std::shared_ptr<detail::Opening>& o) {
    // Once given up, nothing it waits for holds it long; past its outcome
    // the thread only returns.
    if (o->wait_done(deadline)) {
      o->thread.join();
      return true;
    }
    if (!all) return false;
    util::if_memory_allows([] { log::warn(kTarget, "connect thread did not end in time"); });
    o->thread.detach();
    return true;
  });
}

void WsConnector::close() {
  abandon_opening();
  if (state_) state_->close();
  // A shutdown that memory cannot post is the incoming-message thread's, on
  // the stop below: it posts it once memory allows.
  if (websocket_) util::if_memory_allows([&] { websocket_->shutdown(); });
  // Whoever waits for a reply learns at once that none will come, not only
  // once the closing handshake is over.
  if (state_) shared_->registry.cancel_calls(state_->generation);
  std::lock_guard lk(stop_m_);
  // A full stop channel already holds a stop: never wait for room here.
  if (stop_sender_) (void)stop_sender_->try_send(true);
}

bool WsConnector::usable() const {
  // The connection knows of its end before its incoming-message thread
  // clears `connected`, and before any call hears of it.
  return shared_->connected.load() && (!state_ || state_->phase() == detail::ConnectionState::Phase::Open) &&
         (!websocket_ || websocket_->usable());
}

void WsConnector::set_signer(Signer signer) {
  std::lock_guard lk(signer_m_);
  signer_ = std::move(signer);
}

namespace detail {

Result<std::string> call_frame(MethodCall& call, const cert::CertKeyPair* signer, const json::SecretKeys* mask) {
  const std::string header = build_request_header(call);
  const bool signed_body = call.sign && signer != nullptr;
  if (signed_body) {
    if (auto signed_ok = sign_request(*signer, *call.params); !signed_ok) return signed_ok.error();
  }
  std::string frame = frame_text(header, *call.params);
  log_method_call(frame, mask, signed_body);
  return frame;
}

}  // namespace detail

Result<PendingCall> WsConnector::send_call(std::string_view opr, std::string_view intf, json::Tree body, bool sign,
                                           SecretMask mask) {
  if (!usable() || !websocket_) return transport::ConnectionClosed();
  MethodCall call{std::to_string(request_counter_.fetch_add(1)), std::move(body), opr, intf, sign};
  Signer signer;
  if (call.sign) {
    std::lock_guard lk(signer_m_);
    signer = signer_;
  }
  auto frame = detail::call_frame(call, signer.get(), mask);
  if (!frame) return frame.error();
  auto rx = shared_->registry.register_call(call.request_id, state_->generation);
  // The write is waited for with the reply, outside the caller's locks: a
  // peer that stops reading must not hold up a logout.
  std::future<Result<void>> sent;
  try {
    sent = websocket_->send_text_async(std::move(frame.value()));
  } catch (const std::bad_alloc&) {
    // Never sent: nothing will answer it.
    util::if_memory_allows([&] { shared_->registry.deregister_call(std::move(call.request_id)); });
    throw;
  }
  return PendingCall{std::move(call.request_id), std::move(sent), std::move(rx), std::nullopt};
}

Result<json::Tree> WsConnector::wait_reply(PendingCall& call, std::chrono::nanoseconds limit) {
  std::optional<Result<void>> written;
  try {
    written = util::get_hosted(call.sent);
  } catch (const std::future_error&) {
    // The connection went before it could say: the frame never went out.
    written = Result<void>(transport::ConnectionClosed());
  }
  if (!written) return util::Interrupted();
  // A frame that cannot go out means the connection is broken, however it
  // ended: the call fails like those that wait for their reply. Its
  // registration goes with the connection.
  if (!*written) return transport::ConnectionClosed();
  util::step(util::Step::CallerWaits);
  if (!call.trace_text) return wait_reply(call.reply, limit);
  log::trace(kTarget, "sent method call to browser via websocket");
  log::trace(kTarget, "waiting for response from call registry: {} {}", call.id, first_chars(*call.trace_text, 400));
  auto reply = wait_reply(call.reply, limit);
  log::trace(kTarget, "received response for: {} {}", call.id, *call.trace_text);
  return reply;
}

Result<json::Tree> WsConnector::wait_reply(transport::ReplyReceiver& rx, std::chrono::nanoseconds limit) {
  auto got = util::recv_hosted(rx, limit);
  switch (got.status) {
    case util::HostedStatus::Interrupted: return util::Interrupted();
    case util::HostedStatus::Timeout: return transport::Timeout();
    // The registry let go of the call without an answer: nothing will come.
    case util::HostedStatus::Disconnected: return transport::ConnectionClosed();
    case util::HostedStatus::Ok: break;
  }
  transport::CallReply& reply = *got.value;
  if (!reply.ok()) return reply.error();
  return check_response(std::move(reply.value()));
}

}  // namespace orvik
