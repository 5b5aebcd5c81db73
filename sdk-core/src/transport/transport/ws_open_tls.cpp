#include <cstdlib>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <new>

#include "transport/tls_ws_stream.hpp"
#include "transport/trust_roots.hpp"
#include "transport/tls_failure.hpp"
#include "transport/ws_open.hpp"
#include "util/log.hpp"
#include "util/openssl_memory.hpp"
#include "util/tls_library.hpp"

namespace orvik::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

constexpr std::string_view kTarget = "sdk_core::transport::base_websocket_client";

// Roots are loaded afresh for every TLS attempt.
Result<void> load_trust_roots(ssl::context& ctx, OSSL_LIB_CTX* lib) {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr) {
    if (SSL_CTX_set_default_verify_paths(ctx.native_handle()) != 1) {
      const auto first = static_cast<int>(ERR_peek_error());
      if (util::openssl_ran_out(true)) throw std::bad_alloc();
      return WsError(WsError::Kind::Io, error_code(first, asio::error::get_ssl_category()).message());
    }
    return {};
  }
  // Only the file's own certificates are trusted: the system store is not consulted.
  TrustRoots roots = load_trust_file(path, lib);
  if (!roots.store) return *roots.error;
  if (!use_trust_store(ctx.native_handle(), roots.store.get())) {
    return WsError(WsError::Kind::Tls, "the trust store could not be set up");
  }
  return {};
}

// Whether the TLS handshake failed with `ec` for memory that ran out, by
// what OpenSSL queued and what the certificate's verification showed.
bool failed_for_memory(const error_code& ec, const VerifyWatch& watch) {
  const util::OpensslErrors queued(openssl_error_of(ec));
  return ran_out_of_memory({queued, &watch});
}

// The stream's SSL object and its pair of BIOs. Boost throws for an SSL
// object not made only when the error queue holds an error: one of ours is
// put there first, and taken off with whatever came after it.
std::unique_ptr<TlsStream> make_stream(const std::shared_ptr<ssl::context>& ctx, beast::tcp_stream tcp_stream) {
  if (!util::openssl_errors_ready()) throw std::bad_alloc();
  ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
  struct Cleared {
    ~Cleared() { ERR_clear_error(); }
  } const cleared;
  std::unique_ptr<TlsStream> stream;
  try {
    stream = std::make_unique<TlsStream>(ctx, std::move(tcp_stream), *ctx);
  } catch (const boost::system::system_error&) {
    throw std::bad_alloc();
  }
  if (SSL_get_rbio(stream->ws().next_layer().native_handle()) == nullptr) throw std::bad_alloc();
  return stream;
}

}  // namespace

// Boost's SSL context and stream take an OpenSSL object that could not be
// made for a made one when OpenSSL's error queue says nothing, which it does
// where memory runs out: each object is checked here, and memory running
// out ends the connect as std::bad_alloc.
void open_tls(std::shared_ptr<Attempt> out, beast::tcp_stream tcp_stream, const UrlHost& url_host,
              const std::string& host_value, const std::string& target,
              const WsConfig& config, Opened done) {
  OSSL_LIB_CTX* const lib = util::tls_library_context();
  SSL_CTX* raw = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
  if (raw == nullptr) throw std::bad_alloc();
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(raw);
  } catch (...) {
    SSL_CTX_free(raw);
    throw;
  }
  // As Boost's own client context is set up.
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (auto roots = load_trust_roots(*ctx, lib); !roots) {
    out->error = *roots.error().as<WsError>();
    done();
    return;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto stream = make_stream(ctx, std::move(tcp_stream));
  auto& ws = stream->ws();
  // OpenSSL tells a name it could not copy for memory as an internal error,
  // which is no evidence of memory: made once more, the call takes it.
  SSL* const ssl = ws.next_layer().native_handle();
  const std::string& host = url_host.host;
  if (!url_host.address && !SSL_set_tlsext_host_name(ssl, host.c_str()) &&
      !SSL_set_tlsext_host_name(ssl, host.c_str())) {
    if (util::OpensslErrors().ran_out()) throw std::bad_alloc();
    out->error = WsError(WsError::Kind::Tls, "Invalid DNS name");
    done();
    return;
  }
  ERR_clear_error();
  // The server's certificate and name, checked as Boost checks them but
  // failing closed, and watched: a check that failed is made again on
  // exactly its inputs, which tells one that memory failed.
  auto watch = std::make_shared<VerifyWatch>(lib, host);
  SSL_CTX_set_cert_verify_callback(raw, &VerifyWatch::verify_at_a_pinned_time, watch.get());
  ws.next_layer().set_verify_callback([host, watch](bool preverified, ssl::verify_context& vctx) {
    X509_STORE_CTX* const vc = vctx.native_handle();
    bool ok = preverified;
    // The leaf alone names the host, once its chain verified.
    if (ok && X509_STORE_CTX_get_error_depth(vc) == 0 && !names_host(X509_STORE_CTX_get_current_cert(vc), host)) {
      X509_STORE_CTX_set_error(vc, X509_V_ERR_HOSTNAME_MISMATCH);
      ok = false;
    }
    watch->saw(ok, vc);
    return ok;
  });
  configure(ws, config);
  ws.next_layer().async_handshake(
      ssl::stream_base::client, [out = std::move(out), stream = std::move(stream), host_value, target, watch,
                                 done = std::move(done)](error_code ec) mutable {
        if (ec && failed_for_memory(ec, *watch)) throw std::bad_alloc();
        // The error says no more than that the certificate did not verify.
        if (const long verified = SSL_get_verify_result(stream->ws().next_layer().native_handle());
            ec && verified != X509_V_OK) {
          log::debug(kTarget, "The server's certificate did not verify: {}", X509_verify_cert_error_string(verified));
        }
        upgrade(std::move(out), std::move(stream), host_value, target, ec, std::move(done));
      });
}

}  // namespace orvik::transport::detail
