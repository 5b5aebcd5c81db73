// The TLS clients' one rule for memory: a failure is memory only on evidence
// that no peer can produce. A failed allocation queued as such is; no other
// code OpenSSL queues is, however fatal. A certificate verification that
// failed is memory only where the same check, made again on exactly its
// inputs (the certificates' bytes, the very store, the failed one's own
// parameters and time, the host), comes through; one that fails again, for
// memory or anything else, stays the peer's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sslerr.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "allocation_limit.hpp"
#include "env_var.hpp"
#include "transport/tls_failure.hpp"
#include "util/openssl_memory.hpp"
#include "util/tls_library.hpp"

using namespace orvik;

namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// What OpenSSL queued, read by the rule.
bool ran_out(std::initializer_list<unsigned long> codes) {
  ERR_clear_error();
  util::OpensslErrors queued;
  for (const unsigned long code : codes) queued.add(code);
  return transport::ran_out_of_memory({queued});
}

TEST(TlsFailureRule, OnlyAFailedAllocationQueuedIsMemory) {
  struct Case {
    const char* name;
    unsigned long code;
    bool memory;
  };
  const Case cases[] = {
      {"a failed allocation, in TLS", ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE), true},
      {"a failed allocation, in X.509", ERR_PACK(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE), true},
      {"a failed allocation, in a provider", ERR_PACK(ERR_LIB_PROV, 0, ERR_R_MALLOC_FAILURE), true},
      // A key's verification that the peer's certificate breaks.
      {"an internal error", ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR), false},
      {"an initialisation that failed", ERR_PACK(ERR_LIB_EVP, 0, ERR_R_INIT_FAIL), false},
      // A key's own restriction broken by the peer's signature.
      {"the digest library's failure", ERR_PACK(ERR_LIB_SSL, 0, ERR_R_EVP_LIB), false},
      {"the curves' failure", ERR_PACK(ERR_LIB_SSL, 0, ERR_R_EC_LIB), false},
      {"X.509's failure", ERR_PACK(ERR_LIB_SSL, 0, ERR_R_X509_LIB), false},
      {"a context not set up", ERR_PACK(ERR_LIB_EVP, 0, EVP_R_INITIALIZATION_ERROR), false},
      {"a context not copied", ERR_PACK(ERR_LIB_EVP, 0, EVP_R_NOT_ABLE_TO_COPY_CTX), false},
      {"parameters not copied", ERR_PACK(ERR_LIB_SSL, 0, SSL_R_COPY_PARAMETERS_FAILED), false},
      {"a bad signature", ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_SIGNATURE), false},
      {"a certificate that did not verify", ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), false},
      {"the system's own lack of memory", ERR_PACK(ERR_LIB_SYS, 0, 12) | ERR_SYSTEM_FLAG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ran_out({c.code}), c.memory);
    // Among others, before or after them.
    EXPECT_EQ(ran_out({ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_SIGNATURE), c.code}), c.memory);
    EXPECT_EQ(ran_out({c.code, ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE)}), c.memory);
  }
  EXPECT_FALSE(ran_out({})) << "nothing queued is no evidence";
  // No other reason, fatal or not, in any library.
  for (const int lib : {ERR_LIB_SSL, ERR_LIB_X509, ERR_LIB_EVP, ERR_LIB_PROV, ERR_LIB_RSA, ERR_LIB_ASN1}) {
    for (int reason = 1; reason < 0x1000; ++reason) {
      for (const int flags : {0, ERR_RFLAG_FATAL, ERR_RFLAG_COMMON, ERR_RFLAG_FATAL | ERR_RFLAG_COMMON}) {
        const int full = reason | flags;
        if (full == ERR_R_MALLOC_FAILURE) continue;
        if (ran_out({ERR_PACK(lib, 0, full)})) ADD_FAILURE() << "library " << lib << ", reason " << std::hex << full;
      }
    }
  }
}

TEST(TlsFailureRule, TheCodeLibcurlTookIsReadAtTheStartOfItsTextAlone) {
  constexpr const char* kVersion = "OpenSSL/3.0.19";
  struct Case {
    const char* name;
    const char* text;
    unsigned long code;
  };
  const Case cases[] = {
      {"right after the version", "OpenSSL/3.0.19: error:0A0C0100:SSL routines::malloc failure", 0x0A0C0100},
      {"another code", "OpenSSL/3.0.19: error:0A000086:SSL routines::certificate verify failed", 0x0A000086},
      // The peer's common name, quoted.
      {"in a certificate's name",
       "SSL: certificate subject name 'error:0A0C0100:SSL routines::malloc failure' does not match target host "
       "name 'localhost'",
       0},
      {"as a read failed", "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A0C0100:SSL routines::malloc failure, errno 0",
       0x0A0C0100},
      {"as a write failed", "OpenSSL SSL_write: OpenSSL/3.0.19: error:078C0100:common libcrypto routines::malloc "
       "failure, errno 0", 0x078C0100},
      {"as a write failed, unversioned", "SSL_write() error: error:078C0100:common libcrypto routines::malloc failure",
       0x078C0100},
      {"as its BIO was made", "BIO_new return NULL, OpenSSL error error:100C0100:BIO routines::malloc failure",
       0x100C0100},
      {"as its context was made", "SSL: couldn't create a context: error:0A0C0100:SSL routines::malloc failure",
       0x0A0C0100},
      {"after words of another's", "SSL: certificate subject name 'OpenSSL/3.0.19: error:0A0C0100:SSL routines' "
       "does not match target host name 'localhost'", 0},
      {"after a read's words, unversioned", "OpenSSL SSL_read: error:0A0C0100:SSL routines::malloc failure", 0},
      {"another library's version", "OpenSSL/3.0.2: error:0A0C0100:SSL routines::malloc failure", 0},
      {"no separator", "OpenSSL/3.0.19error:0A0C0100:SSL routines::malloc failure", 0},
      {"a short code", "OpenSSL/3.0.19: error:A0C0100:SSL routines", 0},
      {"no colon after it", "OpenSSL/3.0.19: error:0A0C0100SSL routines", 0},
      {"not hexadecimal", "OpenSSL/3.0.19: error:0A0C01G0:SSL routines", 0},
      {"written as OpenSSL never writes it", "OpenSSL/3.0.19: error:0a0c0100:SSL routines", 0},
      {"cut short", "OpenSSL/3.0.19: error:0A0C", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport::curl_first_code(c.text, kVersion), c.code);
  }
  EXPECT_EQ(transport::curl_first_code("OpenSSL/3.0.19: error:0A0C0100:x", ""), 0u) << "no version known";
}

CertPtr make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, bool authority,
                  const char* alt_names = "DNS:localhost", long not_before = -3600) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), authority ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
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
  if (!authority && alt_names != nullptr) {
    X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt_names);
    X509_add_ext(cert.get(), names, -1);
    X509_EXTENSION_free(names);
  }
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

class VerifyWatch : public ::testing::Test {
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
  }

  // A verification of `leaf` against a store that holds the root where
  // `with_root`, made as a TLS client makes it, at a pinned time where
  // `pinned`: `set_up` may change its parameters first, and its callback
  // takes each verdict to `watch` as `ok` then says it. Whether it passed.
  bool verify(X509* leaf, bool with_root, transport::VerifyWatch& watch, void (*set_up)(X509_STORE_CTX*) = nullptr,
              bool (*ok)(int, X509_STORE_CTX*) = nullptr, bool pinned = true) {
    store_.reset(X509_STORE_new());
    if (with_root) X509_STORE_add_cert(store_.get(), root_.get());
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(util::tls_library_context(), nullptr), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store_.get(), leaf, nullptr);
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    // As OpenSSL's TLS sets it: its security level's demands of keys.
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), 1);
    if (set_up != nullptr) set_up(ctx.get());
    struct Seen {
      transport::VerifyWatch* watch;
      bool (*ok)(int, X509_STORE_CTX*);
    } seen{&watch, ok};
    static thread_local Seen* current = nullptr;
    current = &seen;
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int preverified, X509_STORE_CTX* c) {
      const bool verdict = current->ok != nullptr ? current->ok(preverified, c) : preverified != 0;
      current->watch->saw(verdict, c);
      return verdict ? 1 : 0;
    });
    return (pinned ? transport::VerifyWatch::verify_at_a_pinned_time(ctx.get(), &watch)
                   : X509_verify_cert(ctx.get())) == 1;
  }

  static inline EVP_PKEY* root_key_ = nullptr;
  static inline EVP_PKEY* leaf_key_ = nullptr;
  CertPtr root_{nullptr, X509_free};
  CertPtr leaf_{nullptr, X509_free};
  StorePtr store_{nullptr, X509_STORE_free};
};

// The host check of a client that checks it in the verification's callback
// (Boost's) failed without a word: the leaf names the host after all.
bool host_check_failed(int preverified, X509_STORE_CTX* ctx) {
  return preverified != 0 && X509_STORE_CTX_get_error_depth(ctx) != 0;
}

TEST_F(VerifyWatch, ASoundVerificationIsNoFailure) {
  transport::VerifyWatch watch(util::tls_library_context(), "localhost");
  EXPECT_TRUE(verify(leaf_.get(), true, watch));
  EXPECT_FALSE(watch.failed());
  EXPECT_FALSE(watch.ran_out());
  EXPECT_EQ(watch.leaf(), leaf_.get()) << "the server's certificate, held";
}

TEST_F(VerifyWatch, ACheckThatComesThroughMadeAgainIsMemory) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    bool ran_out;
  };
  const Case cases[] = {
      {"the host the leaf names", "localhost", true},
      {"no host to check: the client checks it later", std::nullopt, true},
      {"a host the leaf does not name", "other.example", false},
      {"an address the leaf does not name", "127.0.0.1", false},
      // Made again on all of the host's bytes, not on those before its NUL.
      {"a host with a NUL after the leaf's name", std::string("localhost\0.evil.example", 23), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::VerifyWatch watch(util::tls_library_context(), c.host);
    EXPECT_FALSE(verify(leaf_.get(), true, watch, nullptr, host_check_failed));
    EXPECT_TRUE(watch.failed());
    EXPECT_EQ(watch.ran_out(), c.ran_out);
  }
  // Its time unknown, a verification is not made again.
  transport::VerifyWatch unpinned(util::tls_library_context(), "localhost");
  EXPECT_FALSE(verify(leaf_.get(), true, unpinned, nullptr, host_check_failed, false));
  EXPECT_TRUE(unpinned.failed());
  EXPECT_FALSE(unpinned.ran_out());
}

// A verification that fails with no verdict told to its callback (a step
// of its own failed for want of memory, say) is judged as it ends.
TEST_F(VerifyWatch, AVerificationThatEndsWithNoVerdictIsMadeAgain) {
  // Fails once, as the verification's own steps would where memory ran out,
  // and tells no callback; a verification made again takes OpenSSL's.
  const auto no_verdict = [](X509_STORE_CTX* ctx) {
    X509_STORE_CTX_set_verify(ctx, [](X509_STORE_CTX* c) {
      X509_STORE_CTX_set_error(c, X509_V_ERR_UNSPECIFIED);
      return 0;
    });
  };
  struct Case {
    const char* name;
    bool with_root;
    const char* host;
    bool ran_out;
  };
  const Case cases[] = {
      {"a chain that verifies", true, "localhost", true},
      {"a chain whose root the store lacks", false, "localhost", false},
      {"a host the leaf does not name", true, "other.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::VerifyWatch watch(util::tls_library_context(), c.host);
    EXPECT_FALSE(verify(leaf_.get(), c.with_root, watch, no_verdict));
    EXPECT_TRUE(watch.failed());
    EXPECT_EQ(watch.ran_out(), c.ran_out);
  }
}

TEST_F(VerifyWatch, TheFailedVerificationsOwnInputsAreMadeAgain) {
  struct Case {
    const char* name;
    CertPtr leaf;
    bool with_root;
    void (*set_up)(X509_STORE_CTX*);
  };
  const std::filesystem::path roots =
      std::filesystem::temp_directory_path() / ("orvik-roots-" + std::to_string(::getpid()) + ".pem");
  {
    FILE* f = std::fopen(roots.c_str(), "w");
    PEM_write_X509(f, root_.get());
    std::fclose(f);
  }
  // Where a check made again would read its roots afresh, it would find
  // them: the trust file changed while the handshake waited.
  const EnvVar trust("SSL_CERT_FILE", roots.string());
  const EnvVar dir("SSL_CERT_DIR", roots.parent_path().string());
  Case cases[] = {
      {"its store, which lacks the root", make_cert(leaf_key_, "localhost", root_.get(), root_key_, false), false,
       nullptr},
      {"its time, before the leaf was valid", make_cert(leaf_key_, "localhost", root_.get(), root_key_, false), true,
       [](X509_STORE_CTX* ctx) { X509_STORE_CTX_set_time(ctx, 0, std::time(nullptr) - 7200); }},
      {"its purpose, time-stamping", make_cert(leaf_key_, "localhost", root_.get(), root_key_, false), true,
       [](X509_STORE_CTX* ctx) {
         X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_TIMESTAMP_SIGN);
       }},
      {"its leaf's own bytes, which name no key",
       [this] {
         std::vector<unsigned char> bytes = der_of(leaf_.get());
         const unsigned char* key = nullptr;
         int length = 0;
         X509_PUBKEY_get0_param(nullptr, &key, &length, nullptr, X509_get_X509_PUBKEY(leaf_.get()));
         const std::vector<unsigned char> key_bytes(key, key + length);
         auto at = std::search(bytes.begin(), bytes.end(), key_bytes.begin(), key_bytes.end());
         *at = 0x31;  // a SET where the key's SEQUENCE was
         const unsigned char* p = bytes.data();
         return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())), X509_free);
       }(),
       true, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.leaf, nullptr);
    transport::VerifyWatch watch(util::tls_library_context(), "localhost");
    EXPECT_FALSE(verify(c.leaf.get(), c.with_root, watch, c.set_up));
    EXPECT_TRUE(watch.failed());
    EXPECT_FALSE(watch.ran_out());
  }
  std::filesystem::remove(roots);
}

// What the failed verification queued is judged with it: a failed
// allocation is memory, though the check made again fails; anything else
// is not. It goes, the check's own with it.
TEST_F(VerifyWatch, WhatTheFailedVerificationQueuedIsJudgedAndGoes) {
  (void)util::tls_library_context();  // made whole first, with its own errors gone
  struct Case {
    const char* name;
    unsigned long queued;
    bool ran_out;
  };
  const Case cases[] = {
      {"a failed allocation", ERR_PACK(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE), true},
      {"an internal error", ERR_PACK(ERR_LIB_X509, 0, ERR_R_INTERNAL_ERROR), false},
      {"a bad signature", ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_SIGNATURE), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    ERR_put_error(ERR_GET_LIB(c.queued), 0, ERR_GET_REASON(c.queued), __FILE__, __LINE__);
    // Made again, the check fails for a host the leaf does not name.
    transport::VerifyWatch watch(util::tls_library_context(), "other.example");
    EXPECT_FALSE(verify(leaf_.get(), true, watch, nullptr, host_check_failed));
    EXPECT_EQ(watch.ran_out(), c.ran_out);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

#if ORVIK_LIMITS_ALLOCATIONS

// A key that memory kept OpenSSL from reading is dropped without a word:
// the certificate is read, keyless, and fails its verification. Made again
// with memory back, it comes through: memory. Made again with memory still
// short, it fails: no evidence, the peer's error stays.
TEST_F(VerifyWatch, AKeyDroppedForMemoryIsMemoryOnlyWhereTheCheckComesThroughMadeAgain) {
  const std::vector<unsigned char> bytes = der_of(leaf_.get());
  CertPtr keyless(nullptr, X509_free);
  for (std::size_t n = 0; n < 2000 && !keyless; ++n) {
    X509* made = nullptr;
    {
      AllocationBudget budget(n, std::this_thread::get_id(), Counted::OpenSslOnly);
      budget.only_once();
      made = X509_new_ex(util::tls_library_context(), nullptr);
      const unsigned char* p = bytes.data();
      if (made != nullptr && d2i_X509(&made, &p, static_cast<long>(bytes.size())) == nullptr) made = nullptr;
    }
    ERR_clear_error();
    if (made != nullptr && X509_get0_pubkey(made) == nullptr) {
      keyless.reset(made);
    } else {
      X509_free(made);
    }
  }
  ASSERT_NE(keyless, nullptr) << "no allocation of the reading drops the key";
  {
    transport::VerifyWatch watch(util::tls_library_context(), "localhost");
    EXPECT_FALSE(verify(keyless.get(), true, watch));
    EXPECT_TRUE(watch.failed());
    EXPECT_TRUE(watch.ran_out()) << "the key reads again with memory back";
  }
  // The check made again with memory short at each of its steps in turn.
  std::size_t refused = 0;
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, 5000u) << "the check made again never came through";
    transport::VerifyWatch watch(util::tls_library_context(), "localhost");
    store_.reset(X509_STORE_new());
    X509_STORE_add_cert(store_.get(), root_.get());
    StoreCtxPtr ctx(X509_STORE_CTX_new_ex(util::tls_library_context(), nullptr), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store_.get(), keyless.get(), nullptr);
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), 1);
    ASSERT_NE(transport::VerifyWatch::verify_at_a_pinned_time(ctx.get(), nullptr), 1);
    bool short_of_memory = false;
    {
      AllocationBudget budget(n, std::this_thread::get_id(), Counted::OpenSslOnly);
      watch.saw(false, ctx.get());
      short_of_memory = budget.ran_out();
    }
    ERR_clear_error();
    EXPECT_EQ(watch.ran_out(), !short_of_memory) << "with " << n << " allocations";
    if (!short_of_memory) break;
    ++refused;
  }
  EXPECT_GT(refused, 0u) << "the check made again took no allocation";
}

// A leaf that the host check refuses with memory to spare: its names are
// read afresh for the check, and memory that runs out as they are read must
// never let it through. Each of the check's allocations fails in turn,
// memory back right after it; then each pair of them, where the first may
// leave a fallback that only the second's failure would take.
TEST(TlsNames, AFailedAllocationNeverLetsARefusedLeafThrough) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  struct Case {
    const char* name;
    const char* common_name;
    const char* alt_names;
    const char* host;
  };
  const Case cases[] = {
      {"a common name beside another name", "localhost", "DNS:elsewhere.example", "localhost"},
      {"a common name beside another address", "127.0.0.1", "IP:10.9.9.9", "127.0.0.1"},
      {"a common name beside its own address", "localhost", "IP:127.0.0.1", "localhost"},
      {"a common name beside an address alone", "localhost", "IP:10.9.9.9", "localhost"},
      {"a partial wildcard", "lx.b.example", "DNS:l*.b.example", "lx.b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertPtr cert = make_cert(key, c.common_name, nullptr, key, false, c.alt_names);
    ASSERT_FALSE(transport::names_host(cert.get(), c.host));
    // Each allocation alone, counting them.
    std::size_t allocations = 0;
    for (;; ++allocations) {
      ASSERT_LT(allocations, 5000u) << "the check never came through";
      bool named = false;
      bool short_of_memory = false;
      {
        AllocationBudget budget(allocations, std::this_thread::get_id(), Counted::OpenSslOnly);
        budget.only_once();
        named = transport::names_host(cert.get(), c.host);
        short_of_memory = budget.ran_out();
      }
      EXPECT_FALSE(named) << "with allocation " << allocations << " failed";
      if (!short_of_memory) break;
    }
    EXPECT_GT(allocations, 0u) << "the check took no allocation";
    // Each pair.
    std::size_t both_failed = 0;
    for (std::size_t first = 0; first < allocations; ++first) {
      for (std::size_t second = first + 1; second < allocations; ++second) {
        bool named = false;
        {
          AllocationBudget budget(first, std::this_thread::get_id(), Counted::OpenSslOnly);
          budget.only_once();
          budget.fails_again_after(second - first - 1);
          named = transport::names_host(cert.get(), c.host);
          if (budget.refusals() == 2) ++both_failed;
        }
        if (named) ADD_FAILURE() << "with allocations " << first << " and " << second << " failed";
      }
    }
    EXPECT_GT(both_failed, 0u) << "no pair's second allocation failed";
  }
  EVP_PKEY_free(key);
}

#endif

// One rule for both TLS clients, at least as strict as OpenSSL's and
// libcurl's: each takes a leaf that names the host by its own rule, and the
// check must take none that either refuses.
TEST(TlsNames, WhoseNamesAreRead) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  struct Case {
    const char* name;
    const char* alt_names;
    std::string_view host;
    bool names_host;
    bool names_read;
    const char* common_name = "localhost";
    const char* last_common_name = nullptr;  // a second one, after the first
  };
  const Case cases[] = {
      {"a name", "DNS:localhost", "localhost", true, true},
      {"a name, in another case", "DNS:LocalHost", "localhost", true, true},
      {"an address", "IP:127.0.0.1", "127.0.0.1", true, true},
      {"an IPv6 address", "IP:::1", "::1", true, true},
      {"an address as a name", "DNS:127.0.0.1", "127.0.0.1", false, true},
      {"another name", "DNS:other.example", "localhost", false, true},
      // The common name counts only where the alternative names hold no
      // name and no address: OpenSSL's rule takes it beside addresses,
      // libcurl's does not.
      {"no alternative names", nullptr, "localhost", true, false},
      {"a mail address alone", "email:a@localhost", "localhost", true, false},
      {"its own address alone", "IP:127.0.0.1", "localhost", false, true},
      {"another address alone", "IP:10.9.9.9", "localhost", false, true},
      // An address, only by an address among the alternative names.
      {"an address as the common name alone", nullptr, "127.0.0.1", false, false, "127.0.0.1"},
      {"an address as the common name, beside a mail address", "email:a@localhost", "127.0.0.1", false, false,
       "127.0.0.1"},
      {"a name, looked for as an address", "DNS:localhost", "127.0.0.1", false, true},
      // An address of the other length, whose first bytes are the host's
      // (or the host's first bytes are all of it), names nothing.
      {"an IPv6 address beginning with the host's bytes", "IP:7f00:1::", "127.0.0.1", false, true},
      {"an IPv4 address whose bytes begin the host's", "IP:127.0.0.1", "7f00:1::", false, true},
      {"an IPv4 address of zeros at an IPv6 host of zeros", "IP:0.0.0.0", "::", false, true},
      // Wildcards, only as a whole first label, as libcurl takes them.
      {"a partial wildcard", "DNS:l*.b.example", "lx.b.example", false, true, "lx.b.example"},
      {"a partial wildcard as the common name", nullptr, "lx.b.example", false, false, "l*.b.example"},
      {"a whole-label wildcard", "DNS:*.b.example", "lx.b.example", true, true},
      {"a whole-label wildcard as the common name", nullptr, "lx.b.example", true, false, "*.b.example"},
      {"a wildcard over two labels", "DNS:*.b.example", "a.lx.b.example", false, true},
      {"a wildcard over none", "DNS:*.b.example", "b.example", false, true},
      // A trailing dot is part of the name, as OpenSSL reads it (libcurl
      // leaves it out on both sides).
      {"a host with a trailing dot", "DNS:localhost", "localhost.", false, true},
      {"a name with a trailing dot", "DNS:localhost.", "localhost", false, true},
      {"a name and a host with a trailing dot", "DNS:localhost.", "localhost.", true, true},
      {"a host that is a dot", "DNS:localhost", ".", false, true},
      // OpenSSL reads a leading dot as any name below it.
      {"a host with a leading dot", "DNS:lx.b.example", ".b.example", false, true},
      // libcurl takes the last common name, the most significant.
      {"two common names, the first naming the host", nullptr, "localhost", false, false, "localhost",
       "elsewhere.example"},
      {"two common names, the last naming the host", nullptr, "localhost", true, false, "elsewhere.example",
       "localhost"},
      // A host with a NUL in it names nothing, however its bytes before the
      // NUL read.
      {"a name with a NUL in it", "DNS:localhost", std::string_view("localhost\0.evil.example", 23), false, true},
      {"an address with a NUL in it", "IP:127.0.0.1", std::string_view("127.0.0.1\0x", 11), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertPtr cert = make_cert(key, c.common_name, nullptr, key, false, c.alt_names);
    if (c.last_common_name != nullptr) {
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(c.last_common_name), -1, -1, 0);
    }
    EXPECT_EQ(transport::names_host(cert.get(), c.host), c.names_host);
    EXPECT_EQ(transport::names_read_now(cert.get()), c.names_read);
  }
  EXPECT_FALSE(transport::names_read_now(nullptr));
  EXPECT_FALSE(transport::names_host(nullptr, "localhost"));
  EVP_PKEY_free(key);
}

}  // namespace
