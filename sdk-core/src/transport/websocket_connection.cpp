/*
 * Connects a WebSocket and then serves it with two detached threads that share one Socket through
 * a shared_ptr. The reader runs the socket's io_context. It reads message after message into the
 * transport channel, and it also carries out the sends, pings and closes that other threads post
 * to it. The heartbeat posts a ping about every seven seconds and reports each missed pong. After
 * two misses in a row it reports Shutdown and ends. send_text blocks on a promise that the io
 * thread fulfils, and shutdown only posts the closing handshake.
 */
#include "transport/websocket_connection.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/ranges.h>

#include "transport/base_websocket_client.hpp"
#include "util/log.hpp"

namespace orvik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "sdk_core::transport::websocket_connection";
constexpr std::uint8_t kRedirectLimit = 254;
// A peer that never completes the closing handshake (or stops reading) loses
// its socket after this long, so no send or read waits on it for ever.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

// Whole seconds of the system clock. Both the pong time and each ping time come from here, so
// pong_answered compares values of the same kind.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shows a control payload as numbers in the log, e.g. "ab" becomes [97, 98].
std::vector<unsigned> byte_list(std::string_view payload) {
  return std::vector<unsigned>(reinterpret_cast<const unsigned char*>(payload.data()),
                               reinterpret_cast<const unsigned char*>(payload.data()) + payload.size());
}

// Errors that mean the peer dropped the transport without a close frame: end of stream, reset,
// broken pipe, or a TLS stream cut short.
bool is_reset_without_close(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

namespace detail {

// The promise is set once: either by enqueue_write when it refuses the text, or by the write's
// completion handler.
struct PendingWrite {
  std::string text;
  std::promise<Result<void>> done;
};

// Everything the reader (the io thread), the heartbeat and the connection
// share. Members other than the atomics are touched on the io thread only.
struct Socket {
  // Run by the reader thread alone, which is why the plain members below need no lock.
  asio::io_context ioc{1};
  // Keeps run() from returning while no operation is pending; it is reset by the destructor and by
  // a failed create.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<WsStream> ws;
  std::optional<std::uint32_t> id;
  // Atomic because the io thread writes it and the heartbeat thread reads it.
  std::atomic<std::int64_t> last_pong{0};

  beast::flat_buffer buffer;
  TransportSender reader_tx;
  bool closing = false;  // close sent or received: no more sends
  bool ended = false;    // the read loop is over
  bool ping_in_flight = false;
  // The front entry is the write in flight. It stays queued until that write completes, so its
  // text outlives the async write.
  std::deque<std::shared_ptr<PendingWrite>> writes;
  bool writing = false;
  std::optional<asio::steady_timer> close_timer;

  // The handlers capture a raw this. The reader thread's shared_ptr keeps the Socket alive while
  // the io_context runs them.
  void start_read() {
    ws->async_read(buffer, [this](error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(const error_code& ec) {
    if (!ec) {
      // Binary frames are passed on as text, with invalid UTF-8 replaced.
      std::string text = ws->got_text() ? beast::buffers_to_string(buffer.data())
                                        : utf8_lossy(beast::buffers_to_string(buffer.data()));
      // Without this, the next message would be appended to this one in the flat_buffer.
      buffer.consume(buffer.size());
      log::trace(kTarget, "received message = {:?}", std::string_view(text));
      // If the channel has a capacity, this waits for room on the io thread, and queued writes and
      // pings wait with it. A failed send means the receiver is gone.
      if (!reader_tx.send(TransportMessage::Text(std::move(text)))) {
        end_loop();
        return;
      }
      start_read();
      return;
    }
    log::trace(kTarget, "received message = Err({})", ec.message());
    // Each error is classified only for the log; every one of them ends the loop.
    if (ec == websocket::error::closed) {
      log::debug(kTarget, "ConnectionClosed");
    } else if (is_reset_without_close(ec)) {
      log::debug(kTarget, "Protocol(ResetWithoutClosingHandshake)");
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      log::debug(kTarget, "AlreadyClosed");
    } else if (ec.category() == asio::error::get_system_category()) {
      log::debug(kTarget, "WS IO Error for Chrome #{}: {}", id_debug(id), ec.message());
    } else {
      log::debug(kTarget, "{}", ws_error_from(ec).debug());
    }
    end_loop();
  }

  // Sets both flags so later writes fail with AlreadyClosed and pings and closes are skipped.
  // Cancelling the timer keeps it from aborting a socket whose loop is already over.
  void end_loop() {
    ended = true;
    closing = true;
    if (close_timer) close_timer->cancel();
    log::info(kTarget, "Sending shutdown message to message handling loop");
    if (!reader_tx.send(TransportMessage::Shutdown())) {
      log::warn(kTarget, "Couldn't send message to transport loop telling it to shut down");
    }
    // Drops the reader's sender. The receiver sees Disconnected once the heartbeat's copy is gone
    // too.
    reader_tx.reset();
    log::trace(kTarget, "Quit loop msg dispatching loop");
  }

  // Called by the stream during a read. For a close frame, the running read answers it and then
  // fails with websocket::error::closed, which ends the loop in on_read.
  void on_control(ControlKind kind, std::string_view payload) {
    switch (kind) {
      case ControlKind::Ping:
        // The pong with the same payload goes out within the running read.
        log::trace(kTarget, "received ping = {}", byte_list(payload));
        log::trace(kTarget, "done ping");
        break;
      case ControlKind::Pong:
        last_pong.store(now_seconds());
        log::trace(kTarget, "received pong = {}", byte_list(payload));
        break;
      case ControlKind::Close: {
        closing = true;
        auto reason = ws->reason();
        log::trace(kTarget, "received close = Some(CloseFrame {{ code: {}, reason: {:?} }})",
                   static_cast<unsigned>(reason.code), std::string_view(reason.reason.data(), reason.reason.size()));
        break;
      }
    }
  }

  // Runs on the io thread. A write is started only when none is running, so at most one
  // async_write_text is outstanding.
  void enqueue_write(std::shared_ptr<PendingWrite> w) {
    if (ended) {
      w->done.set_value(WsError(WsError::Kind::AlreadyClosed, ""));
      return;
    }
    if (closing) {
      w->done.set_value(WsError(WsError::Kind::Protocol, "Sending after closing is not allowed"));
      return;
    }
    writes.push_back(std::move(w));
    if (!writing) write_next();
  }

  // The chain goes on after a failed write, so each queued text gets its own result.
  void write_next() {
    writing = true;
    ws->async_write_text(writes.front()->text, [this](error_code ec, std::size_t) {
      auto done = std::move(writes.front());
      writes.pop_front();
      if (ec) {
        done->done.set_value(ws_error_from(ec));
      } else {
        done->done.set_value(Result<void>{});
      }
      if (writes.empty()) {
        writing = false;
      } else {
        write_next();
      }
    });
  }

  void send_ping() {
    // A ping that cannot go out shows only as a missed pong.
    if (ended || closing || ping_in_flight) return;
    // A heartbeat ping posted while the previous ping is still in flight is skipped.
    ping_in_flight = true;
    ws->async_ping([this](error_code) { ping_in_flight = false; });
  }

  // The guards make a second shutdown() a no-op.
  void start_close() {
    if (ended || closing || !ws->is_open()) return;
    closing = true;
    ws->async_close([this](error_code ec) {
      if (ec) log::debug(kTarget, "Couldn't shut down WS connection for SDK {}: {}", id_debug(id), ws_error_from(ec).display());
    });
    // If the peer never completes the handshake, the timer aborts the socket after kCloseTimeout.
    // end_loop cancels the timer, and the cancelled wait does nothing.
    close_timer.emplace(ioc, kCloseTimeout);
    close_timer->async_wait([this](error_code ec) {
      if (!ec && !ended) ws->abort();
    });
  }
};

}  // namespace detail

namespace {

// The reader: runs the socket's io_context, which reads continuously and
// also carries out the sends, pings and closes posted by other threads.
void msg_dispatching_thread_main(std::shared_ptr<detail::Socket> s) {
  log::trace(kTarget, "Starting msg dispatching loop");
  // The first read is queued before run(), so the loop starts reading at once.
  s->start_read();
  for (;;) {
    try {
      // A handler that throws makes run() return with that exception. The loop logs it and runs
      // again, picking up the remaining handlers.
      s->ioc.run();
      break;
    } catch (const std::exception& e) {
      log::error(kTarget, "unexpected failure in the reader: {}", e.what());
    }
  }
}

// The thread holds its own share of the Socket and its own sender, and it lets go of both only
// when it ends.
void heartbeat_thread_main(std::shared_ptr<detail::Socket> s, TransportSender tx) {
  bool missed_before = false;
  for (;;) {
    asio::post(s->ioc, [p = s.get()] { p->send_ping(); });
    const std::int64_t ping_second = now_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // E.g. a ping in second 100 followed by a pong stored in second 101 counts as answered (101 >=
    // 100). A last pong from second 93 does not.
    if (pong_answered(s->last_pong.load(), ping_second)) {
      missed_before = false;
    } else {
      if (!tx.send(TransportMessage::PongMissed())) {
        log::warn(kTarget, "Couldn't send message to transport loop telling it pong missed");
      }
      // Only a second miss in a row ends the loop; one answered ping resets the count.
      if (missed_before) break;
      missed_before = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  log::warn(kTarget, "decide to be disconnect");
  if (!tx.send(TransportMessage::Shutdown())) {
    log::warn(kTarget, "Couldn't send message to transport loop telling it to shut down");
  }
}

}  // namespace

std::string id_debug(std::optional<std::uint32_t> id) { return id ? fmt::format("Some({})", *id) : "None"; }

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // Lead bytes C0, C1 and F5 to FF never start a sequence. The narrowed second-byte ranges
    // reject overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of a broken sequence by one U+FFFD.
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
      if (j >= n || b[j] < lower || b[j] > upper) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // E.g. E2 82 41: E2 needs two more bytes, 82 fits but 41 does not. One U+FFFD stands for E2
    // 82, and then 41 is judged anew and copied as 'A'.
    i = j;
  }
  return out;
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}

Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::create(std::string_view url,
                                                                         std::optional<std::uint32_t> id,
                                                                         TransportSender transport) {
  return create(url, id, std::move(transport), WsConfig{});
}

// The work guard and the control callback are in place before the reader starts, so run() cannot
// return early and no control frame goes unseen.
Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::create(std::string_view url,
                                                                         std::optional<std::uint32_t> id,
                                                                         TransportSender transport,
                                                                         const WsConfig& config) {
  auto s = std::make_shared<detail::Socket>();
  s->id = id;
  auto connected = websocket_client_connect(s->ioc, url, config, kRedirectLimit);
  if (!connected) return connected.error();
  s->ws = std::move(connected.value());
  log::info(kTarget, "Successfully connected to WebSocket: {}", url);

  // The first heartbeat check compares against this time.
  s->last_pong.store(now_seconds());
  s->guard.emplace(asio::make_work_guard(s->ioc));
  s->ws->control_callback([p = s.get()](ControlKind kind, std::string_view payload) {
    p->on_control(kind, payload);
  });
  s->reader_tx = transport;
  try {
    // The thread takes a copy of s, which keeps the Socket alive after this function and the
    // connection are gone.
    std::thread(msg_dispatching_thread_main, s).detach();
  } catch (const std::system_error& e) {
    s->reader_tx.reset();
    s->guard.reset();
    // No io thread exists yet, so the socket can be aborted directly here.
    s->ws->abort();
    return WsError(WsError::Kind::Io, e.what());
  }
  try {
    std::thread(heartbeat_thread_main, s, std::move(transport)).detach();
  } catch (const std::system_error& e) {
    // Without a heartbeat a silent peer would never be noticed.
    asio::post(s->ioc, [p = s.get()] { p->ws->abort(); });
    s->guard.reset();
    return WsError(WsError::Kind::Io, e.what());
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(s)));
}

WebSocketConnection::~WebSocketConnection() {
  log::info(kTarget, "dropping websocket connection");
  // The reader keeps serving the socket until its read loop is over.
  socket_->guard.reset();
}

Result<void> WebSocketConnection::send_text(std::string_view text) {
  // The text is copied because the caller's view may be gone before the io thread runs.
  auto pending = std::make_shared<detail::PendingWrite>();
  pending->text.assign(text);
  auto done = pending->done.get_future();
  asio::post(socket_->ioc, [p = socket_.get(), pending = std::move(pending)]() mutable {
    p->enqueue_write(std::move(pending));
  });
  // Blocks until the write completes or is refused. Called on the reader thread, it would wait for
  // a handler only that thread can run.
  return done.get();
}

void WebSocketConnection::shutdown() {
  log::trace(kTarget, "Shutting down WebSocket connection for SDK {}", id_debug(socket_->id));
  asio::post(socket_->ioc, [p = socket_.get()] { p->start_close(); });
}

}  // namespace orvik::transport
