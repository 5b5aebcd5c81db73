#pragma once
// The one HTTPS exchange with the market-data service: the session token
// posted, an API key back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/base/json.hpp"
#include "transport/url_host.hpp"
#include "util/error.hpp"

namespace orvik::market_data {

// Where the key is asked for: ORVIK_MARKET_DATA_URL (or the default host)
// with the API-key path appended; read anew on every call.
std::string api_key_url();

// 30 s, or less when ORVIK_MARKET_DATA_TIMEOUT_MS says so.
std::chrono::milliseconds request_timeout();

// The body sent: {"payload": token}.
std::string api_key_request_body(std::string_view token);

// The token text at "/XPSAUTHN/auth" of the trading server's reply;
// RealtimeError when there is none.
Result<std::string> token_from_reply(const json::Value& reply);

// The text at "apiKey" of the market-data reply body: the body's reading
// error when it is no JSON, RealtimeError when it holds no such text.
Result<std::string> api_key_from_reply(std::string_view body);

// The most of a reply body that is read; an API key is far shorter.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Lets another thread end the requests of a session at once: a request
// begun in a round that `stop` has ended fails with ConnectionClosed, at its
// start or while it waits.
class Stopper {
 public:
  std::uint64_t round() const;
  // Ends the current round.
  void stop();

  // A request's part: its place in the round it began in (none: that round
  // is over), woken by `stop`.
  struct Watch {
    void* multi;  // the request's CURLM
    bool stopped = false;
  };
  bool enter(Watch& w, std::uint64_t round);
  void leave(Watch& w);
  bool stopped(const Watch& w) const;

 private:
  mutable std::mutex m_;
  std::uint64_t round_ = 0;
  std::vector<Watch*> waiting_;
};

// A request's stopper and the round it began in.
struct StopAt {
  Stopper& stopper;
  std::uint64_t round;
};

// How the exchange checks that the server's certificate names the host it
// was reached at, which it does itself before each request goes out:
// libcurl's own check takes alternative names that memory kept it from
// reading for none, and checks the common name instead.
enum class HostCheck {
  // libcurl runs on this module's OpenSSL: on its connection's certificate.
  OnConnection,
  // On another TLS library: on the certificate as libcurl's certificate
  // information gives it.
  OnCertificateInformation,
  // On another OpenSSL (or none): its connection's objects are not ours,
  // and its certificate information, as libcurl reads it there, may end
  // the process where memory runs out. The exchange is refused.
  Refused,
};
// By the TLS library libcurl runs on (its version text, as
// curl_version_info gives it), and whether that is this module's OpenSSL.
HostCheck host_check_for(std::string_view tls_library, bool on_our_openssl);

namespace for_tests {

// The exchange's check of the server's host made as given, whatever TLS
// library libcurl runs on (none: by that library, as in use).
void force_host_check(std::optional<HostCheck> check);
// Whether a redirect's Location is read as it arrives (by default), or left
// to the check made before each lookup alone.
void read_locations(bool read);

}  // namespace for_tests

// libcurl's error `text` with each quote of the `proxy` it was handed (the
// proxy between quote marks) shown as transport::shown_proxy shows it, a
// quote that runs to the end of a text `cut_short` at libcurl's buffer too,
// followed by "...".
std::string without_proxy_user(std::string_view text, std::string_view proxy, bool cut_short);

// The one reading of `url`, which post_json hands libcurl as it is, so that
// libcurl reads no text of it again: RealtimeError where it cannot be read.
Result<transport::UrlReading> read_url(const std::string& url);

// POSTs `body` as JSON and gives the reply body. Trusts the PEM file in
// SSL_CERT_FILE when set, else the system store; always checks the host
// name; follows at most 5 redirects, to https only; the whole request ends
// within `timeout`. A transport failure or a status of 400 or more is a
// RealtimeError with the client's text; memory that runs out, in the
// client too, is thrown as std::bad_alloc.
Result<std::string> post_json(const transport::UrlReading& url, const std::string& body,
                              std::chrono::milliseconds timeout, std::optional<StopAt> stop = std::nullopt);
// The same, `url` read first.
Result<std::string> post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                              std::optional<StopAt> stop = std::nullopt);

}  // namespace orvik::market_data
