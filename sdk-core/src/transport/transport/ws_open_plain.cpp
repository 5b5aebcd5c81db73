#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/beast_ws_stream.hpp"
#include "transport/ws_open.hpp"

namespace orvik::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = BeastWsStream<beast::tcp_stream>;

asio::awaitable<void> open_plain(Attempt& out, beast::tcp_stream tcp_stream, const std::string& host_value,
                                 const std::string& target, const WsConfig& config) {
  error_code ec;
  auto stream = std::make_unique<PlainStream>(nullptr, std::move(tcp_stream));
  auto& ws = stream->ws();
  configure(ws, config);
  beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
  co_await ws.async_handshake(out.response, host_value, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = handshake_error(ec, out.response);
    co_return;
  }
  beast::get_lowest_layer(ws).expires_never();
  out.stream = std::move(stream);
}

}  // namespace orvik::transport::detail
