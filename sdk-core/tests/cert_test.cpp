// Loading PKCS#12 certificates and signing with them. The files are made here
// with the openssl command line tool, in a temporary directory.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVIK_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIK_LEAK_CHECKED 1
#endif
#endif
#ifdef ORVIK_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "allocation_loop.hpp"
#include "child_process.hpp"
#include "cert/cert.hpp"
#include "orvik/methods.hpp"
#include "env_var.hpp"
#include "log_capture.hpp"
#include "orvik/base/error.hpp"
#include "util/openssl_memory.hpp"
#include "util/steps.hpp"

using namespace orvik;
using namespace orvik::cert;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "Secret-pw1";
constexpr const char* kSubject = "/C=TW/O=Orvik Test/CN=Q123456789";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class CertFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvik-cert-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    tool_ok_ = std::system("openssl version >/dev/null 2>&1") == 0;
    if (!tool_ok_) return;
    tool_ok_ = run("genrsa -out " + f("key.pem") + " 2048") &&
               run("req -x509 -new -key " + f("key.pem") + " -subj '" + kSubject +
                   "' -days 30 -set_serial 0x2A -out " + f("cert.pem")) &&
               export_p12("legacy.p12", "-legacy") &&
               export_p12("des3.p12", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1") &&
               export_p12("aes.p12", "") &&
               export_p12("nomac.p12", "-legacy -nomac") &&
               export_p12("plaincert.p12", "-keypbe PBE-SHA1-3DES -certpbe NONE") &&
               run("pkcs12 -export -nocerts -legacy -inkey " + f("key.pem") + " -passout pass:" + kPassword +
                   " -out " + f("keyonly.p12")) &&
               run("pkcs12 -export -nokeys -legacy -in " + f("cert.pem") + " -passout pass:" + kPassword + " -out " +
                   f("certonly.p12")) &&
               write_key_first_p12();
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!tool_ok_) GTEST_FAIL() << "the openssl command line tool could not make the test files; see " << dir_;
  }

  static std::string f(const std::string& name) { return quoted(dir_ / name); }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }

  static bool run(const std::string& args) {
    const std::string cmd = "openssl " + args + " >>" + f("openssl.log") + " 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  static bool export_p12(const std::string& name, const std::string& options, const std::string& cert = "cert.pem",
                         const std::string& key = "key.pem") {
    return run("pkcs12 -export " + options + " -in " + f(cert) + " -inkey " + f(key) + " -passout pass:" + kPassword +
               " -out " + f(name));
  }

  // Signs a fresh certificate for key.pem with the given dates through
  // `openssl ca`, the tool's only way to set them.
  static bool make_dated_cert(const std::string& name, const std::string& start, const std::string& end) {
    const fs::path ca = dir_ / ("ca-" + name);
    fs::create_directories(ca);
    write_bytes(ca / "index.txt", "");
    write_bytes(ca / "serial", "2A\n");
    write_bytes(ca / "ca.cnf",
                "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (ca / "index.txt").string() +
                    "\nserial = " + (ca / "serial").string() + "\nnew_certs_dir = " + ca.string() +
                    "\ndefault_md = sha256\nunique_subject = no\npolicy = p\n[p]\ncommonName = supplied\n");
    return run("req -new -key " + f("key.pem") + " -subj '" + kSubject + "' -out " + quoted(ca / "req.csr")) &&
           run("ca -batch -config " + quoted(ca / "ca.cnf") + " -selfsign -keyfile " + f("key.pem") + " -in " +
               quoted(ca / "req.csr") + " -startdate " + start + " -enddate " + end + " -notext -preserveDN -out " +
               f(name));
  }

  // The tool always writes the certificate safe first; this writes the key
  // safe first, as other tools do.
  static bool write_key_first_p12() {
    BIO* kb = BIO_new_file(path("key.pem").c_str(), "r");
    BIO* cb = BIO_new_file(path("cert.pem").c_str(), "r");
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* p12 = nullptr;
    bool ok = key && cert &&
              PKCS12_add_key(&key_bags, key, 0, PKCS12_DEFAULT_ITER, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                             kPassword) &&
              PKCS12_add_cert(&cert_bags, cert) && PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr) &&
              PKCS12_add_safe(&safes, cert_bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, PKCS12_DEFAULT_ITER,
                              kPassword) &&
              (p12 = PKCS12_add_safes(safes, 0)) != nullptr &&
              PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha1()) == 1;
    if (ok) {
      BIO* out = BIO_new_file(path("keyfirst.p12").c_str(), "wb");
      ok = out && i2d_PKCS12_bio(out, p12) == 1;
      BIO_free(out);
    }
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(kb);
    BIO_free(cb);
    return ok;
  }

  static std::shared_ptr<const CertKeyPair> load_ok(const std::string& name, const std::string& pw = kPassword) {
    auto r = load_certificate(path(name), pw);
    if (!r.ok()) ADD_FAILURE() << name << ": " << r.error().debug();
    return r.ok() ? r.value() : nullptr;
  }

  static const CertError* cert_error(const Result<std::shared_ptr<const CertKeyPair>>& r) {
    if (r.ok()) return nullptr;
    return r.error().as<CertError>();
  }

  // Whether a Base64 RSA-SHA1 signature over `text` verifies with cert.pem's key.
  static bool verifies(const std::string& text, const std::string& sig_b64) {
    std::vector<unsigned char> sig(sig_b64.size());
    const int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(sig_b64.data()),
                                  static_cast<int>(sig_b64.size()));
    if (n != 258) return false;  // 256 octets plus the two pad characters' zero octets
    sig.resize(256);
    BIO* bio = BIO_new_file(path("cert.pem").c_str(), "r");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size()) == 1;
    EVP_MD_CTX_free(md);
    X509_free(cert);
    return ok;
  }

  static inline fs::path dir_;
  static inline bool tool_ok_ = false;
};

TEST_F(CertFiles, LoadsEveryEncryptionAndBagOrder) {
  const std::vector<std::string> files = {"legacy.p12", "des3.p12", "aes.p12", "nomac.p12", "keyfirst.p12"};
  const auto reference = load_ok("des3.p12");
  ASSERT_NE(reference, nullptr);
  const std::string reference_sig = sign_base64(*reference, "Q123456789").value();
  for (const auto& name : files) {
    const auto pair = load_ok(name);
    ASSERT_NE(pair, nullptr) << name;
    EXPECT_EQ(pair->subject_text(), "CN=Q123456789,O=Orvik Test,C=TW") << name;
    EXPECT_EQ(serial_decimal(*pair), "42") << name;
    EXPECT_EQ(sign_base64(*pair, "Q123456789").value(), reference_sig) << name;
  }
}

bool rc2_in_default_context() {
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  EVP_CIPHER_free(rc2);
  return rc2 != nullptr;
}

// Taken before any test loads a certificate.
const bool kRc2InDefaultAtStart = rc2_in_default_context();

TEST_F(CertFiles, LoadingLeavesTheProcessDefaultContextAlone) {
  if (kRc2InDefaultAtStart) GTEST_SKIP() << "this system's OpenSSL configuration offers RC2 by default";
  bool loaded = false;
  bool rc2_after_load = true;
  // A fresh thread, so that what another test left in this thread's default does not mask anything.
  std::thread([&] {
    loaded = load_certificate(path("legacy.p12"), kPassword).ok();
    rc2_after_load = rc2_in_default_context();
  }).join();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(rc2_after_load) << "the loading thread's default context was not restored";
  EXPECT_FALSE(rc2_in_default_context());
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

TEST_F(CertFiles, FailuresGiveTheirCertError) {
  struct Case {
    std::string file;
    std::string password;
    std::vector<CertError::Kind> allowed;
  };
  write_bytes(dir_ / "text.p12", "this is not a PKCS#12 container\n");
  write_bytes(dir_ / "empty.p12", "");
  const std::string good = read_bytes(dir_ / "des3.p12");
  write_bytes(dir_ / "truncated.p12", good.substr(0, good.size() / 2));
  std::string tampered = read_bytes(dir_ / "plaincert.p12");
  const auto at = tampered.find("Q123456789");
  ASSERT_NE(at, std::string::npos);
  tampered[at + 1] = '9';  // still a well-formed file, but the MAC no longer fits
  write_bytes(dir_ / "tampered.p12", tampered);

  using K = CertError::Kind;
  const std::vector<Case> cases = {
      {"legacy.p12", "wrong", {K::PasswordError}},
      {"des3.p12", "", {K::PasswordError}},
      {"keyfirst.p12", "wrong", {K::PasswordError}},
      {"nomac.p12", "wrong", {K::KeyError, K::PasswordError}},
      {"tampered.p12", kPassword, {K::PasswordError}},
      {"text.p12", kPassword, {K::CertFileReadError}},
      {"empty.p12", kPassword, {K::CertFileReadError}},
      {"truncated.p12", kPassword, {K::CertFileReadError}},
      {"cert.pem", kPassword, {K::CertFileReadError}},
      {"keyonly.p12", kPassword, {K::CertFileReadError}},
      {"certonly.p12", kPassword, {K::PasswordError}},
  };
  for (const auto& c : cases) {
    auto r = load_certificate(path(c.file), c.password);
    ASSERT_FALSE(r.ok()) << c.file;
    const CertError* e = cert_error(r);
    ASSERT_NE(e, nullptr) << c.file << ": " << r.error().debug();
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), e->kind()), c.allowed.end())
        << c.file << ": " << e->debug();
  }
}

TEST_F(CertFiles, NonRsaKeyIsAPrivateKeyError) {
  ASSERT_TRUE(run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + f("ec-key.pem")));
  ASSERT_TRUE(run("req -x509 -new -key " + f("ec-key.pem") + " -subj '" + kSubject + "' -days 1 -out " +
                  f("ec-cert.pem")));
  ASSERT_TRUE(export_p12("ec.p12", "-legacy", "ec-cert.pem", "ec-key.pem"));
  auto r = load_certificate(path("ec.p12"), kPassword);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(cert_error(r), nullptr) << r.error().debug();
  EXPECT_EQ(cert_error(r)->kind(), CertError::Kind::PrivateKeyGenerateError);
  EXPECT_EQ(r.error().display(), "Private Key Error");
}

TEST_F(CertFiles, PathThatNamesNoFileIsAnOpenFailure) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {path("no-such.p12"), "No such file or directory"},
      // Cut at the NUL, the path would name a good file.
      {path("des3.p12") + std::string("\0.old", 5), "path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = load_certificate(c.path, kPassword);
    ASSERT_FALSE(r.ok()) << c.path;
    ASSERT_NE(cert_error(r), nullptr) << r.error().debug();
    EXPECT_EQ(cert_error(r)->kind(), CertError::Kind::CertFileOpenFail);
    EXPECT_EQ(r.error().display(), "The cert file location my be wrong " + c.reason);
    EXPECT_FALSE(r.error().is<SdkError>());
  }
}

TEST_F(CertFiles, OnlyARegularFileIsRead) {
  // Each of these could be read from for ever or never: a FIFO that nobody
  // writes (opening it alone would wait for a writer), a pipe whose writer
  // stays silent (as /dev/stdin may be), devices, a directory. A link to a
  // good file is that file.
  const fs::path fifo = dir_ / "fifo.p12";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const fs::path link = dir_ / "link.p12";
  fs::create_symlink(dir_ / "des3.p12", link);

  struct Case {
    std::string path;
    bool loads;
    // Ends a wait on the file, should the load wait after all.
    std::function<void()> release;
  };
  const std::vector<Case> cases = {
      {fifo.string(), false,
       [&] {
         const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
         if (w >= 0) ::close(w);
       }},
      {"/dev/fd/" + std::to_string(pipe_ends[0]), false,
       [&] {
         ::close(pipe_ends[1]);
         pipe_ends[1] = -1;
       }},
      {"/dev/zero", false, nullptr},
      {"/dev/null", false, nullptr},
      {dir_.string(), false, nullptr},
      {link.string(), true, nullptr},
  };
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] { return load_certificate(c.path, kPassword); });
    if (pending.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": the load waited on the file";
      if (c.release) c.release();
      pending.wait();
      continue;
    }
    const auto r = pending.get();
    if (c.loads) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    ASSERT_NE(cert_error(r), nullptr) << c.path << ": " << r.error().debug();
    EXPECT_EQ(cert_error(r)->kind(), CertError::Kind::CertFileReadError) << c.path;
    EXPECT_EQ(r.error().display(), "Cert file read error") << c.path;
  }
  ::close(pipe_ends[0]);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
}

TEST_F(CertFiles, ExpiredCertificateStillLoadsAndReportsItsEnd) {
  ASSERT_TRUE(make_dated_cert("expired.pem", "20200101000000Z", "20200102030405Z"));
  ASSERT_TRUE(export_p12("expired.p12", "-legacy", "expired.pem"));
  const auto pair = load_ok("expired.p12");
  ASSERT_NE(pair, nullptr);

  using namespace std::chrono;
  const sys_seconds end = sys_days{2020y / January / 2} + 3h + 4min + 5s;
  EXPECT_EQ(pair->not_after(), end);
  EXPECT_EQ(pair->not_after_text(), "2020-01-02 11:04:05 +08:00");
  EXPECT_TRUE(pair->expired_at(system_clock::now()));
  EXPECT_TRUE(pair->expired_at(system_clock::time_point(end)));  // the last second counts as expired
  EXPECT_FALSE(pair->expired_at(system_clock::time_point(end) - 1ns));
}

TEST_F(CertFiles, FarFutureEndIsNotExpired) {
  ASSERT_TRUE(make_dated_cert("longlived.pem", "20200101000000Z", "99991231235959Z"));
  ASSERT_TRUE(export_p12("longlived.p12", "-legacy", "longlived.pem"));
  const auto pair = load_ok("longlived.p12");
  ASSERT_NE(pair, nullptr);
  EXPECT_FALSE(pair->expired_at(std::chrono::system_clock::now()));
  EXPECT_EQ(pair->not_after_text().substr(0, 5), "10000");  // 9999-12-31 23:59:59 UTC is past midnight at +08:00
}

TEST_F(CertFiles, CurrentCertificateIsNotExpired) {
  const auto pair = load_ok("legacy.p12");
  ASSERT_NE(pair, nullptr);
  EXPECT_FALSE(pair->expired_at(std::chrono::system_clock::now()));
  EXPECT_GT(pair->not_after(), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 29 * 24h));
}

TEST_F(CertFiles, SubjectMatchesTheIdInTheCommonName) {
  const auto pair = load_ok("legacy.p12");
  ASSERT_NE(pair, nullptr);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Q123456789", true}, {"Q1234", true},          {"q123456789", false},
      {"Q1234567890", false}, {"123456789", false}, {"Orvik Test", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(subject_matches_id(*pair, id), expected) << id;
}

TEST_F(CertFiles, SubjectTextFollowsRfc4514) {
  ASSERT_TRUE(run("req -x509 -new -key " + f("key.pem") +
                  " -multivalue-rdn -subj '/C=TW/O=Orvik, Ltd/OU=Trading+CN=Q987654321/emailAddress=a@b.tw' "
                  "-days 1 -out " +
                  f("multi.pem")));
  ASSERT_TRUE(export_p12("multi.p12", "-legacy", "multi.pem"));
  const auto pair = load_ok("multi.p12");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->subject_text(), "EMAILADDRESS=a@b.tw,CN=Q987654321+OU=Trading,O=Orvik\\, Ltd,C=TW");
  EXPECT_TRUE(subject_matches_id(*pair, "Q987654321"));
}

TEST_F(CertFiles, SerialNumberInDecimal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},
      {"0x2A", "42"},
      {"0x80", "128"},                                   // content octets 00 80
      {"-42", "214"},                                    // one octet D6, read unsigned
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},     // eight octets
      {"0xFFFFFFFFFFFFFF", "72057594037927935"},         // 00 and seven octets
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},    // 00 and eight octets
      {"0x0123456789ABCDEF0123456789ABCDEF", "1512366075204170929049582354406559215"},  // sixteen octets
  };
  int i = 0;
  for (const auto& [serial, expected] : cases) {
    const std::string name = "serial" + std::to_string(i++);
    ASSERT_TRUE(run("req -x509 -new -key " + f("key.pem") + " -subj '" + kSubject + "' -days 1 -set_serial " +
                    serial + " -out " + f(name + ".pem")));
    ASSERT_TRUE(export_p12(name + ".p12", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES", name + ".pem"));
    const auto pair = load_ok(name + ".p12");
    ASSERT_NE(pair, nullptr) << serial;
    EXPECT_EQ(serial_decimal(*pair), expected) << serial;
  }
}

TEST_F(CertFiles, SignatureMatchesTheToolsAndVerifies) {
  const auto pair = load_ok("legacy.p12");
  ASSERT_NE(pair, nullptr);
  const std::vector<std::string> texts = {"Q123456789", "1,9999,0012345", "委託,價格", ""};
  int i = 0;
  for (const auto& text : texts) {
    const std::string sig = sign_base64(*pair, text).value();
    EXPECT_EQ(sig.size(), 344u) << text;
    EXPECT_EQ(sig.substr(sig.size() - 2), "==") << text;
    EXPECT_EQ(sig.find('\n'), std::string::npos);
    EXPECT_EQ(sign_base64(*pair, text).value(), sig) << "PKCS#1 v1.5 signatures are deterministic";

    // The tool's own signature of the same bytes must be identical.
    const std::string n = std::to_string(i++);
    write_bytes(dir_ / ("msg" + n), text);
    ASSERT_TRUE(run("dgst -sha1 -sign " + f("key.pem") + " -out " + f("sig" + n) + " " + f("msg" + n)));
    ASSERT_TRUE(run("base64 -A -in " + f("sig" + n) + " -out " + f("sig" + n + ".b64")));
    std::string expected = read_bytes(dir_ / ("sig" + n + ".b64"));
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(sig, expected) << text;
  }
}

TEST_F(CertFiles, SignatureVerifiesWithTheCertificatesPublicKey) {
  const auto pair = load_ok("des3.p12");
  ASSERT_NE(pair, nullptr);
  const std::string text = "_json,clerk,comp";
  const std::string sig_b64 = sign_base64(*pair, text).value();
  EXPECT_TRUE(verifies(text, sig_b64));
  EXPECT_FALSE(verifies(text + "x", sig_b64));
}

TEST_F(CertFiles, SignedRequestCarriesSerialFieldListAndSignature) {
  const auto pair = load_ok("des3.p12");
  ASSERT_NE(pair, nullptr);
  orvik::json::Value body = orvik::json::Value::object();
  body["sett"] = "0012345";
  body["comp"] = "9999";
  body["_json"] = 1;
  ASSERT_TRUE(orvik::sign_request(*pair, body).ok());
  EXPECT_EQ(body["_sigs"], "42");
  EXPECT_EQ(body["_sigf"], "_json,comp,sett");
  EXPECT_TRUE(verifies("1,9999,0012345", body["_sign"].get<std::string>()));
  // The signature members sort among the underscore keys, before the rest.
  const std::string text = orvik::json::compact(body);
  EXPECT_EQ(text.substr(0, 20), "{\"_json\":1,\"_sigf\":\"");
  EXPECT_LT(text.find("\"_sign\""), text.find("\"_sigs\""));
  EXPECT_LT(text.find("\"_sigs\""), text.find("\"comp\""));
}

TEST_F(CertFiles, SharedPairSignsFromManyThreads) {
  std::shared_ptr<const CertKeyPair> pair = load_ok("legacy.p12");
  ASSERT_NE(pair, nullptr);
  const std::string expected = sign_base64(*pair, "Q123456789").value();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pair, &expected, &mismatches, t] {
      for (int k = 0; k < 25; ++k) {
        if (sign_base64(*pair, "Q123456789").value() != expected) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST_F(CertFiles, NoLogLineHoldsThePasswordOrSignature) {
  LogCapture capture;
  const auto pair = load_ok("legacy.p12");
  ASSERT_NE(pair, nullptr);
  const std::string sig = sign_base64(*pair, "Q123456789").value();
  (void)load_certificate(path("legacy.p12"), "Wrong-Secret-9");
  (void)load_certificate(path("nomac.p12"), "Wrong-Secret-9");
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("Wrong-Secret-9"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(sig.substr(0, 40)), std::string::npos) << line.message;
  }
}

// The process's library context set aside while a test makes its own, one
// a run, each freed once the run's pairs are gone: the library frees none.
class OwnContexts {
 public:
  OwnContexts() : kept_(for_tests::exchange_library_context(nullptr)) {}
  ~OwnContexts() { OSSL_LIB_CTX_free(for_tests::exchange_library_context(kept_)); }
  OwnContexts(const OwnContexts&) = delete;
  OwnContexts& operator=(const OwnContexts&) = delete;
  void drop() { OSSL_LIB_CTX_free(for_tests::exchange_library_context(nullptr)); }
  // Freeing a context whose legacy provider could not load leaves parts of
  // that provider behind in OpenSSL 3.0: such a context is kept to the end,
  // as the library keeps its own.
  void set_aside() {
    static auto* const aside = new std::vector<OSSL_LIB_CTX*>();
    aside->push_back(for_tests::exchange_library_context(nullptr));
  }

 private:
  OSSL_LIB_CTX* kept_;
};

// A folder where OpenSSL is to look for its modules, holding as legacy.so
// the given file (none: no module), or the given text.
fs::path modules_folder(const fs::path& dir, const std::string& name, const std::optional<fs::path>& module,
                        const std::string& text = "") {
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  if (module) {
    fs::copy_file(*module, folder / "legacy.so", fs::copy_options::overwrite_existing);
  } else if (!text.empty()) {
    write_bytes(folder / "legacy.so", text);
  }
  return folder;
}

std::optional<Result<std::shared_ptr<const CertKeyPair>>> load_within(const std::string& file) {
  try {
    return load_certificate(file, kPassword);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::size_t legacy_warnings(const LogCapture& capture) {
  const auto lines = capture.lines();
  return std::count_if(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.message.find("legacy provider unavailable") != std::string::npos;
  });
}

// Where the legacy provider's module is missing, or is there but no provider
// OpenSSL can load (a file that is no ELF, a library without the provider's
// start, as another build's module may be), a context without it is whole:
// files without RC2 load, one with RC2 fails as a file whose contents cannot
// be read rather than as memory running out, and the warning is written once
// for the process, however often the context is made.
TEST_F(CertFiles, WithoutTheLegacyModule) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"text", modules_folder(dir_, "text-module", std::nullopt,
                              "This is no shared library, though it is named as OpenSSL's legacy provider.\n")},
      {"library without OSSL_provider_init", modules_folder(dir_, "no-provider-module", ORVIK_NOT_A_PROVIDER_MODULE)},
      // OpenSSL's loader names it "folder/legacy.so" all the same.
      {"library without OSSL_provider_init, its folder named with a closing /",
       modules_folder(dir_, "no-provider-module", ORVIK_NOT_A_PROVIDER_MODULE) / ""},
      {"no module", modules_folder(dir_, "no-modules", std::nullopt)},
  };
  const auto loads_without_rc2 = [&] {
    const auto des3 = load_within(path("des3.p12"));
    ASSERT_TRUE(des3.has_value()) << "std::bad_alloc with memory to spare";
    EXPECT_TRUE(des3->ok()) << des3->error().debug();
    const auto rc2 = load_within(path("legacy.p12"));
    ASSERT_TRUE(rc2.has_value()) << "std::bad_alloc with memory to spare";
    ASSERT_FALSE(rc2->ok());
    ASSERT_NE(cert_error(*rc2), nullptr) << rc2->error().debug();
    EXPECT_EQ(cert_error(*rc2)->kind(), CertError::Kind::KeyError);
    EXPECT_EQ(rc2->error().display(), "Certifivate Key error");
  };
  LogCapture capture;
  for (const auto& [what, folder] : cases) {
    SCOPED_TRACE("legacy.so: " + what);
    const EnvVar modules("OPENSSL_MODULES", folder.string());
    OwnContexts contexts;
    for (int made = 0; made < 2; ++made) {
      contexts.set_aside();
      loads_without_rc2();
    }
    EXPECT_EQ(legacy_warnings(capture), 1u);
    contexts.set_aside();
  }
}

// While it lives, LeakSanitizer overlooks what is allocated.
struct OpensslLeaksHere {
#ifdef ORVIK_LEAK_CHECKED
  OpensslLeaksHere() { __lsan_disable(); }
  ~OpensslLeaksHere() { __lsan_enable(); }
#endif
};

// A module there that memory cannot hold, as the address space refuses its
// mapping (the loader says no more than "failed to map segment from shared
// object", in the C locale or translated), is memory running out: the load
// ends with std::bad_alloc, no context is kept and nothing is blamed on the
// module.
TEST_F(CertFiles, LegacyModuleThatMemoryCannotHold) {
  // OpenSSL 3.0 leaves what it made of a provider that failed to load behind
  // as the context that tried it is freed: not the library's to free.
  const OpensslLeaksHere leaks;
  const fs::path folder = modules_folder(dir_, "unmappable-module", ORVIK_UNMAPPABLE_MODULE);
  const EnvVar modules("OPENSSL_MODULES", folder.string());
  LogCapture capture;
  constexpr const char* kMapFailed = "failed to map segment from shared object";
  for (const char* language : {"", "pl"}) {
    SCOPED_TRACE(std::string("LANGUAGE=") + language);
    std::optional<EnvVar> translated;
    const std::string locale_before = std::setlocale(LC_MESSAGES, nullptr);
    if (*language != '\0') {
      translated.emplace("LANGUAGE", language);
      std::setlocale(LC_MESSAGES, "C.UTF-8");
      if (std::string_view(dgettext("libc", kMapFailed)) == kMapFailed) {
        std::setlocale(LC_MESSAGES, locale_before.c_str());
        std::cout << "no translation of the C library's messages into " << language << " here\n";
        continue;
      }
    }
    OwnContexts contexts;
    for (int tried = 0; tried < 2; ++tried) {
      const auto des3 = load_within(path("des3.p12"));
      EXPECT_FALSE(des3.has_value()) << (des3->ok() ? "loaded" : des3->error().debug());
      EXPECT_EQ(for_tests::exchange_library_context(nullptr), nullptr) << "a context was kept";
    }
    std::setlocale(LC_MESSAGES, locale_before.c_str());
  }
  EXPECT_EQ(legacy_warnings(capture), 0u);
}

// ---- memory that runs out ------------------------------------------------------------
// Memory runs out at the N-th allocation of the loading or signing thread,
// for N = 0, 1, 2, ... until a run needs no more, and either never comes
// back there or is back right after that one allocation failed (which
// shows a failure that a later allocation would otherwise hide): each run
// ends with what it makes with memory to spare or with std::bad_alloc, never
// with an error that blames the file, the password or the key, and with
// memory back the next load or signing works.

#if ORVIK_LIMITS_ALLOCATIONS

// Key derivations and MAC of one round each: the broker's 2048 rounds make
// some 20,000 allocations a load, too many to fail one by one.
struct FewRounds {
  const char* name;
  const char* options;
};
const FewRounds kFewRounds[] = {
    {"des3-fast.p12", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -iter 1 -nomaciter"},
    {"legacy-fast.p12", "-legacy -iter 1 -nomaciter"},  // the certificate under RC2-40
};

using Loaded = Result<std::shared_ptr<const CertKeyPair>>;
using Verifier = std::function<bool(const std::string&, const std::string&)>;

// What a load that may have run out of memory ended with, and then a load
// (and, given `verifies`, a signing) with memory back: empty when all is well.
std::string after_load(const std::optional<Loaded>& got, bool ran_out, const std::string& file,
                       const Verifier& verifies = nullptr) {
  if (!got && !ran_out) return "std::bad_alloc with memory to spare";
  if (got && !got->ok()) return "failed with " + got->error().display() + (ran_out ? " as memory ran out" : "");
  const auto again = load_certificate(file, kPassword);
  if (!again) return "with memory back, failed with " + again.error().display();
  if (!verifies) return {};
  const auto signature = sign_base64(*again.value(), "Q123456789");
  if (!signature) return "with memory back, signing failed with " + signature.error().display();
  if (!verifies("Q123456789", signature.value())) return "with memory back, a signature that does not verify";
  return {};
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A file, the way memory runs out, and one of the shards that share its
// budgets: shard k of S takes N = k, k + S, k + 2S, ..., so that the shards
// run side by side.
constexpr std::size_t kShards = 8;

class CertMemory : public CertFiles, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    CertFiles::SetUp();
    for (const auto& f : kFewRounds) ASSERT_TRUE(export_p12(f.name, f.options)) << f.name;
  }
  std::string file() const { return path(kFewRounds[GetParam() / (2 * kShards)].name); }
  // Memory back right after the allocation that failed.
  bool once() const { return GetParam() / kShards % 2 == 1; }
  std::size_t shard() const { return GetParam() % kShards; }
  // loop::until_through over this shard's budgets.
  template <class Run>
  std::size_t through_shard(Run run) const {
    std::size_t last = 0;
    loop::until_through([&](std::size_t i, bool& ran_out) {
      last = shard() + i * kShards;
      SCOPED_TRACE("that is, after " + std::to_string(last));
      run(last, ran_out);
    });
    return last;
  }
};

std::string shard_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return std::string(info.param / (2 * kShards) == 0 ? "Des3" : "LegacyRc2") +
         (info.param / kShards % 2 == 1 ? "Once" : "") + "Shard" + std::to_string(info.param % kShards);
}

const auto kFilesAndShards = ::testing::Range<std::size_t>(0, std::size(kFewRounds) * 2 * kShards);

// Memory that runs out for all of the thread, and memory that runs out in
// OpenSSL alone: there a failure that blamed the file, the password or the
// key could be made and handed back. Memory that comes back at once runs out
// on a thread new to OpenSSL, whose first use of it asks for memory (its
// error queue, its default library context), and counts every malloc there:
// glibc's too, its thread-specific data's included.
struct Counting {
  Counted counted;
  bool once;  // memory back right after the allocation that failed, on a new thread
  const char* label;
};
const Counting kCountings[] = {
    {Counted::NewAndLibraries, false, "all of the thread's allocations"},
    {Counted::OpenSslOnly, false, "OpenSSL's allocations alone"},
    {Counted::EveryMalloc, true, "every allocation of a new thread, memory back at once"},
    {Counted::OpenSslOnly, true, "OpenSSL's allocations alone on a new thread, memory back at once"},
};

// On a new thread: `under()` with memory running out there at the N-th
// allocation counted and back right after it (glibc's for the thread's
// first thread-specific value too), then, with the budget lifted,
// `after(ran_out)`, whose result it hands back.
template <class Under, class After>
auto on_new_thread(std::size_t n, Counted counted, Under under, After after) {
  std::optional<decltype(after(false))> out;
  std::thread([&] {
    bool ran_out = false;
    {
      AllocationBudget budget(n, std::this_thread::get_id(), counted);
      budget.only_once();
      budget.keys_take_memory();
      under();
      ran_out = budget.ran_out();
    }
    out.emplace(after(ran_out));
  }).join();
  return std::move(*out);
}

TEST_P(CertMemory, LoadWhereverMemoryRunsOut) {
  const loop::EveryLine lines;
  const std::string file = this->file();
  ASSERT_TRUE(load_certificate(file, kPassword).ok());
  for (const auto& counting : kCountings) {
    if (counting.once != once()) continue;
    SCOPED_TRACE(std::string("counting ") + counting.label);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t steps = through_shard([&](std::size_t n, bool& ran_out) {
      if (once()) {
        // The next load and signing on the same thread, with memory back.
        std::optional<Loaded> got;
        EXPECT_EQ(on_new_thread(
                      n, counting.counted, [&] { got = load_within(file); },
                      [&](bool out) {
                        ran_out = out;
                        return after_load(got, out, file, verifies);
                      }),
                  "");
        return;
      }
      std::optional<Loaded> got;
      {
        AllocationBudget budget(n, std::this_thread::get_id(), counting.counted);
        got = load_within(file);
        ran_out = budget.ran_out();
      }
      EXPECT_EQ(after_load(got, ran_out, file), "");
    });
    std::cout << "counting " << counting.label << ", through at " << steps << "; the loop ran " << ms_since(start)
              << " ms\n";
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, CertMemory, kFilesAndShards, shard_name);

TEST_F(CertFiles, SignWhereverMemoryRunsOut) {
  const loop::EveryLine lines;
  const auto pair = load_ok("des3.p12");
  ASSERT_NE(pair, nullptr);
  const std::string text = "1,9999,0012345";
  using Signed = std::optional<Result<std::string>>;
  const auto sign_within = [&] {
    Signed got;
    try {
      got.emplace(sign_base64(*pair, text));
    } catch (const std::bad_alloc&) {
    }
    return got;
  };
  // What a signing that may have run out of memory ended with, and then a
  // signing with memory back: empty when all is well.
  const auto after_signing = [&](const Signed& got, bool ran_out) -> std::string {
    if (!got && !ran_out) return "std::bad_alloc with memory to spare";
    if (got && !got->ok()) return "failed with " + got->error().display() + (ran_out ? " as memory ran out" : "");
    if (got && !verifies(text, got->value())) return "a signature that does not verify";
    const auto again = sign_base64(*pair, text);
    if (!again) return "with memory back, failed with " + again.error().display();
    if (!verifies(text, again.value())) return "with memory back, a signature that does not verify";
    return {};
  };
  for (const auto& counting : kCountings) {
    SCOPED_TRACE(std::string("counting ") + counting.label);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t steps = loop::until_through([&](std::size_t n, bool& ran_out) {
      Signed got;
      if (counting.once) {
        EXPECT_EQ(on_new_thread(
                      n, counting.counted, [&] { got = sign_within(); },
                      [&](bool out) {
                        ran_out = out;
                        return after_signing(got, out);
                      }),
                  "");
        return;
      }
      {
        AllocationBudget budget(n, std::this_thread::get_id(), counting.counted);
        got = sign_within();
        ran_out = budget.ran_out();
      }
      EXPECT_EQ(after_signing(got, ran_out), "");
    });
    std::cout << "counting " << counting.label << ", through at " << steps << "; the loop ran " << ms_since(start)
              << " ms\n";
  }
}

// The budget a forked child runs under.
const AllocationBudget* child_budget = nullptr;

// Told at once, so that the parent knows it of a child that dies after.
void on_child_step(util::Step s) noexcept {
  if (s == util::Step::CertLegacyStarts) child::tell("legacy\n");
  if (s == util::Step::CertProvidersTried && !child_budget->ran_out()) child::tell("tried\n");
}

struct ChildRun {
  bool in_legacy = false;  // the legacy provider's start was begun
  bool tried = false;      // the providers were tried with memory to spare
  bool ran_out = false;
  std::optional<std::string> verdict;  // after_load's, when the child got that far
  int signal = 0;                      // that ended the child
};

// A load from a fresh library context in a child process, memory running
// out at its N-th allocation counted; then a load and a signing with memory
// back.
ChildRun load_in_child(std::size_t n, const std::string& file, const Verifier& verifies, const Counting& counting) {
  const child::End end = child::run([&] {
    std::string verdict;
    bool ran_out = false;
    try {
      std::optional<Loaded> got;
      {
        AllocationBudget budget(n, std::this_thread::get_id(), counting.counted);
        if (counting.once) budget.only_once();
        child_budget = &budget;
        util::watch_steps(&on_child_step);
        got = load_within(file);
        util::watch_steps(nullptr);
        ran_out = budget.ran_out();
      }
      verdict = after_load(got, ran_out, file, verifies);
    } catch (const std::exception& e) {
      verdict = std::string("threw ") + e.what();
    }
    child::tell(std::string(ran_out ? "ran out\n" : "") + "verdict:" + verdict);
  });
  ChildRun run;
  if (!end.forked) return run;
  run.in_legacy = end.said.find("legacy\n") != std::string::npos;
  run.tried = end.said.find("tried\n") != std::string::npos;
  run.ran_out = end.said.find("ran out\n") != std::string::npos;
  if (const auto at = end.said.find("verdict:"); at != std::string::npos) run.verdict = end.said.substr(at + 8);
  run.signal = end.signal;
  return run;
}

class FreshContext : public CertMemory {};

// The library context made anew under every budget, then a load and a
// signing with memory back. Up to the providers' start each run is a child
// process: OpenSSL 3.0 itself follows a null pointer when memory runs out at
// either of two allocations of the legacy provider's start (in the making of
// its own library context), which nothing outside OpenSSL can keep from
// happening; such a death is let pass there and nowhere else. From there on
// the budget is set as the providers have been tried, in this process.
TEST_P(FreshContext, WhereverMemoryRunsOut) {
  const loop::EveryLine lines;
  // As a session is made, with memory to spare: OpenSSL's own start.
  ASSERT_TRUE(util::prepare_openssl());
  OwnContexts contexts;
  const std::string file = this->file();
  // Memory that comes back at once runs out in every malloc: glibc's loader's
  // too, as it loads the legacy provider's module.
  const Counting counting = once() ? Counting{Counted::EveryMalloc, true, "every allocation, memory back at once"}
                                   : Counting{Counted::NewAndLibraries, false, "all of the thread's allocations"};
  SCOPED_TRACE(std::string("counting ") + counting.label);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::size_t> openssl_deaths;
  std::size_t n = shard();
  for (;; n += kShards) {
    ASSERT_LE(n, loop::kMaxSteps) << "the providers were never tried with memory to spare";
    SCOPED_TRACE("memory runs out after " + std::to_string(n) + " allocations, in a child process");
    const ChildRun run = load_in_child(n, file, verifies, counting);
    // Between the start of the legacy provider and its end: OpenSSL's own.
    if (run.signal != 0 && run.in_legacy && !run.tried) {
      openssl_deaths.push_back(n);
      continue;
    }
    ASSERT_EQ(run.signal, 0);
    ASSERT_TRUE(run.verdict.has_value());
    ASSERT_EQ(*run.verdict, "");
    if (!run.ran_out) {
      std::cout << "through in a child process at " << n << " allocations\n";
      return;
    }
    if (run.tried) break;
  }
  for (std::size_t d : openssl_deaths) std::cout << "OpenSSL ended the child process at " << d << " allocations\n";
  const std::size_t children = n;
  const std::size_t after = through_shard([&](std::size_t m, bool& ran_out) {
    contexts.drop();
    std::optional<Loaded> got;
    {
      StepBudget budget(util::Step::CertProvidersTried, m, 0, counting.counted);
      if (counting.once) budget.only_once();
      got = load_within(file);
      EXPECT_TRUE(budget.reached());
      ran_out = budget.ran_out();
    }
    EXPECT_EQ(after_load(got, ran_out, file, verifies), "");
  });
  std::cout << "child processes up to " << children << " allocations, then through at " << after
            << " allocations after the providers were tried; the loop ran " << ms_since(start) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, FreshContext, kFilesAndShards, shard_name);

#endif  // ORVIK_LIMITS_ALLOCATIONS

}  // namespace
