#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>

#include "transport/tls_ws_stream.hpp"
#include "transport/trust_roots.hpp"
#include "transport/ws_open.hpp"
#include "util/log.hpp"

namespace orvik::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

// Roots are loaded afresh for every TLS attempt.
Result<void> load_trust_roots(ssl::context& ctx) {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr) {
    error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return WsError(WsError::Kind::Io, ec.message());
    return {};
  }
  // Only the file's own certificates are trusted: the system store is not consulted.
  TrustRoots roots = load_trust_file(path);
  if (!roots.store) return *roots.error;
  if (!use_trust_store(ctx.native_handle(), roots.store.get())) {
    return WsError(WsError::Kind::Tls, "the trust store could not be set up");
  }
  return {};
}

}  // namespace

asio::awaitable<void> open_tls(Attempt& out, beast::tcp_stream tcp_stream, const boost::urls::url& uri,
                               const std::string& host, const std::string& host_value, const std::string& target,
                               const WsConfig& config) {
  error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (auto roots = load_trust_roots(*ctx); !roots) {
    out.error = *roots.error().as<WsError>();
    co_return;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto stream = std::make_unique<TlsStream>(ctx, std::move(tcp_stream), *ctx);
  auto& ws = stream->ws();
  if (uri.host_type() == boost::urls::host_type::name &&
      !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
    out.error = WsError(WsError::Kind::Tls, "Invalid DNS name");
    co_return;
  }
  ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
  configure(ws, config);
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  co_await upgrade(out, std::move(stream), host_value, target, ec);
}

}  // namespace orvik::transport::detail
