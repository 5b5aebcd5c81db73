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
  auto stream = std::make_unique<PlainStream>(nullptr, std::move(tcp_stream));
  configure(stream->ws(), config);
  co_await upgrade(out, std::move(stream), host_value, target, {});
}

}  // namespace orvik::transport::detail
