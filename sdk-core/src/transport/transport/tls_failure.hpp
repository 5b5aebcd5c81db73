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

// Whether the verification `failed` failed for memory: a certificate's RSA
// key could not be read for memory, the chain it was
// verifying verifies now (each of its certificates read afresh in library
// context `lib`, verified with the same parameters against trust roots
// loaded afresh (the file SSL_CERT_FILE names, or the system's), and its
// leaf checked against `host`, a name or an address, where one is given),
// or memory is still too short to try it again.
bool verification_ran_out(X509_STORE_CTX* failed, OSSL_LIB_CTX* lib, const char* host) noexcept;

// Whether `leaf` names `host`, a name or an address.
bool names_host(X509* leaf, const char* host) noexcept;

// Whether the handshake's signature check failed for memory: the server's
// signature did not verify, its key is an RSA key, and the RSA code said
// nothing, which it does of every signature that does not match. (Of an
// elliptic-curve signature nothing can be told.)
bool signature_failed_locally(const util::OpensslErrors& errors, const X509* peer) noexcept;

}  // namespace orvik::transport
