#include "orvik/orvik_sdk/market_data.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "orvik/models/realtime.hpp"
#include "orvik/base/error.hpp"
#include "orvik/base/settings.hpp"
#include "transport/curl_client.hpp"
#include "transport/trust_roots.hpp"
#include "transport/tls_failure.hpp"
#include "transport/url_host.hpp"
#include "transport/waiting_call_registry.hpp"
#include "util/openssl_memory.hpp"
#include "util/tls_library.hpp"
#include "util/utf8.hpp"
#include "util/wait.hpp"

namespace orvik::market_data {
namespace {

std::string env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// The proxy libcurl takes from the environment for an https URL, by its
// own rule: the first of these that is set and not empty, with the name of
// its variable. It is handed to libcurl as its setting (none: ""), so that
// libcurl reads no proxy from the environment again (no_proxy it still
// reads) and its texts quote no other.
struct Proxy {
  std::string_view variable;
  std::string text;
};

Proxy proxy_from_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return {name, value};
  }
  return {};
}

// What libcurl is handed in place of a proxy whose host it would read from
// inside its user part: a scheme it refuses as it takes up the proxy, before
// any lookup or connect, and only where no_proxy leaves the host to a proxy.
// libcurl quotes it in its refusal.
constexpr std::string_view kQuotedRefusedProxy = "'orvik-refused-proxy://refused'";
constexpr std::string_view kRefusedProxy = kQuotedRefusedProxy.substr(1, kQuotedRefusedProxy.size() - 2);

std::string refused_proxy_error(const Proxy& proxy) {
  return "the proxy in " + std::string(proxy.variable) + ", '" + transport::shown_unread(proxy.text) +
         "', is not used: a '/', '?', '#' or '@' in a proxy's user name or password must be percent-encoded "
         "(%2F, %3F, %23, %40)";
}

struct Reply {
  std::string body;
  bool too_large = false;
  bool out_of_memory = false;
};

// Called from the HTTPS client's C code: nothing may be thrown through it.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t n = size * count;
  if (n > kMaxReplyBytes - reply->body.size()) {
    reply->too_large = true;
    return 0;  // ends the transfer
  }
  try {
    reply->body.append(data, n);
  } catch (const std::bad_alloc&) {
    reply->out_of_memory = true;
    return 0;
  }
  return n;
}

// What a transfer's TLS connections are set up with, what the verification
// of its latest connection showed, and how many of libcurl's allocations
// for it failed.
struct Transfer {
  X509_STORE* trust = nullptr;  // the store alone is trusted, when given
  OSSL_LIB_CTX* lib = nullptr;
  // Each connection of the transfer (a redirect's too) has its own: what
  // an earlier one showed says nothing of the one that failed.
  std::optional<transport::VerifyWatch> hop;
  // How many of libcurl's allocations for it failed: its out-of-memory codes
  // are memory only where one did.
  std::uint64_t refusals = 0;
  CURL* easy = nullptr;
  // Our own check of the host, made before each request goes out: libcurl's
  // takes alternative names that memory kept it from reading for none and
  // checks the common name instead, which a failed allocation must never
  // let through. Whether it refused, and whether for memory.
  bool host_refused = false;
  bool host_refused_for_memory = false;
  HostCheck host_check = HostCheck::OnConnection;
  // Whether there was no certificate to check.
  bool no_certificate = false;
  // Why a check refused to go on other than for memory or the host's
  // certificate (a redirect's URL before its host's lookup, say), as the
  // error shows it.
  std::optional<std::string> refused;
};

// The transfer under way on this thread: its verification runs on it.
thread_local Transfer* current_transfer = nullptr;

// A HostCheck forced by a test, or -1.
std::atomic<int> forced_host_check{-1};
// Whether a redirect's Location is read as it arrives: a test leaves that
// to the check before each lookup.
std::atomic<bool> locations_read{true};

// The client's own verdict on each certificate, kept; one that failed is
// made again on exactly its inputs, which tells one that memory failed.
int watch_verification(int preverified, X509_STORE_CTX* ctx) {
  Transfer* tls = current_transfer;
  if (tls != nullptr && tls->hop) tls->hop->saw(preverified != 0, ctx);
  return preverified;
}

// Each TLS connection of the request, redirects too: the store alone is
// trusted where one is given, and the verification, its time pinned, is
// watched.
CURLcode set_up_tls(CURL*, void* ssl_ctx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* tls = static_cast<Transfer*>(data);
  tls->hop.emplace(tls->lib, std::nullopt);
  if (tls->trust != nullptr && !transport::use_trust_store(ctx, tls->trust)) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_verify_callback(ctx, &transport::VerifyWatch::verify_at_a_pinned_time, &*tls->hop);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &watch_verification);
  return CURLE_OK;
}

// The URL libcurl is at (the one it was handed, a redirect's), as both TLS
// clients read one: libcurl's own text of it, which it reads alike.
Result<transport::UrlReading> effective_url(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return Error::message("URL error: the URL cannot be read");
  }
  return transport::read_url(url);
}

// The host that the request's connection was made to: a name, an address
// without its brackets and zone. Empty where it cannot be had.
std::string connection_host(CURL* easy) {
  auto url = effective_url(easy);
  return url ? url->host.host : std::string();
}

// A check of the transfer's that failed other than for memory (a lock not
// taken, say) ends the transfer: no exception leaves libcurl's callbacks.
void refused_for(Transfer& tls, std::string_view what) noexcept {
  try {
    tls.refused = "the HTTPS client could not check " + std::string(what);
  } catch (const std::bad_alloc&) {
    tls.host_refused = tls.host_refused_for_memory = true;
  }
}

// A redirect's Location, read as libcurl is to follow it from the URL whose
// reply it is, as the wss connect reads one, before libcurl follows it: a
// Location whose slashes two readers read apart is refused here, as libcurl's
// text of the URL it follows no longer shows them.
std::size_t check_redirect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* tls = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!locations_read.load()) return n;
  constexpr std::string_view kLocation = "location:";
  std::string_view line(data, n);
  if (line.size() < kLocation.size() || !boost::beast::iequals(line.substr(0, kLocation.size()), kLocation)) return n;
  // libcurl follows the Location of a 3xx reply alone.
  long status = 0;
  if (curl_easy_getinfo(tls->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 300 || status > 399) {
    return n;
  }
  // Its value as libcurl copies it: white space off both ends.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  line.remove_prefix(kLocation.size());
  line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
  line.remove_suffix(line.size() - std::min(line.find_last_not_of(kSpace) + 1, line.size()));
  try {
    auto from = effective_url(tls->easy);
    if (!from) {
      tls->refused = from.error().display();
      return 0;
    }
    const auto next = transport::read_location(*from, line);
    if (next) return n;
    tls->refused = next.error().display();
  } catch (const std::bad_alloc&) {
    tls->host_refused = tls->host_refused_for_memory = true;
  } catch (...) {
    refused_for(*tls, "a redirect's Location");
  }
  return 0;
}

// Before each lookup of a host that libcurl is about to contact: the URL it
// reads it from, libcurl's own text, read as libcurl reads it; the check
// that no Location read apart can pass.
int check_host_before_lookup(void*, void*, void* data) noexcept {
  auto* tls = static_cast<Transfer*>(data);
  try {
    const auto url = effective_url(tls->easy);
    if (url) return 0;
    tls->refused = url.error().display();
  } catch (const std::bad_alloc&) {
    tls->host_refused = tls->host_refused_for_memory = true;
  } catch (...) {
    refused_for(*tls, "the host to look up");
  }
  return 1;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The server's certificate on the request's connection; none where it
// cannot be had.
X509Ptr connection_leaf(const Transfer& tls) {
  if (tls.host_check == HostCheck::OnConnection) {
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(tls.easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
      return X509Ptr(nullptr, X509_free);
    }
    return X509Ptr(SSL_get1_peer_certificate(static_cast<SSL*>(session->internals)), X509_free);
  }
  // The first certificate of the chain, the server's own, as PEM text.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(tls.easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return X509Ptr(nullptr, X509_free);
  }
  constexpr std::string_view kCert = "Cert:";
  for (const curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    const std::string_view text(field->data);
    if (!text.starts_with(kCert)) continue;
    const std::string_view pem = text.substr(kCert.size());
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) break;
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       &BIO_free);
    if (!in) break;
    return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  }
  return X509Ptr(nullptr, X509_free);
}

// The check before each request: whether the server's certificate names the
// host, by the TLS clients' one rule; whether there was a certificate.
bool host_named(const Transfer& tls, bool& had_leaf) {
  const X509Ptr leaf = connection_leaf(tls);
  had_leaf = leaf != nullptr;
  return had_leaf && transport::names_host(leaf.get(), connection_host(tls.easy));
}

// Before each request goes out on its connection: the server's certificate
// must name the host, by a check that fails closed. A refusal is memory
// where an allocation of ours failed as it was made, or where the same
// check, made again on exactly its inputs, comes through.
int check_host_before_request(void* data, char*, char*, int, int) noexcept {
  auto* tls = static_cast<Transfer*>(data);
  bool had_leaf = false;
  try {
    // What OpenSSL queues as the certificate is read goes with the check.
    ERR_set_mark();
    const bool named = host_named(*tls, had_leaf);
    ERR_pop_to_mark();
    if (named) return CURL_PREREQFUNC_OK;
  } catch (const std::bad_alloc&) {
    ERR_pop_to_mark();
    tls->host_refused = tls->host_refused_for_memory = true;
    return CURL_PREREQFUNC_ABORT;
  } catch (...) {
    ERR_pop_to_mark();
    refused_for(*tls, "the server's certificate for the host");
    return CURL_PREREQFUNC_ABORT;
  }
  tls->host_refused = true;
  tls->no_certificate = !had_leaf;
  try {
    bool again = false;
    ERR_set_mark();
    tls->host_refused_for_memory = host_named(*tls, again);
    ERR_pop_to_mark();
  } catch (...) {
    // Told as refused, not as memory: the check failed closed.
    ERR_pop_to_mark();
  }
  return CURL_PREREQFUNC_ABORT;
}

// Whether libcurl's text tells that it checked the server certificate's
// common name: its own words, at the start of the text.
bool checked_common_name(std::string_view text) {
  for (const std::string_view check : {"SSL: certificate subject name '", "SSL: unable to obtain common name",
                                       "SSL: illegal cert name field"}) {
    if (text.starts_with(check)) return true;
  }
  return false;
}

// Whether a transfer that failed with `result` and `text` failed for memory
// that ran out, by the TLS clients' one rule: what OpenSSL queued (with the
// code libcurl took off the queue, where its text begins with it), the
// failed connection's verification, and libcurl's host check. libcurl
// checks the host itself once the verification passed, and takes the
// alternative names that memory kept it from reading for none, checking
// the common name instead: where they read now, that check failed for
// memory.
bool failed_for_memory(CURLcode result, const char* text, util::OpensslErrors& queued, const Transfer& tls) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->ssl_version != nullptr) queued.add(transport::curl_first_code(text, info->ssl_version));
  const transport::VerifyWatch* hop = tls.hop ? &*tls.hop : nullptr;
  const bool names_dropped = result == CURLE_PEER_FAILED_VERIFICATION && hop != nullptr && !hop->failed() &&
                             checked_common_name(text) && transport::names_read_now(hop->leaf());
  return transport::ran_out_of_memory({queued, hop, names_dropped});
}

// An exchange that ends (its time-out, a stop, an interruption) while its
// host's name is looked up leaves the lookup's thread, detached, to end and
// clean up on its own: removing the handle would otherwise wait on it,
// which may be for ever. What it keeps until then is its own (its memory,
// through libcurl's allocation functions, which outlive a clean-up of the
// client's set-up; the write end of its socket pair). A libcurl before
// 7.87 knows no such setting: its exchanges wait on their lookups, as ever.
bool gives_up_lookups(CURL* easy) {
#if LIBCURL_VERSION_NUM >= 0x075700
  const CURLcode code = curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  return code == CURLE_OK || code == CURLE_UNKNOWN_OPTION;
#else
  (void)easy;
  return true;
#endif
}

// A request's place among those its stopper ends, for its length.
class Watched {
 public:
  Watched(CURLM* multi, const std::optional<StopAt>& stop) : watch_{multi} {
    if (stop) stopper_ = &stop->stopper;
    ended_ = stopper_ && !stopper_->enter(watch_, stop->round);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (stopper_ && !ended_) stopper_->leave(watch_);
  }
  bool stopped() const { return ended_ || (stopper_ && stopper_->stopped(watch_)); }

 private:
  Stopper::Watch watch_;
  Stopper* stopper_ = nullptr;
  bool ended_ = false;
};

// Runs the transfer, its wait beside the calling thread's host: the host may
// let go of what the caller holds and end the wait (Interrupted), and the
// stopper ends it at once (ConnectionClosed). The transfer's own time-outs
// still bound it. Memory that runs out is thrown as std::bad_alloc; what
// OpenSSL queued as the transfer ended goes to `errors`. Called with `ours`
// the thread's default library context in place of the application's
// `theirs`.
Result<CURLcode> perform(CURL* easy, const std::optional<StopAt>& stop, util::OpensslErrors& errors,
                         OSSL_LIB_CTX* ours, OSSL_LIB_CTX* theirs, const Transfer& transfer) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) throw std::bad_alloc();
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK) {
    if (added == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
    return SdkError::realtime_error("the HTTPS client could not be set up");
  }
  // The request leaves the multi handle before that goes, however this ends.
  struct Added {
    CURLM* multi;
    CURL* easy;
    ~Added() { (void)curl_multi_remove_handle(multi, easy); }
  } const added{multi.get(), easy};
  // Gone before the multi handle it wakes.
  const Watched watched(multi.get(), stop);
  // OpenSSL tells of memory running out in this thread's queue, which must
  // be there to tell it; whatever an earlier call left there goes.
  if (!util::openssl_errors_ready()) throw std::bad_alloc();
  CURLcode result = CURLE_OK;
  bool failed = false;
  bool out_of_memory = false;
  bool stopped = false;
  auto step = [&] {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      errors = util::OpensslErrors();
      (performed == CURLM_OUT_OF_MEMORY && (transfer.refusals != 0 || errors.ran_out()) ? out_of_memory : failed) = true;
      return true;
    }
    // libcurl may take memory that ran out in OpenSSL for data yet to come
    // and try again at once, over and over until the time-out: OpenSSL's
    // word ends the transfer, and tells why one that failed did.
    errors = util::OpensslErrors();
    if (running > 0) {
      out_of_memory = errors.ran_out();
      return out_of_memory;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    return true;
  };
  // Between the slices the host runs the application's Python (its signal
  // handlers), which must find the application's default; ours is the
  // default again within each slice, where libcurl runs. Set back before the
  // request leaves the multi handle: that may close its connection.
  const util::ThreadDefaultContext between_slices(theirs);
  const auto outcome = util::wait_hosted(std::chrono::nanoseconds::max(), [&](std::chrono::nanoseconds slice) {
    const util::ThreadDefaultContext in_slice(ours);
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(slice, std::chrono::hours(1));
    for (;;) {
      if (watched.stopped()) {
        stopped = true;
        return true;
      }
      if (step()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Wakes on the socket, on the transfer's own timers or on the stopper.
      const CURLMcode polled =
          curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long>(left.count(), 1000)), nullptr);
      if (polled != CURLM_OK) {
        (polled == CURLM_OUT_OF_MEMORY && transfer.refusals != 0 ? out_of_memory : failed) = true;
        return true;
      }
    }
  });
  if (outcome == util::WaitOutcome::Interrupted) return util::Interrupted();
  if (stopped) return transport::ConnectionClosed();
  if (out_of_memory) throw std::bad_alloc();
  if (failed) return SdkError::realtime_error("the HTTPS client failed");
  return result;
}

}  // namespace

std::uint64_t Stopper::round() const {
  std::lock_guard lk(m_);
  return round_;
}

void Stopper::stop() {
  std::lock_guard lk(m_);
  ++round_;
  for (Watch* w : waiting_) {
    w->stopped = true;
    (void)curl_multi_wakeup(static_cast<CURLM*>(w->multi));
  }
}

bool Stopper::enter(Watch& w, std::uint64_t round) {
  std::lock_guard lk(m_);
  if (round != round_) return false;
  waiting_.push_back(&w);
  return true;
}

void Stopper::leave(Watch& w) {
  std::lock_guard lk(m_);
  std::erase(waiting_, &w);
}

bool Stopper::stopped(const Watch& w) const {
  std::lock_guard lk(m_);
  return w.stopped;
}

void for_tests::force_host_check(std::optional<HostCheck> check) {
  forced_host_check.store(check ? static_cast<int>(*check) : -1);
}
void for_tests::read_locations(bool read) { locations_read.store(read); }

HostCheck host_check_for(std::string_view tls_library, bool on_our_openssl) {
  if (on_our_openssl) return HostCheck::OnConnection;
  // A libcurl built with several names each, the ones not in use in
  // brackets: "(OpenSSL/3.0.19) GnuTLS/3.7.9".
  std::string_view in_use;
  for (std::string_view rest = tls_library; !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (const std::string_view each = rest.substr(0, end); !each.empty() && each.front() != '(') in_use = each;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (in_use.empty() || in_use.starts_with("OpenSSL/")) return HostCheck::Refused;
  return HostCheck::OnCertificateInformation;
}

std::string api_key_url() {
  std::string base = env_text(settings::kMarketDataUrlVariable);
  if (base.empty()) base = std::string(settings::kDefaultMarketDataUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(settings::kApiKeyPath);
}

std::chrono::milliseconds request_timeout() {
  const std::string text = env_text(settings::kMarketDataTimeoutVariable);
  long ms = 0;
  // Only plain digits count; anything else keeps the full time.
  if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
    ms = std::stol(text);
  }
  if (ms <= 0 || ms > settings::kMarketDataTimeoutMs) ms = settings::kMarketDataTimeoutMs;
  return std::chrono::milliseconds(ms);
}

std::string api_key_request_body(std::string_view token) {
  json::Tree obj(json::Value::object());
  models::write_record(models::ApiKeyRequest{std::string(token)}, *obj);
  return json::compact(*obj);
}

Result<std::string> token_from_reply(const json::Value& reply) {
  if (reply.is_object()) {
    auto block = reply.find("XPSAUTHN");
    if (block != reply.end() && block->is_object()) {
      auto auth = block->find("auth");
      if (auth != block->end() && auth->is_string()) return auth->get<std::string>();
    }
  }
  return SdkError::realtime_error("the trading server's reply holds no token text at \"/XPSAUTHN/auth\"");
}

Result<std::string> api_key_from_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    // Bytes that are no text: the service's fault, told in text that is.
    const std::string why = parsed.error().display();
    if (util::utf8_lossy(body) != body) return SdkError::realtime_error(util::utf8_lossy(why));
    return parsed.error();
  }
  const json::Value& v = *parsed.value();
  if (v.is_object()) {
    auto key = v.find("apiKey");
    if (key != v.end() && key->is_string()) return key->get<std::string>();
  }
  return SdkError::realtime_error("the market-data reply holds no text at \"apiKey\"");
}

std::string without_proxy_user(std::string_view text, std::string_view proxy, bool cut_short) {
  if (proxy.empty()) return std::string(text);
  std::optional<std::string> shown;
  const auto shown_proxy = [&]() -> const std::string& {
    if (!shown) shown = transport::shown_proxy(proxy);
    return *shown;
  };
  // Only libcurl's quotes of the proxy: its other words stay, whatever the
  // proxy's text is (a space, a word of theirs).
  std::string quoted(1, '\'');
  quoted.append(proxy).push_back('\'');
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(quoted, at)) != std::string_view::npos; at = found + quoted.size()) {
    out.append(text.substr(at, found - at));
    out.append(1, '\'').append(shown_proxy()).push_back('\'');
  }
  // Where the text was cut short, its end may be the proxy's beginning,
  // in libcurl's quotes: another text that merely ends the way the proxy
  // begins stays as it is.
  std::size_t tail = text.size();
  if (cut_short) {
    for (std::size_t from = at; from < text.size(); ++from) {
      if (from > 0 && text[from - 1] == '\'' && proxy.starts_with(text.substr(from))) {
        tail = from;
        break;
      }
    }
  }
  out.append(text.substr(at, tail - at));
  if (tail < text.size()) out += shown_proxy() + "...";
  return out;
}

Result<transport::UrlReading> read_url(const std::string& url) {
  auto read = transport::read_url(url);
  if (!read) return SdkError::realtime_error(read.error().display());
  return read;
}

Result<std::string> post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                              std::optional<StopAt> stop) {
  auto read = read_url(url);
  if (!read) return read.error();
  return post_json(*read, body, timeout, stop);
}

Result<std::string> post_json(const transport::UrlReading& read, const std::string& body,
                              std::chrono::milliseconds timeout, std::optional<StopAt> stop) {
  const bool curl_on_our_openssl = transport::set_up_curl();
  const curl_version_info_data* const client = curl_version_info(CURLVERSION_NOW);
  const std::string_view tls_library = client != nullptr && client->ssl_version != nullptr ? client->ssl_version : "";
  const int forced = forced_host_check.load();
  const HostCheck host_check =
      forced >= 0 ? static_cast<HostCheck>(forced) : host_check_for(tls_library, curl_on_our_openssl);
  if (host_check == HostCheck::Refused) {
    return SdkError::realtime_error("the HTTPS client runs on " +
                                    std::string(tls_library.empty() ? "no TLS library" : tls_library) +
                                    ", on which this module cannot check the server's certificate for its host");
  }
  // The client's TLS takes the thread's default library context: the TLS
  // clients' own while any handle of the client lives (its calls, the
  // clean-ups too, may make and use OpenSSL objects), and all it made goes
  // before the default is set back. The wait hands it back to the
  // application's between its slices (perform).
  OSSL_LIB_CTX* const tls = util::tls_library_context();
  const util::ThreadDefaultContext as_default(tls);

  // A handle, list or setting that libcurl could not make for want of
  // memory (a NULL, CURLE_OUT_OF_MEMORY) ends the call as memory running out.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw std::bad_alloc();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {  // "Expect:": no 100-continue
    curl_slist* grown = curl_slist_append(headers.get(), h);
    if (!grown) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(grown);
  }

  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = "";
  Reply reply;
  Transfer transfer;
  transfer.lib = tls;
  transfer.easy = h;
  transfer.host_check = host_check;
  // The trust file is loaded here as the trading connection loads it, and
  // its store handed to each TLS connection the client makes: the client's
  // own loading would open whatever the name is (a FIFO that holds it for
  // ever too), and it takes no list larger than 8,000,000 bytes in memory.
  transport::TrustStore trust;
  if (const char* path = std::getenv("SSL_CERT_FILE")) {
    transport::TrustRoots roots = transport::load_trust_file(path, tls);
    if (roots.unread) {
      return SdkError::realtime_error("the trust file named by SSL_CERT_FILE cannot be read: " + std::string(path));
    }
    if (!roots.store) return SdkError::realtime_error(roots.error->detail());
    if (!curl_on_our_openssl) {
      return SdkError::realtime_error("the trust file named by SSL_CERT_FILE cannot be used: the HTTPS client does "
                                      "not run on OpenSSL " + std::to_string(OPENSSL_VERSION_MAJOR) +
                                      ", as this module does");
    }
    trust = std::move(roots.store);
  }
  const Proxy from_environment = proxy_from_environment();
  // A proxy whose host libcurl would read from inside its user name or
  // password is never looked up nor contacted: that host is a piece of a
  // secret.
  const bool proxy_refused = transport::host_inside_user_part(from_environment.text);
  const std::string proxy = proxy_refused ? std::string(kRefusedProxy) : from_environment.text;
  const long ms = static_cast<long>(timeout.count());
  const auto set = [](CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    return code == CURLE_OK;
  };
  const bool set_up =
      set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text)) &&
      set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) &&  // other threads run beside us
      gives_up_lookups(h) &&
      set(curl_easy_setopt(h, CURLOPT_CURLU, read.parsed.get())) &&
      set(curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str())) &&
      // The token travels in the body: never in the clear, not after a redirect either.
      set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https")) &&
      set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
      set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L)) &&
      set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L)) &&
      // The trading connection's trust: the file alone when it is named.
      (!trust || (set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr)) &&
                  set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr)))) &&
      (!curl_on_our_openssl || (set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &set_up_tls)) &&
                                set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer)))) &&
      // libcurl's own host check falls back on the common name where memory
      // kept it from reading the alternative names: ours is made too, on
      // whatever TLS library libcurl runs.
      (transfer.host_check != HostCheck::OnCertificateInformation ||
       set(curl_easy_setopt(h, CURLOPT_CERTINFO, 1L))) &&
      set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &check_redirect)) &&
      set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer)) &&
      set(curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &check_host_before_lookup)) &&
      set(curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &transfer)) &&
      set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &check_host_before_request)) &&
      set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer)) &&
      set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms)) &&
      set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms)) &&
      set(curl_easy_setopt(h, CURLOPT_POST, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))) &&
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data())) &&
      set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get())) &&
      set(curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect)) &&
      set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply));
  if (!set_up) return SdkError::realtime_error("the HTTPS client could not be set up");

  transfer.trust = trust.get();
  // A signal handler may make an exchange of its own on this thread while
  // this one waits: it puts this one's back as it ends.
  struct Over {
    Transfer* before;
    ~Over() { current_transfer = before; }
  } const over{std::exchange(current_transfer, &transfer)};
  const transport::CountCurlRefusals counting(transfer.refusals);
  util::OpensslErrors errors;
  auto done = perform(h, stop, errors, tls, as_default.previous(), transfer);
  if (!done) return done.error();
  // libcurl tells the URL it was handed, that it could not write out for
  // want of memory, as no URL set: before any reply, which no peer chooses.
  long replied = 0;
  const bool unset_for_memory = *done == CURLE_URL_MALFORMAT && transfer.refusals != 0 &&
                                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &replied) == CURLE_OK && replied == 0;
  if (reply.out_of_memory || (*done == CURLE_OUT_OF_MEMORY && transfer.refusals != 0) || unset_for_memory) {
    throw std::bad_alloc();
  }
  if (transfer.refused && !transfer.host_refused_for_memory) return SdkError::realtime_error(*transfer.refused);
  if (transfer.host_refused) {
    if (transfer.host_refused_for_memory) throw std::bad_alloc();
    if (transfer.no_certificate) {
      return SdkError::realtime_error("SSL: the HTTPS client gave no server certificate to check the host on");
    }
    return SdkError::realtime_error("SSL: the server's certificate does not name the host it was reached at");
  }
  if (*done != CURLE_OK && failed_for_memory(*done, error_text, errors, transfer)) throw std::bad_alloc();
  // libcurl refused the stand-in, which it quotes; not a direct connect that
  // no_proxy let through and that failed.
  if (proxy_refused && *done == CURLE_COULDNT_CONNECT &&
      std::string_view(error_text).find(kQuotedRefusedProxy) != std::string_view::npos) {
    return SdkError::realtime_error(refused_proxy_error(from_environment));
  }
  if (reply.too_large) {
    return SdkError::realtime_error("the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  // libcurl's words may hold a peer's bytes (its certificate's name), and
  // the proxy it was handed, whole.
  if (*done != CURLE_OK) {
    if (!error_text[0]) return SdkError::realtime_error(util::printable(curl_easy_strerror(*done)));
    const std::string_view text(error_text);
    return SdkError::realtime_error(
        util::printable(without_proxy_user(text, proxy, text.size() == CURL_ERROR_SIZE - 1)));
  }
  return std::move(reply.body);
}

}  // namespace orvik::market_data
