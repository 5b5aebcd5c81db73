#pragma once
// The user's PKCS#12 certificate: loading, the identity tests the login makes,
// and the RSA signer (PKCS#1 v1.5, SHA-1) for order requests.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "orvik/base/error.hpp"
#include "util/error.hpp"

namespace orvik::cert {

// Immutable once loaded; shared between the session and the connector's
// signer and used from several threads without locking.
class CertKeyPair {
 public:
  ~CertKeyPair();
  CertKeyPair(const CertKeyPair&) = delete;
  CertKeyPair& operator=(const CertKeyPair&) = delete;

  // RFC 4514 form: RDNs from last to first joined by ",", multi-valued RDNs
  // by "+", upper-case short names, e.g. "CN=Q123456789,O=Example,C=TW".
  const std::string& subject_text() const { return subject_; }
  // The certificate's notAfter (whole seconds).
  std::chrono::sys_seconds not_after() const { return not_after_; }
  // notAfter at +08:00, e.g. "2020-01-02 11:04:05 +08:00".
  std::string not_after_text() const;
  // True when notAfter is not later than `now`. Compared here because a
  // far-future notAfter does not fit in system_clock's nanoseconds.
  bool expired_at(std::chrono::system_clock::time_point now) const;

 private:
  friend Result<std::shared_ptr<const CertKeyPair>> load_certificate(std::string path, std::string password);
  friend Result<std::string> sign_base64(const CertKeyPair& pair, std::string_view text);
  friend std::string serial_decimal(const CertKeyPair& pair);

  CertKeyPair(EVP_PKEY* key, X509* cert, std::string subject, std::string serial, std::chrono::sys_seconds not_after)
      : key_(key), cert_(cert), subject_(std::move(subject)), serial_(std::move(serial)), not_after_(not_after) {}

  EVP_PKEY* key_;  // owned; freeing it zeroes the private numbers
  X509* cert_;     // owned
  std::string subject_;
  std::string serial_;
  std::chrono::sys_seconds not_after_;
};

// Loads the first RSA key and the first X.509 certificate of a PKCS#12 file.
// Failures are CertError values: CertFileOpenFail, CertFileReadError,
// KeyError, PasswordError or PrivateKeyGenerateError; memory that runs out,
// in OpenSSL too, throws std::bad_alloc instead.
Result<std::shared_ptr<const CertKeyPair>> load_certificate(std::string path, std::string password);

// True when the subject text contains "CN=" followed by `personal_id`
// (so a leading part of the common name matches too).
bool subject_matches_id(const CertKeyPair& pair, std::string_view personal_id);

// The serial number's content octets read as one unsigned number, in decimal.
std::string serial_decimal(const CertKeyPair& pair);

// RSASSA-PKCS1-v1_5 with SHA-1 over the bytes of `text`, in standard Base64
// with padding and no line breaks. A key that cannot sign gives CertError
// PrivateKeyGenerateError: nothing may go out unsigned. Memory that runs out
// throws std::bad_alloc.
Result<std::string> sign_base64(const CertKeyPair& pair, std::string_view text);

// Makes the library context certificates are loaded and signed in, where a
// session starts: a first login under memory that runs out then need not
// make it (OpenSSL's legacy provider may follow a null pointer where memory
// runs out in its start). False when memory kept it from being made whole;
// the next load makes it then.
bool prepare_library_context() noexcept;

namespace for_tests {
// Tests only: puts `ctx` (null: none, made anew at the next use) in place of
// the library context certificates are loaded and signed in, and hands back
// the one it held (null: none yet). The library never frees its context; a
// test frees the one it takes back once no pair loaded in it is left.
OSSL_LIB_CTX* exchange_library_context(OSSL_LIB_CTX* ctx);
}  // namespace for_tests

}  // namespace orvik::cert
