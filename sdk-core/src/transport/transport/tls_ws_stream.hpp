#pragma once
// The WsStream over TLS, instantiated once in its own unit: its reads, writes,
// pings and closes over TLS make one of the largest instantiations of the
// library, and apart from the opening handshake they compile side by side.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "transport/beast_ws_stream.hpp"

namespace orvik::transport {

using TlsStream = BeastWsStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
extern template class BeastWsStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace orvik::transport
