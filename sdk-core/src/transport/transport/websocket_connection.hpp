#pragma once
// One open WebSocket to the trading server with the one thread that serves it.
// That thread reads, handing every received message to the transport channel
// the moment it arrives, and runs the heartbeat, which pings and reports missed
// pongs. When the connection ends the thread gives up the socket and its own
// resources and exits: nothing of a connection outlives its end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "util/channel.hpp"
#include "util/error.hpp"

namespace orvik::transport {

struct TransportMessage {
  enum class Kind { Text, Shutdown, PongMissed };
  Kind kind;
  std::string text;  // Text only

  static TransportMessage Text(std::string t) { return {Kind::Text, std::move(t)}; }
  static TransportMessage Shutdown() { return {Kind::Shutdown, {}}; }
  static TransportMessage PongMissed() { return {Kind::PongMissed, {}}; }
};

using TransportSender = util::Sender<TransportMessage>;
using TransportReceiver = util::Receiver<TransportMessage>;

// How long a closing handshake may take before the socket is given up.
inline constexpr std::chrono::seconds kCloseTimeout{10};

// A connection's clocks: the heartbeat pings, gives the pong `pong_wait` and
// pings again `ping_pause` later; a closing handshake may take
// `close_timeout`. A test sets them past its run, so that nothing it checks
// can come from a clock.
struct ConnectionClocks {
  std::chrono::milliseconds pong_wait = std::chrono::seconds(3);
  std::chrono::milliseconds ping_pause = std::chrono::seconds(4);
  std::chrono::milliseconds close_timeout = kCloseTimeout;
};

struct WsConfig;
class WsStream;
// Opens a stream on the io_context given, blocking while it does.
using StreamOpener = std::function<Result<std::unique_ptr<WsStream>>(boost::asio::io_context&)>;

namespace detail {
struct Socket;
}

// Lets another thread give up a connect under way: `stop` ends it at once
// (its socket goes with it) or keeps it from starting, and the connect then
// fails with ConnectionClosed.
class ConnectStop {
 public:
  void stop();

 private:
  friend class WebSocketConnection;
  // Around the opening of a stream on `ioc`; each is false once stopped.
  bool attach(boost::asio::io_context& ioc);
  bool detach();

  std::mutex m_;
  boost::asio::io_context* ioc_ = nullptr;
  bool stopped_ = false;
};

class WebSocketConnection {
 public:
  // Blocks while connecting (following redirects). On failure no thread is
  // started and nothing is sent on the channel.
  static Result<std::shared_ptr<WebSocketConnection>> create(std::string_view url, std::optional<std::uint32_t> id,
                                                             TransportSender transport);
  // The same with the stream's limits of `config` instead of the defaults.
  static Result<std::shared_ptr<WebSocketConnection>> create(std::string_view url, std::optional<std::uint32_t> id,
                                                             TransportSender transport, const WsConfig& config,
                                                             ConnectStop* stop = nullptr);
  // Serves the stream that `open` makes on the connection's own io_context
  // (the forms above connect to a URL; a test hands in a stream of its own).
  // `stop`, when given, may end the opening from another thread.
  static Result<std::shared_ptr<WebSocketConnection>> serve(const StreamOpener& open, std::optional<std::uint32_t> id,
                                                            TransportSender transport, const WsConfig& config,
                                                            const ConnectionClocks& clocks = {},
                                                            ConnectStop* stop = nullptr);

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  ~WebSocketConnection();

  // The whole text goes out as one message, or the error says the connection
  // is broken; it never reports failure while bytes are still queued.
  Result<void> send_text(std::string text);
  // The same without waiting: the write's outcome comes later. Texts go out
  // in the order of the calls.
  std::future<Result<void>> send_text_async(std::string text);

  // False from the moment the connection starts to end (either side's close
  // frame, a failed write, its socket given up), before any write is
  // answered with its end: whoever has been told of the end finds it so.
  bool usable() const;

  // Starts the closing handshake and ends the heartbeat; does not wait for the
  // server. A peer that never completes the handshake loses the socket after
  // the close time-out.
  void shutdown();

  // Cuts the TCP connection at once, without a closing handshake.
  void abort();

  // Waits up to `limit` for the connection's thread to have given up the
  // socket and exited; true once it has.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  WebSocketConnection(std::shared_ptr<detail::Socket> socket, std::thread thread);

  std::shared_ptr<detail::Socket> socket_;
  std::mutex thread_m_;
  std::thread thread_;
};

// What failed connects could not give back as they failed: the io_context
// of a connect that memory ran out in, with all that its opening left under
// way, whose end asked for memory then (Beast's WebSocket service asks for
// room to list its streams). `release_left_behind` gives each back that it
// can now, and leaves the others for a later call: every connect calls it as
// it starts, and every connector as it ends. Neither asks for memory of its
// own.
void release_left_behind() noexcept;
// How many io_contexts are left behind now.
std::size_t left_behind() noexcept;

// "None" or "Some(n)", as the connection id appears in log lines.
std::string id_debug(std::optional<std::uint32_t> id);

// The Debug line the reader writes for the read error that ends its loop
// (a close frame ends it with a line of its own).
std::string read_end_line(const boost::system::error_code& ec, std::optional<std::uint32_t> id);

// True when a ping sent in second `ping_second` counts as answered.
inline bool pong_answered(std::int64_t last_pong_second, std::int64_t ping_second) {
  return last_pong_second >= ping_second;
}

}  // namespace orvik::transport
