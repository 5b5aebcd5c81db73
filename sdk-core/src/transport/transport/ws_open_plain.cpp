/*
 * Builds the plain-TCP WebSocket stream for one connect attempt, configures it, then lets upgrade
 * run the handshake, fill the Attempt and call done.
 */
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/beast_ws_stream.hpp"
#include "transport/ws_open.hpp"

namespace orvik::transport::detail {

namespace beast = boost::beast;

using PlainStream = BeastWsStream<beast::tcp_stream>;

void open_plain(std::shared_ptr<Attempt> out, beast::tcp_stream tcp_stream, const std::string& host_value,
                const std::string& target, const WsConfig& config, Opened done) {
  auto stream = std::make_unique<PlainStream>(nullptr, std::move(tcp_stream));
  configure(stream->ws(), config);
  // An empty error code means no earlier step failed: with no TLS handshake before it, upgrade
  // starts the WebSocket handshake at once.
  upgrade(std::move(out), std::move(stream), host_value, target, {}, std::move(done));
}

}  // namespace orvik::transport::detail
