#pragma once
// Telling a TLS handshake that memory failed from one the peer failed, where
// OpenSSL tells both alike.
//
// A certificate verification that failed, tried again. OpenSSL 3.0 reads a
// certificate's key when it reads the certificate and keeps none where
// memory ran out meanwhile, and a lookup or check that memory failed reads as
// a certificate that does not verify: "unable to get local issuer
// certificate", a key too weak, a bad signature. Tried again afresh once
// memory is back, such a verification passes; one that failed for the
// peer's certificates fails again.
#include <openssl/types.h>

#include "util/openssl_memory.hpp"

namespace orvik::transport {

// Where a TLS client of its own takes its trust roots from when
// SSL_CERT_FILE names none: a file, a folder of hashed names, or both; with
// neither, OpenSSL's default places.
struct TrustPlaces {
  const char* file = nullptr;
  const char* dir = nullptr;
};

// Whether the verification `failed` failed for memory: the same check tried
// again comes through, or fails for memory. That is: a certificate's key
// that could not be read reads now, whole (algorithm and parameters too),
// or the chain it was verifying verifies now, each of its certificates read
// afresh in library context `lib`, with the failed verification's own
// parameters, against trust roots loaded afresh from where the client took
// them (the file SSL_CERT_FILE names; else `own`'s places, or OpenSSL's
// default ones), and its leaf named `host` by OpenSSL's rule, where a host
// is given.
bool verification_ran_out(X509_STORE_CTX* failed, OSSL_LIB_CTX* lib, const char* host,
                          const TrustPlaces* own = nullptr) noexcept;

// Whose rule a server certificate's names are checked by.
enum class HostRule {
  OpenSsl,  // OpenSSL's own, as Boost asks it: the common name counts where no DNS name is given
  Curl,     // libcurl's: the alternative names alone where any is a name or an address
};

// Whether `leaf` names `host`, a name or an address, by `rule`. By
// libcurl's, a certificate with no such alternative name is not told: its
// reading of the common name is its own.
bool names_host(X509* leaf, const char* host, HostRule rule = HostRule::OpenSsl) noexcept;

// Whether the handshake's signature check failed for memory: the server's
// signature did not verify, its key is an RSA key, and the RSA code said
// nothing, which it does of every signature that does not match. (Of an
// elliptic-curve signature nothing can be told.)
bool signature_failed_locally(const util::OpensslErrors& errors, const X509* peer) noexcept;

}  // namespace orvik::transport
