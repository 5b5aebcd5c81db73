#include "util/tls_library.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/store.h>

#include <new>

#include "util/openssl_memory.hpp"

namespace orvik::util {
namespace {

// How many algorithms of one kind the context holds. Listing them makes
// them first, where they are still to be made.
template <class Method>
int held(OSSL_LIB_CTX* ctx, void (*all)(OSSL_LIB_CTX*, void (*)(Method*, void*), void*)) {
  int n = 0;
  all(ctx, [](Method*, void* count) { ++*static_cast<int*>(count); }, &n);
  return n;
}

// How many algorithms of one kind the provider offers.
int offered(OSSL_PROVIDER* provider, int operation) {
  int no_cache = 0;
  const OSSL_ALGORITHM* map = OSSL_PROVIDER_query_operation(provider, operation, &no_cache);
  int n = 0;
  for (const OSSL_ALGORITHM* a = map; a != nullptr && a->algorithm_names != nullptr; ++a) ++n;
  OSSL_PROVIDER_unquery_operation(provider, operation, map);
  return n;
}

// OpenSSL 3.0 makes each kind of algorithm of a provider at the kind's first
// use, all of them together, and never tries again: one that memory kept
// from being made is missing for good. So every kind is made here, and the
// context is whole only when it holds every algorithm the provider offers.
bool every_kind_whole(OSSL_LIB_CTX* ctx, OSSL_PROVIDER* provider) {
  struct Kind {
    int operation;
    int held;
  };
  const Kind kinds[] = {
      {OSSL_OP_DIGEST, held<EVP_MD>(ctx, EVP_MD_do_all_provided)},
      {OSSL_OP_CIPHER, held<EVP_CIPHER>(ctx, EVP_CIPHER_do_all_provided)},
      {OSSL_OP_MAC, held<EVP_MAC>(ctx, EVP_MAC_do_all_provided)},
      {OSSL_OP_KDF, held<EVP_KDF>(ctx, EVP_KDF_do_all_provided)},
      {OSSL_OP_RAND, held<EVP_RAND>(ctx, EVP_RAND_do_all_provided)},
      {OSSL_OP_KEYMGMT, held<EVP_KEYMGMT>(ctx, EVP_KEYMGMT_do_all_provided)},
      {OSSL_OP_KEYEXCH, held<EVP_KEYEXCH>(ctx, EVP_KEYEXCH_do_all_provided)},
      {OSSL_OP_SIGNATURE, held<EVP_SIGNATURE>(ctx, EVP_SIGNATURE_do_all_provided)},
      {OSSL_OP_ASYM_CIPHER, held<EVP_ASYM_CIPHER>(ctx, EVP_ASYM_CIPHER_do_all_provided)},
      {OSSL_OP_KEM, held<EVP_KEM>(ctx, EVP_KEM_do_all_provided)},
      {OSSL_OP_ENCODER, held<OSSL_ENCODER>(ctx, OSSL_ENCODER_do_all_provided)},
      {OSSL_OP_DECODER, held<OSSL_DECODER>(ctx, OSSL_DECODER_do_all_provided)},
      {OSSL_OP_STORE, held<OSSL_STORE_LOADER>(ctx, OSSL_STORE_LOADER_do_all_provided)},
  };
  for (const Kind& kind : kinds) {
    if (kind.held != offered(provider, kind.operation)) return false;
  }
  return true;
}

// The rest that a TLS client makes at its first use: a TLS context's tables,
// then the random generators (the public, the private and their parent).
// Those last: with them come the context's thread-local keys, which a
// context freed while memory is short keeps from the process for good.
bool first_uses_done(OSSL_LIB_CTX* ctx) {
  SSL_CTX* tls = SSL_CTX_new_ex(ctx, nullptr, TLS_client_method());
  if (tls == nullptr) return false;
  const bool ciphers = sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(tls)) > 0;
  SSL_CTX_free(tls);
  unsigned char byte = 0;
  return ciphers && RAND_bytes_ex(ctx, &byte, 1, 0) == 1 && RAND_priv_bytes_ex(ctx, &byte, 1, 0) == 1;
}

// A whole context, or std::bad_alloc. Its provider is the default one alone,
// as the certificates' context's is: built into the library, so only memory
// keeps it from loading.
LibraryContextPtr make_whole() {
  if (!prepare_openssl()) throw std::bad_alloc();
  LibraryContextPtr ctx(OSSL_LIB_CTX_new(), &OSSL_LIB_CTX_free);
  if (!ctx) throw std::bad_alloc();
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx.get(), "default");
  const bool made = provider != nullptr && every_kind_whole(ctx.get(), provider) && first_uses_done(ctx.get());
  ERR_clear_error();
  if (!made) throw std::bad_alloc();
  return ctx;
}

// Never freed: a context freed while memory is short is not freed at all
// (OpenSSL 3.0 skips every part of it when its one allocation there fails,
// the context's two thread-local keys among them).
WholeContext whole(&make_whole);

}  // namespace

OSSL_LIB_CTX* tls_library_context() { return whole.get(); }

bool prepare_tls_library() noexcept {
  try {
    return tls_library_context() != nullptr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace for_tests {

OSSL_LIB_CTX* exchange_tls_library_context(OSSL_LIB_CTX* ctx) { return whole.exchange(ctx); }

}  // namespace for_tests

}  // namespace orvik::util
