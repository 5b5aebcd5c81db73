#pragma once
// The opening handshake of one connect attempt over its connected TCP stream,
// plain or TLS. Each kind of stream is built in a unit of its own: Beast's
// WebSocket over TLS and over TCP are each a large instantiation, and apart
// they compile side by side.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url.hpp>

#include "transport/base_websocket_client.hpp"

namespace orvik::transport::detail {

// The opening handshake (TLS and WebSocket together) must not hang a caller
// that holds the session's locks.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

struct Attempt {
  std::unique_ptr<WsStream> stream;
  std::optional<WsError> error;
  boost::beast::websocket::response_type response;
};

// Sends exactly the handshake headers of the protocol, in a fixed order.
void shape_request(boost::beast::websocket::request_type& req);

// The message size limit is the reader's (BeastWsStream leaves Beast's unset).
// The opening handshake starts its clock here.
template <class Stream>
void configure(boost::beast::websocket::stream<Stream>& ws, const WsConfig& config) {
  ws.auto_fragment(false);
  if (config.max_frame_size) {
    ws.auto_fragment(true);
    ws.write_buffer_bytes(*config.max_frame_size);
  }
  ws.set_option(boost::beast::websocket::stream_base::decorator(&shape_request));
  boost::beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
}

WsError handshake_error(const error_code& ec, const boost::beast::websocket::response_type& res);

// The WebSocket upgrade, when what came before it (`ec`) went well; fills
// `out` with the open stream, or the error and the handshake's answer.
template <class Stream>
boost::asio::awaitable<void> upgrade(Attempt& out, std::unique_ptr<Stream> stream, const std::string& host_value,
                                     const std::string& target, error_code ec) {
  auto& ws = stream->ws();
  if (!ec) {
    co_await ws.async_handshake(out.response, host_value, target,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (ec) {
    out.error = handshake_error(ec, out.response);
    co_return;
  }
  boost::beast::get_lowest_layer(ws).expires_never();
  out.stream = std::move(stream);
}

// Each fills `out`: the open stream, or the error and the handshake's answer.
// `host_value` is the "Host" header's value, `target` the request target.
boost::asio::awaitable<void> open_plain(Attempt& out, boost::beast::tcp_stream tcp_stream,
                                        const std::string& host_value, const std::string& target,
                                        const WsConfig& config);
// `host` is the URL's host, for the name the server's certificate must carry.
boost::asio::awaitable<void> open_tls(Attempt& out, boost::beast::tcp_stream tcp_stream, const boost::urls::url& uri,
                                      const std::string& host, const std::string& host_value,
                                      const std::string& target, const WsConfig& config);

}  // namespace orvik::transport::detail
