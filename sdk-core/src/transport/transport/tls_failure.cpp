#include "transport/tls_failure.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/decoder.h>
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

TrustStore roots_afresh(OSSL_LIB_CTX* lib, const TrustPlaces* own) {
  if (const char* path = std::getenv("SSL_CERT_FILE")) return std::move(load_trust_file(path, lib).store);
  TrustStore store(X509_STORE_new());
  if (!store) return store;
  if (own == nullptr || (own->file == nullptr && own->dir == nullptr)) {
    if (X509_STORE_set_default_paths_ex(store.get(), lib, nullptr) != 1) store.reset();
    return store;
  }
  if ((own->file != nullptr && X509_STORE_load_file_ex(store.get(), own->file, lib, nullptr) != 1) ||
      (own->dir != nullptr && X509_STORE_load_path(store.get(), own->dir) != 1)) {
    store.reset();
  }
  return store;
}

// Whether `cert` has no key because memory ran out as its key was read
// (OpenSSL keeps none then, and says nothing): its whole public-key
// structure, algorithm and parameters, read again as the certificate's
// reading reads it (the decoders of its algorithm, which tell of an
// allocation that failed), comes through now, or fails for memory. A key
// refused for its bytes or its parameters is refused again, and is the
// peer's doing.
bool key_unread_for_memory(const X509* cert, OSSL_LIB_CTX* lib) {
  if (cert == nullptr || X509_get0_pubkey(cert) != nullptr) return false;
  ERR_clear_error();
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* algorithm = nullptr;
  char kind[128];
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key) != 1 ||
      OBJ_obj2txt(kind, sizeof kind, algorithm, 0) <= 0) {
    return util::OpensslErrors().ran_out();
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(key, &der);
  if (length <= 0) return util::OpensslErrors().ran_out();
  EVP_PKEY* read = nullptr;
  OSSL_DECODER_CTX* reader =
      OSSL_DECODER_CTX_new_for_pkey(&read, "DER", "SubjectPublicKeyInfo", kind, EVP_PKEY_PUBLIC_KEY, lib, nullptr);
  if (reader != nullptr) {
    const unsigned char* p = der;
    std::size_t left = static_cast<std::size_t>(length);
    (void)OSSL_DECODER_from_data(reader, &p, &left);
    OSSL_DECODER_CTX_free(reader);
  }
  OPENSSL_free(der);
  if (read != nullptr) {
    EVP_PKEY_free(read);
    return true;
  }
  return util::OpensslErrors().ran_out();
}

}  // namespace

bool names_host(X509* leaf, const char* host, HostRule rule) noexcept {
  in6_addr address{};
  const bool numeric = inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
  unsigned flags = 0;
  if (rule == HostRule::Curl) {
    // libcurl takes the alternative names alone where any is a name or an
    // address, and no partial wildcard; its reading of the common name
    // otherwise is its own.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    bool any = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const int type = sk_GENERAL_NAME_value(names, i)->type;
      any = any || type == GEN_DNS || type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();
    if (!any) return false;
    flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  }
  const bool named =
      numeric ? X509_check_ip_asc(leaf, host, 0) == 1 : X509_check_host(leaf, host, 0, flags, nullptr) == 1;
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

bool verification_ran_out(X509_STORE_CTX* failed, OSSL_LIB_CTX* lib, const char* host,
                          const TrustPlaces* own) noexcept {
  // Each step that cannot be made for want of memory says so. Not by
  // OpenSSL's internal errors: a verification raises one for a key that is
  // no key.
  const auto short_of_memory = [] { return util::OpensslErrors().ran_out(); };
  try {
    X509* leaf = X509_STORE_CTX_get0_cert(failed);
    if (leaf == nullptr) return false;
    if (key_unread_for_memory(X509_STORE_CTX_get_current_cert(failed), lib) || key_unread_for_memory(leaf, lib)) {
      return true;
    }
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
    const TrustStore roots = roots_afresh(lib, own);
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
