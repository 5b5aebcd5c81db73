#include "transport/websocket_connection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/ranges.h>

#include "transport/base_websocket_client.hpp"
#include "transport/waiting_call_registry.hpp"
#include "transport/ws_open.hpp"
#include "util/utf8.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/steps.hpp"
#include "util/thread_start.hpp"
#include "util/told.hpp"

namespace orvik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "sdk_core::transport::websocket_connection";
constexpr std::uint8_t kRedirectLimit = 254;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<unsigned> byte_list(std::string_view payload) {
  return std::vector<unsigned>(reinterpret_cast<const unsigned char*>(payload.data()),
                               reinterpret_cast<const unsigned char*>(payload.data()) + payload.size());
}

// How the reader reports the error that ended its loop.
struct ReadEnd {
  bool io = false;     // an I/O error: the "WS IO Error" line
  std::string debug;   // the error in debug form
};

ReadEnd classify_read_error(const error_code& ec) {
  if (ec == websocket::error::closed) return {false, "ConnectionClosed"};
  // The stream ended without a close frame (a TLS stream without its closure alert too).
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return {false, "Protocol(ResetWithoutClosingHandshake)"};
  }
  // The socket was given up on this side (close time-out, abort).
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return {false, "AlreadyClosed"};
  if (ec.category() == asio::error::get_system_category()) return {true, fmt::format("Io({:?})", ec.message())};
  return {false, ws_error_from(ec).debug()};
}

}  // namespace

namespace detail {

// A connection's io_context, whose services can be shut down before its end:
// that destroys every handler still under way, and with them what they hold
// (the opening's stream). Where a WebSocket stream still lives, Beast's
// service asks for memory as it shuts down (a vector of its streams); the
// io_context's destructor could only end the process where that fails,
// here it is told.
class ConnectionIo : public asio::io_context {
 public:
  ConnectionIo() : asio::io_context(1) {
    // Beast's WebSocket stream enters itself in its io_context's service
    // after the stream beneath it is made and before it makes its timer; one
    // whose timer cannot be made stays entered, freed, and the service's end
    // would follow it. The first timer of an io_context makes the timer
    // service, which asks for memory. A TCP stream beneath has made it with
    // its own timers; one with no timer (Beast's test stream, which the
    // tests open connections on) has not: it is made here, before any stream.
    const asio::steady_timer first(*this);
  }

  // True once every service is shut down: then the destructor asks for no
  // memory. False where memory ran out on the way; it may be tried again.
  bool try_shutdown() noexcept {
    try {
      shutdown();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  ConnectionIo* next_left = nullptr;  // in the list of those left behind
};

namespace {

// The io_contexts left behind, linked through their own member: leaving one
// asks for no memory.
std::mutex left_m;
ConnectionIo* left_first = nullptr;

// Gives `io` back now where its end asks for no memory; otherwise it is left
// behind for `release_left_behind`.
void give_back(std::unique_ptr<ConnectionIo> io) noexcept {
  if (!io || io->try_shutdown()) return;
  std::lock_guard lk(left_m);
  io->next_left = left_first;
  left_first = io.release();
}

}  // namespace

// A text handed to the connection's thread to write. It is answered once,
// however the connection ends: a promise freed unanswered breaks, and the
// error that makes needs memory, which may be out (the process would end).
// So one that nobody answered answers as it goes, with the connection's end
// made when the connection started.
class PendingWrite {
 public:
  // `usable`: its connection's flag, which outlives the write.
  PendingWrite(std::string text, Result<void> gone, std::atomic<bool>& usable)
      : text(std::move(text)), gone_(std::move(gone)), usable_(usable) {}
  ~PendingWrite() { answer(gone_); }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  std::future<Result<void>> future() { return done_.get_future(); }

  // The first answer counts; a later one (a write in flight whose completion
  // comes after the connection's end answered it) is dropped.
  void answer(Result<void> outcome) noexcept {
    if (answered_) return;
    answered_ = true;
    // A write that fails ends the connection (or finds it ending): its
    // caller, told so, must find the connection unusable, even before the
    // connection's thread has moved on to its end.
    if (!outcome) usable_.store(false);
    done_.set_value(std::move(outcome));
  }

  const std::string text;

 private:
  Result<void> gone_;
  std::atomic<bool>& usable_;
  std::promise<Result<void>> done_;
  bool answered_ = false;
};

// A connection's life, in the order it goes through it; it never goes back.
enum class Phase {
  Open,           // reading; sends and the heartbeat go on
  CloseSent,      // our close frame is on its way: no more sends
  CloseReceived,  // the server's close frame came (its line is written)
  Cut,            // the socket was given up on this side: the read is ending
  CutAfterClose,  // the same once the server's close frame had come
  Ended,          // the read loop is over and the message loop told
  Stopped,        // the thread no longer serves: nothing more can be posted
  Released,       // the thread has given the socket and itself up
};

// Everything the connection's thread and the connection share. Members other
// than those under `m` and the atomics are touched on the io thread only.
struct Socket {
  std::mutex m;
  std::condition_variable ended_cv;
  Phase phase = Phase::Open;  // under m; changed in `enter` only
  // False once the connection has left Open, or a write was answered with a
  // failure: set before anyone is told of the end. Read without the lock;
  // it outlives the writes, which hold on to it.
  std::atomic<bool> usable{true};

  // Held apart from the socket, so that it can be given back on its own: see
  // `give_back`.
  std::unique_ptr<ConnectionIo> ioc = std::make_unique<ConnectionIo>();
  std::unique_ptr<WsStream> ws;
  std::optional<std::uint32_t> id;
  std::function<std::string(std::string_view)> log_text;
  std::optional<std::size_t> max_message;
  ConnectionClocks clocks;
  std::atomic<std::int64_t> last_pong{0};

  beast::flat_buffer buffer;
  TransportSender tx;
  bool ping_in_flight = false;
  std::deque<std::shared_ptr<PendingWrite>> writes;
  bool writing = false;
  std::optional<asio::steady_timer> close_timer;
  std::optional<asio::steady_timer> heartbeat;
  bool missed_before = false;
  std::int64_t ping_second = 0;
  // The answers to writes that the connection can no longer take, made while
  // memory is to spare: copying one asks for none.
  const Result<void> closed = WsError(WsError::Kind::AlreadyClosed, "");
  const Result<void> after_close = WsError(WsError::Kind::Protocol, "Sending after closing is not allowed");
  // A read, ping or handler that memory failed ended the connection.
  std::atomic<bool> ran_out{false};
  // Told by the thread once it has run what was done before it ran (the
  // first read and ping): whether the connection is still open.
  util::Told<bool> started;

  // A socket whose thread never gave it up (an opening that failed or was
  // stopped) may leave handlers under way in its io_context, holding the
  // opening's stream: they go with it, as memory allows, after what is
  // bound to it here.
  ~Socket() { give_up_io(); }
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Phase current() {
    std::lock_guard lk(m);
    return phase;
  }

  // Every change of phase, with what it brings; a phase already reached or
  // passed is not entered again.
  void enter(Phase next) {
    {
      std::lock_guard lk(m);
      if (next <= phase) return;
      phase = next;
      usable.store(false);
    }
    switch (next) {
      case Phase::Open:
        break;
      case Phase::CloseSent:
      case Phase::CloseReceived:
        // The heartbeat lives while the connection does: it stops as soon as
        // either side starts closing. A peer that never ends the closing
        // handshake loses the socket after the time-out.
        stop_heartbeat();
        if (!close_timer) {
          close_timer.emplace(*ioc, clocks.close_timeout);
          close_timer->async_wait([this](error_code ec) {
            if (ec) return;
            util::step(util::Step::CloseTimer);
            cut();
          });
        }
        break;
      case Phase::Cut:
      case Phase::CutAfterClose:
        ws->abort();
        break;
      case Phase::Ended:
        // Nobody reads the socket any more, so it is given up, and with it
        // every operation still under way.
        stop_heartbeat();
        if (close_timer) close_timer->cancel();
        ws->abort();
        // The message loop learns of the end even when memory has run out:
        // by the shutdown message, or else by the channel's closing.
        try {
          log::info(kTarget, "Sending shutdown message to message handling loop");
          if (!tx.send(TransportMessage::Shutdown())) {
            log::warn(kTarget, "Couldn't send message to transport loop telling it to shut down");
          }
        } catch (const std::bad_alloc&) {
        }
        tx.reset();
        try {
          log::trace(kTarget, "Quit loop msg dispatching loop");
        } catch (const std::bad_alloc&) {
        }
        break;
      case Phase::Stopped:
        break;
      case Phase::Released:
        ended_cv.notify_all();
        break;
    }
  }

  // Gives the socket up on this side; the read then ends.
  void cut() { enter(current() == Phase::CloseReceived ? Phase::CutAfterClose : Phase::Cut); }

  // Whatever escaped a handler of this thread left it half done: a write
  // never started, a timer never re-armed, a read given up. The connection
  // ends as for a failed read.
  void end_after_failure(const char* what) noexcept {
    try {
      log::error(kTarget, "unexpected failure in the reader: {}", what);
    } catch (const std::bad_alloc&) {
    }
    enter(Phase::Ended);
  }

  // A write or ping that failed leaves the stream unusable while its read
  // goes on: every later write would fail with nothing told. The connection
  // ends instead, as for a failed read; one that is closing ends by its close.
  void end_after_failed_write() {
    if (current() == Phase::Open) cut();
  }

  // Runs `f` on the io thread; false once the thread no longer serves.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(m);
    if (phase >= Phase::Stopped) return false;
    asio::post(*ioc, std::forward<F>(f));
    return true;
  }

  // A message is read in parts, so that its size is known from its frame
  // header before the buffer grows to hold it.
  void start_read() {
    ws->async_read_some(buffer, [this](error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(const error_code& ec) {
    util::step(util::Step::MessageRead);
    if (!ec) {
      // What is read so far and the rest of the current frame; later frames
      // of a fragmented message are not known yet.
      const std::uint64_t at_least = buffer.size() + ws->frame_rest();
      if (max_message && at_least > *max_message) {
        log::error(kTarget, "Received message of at least {} bytes is over the limit of {} bytes, ending the connection",
                   at_least, *max_message);
        enter(Phase::Ended);
        return;
      }
      try {
        take_message();
      } catch (const std::bad_alloc&) {
        end_out_of_memory(at_least);
      }
      return;
    }
    log::trace(kTarget, "received message = Err({})", classify_read_error(ec).debug);
    switch (current()) {
      case Phase::CloseReceived:
      case Phase::CutAfterClose:
        // The server's close frame ended the loop; its line is written.
        break;
      case Phase::CloseSent:
        // Our closing handshake read the server's answer itself.
        log_close_frame();
        break;
      default:
        if (detail::failed_for_memory(ec)) {
          ran_out = true;
          log::error(kTarget, "Memory ran out while receiving a message of at least {} bytes, ending the connection",
                     buffer.size() + ws->frame_rest());
        } else {
          log::debug(kTarget, "{}", read_end_line(ec, id));
        }
        break;
    }
    enter(Phase::Ended);
  }

  // Hands a complete message over and reads on; a part of one is only read on.
  void take_message() {
    if (!ws->is_message_done()) {
      start_read();
      return;
    }
    const bool text_frame = ws->got_text();
    std::string text = text_frame ? beast::buffers_to_string(buffer.data())
                                  : util::utf8_lossy(beast::buffers_to_string(buffer.data()));
    if (log::enabled(log::Level::Trace)) {
      if (text_frame || log_text) {
        const std::string shown = log_text ? log_text(text) : text;
        log::trace(kTarget, "received message = Ok({}({:?}))", text_frame ? "Text" : "Binary", std::string_view(shown));
      } else {
        log::trace(kTarget, "received message = Ok(Binary({}))", byte_list(beast::buffers_to_string(buffer.data())));
      }
    }
    buffer.consume(buffer.size());
    if (!tx.send(TransportMessage::Text(std::move(text)))) {
      enter(Phase::Ended);
      return;
    }
    start_read();
  }

  // Memory ran out while a message was taken in: no read is under way any
  // more, so the connection ends now, as for any failed read, rather than
  // going unread until the heartbeat gives up on it.
  void end_out_of_memory(std::uint64_t at_least) {
    ran_out = true;
    buffer = beast::flat_buffer();  // room for the line and the shutdown
    try {
      log::error(kTarget, "Memory ran out while receiving a message of at least {} bytes, ending the connection",
                 at_least);
    } catch (const std::bad_alloc&) {
    }
    enter(Phase::Ended);
  }

  // Runs inside the stream's read, which anything thrown here would leave
  // half done, holding the stream's locks: nothing escapes. A line that
  // memory cannot hold is dropped; a close frame that cannot be taken in
  // ends the connection.
  void on_control(ControlKind kind, std::string_view payload) noexcept {
    util::step(util::Step::ControlFrame);
    switch (kind) {
      case ControlKind::Ping:
        // The pong with the same payload goes out within the running read.
        try {
          if (log::enabled(log::Level::Trace)) {
            log::trace(kTarget, "received ping = {}", byte_list(payload));
            log::trace(kTarget, "done ping");
          }
        } catch (const std::bad_alloc&) {
        }
        break;
      case ControlKind::Pong:
        last_pong.store(now_seconds());
        try {
          if (log::enabled(log::Level::Trace)) log::trace(kTarget, "received pong = {}", byte_list(payload));
        } catch (const std::bad_alloc&) {
        }
        break;
      case ControlKind::Close:
        // The read completes only once the server also ends the TCP
        // connection; a server that keeps it open loses it after the time-out.
        try {
          enter(current() == Phase::Cut ? Phase::CutAfterClose : Phase::CloseReceived);
        } catch (const std::exception&) {
          // Without its time-out the close might never end.
          enter(Phase::Ended);
          return;
        }
        try {
          log_close_frame();
        } catch (const std::bad_alloc&) {
        }
        break;
    }
  }

  void log_close_frame() {
    auto reason = ws->reason();
    log::trace(kTarget, "received close = Some(CloseFrame {{ code: {}, reason: {:?} }})",
               static_cast<unsigned>(reason.code), std::string_view(reason.reason.data(), reason.reason.size()));
  }

  void enqueue_write(std::shared_ptr<PendingWrite> w) {
    util::step(util::Step::ConnectionSend);
    const Phase p = current();
    if (p >= Phase::Cut) {
      w->answer(closed);
      return;
    }
    if (p != Phase::Open) {
      w->answer(after_close);
      return;
    }
    // A write the queue cannot take answers as it goes, and the failure ends
    // the connection.
    writes.push_back(std::move(w));
    if (!writing) write_next();
  }

  // A write that is never started stays queued, and is answered when the
  // thread ends.
  void write_next() {
    writing = true;
    ws->async_write_text(writes.front()->text, [this](error_code ec, std::size_t) { on_written(ec); });
  }

  void on_written(const error_code& ec) {
    util::step(util::Step::ConnectionWriteDone);
    const std::shared_ptr<PendingWrite> done = std::move(writes.front());
    writes.pop_front();
    // An error that memory cannot hold leaves `done` to answer as it goes.
    done->answer(ec ? Result<void>(ws_error_from(ec)) : Result<void>{});
    if (ec) end_after_failed_write();
    if (writes.empty()) {
      writing = false;
    } else {
      write_next();
    }
  }

  void start_heartbeat() {
    heartbeat.emplace(*ioc);
    heartbeat_ping();
  }

  void stop_heartbeat() {
    if (heartbeat) heartbeat->cancel();
  }

  bool heartbeat_over() { return current() != Phase::Open; }

  // Memory that runs out anywhere in the heartbeat ends the connection (the
  // thread's guard sees to it): a heartbeat that stopped would leave a dead
  // connection looking alive.
  void heartbeat_ping() {
    if (!ping_in_flight) {
      ping_in_flight = true;
      ws->async_ping([this](error_code ec) {
        ping_in_flight = false;
        if (!ec) return;
        if (detail::failed_for_memory(ec)) ran_out = true;
        end_after_failed_write();
      });
    }
    ping_second = now_seconds();
    heartbeat->expires_after(clocks.pong_wait);
    heartbeat->async_wait([this](error_code ec) {
      if (ec || heartbeat_over()) return;
      util::step(util::Step::HeartbeatCheck);
      heartbeat_check();
    });
  }

  void heartbeat_check() {
    if (pong_answered(last_pong.load(), ping_second)) {
      missed_before = false;
    } else {
      if (!tx.send(TransportMessage::PongMissed())) {
        log::warn(kTarget, "Couldn't send message to transport loop telling it pong missed");
      }
      if (missed_before) {
        log::warn(kTarget, "decide to be disconnect");
        if (!tx.send(TransportMessage::Shutdown())) {
          log::warn(kTarget, "Couldn't send message to transport loop telling it to shut down");
        }
        return;
      }
      missed_before = true;
    }
    heartbeat->expires_after(clocks.ping_pause);
    heartbeat->async_wait([this](error_code ec) {
      if (ec || heartbeat_over()) return;
      util::step(util::Step::HeartbeatPing);
      heartbeat_ping();
    });
  }

  void start_close() {
    util::step(util::Step::ConnectionClose);
    if (current() != Phase::Open) return;
    // A stream that has failed can take no close frame, nor read an answer:
    // it is given up at once rather than after the time-out.
    if (!ws->is_open()) {
      cut();
      return;
    }
    enter(Phase::CloseSent);
    ws->async_close([this](error_code ec) {
      if (!ec) return;
      const Phase p = current();
      if (p != Phase::CloseSent && p != Phase::CloseReceived) return;  // cut on this side
      log::debug(kTarget, "Couldn't shut down WS connection for SDK {}: {}", id_debug(id), ws_error_from(ec).display());
      cut();
    });
  }

  // On the io thread once its run is over: refuse further work and answer
  // what was posted meanwhile (with the answers made beforehand).
  void drain() {
    util::step(util::Step::ConnectionDrain);
    enter(Phase::Stopped);
    ioc->restart();
    ioc->poll();
  }

  // What is bound to the io_context goes first, then the io_context itself.
  void give_up_io() noexcept {
    heartbeat.reset();
    close_timer.reset();
    ws.reset();
    give_back(std::move(ioc));
  }

  // Gives up the socket and the io_context; nothing runs them any more, so
  // a write still queued is answered now.
  void discard() {
    while (!writes.empty()) {
      writes.front()->answer(closed);
      writes.pop_front();
    }
    tx.reset();
    give_up_io();
    enter(Phase::Released);
  }
};

}  // namespace detail

namespace {

// Runs the socket's io_context until the read loop has ended and every
// operation has finished, then gives everything up. `failed`: the
// connection has ended for a failure already.
void serve_to_the_end(const std::shared_ptr<detail::Socket>& s, bool failed) {
  // Whatever escapes a handler ends the connection (out of this thread it
  // would end the process). Then all that is under way completes at once,
  // the socket given up and the clocks stopped, so the rest is only polled:
  // an operation of the stream's left waiting for a lock that the failed
  // handler held would keep a run from ever returning.
  auto guarded = [&](auto work) {
    for (;;) {
      try {
        work();
        return;
      } catch (const std::exception& e) {
        s->end_after_failure(e.what());
        failed = true;
      }
    }
  };
  guarded([&] {
    if (failed) {
      s->ioc->poll();
    } else {
      s->ioc->run();
    }
  });
  guarded([&] { s->drain(); });
  s->discard();
}

// The connection's thread: runs the socket's io_context, which reads
// continuously, runs the heartbeat and carries out the sends and closes
// posted by other threads. It returns once the read loop has ended and every
// operation has finished.
void msg_dispatching_thread_main(std::shared_ptr<detail::Socket> s) {
  try {
    log::trace(kTarget, "Starting msg dispatching loop");
  } catch (const std::bad_alloc&) {
  }
  // The first read and ping took their first steps on the opening's thread,
  // and one that failed there has its end waiting: run now, so that the
  // opening hears of a connection that ended before it is handed on.
  bool failed = false;
  try {
    s->ioc->poll();
  } catch (const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) s->ran_out = true;
    s->end_after_failure(e.what());
    failed = true;
  }
  s->started.tell(s->current() == detail::Phase::Open);
  serve_to_the_end(s, failed);
}

}  // namespace

std::string read_end_line(const error_code& ec, std::optional<std::uint32_t> id) {
  const ReadEnd end = classify_read_error(ec);
  if (end.io) return fmt::format("WS IO Error for Chrome #{}: {}", id_debug(id), ec.message());
  return end.debug;
}

void release_left_behind() noexcept {
  detail::ConnectionIo* left = nullptr;
  {
    std::lock_guard lk(detail::left_m);
    left = std::exchange(detail::left_first, nullptr);
  }
  while (left != nullptr) {
    detail::ConnectionIo* const next = std::exchange(left->next_left, nullptr);
    detail::give_back(std::unique_ptr<detail::ConnectionIo>(left));
    left = next;
  }
}

std::size_t left_behind() noexcept {
  std::lock_guard lk(detail::left_m);
  std::size_t n = 0;
  for (const detail::ConnectionIo* io = detail::left_first; io != nullptr; io = io->next_left) ++n;
  return n;
}

void ConnectStop::stop() {
  std::lock_guard lk(m_);
  stopped_ = true;
  // The opening's run returns at once; its operations go with the io_context.
  if (ioc_) ioc_->stop();
}

bool ConnectStop::attach(asio::io_context& ioc) {
  std::lock_guard lk(m_);
  if (stopped_) return false;
  ioc_ = &ioc;
  return true;
}

bool ConnectStop::detach() {
  std::lock_guard lk(m_);
  ioc_ = nullptr;
  return !stopped_;
}

std::string id_debug(std::optional<std::uint32_t> id) { return id ? fmt::format("Some({})", *id) : "None"; }

WebSocketConnection::WebSocketConnection(std::shared_ptr<detail::Socket> socket, std::thread thread)
    : socket_(std::move(socket)), thread_(std::move(thread)) {}

Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::create(std::string_view url,
                                                                         std::optional<std::uint32_t> id,
                                                                         TransportSender transport) {
  return create(url, id, std::move(transport), WsConfig{});
}

Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::create(std::string_view url,
                                                                         std::optional<std::uint32_t> id,
                                                                         TransportSender transport,
                                                                         const WsConfig& config, ConnectStop* stop) {
  auto open = [&](asio::io_context& ioc) -> Result<std::unique_ptr<WsStream>> {
    std::string shown;
    auto connected = websocket_client_connect(ioc, url, config, kRedirectLimit, &shown);
    if (connected) log::info(kTarget, "Successfully connected to WebSocket: {}", shown);
    return connected;
  };
  return serve(open, id, std::move(transport), config, {}, stop);
}

Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::serve(const StreamOpener& open,
                                                                        std::optional<std::uint32_t> id,
                                                                        TransportSender transport,
                                                                        const WsConfig& config,
                                                                        const ConnectionClocks& clocks,
                                                                        ConnectStop* stop) {
  // What earlier connects could not give back, as memory allows now.
  release_left_behind();
  auto s = std::make_shared<detail::Socket>();
  s->id = id;
  s->clocks = clocks;
  s->log_text = config.log_text;
  s->max_message = config.max_message_size;
  if (stop && !stop->attach(*s->ioc)) return ConnectionClosed();
  std::optional<Result<std::unique_ptr<WsStream>>> tried;
  try {
    tried.emplace(open(*s->ioc));
  } catch (const std::bad_alloc&) {
    if (stop) (void)stop->detach();
    // Memory ran out while the stream was being opened: what the opening
    // left in the io_context (its handlers, what they hold) cannot be run.
    // It is given back with the io_context, now where that asks for no
    // memory, else once memory allows.
    detail::give_back(std::move(s->ioc));
    throw;
  }
  auto& opened = *tried;
  // A stream opened after all goes with `opened`, unserved.
  if (stop && !stop->detach()) return ConnectionClosed();
  if (!opened) return opened.error();
  s->ws = std::move(opened.value());

  s->last_pong.store(now_seconds());
  s->ws->control_callback([p = s.get()](ControlKind kind, std::string_view payload) {
    p->on_control(kind, payload);
  });
  s->tx = std::move(transport);
  std::shared_ptr<WebSocketConnection> connection;
  try {
    // Made first: once the thread runs, nothing may fail here.
    connection.reset(new WebSocketConnection(s, std::thread()));
    // The first read and ping are under way before the thread runs them.
    s->start_read();
    s->start_heartbeat();
    connection->thread_ = util::start_thread([s]() mutable { msg_dispatching_thread_main(std::move(s)); });
  } catch (const std::system_error& e) {
    // Nothing runs the io_context: give everything up unrun.
    s->discard();
    return WsError(WsError::Kind::Io, e.what());
  } catch (const std::bad_alloc& e) {
    // What was started ends here, as on the thread: given up unrun, what is
    // under way would keep the stream's parts alive into the io_context's
    // end, which then asks for memory.
    s->end_after_failure(e.what());
    serve_to_the_end(s, true);
    throw;
  }
  // Memory that ran out in the first read or ping ended the connection at
  // once: the connect ends as memory running out rather than hand on a
  // connection that is gone. The thread ends it by itself.
  if (!s->started.wait() && s->ran_out) throw std::bad_alloc();
  return connection;
}

WebSocketConnection::~WebSocketConnection() {
  util::if_memory_allows([] { log::info(kTarget, "dropping websocket connection"); });
  std::lock_guard lk(thread_m_);
  if (!thread_.joinable()) return;
  const bool released = socket_->current() == detail::Phase::Released;
  // A thread still serving holds its own share of the socket and ends by itself.
  if (released) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Result<void> WebSocketConnection::send_text(std::string text) { return send_text_async(std::move(text)).get(); }

std::future<Result<void>> WebSocketConnection::send_text_async(std::string text) {
  auto pending = std::make_shared<detail::PendingWrite>(std::move(text), socket_->closed, socket_->usable);
  auto done = pending->future();
  if (!socket_->post([p = socket_.get(), pending]() mutable { p->enqueue_write(std::move(pending)); })) {
    pending->answer(socket_->closed);
  }
  return done;
}

bool WebSocketConnection::usable() const { return socket_->usable.load(); }

void WebSocketConnection::shutdown() {
  util::if_memory_allows(
      [&] { log::trace(kTarget, "Shutting down WebSocket connection for SDK {}", id_debug(socket_->id)); });
  (void)socket_->post([p = socket_.get()] { p->start_close(); });
}

void WebSocketConnection::abort() {
  (void)socket_->post([p = socket_.get()] { p->cut(); });
}

bool WebSocketConnection::wait_ended(std::chrono::milliseconds limit) {
  {
    std::unique_lock lk(socket_->m);
    if (!socket_->ended_cv.wait_for(lk, limit, [this] { return socket_->phase == detail::Phase::Released; })) {
      return false;
    }
  }
  std::lock_guard lk(thread_m_);
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace orvik::transport
