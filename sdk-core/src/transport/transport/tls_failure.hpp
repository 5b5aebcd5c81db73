#pragma once
// Telling memory that ran out in a TLS client from the peer's doing: the one
// rule that the trading connection (its connect and its open connection)
// and the market-data exchange ask.
//
// A failure is memory only on evidence that no peer can produce:
// std::bad_alloc or a null from an allocation of our own (thrown where it
// happens), libcurl's CURLE_OUT_OF_MEMORY where an allocation it asked for
// failed (told by its caller), a failed allocation that OpenSSL queued as
// such (ERR_R_MALLOC_FAILURE, whichever library raised it), a verification's
// X509_V_ERR_OUT_OF_MEM, and, for a check that OpenSSL or libcurl fails
// without a word where memory runs out (a certificate's key or names dropped
// as they are read), the same check made again on exactly its inputs coming
// through. Nothing else: not OpenSSL's internal or fatal errors, nor a
// library's failure that names another (ERR_R_EVP_LIB and the like), all of
// which a peer's certificate, key or signature can raise. Memory that left no
// such evidence is told as the peer's error: an attack told as memory would
// be taken for a passing fault and tried again.

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/openssl_memory.hpp"

namespace orvik::transport {

// The verification of one TLS connection's server certificate, watched:
// whether it failed, and whether it failed for memory, the check made again
// on exactly its inputs; and the server's certificate it verified. Each
// connection has one of its own: what one connection showed says nothing of
// another's.
class VerifyWatch {
 public:
  // For a verification in library context `lib`, with the caller's own
  // host check made in its verify callback by `host` (names_host), or none
  // where the client checks the host later.
  VerifyWatch(OSSL_LIB_CTX* lib, std::optional<std::string> host);
  VerifyWatch(const VerifyWatch&) = delete;
  VerifyWatch& operator=(const VerifyWatch&) = delete;
  ~VerifyWatch();

  // For the TLS context's certificate verification in place of OpenSSL's
  // own (SSL_CTX_set_cert_verify_callback, with the connection's watch as
  // `watch`): the same verification, at a time pinned as it begins, so that
  // a check made again sees that time. A verification that fails with no
  // verdict told to the verify callback is judged as it ends. A
  // verification whose time was not pinned is never made again.
  static int verify_at_a_pinned_time(X509_STORE_CTX* ctx, void* watch);

  // One certificate's verdict `ok`, as the verify callback gives it, the
  // caller's own host check included, in the verification `ctx`. The first
  // failure is judged: a failed allocation it queued, X509_V_ERR_OUT_OF_MEM,
  // or the chain verified again, each of its certificates read again from
  // its bytes (a key that memory dropped as it was read comes back), in the
  // very store, with the failed verification's own parameters and time, and
  // its leaf named by the host, comes through. A check made again that
  // fails, for memory or anything else, leaves the peer's error. The
  // thread's error queue is emptied.
  void saw(bool ok, X509_STORE_CTX* ctx) noexcept;

  // Whether a certificate failed its verification.
  bool failed() const noexcept { return failed_; }
  // Whether that failure was memory running out, by the rule above.
  bool ran_out() const noexcept { return ran_out_; }
  // The server's certificate this connection's verification was given,
  // held; none where no verification was made (a resumed session).
  X509* leaf() const noexcept { return leaf_; }

 private:
  OSSL_LIB_CTX* lib_;
  std::optional<std::string> host_;
  bool failed_ = false;
  bool ran_out_ = false;
  X509* leaf_ = nullptr;
};

// What a failed TLS step left behind.
struct TlsFailure {
  // The codes OpenSSL queued, the one Asio or libcurl took off the queue
  // included.
  const util::OpensslErrors& queued;
  // The connection's certificate verification, where one was made.
  const VerifyWatch* verification = nullptr;
  // A check that fails without a word where memory runs out, made again on
  // exactly its inputs, came through.
  bool silent_check_came_through = false;
};

// Whether the failure was memory running out: the one rule.
bool ran_out_of_memory(const TlsFailure& failure) noexcept;

// The OpenSSL code that libcurl took off the queue and wrote at the very
// start of its error text, right after its TLS library's version
// (`ssl_version`, as curl_version_info gives it), where words of its own
// alone may come first: "OpenSSL/3.0.2: error:0A000086:...", "OpenSSL
// SSL_read: OpenSSL/3.0.2: error:...", or with no version where libcurl
// writes none ("SSL_write() error: error:...", "BIO_new return NULL, OpenSSL
// error error:..."); 0 where the text does not begin so. Nowhere else: the rest of a text may
// quote the peer's certificate.
unsigned long curl_first_code(std::string_view text, std::string_view ssl_version) noexcept;

// Whether `leaf` names `host` (a name, or an address: all of its bytes), by
// one rule for every TLS client of the library, failing closed and at
// least as strict as OpenSSL's rule and libcurl's, so that the check of
// either, which reads alternative names it could not decode as none and
// takes the common name instead, can only fall back on a leaf this refuses.
// The alternative names are read first, and names that could not be read
// name nothing. An address is named only by an address among them; a name
// by a name among them, a wildcard only as a whole first label; the common
// name, the last one, counts only where they hold no name and no address;
// a trailing dot is part of a name, as OpenSSL reads it.
bool names_host(X509* leaf, std::string_view host) noexcept;

// Whether `leaf`'s alternative names read now and hold a name or an
// address. libcurl checks a certificate's common name only where they hold
// none, and takes names that memory kept it from reading for none: where
// they read now, its check of the common name failed for memory.
bool names_read_now(X509* leaf) noexcept;

}  // namespace orvik::transport
