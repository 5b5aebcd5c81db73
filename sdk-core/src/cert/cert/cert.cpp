#include "cert/cert.hpp"

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "util/log.hpp"
#include "util/openssl_memory.hpp"
#include "util/regular_file.hpp"
#include "util/steps.hpp"

namespace orvik::cert {
namespace {

constexpr std::string_view kTarget = "sdk_core::cert";
// A PKCS#12 file is a few kilobytes; this only stops a runaway read.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

void free_p7_stack(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }
void free_bag_stack(STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void free_openssl_string(char* s) { OPENSSL_free(s); }
void free_openssl_bytes(unsigned char* s) { OPENSSL_free(s); }

using P12Ptr = Owned<PKCS12, PKCS12_free>;
using P7StackPtr = Owned<STACK_OF(PKCS7), free_p7_stack>;
using BagStackPtr = Owned<STACK_OF(PKCS12_SAFEBAG), free_bag_stack>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;  // clears the key octets on free
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;                        // RSA_free clears the private numbers
using X509Ptr = Owned<X509, X509_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using OsslString = Owned<char, free_openssl_string>;
using OsslBytes = Owned<unsigned char, free_openssl_bytes>;

// Our own library context with "default" and "legacy": certificate files from
// the broker still use 40-bit RC2, which OpenSSL 3 keeps in the legacy
// provider. The process-wide default context is left alone. Made whole once
// and never freed after, as keys made in it may live until exit; one that
// memory kept from being made whole is freed (nothing was made in it yet) and
// made again at the next use.
std::atomic<bool> told_no_legacy{false};

using CtxPtr = util::LibraryContextPtr;

// Where OpenSSL looks for the legacy provider's module, joined as it joins
// the folder and the name; empty where it knows of no folder.
std::string legacy_module_path() {
  const char* dir = secure_getenv("OPENSSL_MODULES");
  if (dir == nullptr) dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  if (dir == nullptr) return {};
  std::string path(dir);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/legacy.so";
}

// Whether the module is missing: then it is not to be had, whatever else
// went wrong.
bool module_missing(const std::string& path) {
  struct stat st {};
  return path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
}

// Whether `text` holds the message `msgid` of glibc's as dlerror() gives it,
// in the C locale or translated.
bool has_libc_message(std::string_view text, const char* msgid) {
  return text.find(msgid) != std::string_view::npos || text.find(dgettext("libc", msgid)) != std::string_view::npos;
}

// Whether a text of glibc's loader (dlerror()) tells of memory running out:
// one of its parts is one of the loader's own words for it, or ENOMEM's text
// that follows them where it kept the errno, in the C locale or translated.
// A mapping that the address space refused keeps no errno: it reads only
// "failed to map segment from shared object".
bool loader_ran_out(std::string_view text) {
  static constexpr const char* kWords[] = {
      "out of memory",
      "failed to map segment from shared object",
      "cannot map zero-fill pages",
      "cannot create shared object descriptor",
      "cannot create scope list",
      "cannot create search path array",
      "cannot create cache for search path",
      "cannot create RUNPATH/RPATH copy",
      "cannot create TLS data structures",
      "cannot extend global scope",
      "cannot allocate name record",
      "cannot allocate dependency buffer",
      "cannot allocate dependency list",
      "cannot allocate symbol search list",
      "cannot allocate version reference table",
      "cannot allocate address lookup data",
      "cannot allocate memory for program header",
  };
  const auto names_memory = [](std::string_view part) {
    if (part == "Cannot allocate memory" || part == std::strerror(ENOMEM)) return true;
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](const char* w) { return part == w || part == dgettext("libc", w); });
  };
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(": ", at);
    if (names_memory(text.substr(at, end - at))) return true;
    if (end == std::string_view::npos) return false;
    at = end + 2;
  }
}

// Whether the loader's text (dlerror(), a DSO error's data) tells that the
// module at `path`, which is there, failed to load for a reason of its own:
// no ELF file, no provider's start in it, a library it needs that is not
// there (another build's module). Not so where it tells of memory, nor where
// it names another file (OpenSSL, with no memory for the module's name,
// tries the name it was given), nor where it could not open a module that
// can be opened: glibc tells a name it had no memory to copy so, with
// whatever errno its loader had last (its own, which malloc leaves alone).
bool module_failed(std::string_view text, const std::string& path) {
  if (loader_ran_out(text)) return false;
  if (text.find("filename(" + path + ")") == std::string_view::npos && text.find(path + ": ") == std::string_view::npos) {
    return false;
  }
  if (has_libc_message(text, "cannot open shared object file") && text.find(path + ": ") != std::string_view::npos) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    return errno != ENOMEM;
  }
  return true;
}

// Whether the legacy provider, whose module is at `path`, failed to load for
// want of memory, by what OpenSSL queued (the queue is emptied): memory
// unless only the module itself is told to have failed.
bool legacy_load_ran_out(const std::string& path) {
  bool out = false;
  bool failed = false;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) out = true;
    // The DSO errors that carry text carry the loader's. OpenSSL keeps none
    // it has no room for, nor any cut short.
    if (ERR_GET_LIB(code) != ERR_LIB_DSO || (flags & ERR_TXT_STRING) == 0 || data == nullptr || *data == '\0') continue;
    if (module_failed(data, path)) {
      failed = true;
    } else {
      out = true;
    }
  }
  return out || !failed;
}

// OpenSSL 3.0 makes a context's name map, stores and method tables at their
// first use and keeps whatever memory let it make: a first use that ran out
// would fail every later load and signing in the context. So each is used
// here, and the context is whole only when every algorithm a certificate
// file or the signer needs can be had from it.
bool first_uses_done(OSSL_LIB_CTX* ctx, bool legacy) {
  static constexpr const char* kDigests[] = {"SHA1", "SHA256"};
  static constexpr const char* kCiphers[] = {"DES-EDE3-CBC", "AES-256-CBC", "RC2-40-CBC"};
  static constexpr const char* kKdfs[] = {"PKCS12KDF", "PBKDF2"};
  for (const char* name : kDigests) {
    const Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(ctx, name, nullptr));
    if (!md) return false;
  }
  for (const char* name : kCiphers) {
    if (!legacy && std::string_view(name) == "RC2-40-CBC") continue;
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(ctx, name, nullptr));
    if (!cipher) return false;
  }
  for (const char* name : kKdfs) {
    const Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(ctx, name, nullptr));
    if (!kdf) return false;
  }
  const Owned<EVP_KEYMGMT, EVP_KEYMGMT_free> keymgmt(EVP_KEYMGMT_fetch(ctx, "RSA", nullptr));
  const Owned<EVP_SIGNATURE, EVP_SIGNATURE_free> signature(EVP_SIGNATURE_fetch(ctx, "RSA", nullptr));
  unsigned char byte = 0;
  return keymgmt && signature && RAND_priv_bytes_ex(ctx, &byte, 1, 0) == 1;
}

// A whole context, or std::bad_alloc.
CtxPtr make_whole_ctx() {
  // OpenSSL's own once-only set-up, done before anything here depends on it.
  if (!util::prepare_openssl() || !util::openssl_errors_ready()) throw std::bad_alloc();
  CtxPtr ctx(OSSL_LIB_CTX_new(), &OSSL_LIB_CTX_free);
  // Built into the library: only memory keeps the default provider from loading.
  if (!ctx || OSSL_PROVIDER_load(ctx.get(), "default") == nullptr) throw std::bad_alloc();
  util::step(util::Step::CertLegacyStarts);
  const bool legacy = OSSL_PROVIDER_load(ctx.get(), "legacy") != nullptr;
  const std::string legacy_path = legacy ? std::string() : legacy_module_path();
  const bool legacy_ran_out = !legacy && !module_missing(legacy_path) && legacy_load_ran_out(legacy_path);
  ERR_clear_error();
  util::step(util::Step::CertProvidersTried);
  if (!legacy) {
    if (legacy_ran_out) throw std::bad_alloc();
    if (!told_no_legacy.exchange(true)) {
      log::warn(kTarget, "OpenSSL legacy provider unavailable; RC2-encrypted certificate files will not load");
    }
  }
  const bool done = first_uses_done(ctx.get(), legacy);
  ERR_clear_error();
  if (!done) throw std::bad_alloc();
  return ctx;
}

util::WholeContext whole_ctx(&make_whole_ctx);

OSSL_LIB_CTX* lib_ctx() { return whole_ctx.get(); }

// Leaves no stale entries for the next OpenSSL user on this thread (TLS).
struct ErrQueueClearer {
  ~ErrQueueClearer() { ERR_clear_error(); }
};

// Ends the call as memory running out where OpenSSL's failure names none of
// the call's own reasons to fail.
void throw_unless(std::initializer_list<util::OpensslReason> genuine, bool empty_is_genuine = false) {
  if (util::openssl_ran_out_unless(genuine, empty_is_genuine)) throw std::bad_alloc();
}

// A file that is no PKCS#12 container, or whose parts are not what they say.
constexpr std::initializer_list<util::OpensslReason> kUnreadable = {
    {ERR_LIB_ASN1, 0}, {ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA}};
// A MAC that does not match queues nothing; one that cannot be computed for
// the file's own reasons says so.
constexpr std::initializer_list<util::OpensslReason> kMacUnusable = {
    {ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM}, {ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA}};
// A wrong password (no MAC to tell it before) decrypts to bad padding or to
// text that is no content; a cipher that is not to be had (RC2 without the
// legacy provider) is unsupported.
constexpr std::initializer_list<util::OpensslReason> kUndecryptable = {
    {ERR_LIB_PROV, PROV_R_BAD_DECRYPT},       {ERR_LIB_EVP, EVP_R_BAD_DECRYPT},
    {ERR_LIB_EVP, ERR_R_UNSUPPORTED},         {ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM},
    {ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER},  {ERR_LIB_ASN1, 0},
    {ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA}};
// A key too small for a SHA-1 digest: the one way an RSA private key fails to sign.
constexpr std::initializer_list<util::OpensslReason> kKeyCannotSign = {
    {ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY},
    {ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE},
    {ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL}};

// File bytes that are wiped before their memory goes back, also when growing.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(buf_); }

  unsigned char* data() { return buf_.data(); }
  const unsigned char* data() const { return buf_.data(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  void set_size(std::size_t n) { size_ = n; }

  void grow(std::size_t at_least) {
    std::vector<unsigned char> bigger(std::max(at_least, buf_.size() * 2));
    if (size_ > 0) std::memcpy(bigger.data(), buf_.data(), size_);
    wipe(buf_);
    buf_.swap(bigger);
  }

 private:
  static void wipe(std::vector<unsigned char>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
  std::vector<unsigned char> buf_;
  std::size_t size_ = 0;
};

// Wipes a text (the password) when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

std::optional<CertError> read_whole_file(const std::string& path, SecretBytes& out) {
  // The system would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) return CertError::file_open_fail("path holds a NUL byte");
  // A FIFO, a pipe, a device or a directory could be read from for ever, or
  // not at all: only a regular file is a certificate file.
  const util::RegularFile file = util::open_regular_file(path, O_RDONLY);
  if (file.status == util::RegularFile::Status::OpenFailed) {
    return CertError::file_open_fail(std::system_category().message(file.error));
  }
  if (file.status == util::RegularFile::Status::NotRegular) return CertError::file_read_error();
  const util::UniqueFd& fd = file.fd;

  if (file.size > kMaxFileSize) return CertError::file_read_error();
  const auto hint = static_cast<std::size_t>(file.size);
  out.grow(hint + 1);  // one spare byte lets the loop see the end without growing
  for (;;) {
    if (out.size() == out.capacity()) {
      if (out.capacity() > kMaxFileSize) return CertError::file_read_error();
      out.grow(out.capacity() * 2);
    }
    const ssize_t n = ::read(fd.get(), out.data() + out.size(), out.capacity() - out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return CertError::file_read_error();
    }
    if (n == 0) return std::nullopt;
    out.set_size(out.size() + static_cast<std::size_t>(n));
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string attribute_type(const ASN1_OBJECT* obj) {
  const int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid)) return upper(sn);
  }
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // Long arcs go through a BIGNUM.
  if (n <= 0 && util::openssl_ran_out(false)) throw std::bad_alloc();
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : "?";
}

// RFC 4514 value: escapes the special characters; a value that is no string
// type is written as "#" and its hex octets.
std::string attribute_value(const ASN1_STRING* data) {
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    // A type that is no string says nothing; one that could not be copied does.
    if (util::openssl_ran_out(false)) throw std::bad_alloc();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "#";
    const unsigned char* p = ASN1_STRING_get0_data(data);
    for (int i = 0; i < ASN1_STRING_length(data); ++i) {
      out += hex[p[i] >> 4];
      out += hex[p[i] & 0xF];
    }
    return out;
  }
  const OsslBytes owned(utf8);
  const std::string_view v(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == v.size() && c == ' ');
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    if (special || edge) out += '\\';
    out += c;
  }
  return out;
}

std::string subject_rfc4514(const X509_NAME* name) {
  std::string out;
  const int n = X509_NAME_entry_count(name);
  int prev_set = -1;
  for (int i = n - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (i != n - 1) out += set == prev_set ? '+' : ',';
    prev_set = set;
    out += attribute_type(X509_NAME_ENTRY_get_object(e));
    out += '=';
    out += attribute_value(X509_NAME_ENTRY_get_data(e));
  }
  return out;
}

// The serial's DER content octets, as an unsigned number of any length.
std::optional<std::string> serial_text(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  const int der_len = i2d_ASN1_INTEGER(serial, nullptr);
  if (der_len <= 0) return std::nullopt;
  std::vector<unsigned char> der(static_cast<std::size_t>(der_len));
  unsigned char* w = der.data();
  if (i2d_ASN1_INTEGER(serial, &w) != der_len) return std::nullopt;
  const unsigned char* content = der.data();
  long content_len = 0;
  int tag = 0;
  int cls = 0;
  if (ASN1_get_object(&content, &content_len, &tag, &cls, der_len) & 0x80) return std::nullopt;
  // Both fail only for want of memory.
  const BnPtr bn(BN_bin2bn(content, static_cast<int>(content_len), nullptr));
  if (!bn) throw std::bad_alloc();
  const OsslString dec(BN_bn2dec(bn.get()));
  if (!dec) throw std::bad_alloc();
  return std::string(dec.get());
}

std::optional<std::chrono::sys_seconds> not_after_of(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

CertKeyPair::~CertKeyPair() {
  EVP_PKEY_free(key_);
  X509_free(cert_);
}

std::string CertKeyPair::not_after_text() const {
  using namespace std::chrono;
  const sys_seconds local = not_after_ + hours{8};
  const sys_days date = floor<days>(local);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> hms{local - date};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +08:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

bool CertKeyPair::expired_at(std::chrono::system_clock::time_point now) const {
  // notAfter is whole seconds, so comparing with the floor of `now` is exact.
  return not_after_ <= std::chrono::floor<std::chrono::seconds>(now);
}

Result<std::shared_ptr<const CertKeyPair>> load_certificate(std::string path, std::string password) {
  const WipeOnExit wipe_password(password);
  const ErrQueueClearer clear_errors;

  SecretBytes bytes;
  if (auto err = read_whole_file(path, bytes)) return *err;

  OSSL_LIB_CTX* ctx = lib_ctx();
  // Some PKCS#12 calls (MAC check, encrypted contents) take no library
  // context and fetch from the thread's default.
  const util::ThreadDefaultContext use_ctx(ctx);
  // A failure below is told from memory running out by what OpenSSL queued.
  if (!util::openssl_errors_ready()) throw std::bad_alloc();

  const unsigned char* p = bytes.data();
  const P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) {
    throw_unless(kUnreadable);
    return CertError::file_read_error();
  }

  if (password.size() > static_cast<std::size_t>(INT_MAX)) return CertError::password_error();
  // An empty password may have been taken as "no password" or as an empty
  // BMP string by whoever wrote the file; the MAC tells which.
  const char* pw = password.c_str();
  const int pw_len = static_cast<int>(password.size());
  const auto mac_matches = [&](const char* pass, int len) {
    if (PKCS12_verify_mac(p12.get(), pass, len) == 1) return true;
    throw_unless(kMacUnusable, true);
    return false;
  };
  if (PKCS12_mac_present(p12.get())) {
    if (password.empty()) {
      if (mac_matches(nullptr, 0)) {
        pw = nullptr;
      } else if (!mac_matches("", 0)) {
        return CertError::password_error();
      }
    } else if (!mac_matches(pw, pw_len)) {
      return CertError::password_error();
    }
  } else if (password.empty()) {
    pw = nullptr;
  }

  // One walk in file order: the first key bag that decrypts, and the first
  // X.509 certificate bag.
  const P7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) {
    throw_unless(kUnreadable);
    return CertError::key_error();
  }
  P8Ptr p8;
  const PKCS12_SAFEBAG* cert_bag = nullptr;
  BagStackPtr cert_bag_owner;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagStackPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data: bags.reset(PKCS12_unpack_p7data(p7)); break;
      case NID_pkcs7_encrypted: bags.reset(PKCS12_unpack_p7encdata(p7, pw, pw_len)); break;
      default: continue;  // other content types are not used
    }
    if (!bags) {
      throw_unless(kUndecryptable);
      return CertError::key_error();
    }
    bool keep_bags = false;
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      const int bag_nid = PKCS12_SAFEBAG_get_nid(bag);
      if (bag_nid == NID_pkcs8ShroudedKeyBag && !p8) {
        p8.reset(PKCS12_decrypt_skey_ex(bag, pw, pw_len, ctx, nullptr));
        if (!p8) throw_unless(kUndecryptable);
      } else if (bag_nid == NID_certBag && cert_bag == nullptr && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
        cert_bag = bag;
        keep_bags = true;
      }
    }
    if (keep_bags) cert_bag_owner = std::move(bags);
  }
  if (!p8) return CertError::password_error();

  PkeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), ctx, nullptr));
  if (!key && util::openssl_ran_out(true)) throw std::bad_alloc();
  // By its id: asking by name looks the name up with memory, and says no when there is none.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_RSA) return CertError::private_key_generate_error();
  p8.reset();

  // A key without its certificate cannot log in: the login needs the subject
  // and serial, so such a file is as unreadable as a broken one.
  if (cert_bag == nullptr) return CertError::file_read_error();
  X509Ptr cert(PKCS12_SAFEBAG_get1_cert(cert_bag));
  if (!cert) {
    throw_unless(kUnreadable);
    return CertError::file_read_error();
  }

  ERR_clear_error();
  const X509_NAME* subject_name = X509_get_subject_name(cert.get());
  auto serial = serial_text(cert.get());
  auto not_after = not_after_of(cert.get());
  if (subject_name == nullptr || !serial || !not_after) return CertError::file_read_error();
  std::string subject = subject_rfc4514(subject_name);

  std::shared_ptr<const CertKeyPair> pair(
      new CertKeyPair(key.release(), cert.release(), std::move(subject), std::move(*serial), *not_after));
  log::debug(kTarget, "certificate loaded: subject {:?}, serial {}, valid until {}", pair->subject_text(),
             serial_decimal(*pair), pair->not_after_text());
  return pair;
}

bool subject_matches_id(const CertKeyPair& pair, std::string_view personal_id) {
  std::string needle = "CN=";
  needle += personal_id;
  return pair.subject_text().find(needle) != std::string::npos;
}

std::string serial_decimal(const CertKeyPair& pair) { return pair.serial_; }

Result<std::string> sign_base64(const CertKeyPair& pair, std::string_view text) {
  const ErrQueueClearer clear_errors;
  OSSL_LIB_CTX* ctx = lib_ctx();
  if (!util::openssl_errors_ready()) throw std::bad_alloc();
  const MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) throw std::bad_alloc();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  std::vector<unsigned char> sig;
  std::size_t sig_len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const bool ok = EVP_DigestSignInit_ex(md.get(), &pctx, "SHA1", ctx, nullptr, pair.key_, nullptr) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestSign(md.get(), nullptr, &sig_len, data, text.size()) == 1 &&
                  (sig.resize(sig_len), EVP_DigestSign(md.get(), sig.data(), &sig_len, data, text.size()) == 1);
  if (!ok) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    // Nothing goes out unsigned either way, but a key is not blamed for memory.
    throw_unless(kKeyCannotSign);
    log::error(kTarget, "signing failed: {}", reason != nullptr ? reason : "unknown reason");
    return CertError::private_key_generate_error();
  }
  std::string out(4 * ((sig_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig.data(), static_cast<int>(sig_len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool prepare_library_context() noexcept {
  try {
    return lib_ctx() != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

namespace for_tests {

OSSL_LIB_CTX* exchange_library_context(OSSL_LIB_CTX* ctx) { return whole_ctx.exchange(ctx); }

}  // namespace for_tests

}  // namespace orvik::cert
