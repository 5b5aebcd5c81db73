#pragma once
// The opening handshake of one connect attempt over its connected TCP stream,
// plain or TLS. Each kind of stream is built in a unit of its own: Beast's
// WebSocket over TLS and over TCP are each a large instantiation, and apart
// they compile side by side. The connect runs as a chain of completion
// handlers, each holding what it needs: memory that runs out anywhere on the
// way is thrown out of the io_context's run, and what the chain held goes
// with its handlers, asking for no memory (a coroutine's unwinding posts
// through its executor, which does).
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url.hpp>

#include "transport/base_websocket_client.hpp"
#include "transport/url_host.hpp"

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

// The first error OpenSSL queued, where `ec` is OpenSSL's (the rest are
// still in the thread's queue); 0 otherwise.
unsigned long openssl_error_of(const error_code& ec) noexcept;

// Whether a TLS read or write failed with `ec` for memory that ran out
// inside OpenSSL, by what it queued; empties the thread's error queue.
bool failed_for_memory(const error_code& ec) noexcept;

// Called once an attempt's `Attempt` is filled: the open stream, or the error
// and the handshake's answer.
using Opened = std::function<void()>;

// The WebSocket upgrade, when what came before it (`ec`) went well; fills
// `out` with the open stream, or the error and the handshake's answer, and
// then calls `done`.
template <class Stream>
void upgrade(std::shared_ptr<Attempt> out, std::unique_ptr<Stream> stream, const std::string& host_value,
             const std::string& target, error_code ec, Opened done) {
  if (ec) {
    out->error = handshake_error(ec, out->response);
    done();
    return;
  }
  auto& ws = stream->ws();
  ws.async_handshake(out->response, host_value, target,
                     [out, stream = std::move(stream), done = std::move(done)](error_code ec) mutable {
                       if (ec && failed_for_memory(ec)) throw std::bad_alloc();
                       if (ec) {
                         out->error = handshake_error(ec, out->response);
                       } else {
                         boost::beast::get_lowest_layer(stream->ws()).expires_never();
                         out->stream = std::move(stream);
                       }
                       done();
                     });
}

// Each starts the opening handshake over `tcp_stream`, filling `out` and
// then calling `done`. `host_value` is the "Host" header's value, `target`
// the request target.
void open_plain(std::shared_ptr<Attempt> out, boost::beast::tcp_stream tcp_stream, const std::string& host_value,
                const std::string& target, const WsConfig& config, Opened done);
// `host` is the URL's host as read_url reads it, for the name the
// server's certificate must carry; a name is sent for TLS, an address not.
void open_tls(std::shared_ptr<Attempt> out, boost::beast::tcp_stream tcp_stream, const UrlHost& host,
              const std::string& host_value, const std::string& target,
              const WsConfig& config, Opened done);

}  // namespace orvik::transport::detail
