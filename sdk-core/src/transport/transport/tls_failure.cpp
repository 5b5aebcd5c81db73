#include "transport/tls_failure.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace orvik::transport {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using X509s = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;
void free_x509s(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

// `cert` read again from its own bytes in `lib`, its key with it.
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

// Whether the verification `failed`, made again on exactly its inputs,
// comes through: the certificates the peer sent, read again; the very store
// it used, never one read again (its trust file may have changed since);
// its own parameters, its time among them; and its leaf named `host`.
bool verifies_again(X509_STORE_CTX* failed, OSSL_LIB_CTX* lib, const std::optional<std::string>& host) {
  X509* leaf = X509_STORE_CTX_get0_cert(failed);
  X509_STORE* store = X509_STORE_CTX_get0_store(failed);
  if (leaf == nullptr || store == nullptr) return false;
  // A verification at a time not pinned cannot be made again at its time.
  if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(failed)) & X509_V_FLAG_USE_CHECK_TIME) == 0) {
    return false;
  }
  X509Ptr fresh_leaf = read_again(leaf, lib);
  X509s chain(sk_X509_new_null(), free_x509s);
  if (!fresh_leaf || !chain) return false;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(failed)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509Ptr fresh = read_again(sk_X509_value(sent, i), lib);
      if (!fresh || sk_X509_push(chain.get(), fresh.get()) == 0) return false;
      (void)fresh.release();
    }
  }
  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new_ex(lib, nullptr),
                                                                            X509_STORE_CTX_free);
  if (!again || X509_STORE_CTX_init(again.get(), store, fresh_leaf.get(), chain.get()) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(failed)) != 1) {
    return false;
  }
  if (X509_verify_cert(again.get()) != 1) return false;
  return !host || names_host(fresh_leaf.get(), *host);
}

// Whether the subject's last common name, its most significant, names
// `name`, as OpenSSL's check with no partial wildcards reads a common name:
// checked on a certificate that holds that name alone, for OpenSSL checks
// every common name and libcurl the last.
bool last_common_name_names(X509* leaf, std::string_view name) noexcept {
  const X509_NAME* subject = X509_get_subject_name(leaf);
  int last = -1;
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
  if (last < 0) return false;
  X509* alone = X509_new();
  X509_NAME* only = X509_NAME_new();
  const bool named = alone != nullptr && only != nullptr &&
                     X509_NAME_add_entry(only, X509_NAME_get_entry(subject, last), -1, 0) == 1 &&
                     X509_set_subject_name(alone, only) == 1 &&
                     X509_check_host(alone, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  X509_NAME_free(only);
  X509_free(alone);
  return named;
}

}  // namespace

VerifyWatch::VerifyWatch(OSSL_LIB_CTX* lib, std::optional<std::string> host) : lib_(lib), host_(std::move(host)) {}

VerifyWatch::~VerifyWatch() { X509_free(leaf_); }

int VerifyWatch::verify_at_a_pinned_time(X509_STORE_CTX* ctx, void* watch) {
  if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) & X509_V_FLAG_USE_CHECK_TIME) == 0) {
    X509_STORE_CTX_set_time(ctx, 0, std::time(nullptr));
  }
  const int verified = X509_verify_cert(ctx);
  if (verified <= 0 && watch != nullptr) static_cast<VerifyWatch*>(watch)->saw(false, ctx);
  return verified;
}

void VerifyWatch::saw(bool ok, X509_STORE_CTX* ctx) noexcept {
  if (leaf_ == nullptr) {
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf != nullptr && X509_up_ref(leaf) == 1) leaf_ = leaf;
  }
  if (ok || failed_) return;
  failed_ = true;
  // What the verification queued is judged here and goes, with what the
  // check made again queues: the handshake then tells the certificate's
  // failure as such ("certificate verify failed"), not as one of the
  // verification's steps.
  const util::OpensslErrors queued;
  ran_out_ = queued.ran_out() || X509_STORE_CTX_get_error(ctx) == X509_V_ERR_OUT_OF_MEM ||
             verifies_again(ctx, lib_, host_);
  ERR_clear_error();
}

bool ran_out_of_memory(const TlsFailure& failure) noexcept {
  return failure.queued.ran_out() || (failure.verification != nullptr && failure.verification->ran_out()) ||
         failure.silent_check_came_through;
}

unsigned long curl_first_code(std::string_view text, std::string_view ssl_version) noexcept {
  // Where libcurl writes the code it took, "error:XXXXXXXX:" as
  // ERR_error_string_n writes it: at the start of its text, after words of
  // its own and its TLS library's version, before anything it quotes.
  constexpr std::string_view kError = "error:";
  const auto after = [&](std::string_view lead_in, bool versioned) -> std::optional<std::string_view> {
    std::string_view rest = text;
    if (!rest.starts_with(lead_in)) return std::nullopt;
    rest.remove_prefix(lead_in.size());
    if (versioned) {
      if (ssl_version.empty() || !rest.starts_with(ssl_version)) return std::nullopt;
      rest.remove_prefix(ssl_version.size());
      if (!rest.starts_with(": ")) return std::nullopt;
      rest.remove_prefix(2);
    }
    if (!rest.starts_with(kError)) return std::nullopt;
    return rest.substr(kError.size());
  };
  std::optional<std::string_view> code_text;
  for (const std::string_view lead_in : {"", "OpenSSL SSL_read: ", "OpenSSL SSL_write: "}) {
    if (!code_text) code_text = after(lead_in, true);
  }
  for (const std::string_view lead_in : {"SSL_write() error: ", "BIO_new return NULL, OpenSSL error ",
                                         "SSL: couldn't create a context: "}) {
    if (!code_text) code_text = after(lead_in, false);
  }
  if (!code_text || code_text->size() < 9 || (*code_text)[8] != ':') return 0;
  unsigned long code = 0;
  for (const char c : code_text->substr(0, 8)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    code = code * 16 + static_cast<unsigned long>(digit);
  }
  return code;
}

bool names_host(X509* leaf, std::string_view host) noexcept {
  if (leaf == nullptr || host.empty() || host.find('\0') != std::string_view::npos) return false;
  // An address where the host reads as one (read from a copy on the stack:
  // nothing here may ask for memory and throw).
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  boost::system::error_code not_an_address;
  boost::asio::ip::address address;
  if (host.size() < sizeof text) {
    host.copy(text, host.size());
    address = boost::asio::ip::make_address(static_cast<const char*>(text), not_an_address);
  } else {
    not_an_address = boost::asio::error::invalid_argument;
  }
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
  if (!not_an_address && address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    length = v4.size();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else if (!not_an_address) {
    bytes = address.to_v6().to_bytes();
    length = bytes.size();
  }
  // OpenSSL reads a name that starts with a dot as any name below it, which
  // libcurl does not.
  if (length == 0 && host.front() == '.') return false;

  // What the checks queue goes with them.
  ERR_set_mark();
  bool named = false;
  // The alternative names are read first, found without decoding: names
  // that could not be read name nothing.
  GENERAL_NAMES* names = nullptr;
  const bool has_names = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
  if (has_names) names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!has_names || names != nullptr) {
    bool any_name = false;
    bool any_address = false;
    bool address_named = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* each = sk_GENERAL_NAME_value(names, i);
      if (each->type == GEN_DNS) any_name = true;
      if (each->type != GEN_IPADD) continue;
      any_address = true;
      const ASN1_OCTET_STRING* ip = each->d.iPAddress;
      address_named = address_named || (length != 0 && static_cast<std::size_t>(ASN1_STRING_length(ip)) == length &&
                                         std::equal(bytes.begin(), bytes.begin() + length, ASN1_STRING_get0_data(ip)));
    }
    if (length != 0) {
      // An address only by an address among the alternative names, never
      // by a common name.
      named = address_named;
    } else if (any_name || any_address) {
      // OpenSSL reads the names afresh: where that fails, no common name
      // is checked instead.
      named = X509_check_host(leaf, host.data(), host.size(),
                              X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    } else {
      named = last_common_name_names(leaf, host);
    }
  }
  GENERAL_NAMES_free(names);
  ERR_pop_to_mark();
  return named;
}

bool names_read_now(X509* leaf) noexcept {
  if (leaf == nullptr) return false;
  ERR_set_mark();
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool any = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    any = any || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  ERR_pop_to_mark();
  return any;
}

}  // namespace orvik::transport
