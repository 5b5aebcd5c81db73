#include "transport/trust_roots.hpp"

#include <cstring>
#include <new>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "util/openssl_memory.hpp"
#include "util/regular_file.hpp"

namespace orvik::transport {
namespace {

// Why OpenSSL failed, by its first error; memory that ran out is thrown:
// a failed allocation queued as such, or nothing said at all, which of the
// calls made here only memory explains (the file is read whole before).
std::string openssl_error_text() {
  const unsigned long code = ERR_peek_error();
  if (code == 0 || util::OpensslErrors().ran_out()) throw std::bad_alloc();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

TrustRoots failed(WsError::Kind kind, std::string text, bool unread = false) {
  TrustRoots roots;
  roots.error = WsError(kind, std::move(text));
  roots.unread = unread;
  return roots;
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

TrustRoots load_trust_file(const std::string& path, OSSL_LIB_CTX* ctx) {
  // Only a regular file of bounded size: a FIFO or a device under that name
  // would hold the connect, or fill memory, for ever.
  const util::FileText file = util::read_regular_file(path, kMaxTrustFileSize);
  switch (file.status) {
    case util::FileText::Status::Read:
      break;
    case util::FileText::Status::OpenFailed:
    case util::FileText::Status::ReadFailed:
      return failed(WsError::Kind::Io, std::strerror(file.error), true);
    case util::FileText::Status::NotRegular:
      return failed(WsError::Kind::Io, fmt::format("Could not load PEM file \"{}\": not a regular file", path), true);
    case util::FileText::Status::TooLarge:
      return failed(WsError::Kind::Io,
                    fmt::format("Could not load PEM file \"{}\": larger than {} bytes", path, kMaxTrustFileSize), true);
  }
  const std::string& pem = file.text;

  ERR_clear_error();
  // Where memory runs out OpenSSL may not even say so: a failure that says
  // nothing, or says that, is memory running out.
  if (!util::openssl_errors_ready()) throw std::bad_alloc();
  TrustStore store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::bad_alloc();
  // Every certificate of the file is an anchor, an intermediate one too: a
  // chain ending at any of them is trusted without going up to a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (;;) {
    // Made in `ctx`, whose decoders then read its key: the default
    // context is the application's.
    X509* made = X509_new_ex(ctx, nullptr);
    if (made == nullptr) throw std::bad_alloc();
    // A certificate that cannot be read is freed, and `made` emptied, by
    // the reading; one never begun is left to us.
    const bool read = PEM_read_bio_X509(bio.get(), &made, nullptr, nullptr) != nullptr;
    std::unique_ptr<X509, decltype(&X509_free)> cert(made, X509_free);
    if (!read) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further certificate block
      }
      return failed(WsError::Kind::Io, fmt::format("Could not load PEM file \"{}\": {}", path, openssl_error_text()));
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return failed(WsError::Kind::Tls, openssl_error_text());
      }
      ERR_clear_error();
    }
  }
  TrustRoots roots;
  roots.store = std::move(store);
  return roots;
}

bool use_trust_store(SSL_CTX* ctx, X509_STORE* store) {
  if (X509_STORE_up_ref(store) != 1) return false;
  SSL_CTX_set_cert_store(ctx, store);  // frees the one it had
  return true;
}

}  // namespace orvik::transport
