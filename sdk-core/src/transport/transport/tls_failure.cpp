#include "transport/tls_failure.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "transport/trust_roots.hpp"

namespace orvik::transport {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using X509s = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
void free_x509s(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

// `cert` read again from its own bytes, its key with it.
X509Ptr read_again(X509* cert, OSSL_LIB_CTX* lib) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return X509Ptr(nullptr, X509_free);
  X509* fresh = X509_new_ex(lib, nullptr);
  const unsigned char* p = der;
  if (fresh != nullptr && d2i_X509(&fresh, &p, len) == nullptr) fresh = nullptr;  // freed by the reading
  OPENSSL_free(der);
  return X509Ptr(fresh, X509_free);
}

TrustStore roots_afresh(OSSL_LIB_CTX* lib) {
  if (const char* path = std::getenv("SSL_CERT_FILE")) return std::move(load_trust_file(path, lib).store);
  TrustStore store(X509_STORE_new());
  if (store && X509_STORE_set_default_paths_ex(store.get(), lib, nullptr) != 1) store.reset();
  return store;
}

// Whether `cert` has no key because memory ran out as its key was read
// (OpenSSL keeps none then, and says nothing): an RSA key read again on its
// own comes through now, or fails telling of memory. Bytes that are no key
// fail as they did, and are the peer's doing. Of a key of another kind,
// which cannot be read apart from its parameters, nothing can be told.
bool key_unread_for_memory(const X509* cert) {
  if (cert == nullptr || X509_get0_pubkey(cert) != nullptr) return false;
  ERR_clear_error();
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(&algorithm, &key, &length, nullptr, X509_get_X509_PUBKEY(cert)) != 1) return false;
  const int kind = OBJ_obj2nid(algorithm);
  if (kind != NID_rsaEncryption && kind != NID_rsassaPss) return false;
  EVP_PKEY* read = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &key, length);
  if (read != nullptr) {
    EVP_PKEY_free(read);
    return true;
  }
  return util::openssl_failed_locally();
}

}  // namespace

bool names_host(X509* leaf, const char* host) noexcept {
  in6_addr address{};
  const bool numeric = inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
  const bool named = numeric ? X509_check_ip_asc(leaf, host, 0) == 1 : X509_check_host(leaf, host, 0, 0, nullptr) == 1;
  ERR_clear_error();
  return named;
}

bool signature_failed_locally(const util::OpensslErrors& errors, const X509* peer) noexcept {
  if (!errors.any(ERR_LIB_SSL, SSL_R_BAD_SIGNATURE) || errors.any(ERR_LIB_RSA) || peer == nullptr) return false;
  const EVP_PKEY* key = X509_get0_pubkey(peer);
  const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  ERR_clear_error();
  return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS;
}

bool verification_ran_out(X509_STORE_CTX* failed, OSSL_LIB_CTX* lib, const char* host) noexcept {
  // Each step that cannot be made for want of memory says so. Not by
  // OpenSSL's internal errors: a verification raises one for a key that is
  // no key.
  const auto short_of_memory = [] { return util::OpensslErrors().ran_out(); };
  try {
    X509* leaf = X509_STORE_CTX_get0_cert(failed);
    if (leaf == nullptr) return false;
    if (key_unread_for_memory(X509_STORE_CTX_get_current_cert(failed)) || key_unread_for_memory(leaf)) return true;
    X509Ptr fresh_leaf = read_again(leaf, lib);
    X509s chain(sk_X509_new_null(), free_x509s);
    if (!fresh_leaf || !chain) return short_of_memory();
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(failed)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509Ptr fresh = read_again(sk_X509_value(sent, i), lib);
        if (!fresh || sk_X509_push(chain.get(), fresh.get()) == 0) return short_of_memory();
        (void)fresh.release();
      }
    }
    const TrustStore roots = roots_afresh(lib);
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new_ex(lib, nullptr),
                                                                              X509_STORE_CTX_free);
    if (!roots || !again || X509_STORE_CTX_init(again.get(), roots.get(), fresh_leaf.get(), chain.get()) != 1 ||
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(failed)) != 1) {
      return short_of_memory();
    }
    if (X509_verify_cert(again.get()) != 1) {
      return X509_STORE_CTX_get_error(again.get()) == X509_V_ERR_OUT_OF_MEM || short_of_memory();
    }
    const bool named = host == nullptr || names_host(fresh_leaf.get(), host);
    ERR_clear_error();
    return named;
  } catch (const std::bad_alloc&) {
    ERR_clear_error();
    return true;
  }
}

}  // namespace orvik::transport
