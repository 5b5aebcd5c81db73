#include "transport/tls_ws_stream.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace boost::beast {

// Boost 1.81 declares the teardown of `ssl_stream` twice (a friend and the
// definition with a default argument), and clang takes them for two templates
// and refuses the call as ambiguous. This narrower overload is chosen by both
// compilers and does the same: TLS close_notify, then the TCP teardown, the
// first error winning.
template <class Handler>
void async_teardown(role_type role, ssl_stream<tcp_stream>& stream, Handler&& handler) {
  net::async_compose<Handler, void(error_code)>(
      [&stream, role, first = error_code{}, step = 0](auto& self, error_code ec = {}) mutable {
        switch (step++) {
          case 0:
            stream.async_shutdown(std::move(self));
            return;
          case 1:
            first = ec;
            using websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
          default:
            self.complete(first ? first : ec);
        }
      },
      handler, stream);
}

}  // namespace boost::beast

namespace orvik::transport {

template class BeastWsStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace orvik::transport
