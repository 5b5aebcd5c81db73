#pragma once
// The trust roots of a TLS client when SSL_CERT_FILE names a file: the
// trading connection and the market-data request load them alike, so that a
// file one of them takes serves the other as well.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <openssl/types.h>

#include "transport/ws_error.hpp"

namespace orvik::transport {

// The largest trust file read; a bundle of every public root is a few
// hundred KiB.
inline constexpr std::size_t kMaxTrustFileSize = 16 * 1024 * 1024;

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;

// What a trust file gave: its store, or why not.
struct TrustRoots {
  TrustStore store;
  // When there is no store, in the trading connection's words.
  std::optional<WsError> error;
  // The file itself could not be read (missing, not a regular file, too
  // large), as opposed to a certificate in it that did not load.
  bool unread = false;
};

// Reads `path`, a regular file of at most kMaxTrustFileSize bytes, into a
// store of its own, its certificates made in library context `ctx`: every
// certificate of the file is an anchor, an intermediate one too, and
// nothing else is trusted. Memory that runs out, OpenSSL's too, is thrown as
// std::bad_alloc.
TrustRoots load_trust_file(const std::string& path, OSSL_LIB_CTX* ctx);

// Makes `store` the one `ctx` verifies peers against, in place of whatever
// it had; `ctx` keeps a reference of its own. False when that fails.
bool use_trust_store(SSL_CTX* ctx, X509_STORE* store);

}  // namespace orvik::transport
