#pragma once
// One open WebSocket to the trading server with the two threads that serve it:
// the reader, which hands every received message to the transport channel the
// moment it arrives, and the heartbeat, which pings and reports missed pongs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct WsConfig;

namespace detail {
struct Socket;
}

class WebSocketConnection {
 public:
  // Blocks while connecting (following redirects). On failure no thread is
  // started and nothing is sent on the channel.
  static Result<std::shared_ptr<WebSocketConnection>> create(std::string_view url, std::optional<std::uint32_t> id,
                                                             TransportSender transport);
  // The same with the stream's limits of `config` instead of the defaults.
  static Result<std::shared_ptr<WebSocketConnection>> create(std::string_view url, std::optional<std::uint32_t> id,
                                                             TransportSender transport, const WsConfig& config);

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  ~WebSocketConnection();

  // The whole text goes out as one message, or the error says the connection
  // is broken; it never reports failure while bytes are still queued.
  Result<void> send_text(std::string_view text);

  // Starts the closing handshake; neither waits for the server nor stops the threads.
  void shutdown();

 private:
  explicit WebSocketConnection(std::shared_ptr<detail::Socket> socket);

  std::shared_ptr<detail::Socket> socket_;
};

// "None" or "Some(n)", as the connection id appears in log lines.
std::string id_debug(std::optional<std::uint32_t> id);

// Bytes as text; each invalid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when a ping sent in second `ping_second` counts as answered.
inline bool pong_answered(std::int64_t last_pong_second, std::int64_t ping_second) {
  return last_pong_second >= ping_second;
}

}  // namespace orvik::transport
