#include <cstdlib>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/tls_ws_stream.hpp"
#include "transport/ws_open.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace orvik::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Roots are loaded afresh for every TLS attempt.
Result<void> load_trust_roots(ssl::context& ctx) {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr) {
    error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return WsError(WsError::Kind::Io, ec.message());
    return {};
  }
  // Only a regular file of bounded size: a FIFO or a device under that name
  // would hold the connect, or fill memory, for ever.
  const util::FileText file = util::read_regular_file(path, kMaxTrustFileSize);
  switch (file.status) {
    case util::FileText::Status::Read:
      break;
    case util::FileText::Status::OpenFailed:
    case util::FileText::Status::ReadFailed:
      return WsError(WsError::Kind::Io, std::strerror(file.error));
    case util::FileText::Status::NotRegular:
      return WsError(WsError::Kind::Io, fmt::format("Could not load PEM file \"{}\": not a regular file", path));
    case util::FileText::Status::TooLarge:
      return WsError(WsError::Kind::Io,
                     fmt::format("Could not load PEM file \"{}\": larger than {} bytes", path, kMaxTrustFileSize));
  }
  const std::string& pem = file.text;

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  // Every certificate of the file is an anchor, an intermediate one too: a
  // chain ending at any of them is trusted without going up to a root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  // Only the file's own certificates are trusted: the system store is not consulted.
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further certificate block
      }
      return WsError(WsError::Kind::Io, fmt::format("Could not load PEM file \"{}\": {}", path, openssl_error_text()));
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return WsError(WsError::Kind::Tls, openssl_error_text());
      }
      ERR_clear_error();
    }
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
