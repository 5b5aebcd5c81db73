/*
 * Builds an RSA key pair from two random 128-bit primes, then wraps it with a certificate read
 * from a PEM file into a PKCS#12 file. short_rsa_key computes every private component itself and
 * hands them to OpenSSL as raw parameters. write_p12 calls it, then encrypts the key bag and the
 * safe with triple-DES under one password. Any failed step gives a null key or a false result and
 * writes no output.
 */
#pragma once
// A PKCS#12 file that loads but cannot sign: its RSA key has a 256-bit
// modulus, too short for the SHA-1 DigestInfo of PKCS#1 v1.5. The tool and
// the key generator refuse such keys, so it is put together by hand.
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace weak_key {

inline EVP_PKEY* short_rsa_key() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = nullptr;
  BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *dp = BN_new(), *dq = BN_new(), *qinv = nullptr;
  BN_set_word(e, 65537);
  // Retries until both inverses exist. If prime generation fails, the loop breaks with d or qinv
  // still null, so no key is built.
  while (d == nullptr || qinv == nullptr) {
    BN_free(d);
    BN_free(qinv);
    d = qinv = nullptr;
    if (BN_generate_prime_ex2(p, 128, 0, nullptr, nullptr, nullptr, ctx) != 1 ||
        BN_generate_prime_ex2(q, 128, 0, nullptr, nullptr, nullptr, ctx) != 1)
      break;
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, ctx);
    // d = e⁻¹ mod (p−1)(q−1). This is null when 65537 divides phi, which forces a new pair of
    // primes.
    d = BN_mod_inverse(nullptr, e, phi, ctx);
    // qinv is the CRT coefficient q⁻¹ mod p. It is also null when p equals q, because q mod p is
    // then 0.
    qinv = BN_mod_inverse(nullptr, q, p, ctx);
  }
  EVP_PKEY* key = nullptr;
  if (d != nullptr && qinv != nullptr) {
    BN_mul(n, p, q, ctx);
    BN_mod(dp, d, p1, ctx);
    BN_mod(dq, d, q1, ctx);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // A failure at any step leaves key null, and the caller treats null as failure.
    if (pctx == nullptr || params == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
        EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  // BN_free ignores null, so d and qinv may be null here.
  for (BIGNUM* b : {p, q, n, e, d, p1, q1, phi, dp, dq, qinv}) BN_free(b);
  BN_CTX_free(ctx);
  return key;
}

// Writes `out`: the certificate of the PEM file `cert_pem` with the short key.
inline bool write_p12(const std::string& cert_pem, const std::string& out, const char* password) {
  EVP_PKEY* key = short_rsa_key();
  BIO* cb = BIO_new_file(cert_pem.c_str(), "r");
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12* p12 = nullptr;
  // The chain stops at the first failure. p12 then stays null, and the frees below accept that.
  bool ok = key && cert &&
            PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password) &&
            PKCS12_add_cert(&bags, cert) &&
            PKCS12_add_safe(&safes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, PKCS12_DEFAULT_ITER, password) &&
            (p12 = PKCS12_add_safes(safes, 0)) != nullptr;
  if (ok) {
    // The output file is opened only after the whole PKCS#12 structure was built.
    BIO* o = BIO_new_file(out.c_str(), "wb");
    ok = o && i2d_PKCS12_bio(o, p12) == 1;
    BIO_free(o);
  }
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  return ok;
}

}  // namespace weak_key
