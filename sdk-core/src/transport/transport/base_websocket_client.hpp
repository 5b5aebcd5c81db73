#pragma once
// Opening a client WebSocket (ws or wss), following HTTP redirects.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "transport/ws_error.hpp"
#include "util/error.hpp"

namespace orvik::transport {

// Over three times the largest real reply (13,000 orders, about 4.5 MiB).
// A received text costs several times its size on its way (the reader's
// buffer, its copy, the Debug line of every frame) besides its tree: at this
// size up to about 130 MiB, which with the tree's own bound
// (json::kMaxValues) keeps reading one message well below 512 MiB.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

struct WsConfig {
  // Unset means no limit.
  std::optional<std::size_t> max_send_queue;
  // A larger received message is refused as soon as its frame header tells
  // its size, before it is read: an Error line names both sizes and the
  // connection ends.
  std::optional<std::size_t> max_message_size = kMaxMessageSize;
  std::optional<std::size_t> max_frame_size;
  // How a received text shows in a log line; unset: as it is. The layer that
  // knows which members are secret sets it.
  std::function<std::string(std::string_view)> log_text;
};

using boost::system::error_code;
using Completion = std::function<void(error_code)>;
using ReadCompletion = std::function<void(error_code, std::size_t)>;
enum class ControlKind { Ping, Pong, Close };
using ControlCallback = std::function<void(ControlKind, std::string_view)>;

// An open WebSocket over a plain or a TLS stream. Every member must be used
// on the io_context it was opened on; it is not thread-safe.
class WsStream {
 public:
  virtual ~WsStream() = default;
  // Appends the next part of the current message to `buffer`; after the
  // last part `is_message_done` is true.
  virtual void async_read_some(boost::beast::flat_buffer& buffer, ReadCompletion done) = 0;
  virtual bool is_message_done() const = 0;
  // While a message is being read: the bytes of its current frame still to
  // come, as the frame header tells them; 0 where no header tells it (between
  // two frames of a fragmented message) and for a last single byte.
  virtual std::uint64_t frame_rest() const = 0;
  virtual void async_write_text(std::string_view text, ReadCompletion done) = 0;
  virtual void async_ping(Completion done) = 0;
  virtual void async_close(Completion done) = 0;
  virtual bool got_text() const = 0;
  virtual bool is_open() const = 0;
  virtual void control_callback(ControlCallback cb) = 0;
  virtual boost::beast::websocket::close_reason reason() const = 0;
  // Shuts the TCP connection without a closing handshake.
  virtual void abort() = 0;
};

// What the process's connects share and set up once, made before the first
// connect, with memory to spare, rather than in it: OpenSSL's own start,
// which stays failed for good where memory runs out in it; the TLS clients'
// library context; glibc's resolver and name services, whose set-up, where
// memory runs out in it, ends the process or leaves every later lookup
// waiting for good. Nothing here asks the network: the name services are set
// up by a lookup in a database on this machine. False where memory ran out.
bool prepare_connects() noexcept;

// Blocks the calling thread while `ioc` (which must not be running elsewhere)
// opens the connection. Stopped from another thread (`ioc.stop()`), it fails
// at once; what it left under way goes with `ioc`, which is not run again.
// Opened, `shown` (where given) gets `url` as log lines show it.
Result<std::unique_ptr<WsStream>> websocket_client_connect(boost::asio::io_context& ioc, std::string_view url,
                                                           const WsConfig& config, std::uint8_t redirect_limit,
                                                           std::string* shown = nullptr);

// Classifies a Beast/Asio/OpenSSL error code as one of the client's errors.
WsError ws_error_from(const error_code& ec);

}  // namespace orvik::transport
