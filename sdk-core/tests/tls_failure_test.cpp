// A certificate verification that failed, told apart: one that passes when
// tried again afresh failed for memory; one that fails for the peer's own
// certificate (a name it does not carry, a key that is no key) gives what
// it gave before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "env_var.hpp"
#include "transport/tls_failure.hpp"
#include "util/tls_library.hpp"

using namespace orvik;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

CertPtr make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), authority ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer != nullptr ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const char* constraints = authority ? "critical,CA:TRUE" : "CA:FALSE";
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints);
  X509_add_ext(cert.get(), basic, -1);
  X509_EXTENSION_free(basic);
  if (!authority) {
    X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert.get(), names, -1);
    X509_EXTENSION_free(names);
  }
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

// `cert` read again from its bytes, its key's bytes made no key at all.
CertPtr with_key_that_is_no_key(X509* cert) {
  const unsigned char* key = nullptr;
  int key_length = 0;
  X509_PUBKEY_get0_param(nullptr, &key, &key_length, nullptr, X509_get_X509_PUBKEY(cert));
  std::vector<unsigned char> key_bytes(key, key + key_length);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);
  const auto at = std::search(bytes.begin(), bytes.end(), key_bytes.begin(), key_bytes.end());
  if (at == bytes.end()) return CertPtr(nullptr, X509_free);
  *at = 0x31;  // a SET where the key's SEQUENCE was
  const unsigned char* p = bytes.data();
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())), X509_free);
}

class VerifyAfresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_key_ = EVP_RSA_gen(2048);
    leaf_key_ = EVP_RSA_gen(2048);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(root_key_);
    EVP_PKEY_free(leaf_key_);
  }

  void SetUp() override {
    root_ = make_cert(root_key_, "test root", nullptr, root_key_, true);
    leaf_ = make_cert(leaf_key_, "localhost", root_.get(), root_key_, false);
    roots_file_ = std::filesystem::temp_directory_path() / ("orvik-roots-" + std::to_string(::getpid()) + ".pem");
    FILE* f = std::fopen(roots_file_.c_str(), "w");
    PEM_write_X509(f, root_.get());
    std::fclose(f);
    trust_.emplace("SSL_CERT_FILE", roots_file_.string());
  }
  void TearDown() override {
    trust_.reset();
    std::filesystem::remove(roots_file_);
  }

  // Verifies `leaf` against a store that holds the root where `with_root`;
  // the failed verification, or none where it passed.
  StoreCtxPtr failed_verification(X509* leaf, bool with_root) {
    store_.reset(X509_STORE_new());
    if (with_root) X509_STORE_add_cert(store_.get(), root_.get());
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(util::tls_library_context(), nullptr), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store_.get(), leaf, nullptr);
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    if (X509_verify_cert(ctx.get()) == 1) ctx.reset();
    return ctx;
  }

  static inline EVP_PKEY* root_key_ = nullptr;
  static inline EVP_PKEY* leaf_key_ = nullptr;
  CertPtr root_{nullptr, X509_free};
  CertPtr leaf_{nullptr, X509_free};
  StorePtr store_{nullptr, X509_STORE_free};
  std::filesystem::path roots_file_;
  std::optional<EnvVar> trust_;
};

TEST_F(VerifyAfresh, AChainThatVerifiesWhenTriedAgainFailedForMemory) {
  // The root missing from the store the first time, as a lookup that memory
  // failed would leave it; tried again, the trust file's root is found.
  const auto failed = failed_verification(leaf_.get(), false);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(transport::verification_ran_out(failed.get(), util::tls_library_context(), "localhost"));
  EXPECT_TRUE(transport::verification_ran_out(failed.get(), util::tls_library_context(), nullptr));
}

// Tried again, the chain meets the roots of the client that failed it: the
// HTTPS client's own file or folder, not OpenSSL's default places, where
// SSL_CERT_FILE names none.
TEST_F(VerifyAfresh, RootsAreTakenFromWhereTheClientTookThem) {
  const auto failed = failed_verification(leaf_.get(), false);
  ASSERT_NE(failed, nullptr);
  trust_.reset();
  const EnvVar no_file("SSL_CERT_FILE", std::nullopt);
  // The root in a folder of hashed names, which OpenSSL's default places
  // take in as SSL_CERT_DIR names it; another authority in a file.
  const auto dir = std::filesystem::temp_directory_path() / ("orvik-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(root_.get()), nullptr,
                                                                   nullptr, nullptr));
  const auto write = [](const std::filesystem::path& at, X509* cert) {
    FILE* f = std::fopen(at.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  };
  write(dir / hashed, root_.get());
  const CertPtr other = make_cert(leaf_key_, "other root", nullptr, leaf_key_, true);
  write(dir / "other.pem", other.get());
  const EnvVar dir_env("SSL_CERT_DIR", dir.string());
  const std::string file = (dir / "other.pem").string();
  const std::string folder = dir.string();
  struct Case {
    const char* name;
    std::optional<transport::TrustPlaces> own;
    bool ran_out;
  };
  const Case cases[] = {
      {"OpenSSL's default places", std::nullopt, true},
      {"a file of the client's without the root", transport::TrustPlaces{file.c_str(), nullptr}, false},
      {"a folder of the client's with the root", transport::TrustPlaces{nullptr, folder.c_str()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport::verification_ran_out(failed.get(), util::tls_library_context(), "localhost",
                                              c.own ? &*c.own : nullptr),
              c.ran_out);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(VerifyAfresh, ThePeersOwnFailureStaysItsOwn) {
  struct Case {
    const char* name;
    CertPtr leaf;
    const char* host;
  };
  Case cases[] = {
      {"a name the certificate does not carry", make_cert(leaf_key_, "localhost", root_.get(), root_key_, false),
       "other.example"},
      {"a key whose bytes are no key", with_key_that_is_no_key(leaf_.get()), "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.leaf, nullptr);
    // With its root in the store: the name fails where the caller checks it.
    const auto failed = failed_verification(c.leaf.get(), std::string_view(c.host) == "localhost");
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(transport::verification_ran_out(failed.get(), util::tls_library_context(), c.host));
  }
}

}  // namespace
