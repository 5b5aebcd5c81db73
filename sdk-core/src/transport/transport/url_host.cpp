#include "transport/url_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "transport/curl_client.hpp"
#include "util/utf8.hpp"

namespace orvik::transport {
namespace {

// What libcurl's own transfers read a URL with, the one they are handed
// and each they follow.
constexpr unsigned kReadFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
// What they resolve a redirect's Location against the URL before it with.
// libcurl leaves out the scheme flag: a scheme it does not support then
// ends its transfer as it goes to follow, where this lets it through to
// that same end.
constexpr unsigned kFollowFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;

WsError url_error(std::string detail) { return WsError(WsError::Kind::Url, std::move(detail)); }

bool name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool scheme_byte(unsigned char c) { return (name_byte(c) && c != '_') || c == '+'; }

// The scheme `text` starts with, before its ':'; empty where none.
std::string_view scheme_of(std::string_view text) {
  if (text.empty() || !letter(static_cast<unsigned char>(text.front()))) return {};
  const auto end = std::find_if_not(text.begin(), text.end(), [](char c) {
    return scheme_byte(static_cast<unsigned char>(c));
  });
  if (end == text.end() || *end != ':') return {};
  return text.substr(0, static_cast<std::size_t>(end - text.begin()));
}

// `text` from the start of its authority, where it writes one.
std::optional<std::string_view> from_authority(std::string_view text) {
  const std::string_view scheme = scheme_of(text);
  std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  return rest.substr(2);
}

// The authority `text` writes, as written; empty where it writes none.
std::string_view authority_of(std::string_view text) {
  const std::string_view authority = from_authority(text).value_or(std::string_view());
  return authority.substr(0, authority.find_first_of("/?#"));
}

// The host part of the authority `text` writes, as written: from its last
// '@' on.
std::string_view host_part(std::string_view text) {
  std::string_view authority = authority_of(text);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.rfind(':'));
}

// No host name is longer: what a URL writes past it is not shown.
constexpr std::size_t kShownHost = 253;

// The host as `text` writes it, for an error text: no raw byte in it, and
// no more of it than a host name can hold. Where the authority holds
// several '@', libcurl reads the host from the first, which others read as
// a user part: that part shows as "***".
std::string written_host(std::string_view text) {
  const std::string_view authority = authority_of(text);
  const std::string_view host = host_part(text);
  std::string shown = authority.find('@') != authority.rfind('@') ? "***@" : "";
  shown += util::printable(host.substr(0, kShownHost), false);
  if (host.size() > kShownHost) shown += "...";
  return shown;
}

WsError invalid_host(std::string_view text) { return url_error("Invalid host name in the URL: " + written_host(text)); }

// Refused where a scheme is followed by other than two slashes, or where
// `text` starts with three or more: libcurl then takes the next segment for
// the host, where a reader of URIs finds none, or an empty one.
std::optional<WsError> slashes_refused(std::string_view text, bool relative) {
  const std::string_view scheme = scheme_of(text);
  if (scheme.empty() && !relative) return url_error("URL scheme not supported");
  const std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 1);
  const std::size_t slashes = std::min(rest.find_first_not_of('/'), rest.size());
  if (slashes > 2) return url_error("URL contains empty host name");
  if (slashes < 2) {
    if (scheme.empty()) return std::nullopt;  // a path, relative to the URL before
    return url_error("No host name in the URL");
  }
  if (host_part(text).empty()) return url_error("URL contains empty host name");
  return std::nullopt;
}

// The host libcurl read (its escapes decoded, an IPv4 address dotted, an
// IPv6 address in brackets), by the rule read_url tells.
std::optional<UrlHost> ruled(std::string_view host, std::string_view zone) {
  // Read as C text below, which would end at a NUL.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), &bytes) != 1) return std::nullopt;
    if (!std::all_of(zone.begin(), zone.end(), [](char c) {
          return name_byte(static_cast<unsigned char>(c)) && c != '.';
        })) {
      return std::nullopt;
    }
    return UrlHost{inner, true};
  }
  const std::string name(host);
  in_addr bytes{};
  if (inet_pton(AF_INET, name.c_str(), &bytes) == 1) return UrlHost{name, true};
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return name_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // The system's lookup would connect to an address that the certificate
  // check reads as a name.
  if (inet_aton(name.c_str(), &bytes) != 0) return std::nullopt;
  return UrlHost{name, false};
}

// The port of a scheme libcurl knows none for.
std::uint16_t websocket_port(std::string_view scheme) {
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return 0;
}

// libcurl's calls, each allocation that fails among them counted.
class Curl {
 public:
  Curl() : counting_(refusals_) { (void)set_up_curl(); }

  // A part of `u`; none where it has none. A code that ends the reading in
  // `failed`.
  std::optional<std::string> get(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* got = nullptr;
    const CURLUcode code = curl_url_get(u, part, &got, flags);
    const std::unique_ptr<char, decltype(&curl_free)> held(got, &curl_free);
    if (code == CURLUE_OK && got != nullptr) return std::string(got);
    if (code != CURLUE_NO_QUERY && code != CURLUE_NO_PORT && code != CURLUE_NO_ZONEID) failed = code;
    if (code == CURLUE_OK) failed = CURLUE_OUT_OF_MEMORY;
    memory_check();
    return std::nullopt;
  }

  // Memory, where an allocation of libcurl's failed: no peer chooses that.
  void memory_check() const {
    if (failed == CURLUE_OUT_OF_MEMORY && refusals_ != 0) throw std::bad_alloc();
  }

  static CurlUrl made(CURLU* u) {
    if (u == nullptr) throw std::bad_alloc();  // a handle is never refused for its input
    return CurlUrl(u);
  }

  CURLUcode failed = CURLUE_OK;

 private:
  std::uint64_t refusals_ = 0;
  CountCurlRefusals counting_;
};

// Why libcurl could not read `text`, as a URL error; whether for its host.
WsError unread(CURLUcode code, std::string_view text, std::string_view what, bool& of_host) {
  switch (code) {
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6: of_host = true; return invalid_host(text);
    case CURLUE_NO_HOST: return url_error("URL contains empty host name");
    case CURLUE_OUT_OF_MEMORY: return url_error(std::string(what) + " cannot be read");  // no allocation failed
    default: return url_error(std::string(what) + " cannot be read: " + curl_url_strerror(code));
  }
}

// libcurl's text of `parsed` as log lines and errors show it (UrlReading::
// shown); none where it cannot be had.
std::optional<std::string> shown_text(Curl& curl, CURLU* parsed, bool own_port) {
  CurlUrl copy = Curl::made(curl_url_dup(parsed));
  // Set to none, each is freed: nothing is asked of memory.
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (curl_url_set(copy.get(), part, nullptr, 0) != CURLUE_OK) return std::nullopt;
  }
  if (own_port && curl_url_set(copy.get(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  auto text = curl.get(copy.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return util::printable(*text, false);
}

// The parts of what libcurl read of `text` into `parsed`, by the rule.
Result<UrlReading> taken(Curl& curl, CurlUrl parsed, std::string_view text, bool& of_host) {
  UrlReading url;
  auto scheme = curl.get(parsed.get(), CURLUPART_SCHEME);
  auto host = curl.get(parsed.get(), CURLUPART_HOST);
  auto zone = curl.get(parsed.get(), CURLUPART_ZONEID);
  // As written, else the scheme's own; none where libcurl knows no port of
  // the scheme's; none where what is written is the scheme's own.
  auto port = curl.get(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto written_port = curl.get(parsed.get(), CURLUPART_PORT);
  auto not_own = curl.get(parsed.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  auto path = curl.get(parsed.get(), CURLUPART_PATH);
  auto query = curl.get(parsed.get(), CURLUPART_QUERY);
  if (curl.failed != CURLUE_OK) return unread(curl.failed, text, "the URL", of_host);
  // libcurl took no scheme for one that this took ("a" * 41 + "://").
  std::string written(scheme_of(text));
  for (char& c : written) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!scheme || !host || !path || *scheme != written) return url_error("URL scheme not supported");
  auto read = ruled(*host, zone.value_or(""));
  if (!read) {
    of_host = true;
    return invalid_host(text);
  }
  url.scheme = std::move(*scheme);
  url.host = std::move(*read);
  url.zone = zone.value_or("");
  url.port = websocket_port(url.scheme);
  if (port) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec != std::errc() || end != port->data() + port->size() || number > 0xffff) {
      return url_error("the URL cannot be read: " + std::string(curl_url_strerror(CURLUE_BAD_PORT_NUMBER)));
    }
    url.port = static_cast<std::uint16_t>(number);
  }
  url.own_port = !written_port || (websocket_port(url.scheme) != 0 ? url.port == websocket_port(url.scheme) : !not_own);
  url.target = std::move(*path);
  if (query && !query->empty()) url.target += "?" + *query;
  auto shown = shown_text(curl, parsed.get(), url.own_port);
  if (!shown) return unread(curl.failed != CURLUE_OK ? curl.failed : CURLUE_OUT_OF_MEMORY, text, "the URL", of_host);
  url.shown = std::move(*shown);
  url.parsed = std::move(parsed);
  return url;
}

// libcurl reads `text` into `url` with `flags`; where it cannot, why, as a
// URL error about `what`.
std::optional<WsError> set_url(Curl& curl, CURLU* url, std::string_view text, unsigned flags, std::string_view what,
                               bool& of_host) {
  // libcurl would read only as far as the NUL.
  if (text.find('\0') != std::string_view::npos) {
    of_host = true;
    return invalid_host(text);
  }
  const CURLUcode code = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), flags);
  if (code == CURLUE_OK) return std::nullopt;
  curl.failed = code;
  curl.memory_check();
  return unread(code, text, what, of_host);
}

// Reads `text`; `of_host` tells whether a refusal is for its host.
Result<UrlReading> read_text(Curl& curl, std::string_view text, bool& of_host) {
  if (auto refused = slashes_refused(text, false)) return *refused;
  CurlUrl parsed = Curl::made(curl_url());
  if (auto refused = set_url(curl, parsed.get(), text, kReadFlags, "the URL", of_host)) return *refused;
  return taken(curl, std::move(parsed), text, of_host);
}

}  // namespace

std::string UrlReading::host_header() const {
  std::string value = host.address && host.host.find(':') != std::string::npos ? "[" + host.host + "]" : host.host;
  if (!own_port) value += ":" + std::to_string(port);
  return value;
}

bool loopback_name(const UrlHost& host) {
  constexpr std::string_view kName = "localhost";
  const std::string_view name = host.host;
  if (host.address || name.size() < kName.size()) return false;
  const std::size_t start = name.size() - kName.size();
  for (std::size_t i = 0; i < kName.size(); ++i) {
    const char c = name[start + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) return false;
  }
  // ".localhost" alone is under it too, as libcurl reads a name's end.
  return start == 0 || name[start - 1] == '.';
}

std::optional<std::pair<std::size_t, std::size_t>> unread_user_part(std::string_view text) {
  const std::string_view scheme = scheme_of(text);
  const std::size_t after_scheme = scheme.empty() ? 0 : scheme.size() + 1;
  const std::size_t slashes_end = std::min(text.find_first_not_of('/', after_scheme), text.size());
  // A scheme that no slash follows may be a user name to some reader.
  const std::size_t kept = slashes_end > after_scheme ? slashes_end : 0;
  // Not only up to a '?' or '#': a password holds them written raw, and
  // readers of a proxy take all up to the last '@' for the user part.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < kept) return std::nullopt;
  return std::pair{kept, at + 1};
}

std::string shown_unread(std::string_view text) {
  const auto user = unread_user_part(text);
  if (!user) return util::printable(text, false);
  return util::printable(std::string(text.substr(0, user->first)) + std::string(text.substr(user->second)), false);
}

bool host_inside_user_part(std::string_view text) {
  const auto user = unread_user_part(text);
  if (!user) return false;
  // Without its last '@'. libcurl takes its user part up to the first '@':
  // past another one it reads the host from inside the password (an IPv6
  // address, whose zone may hold an '@'), or nothing.
  const std::string_view part = text.substr(user->first, user->second - 1 - user->first);
  return part.find_first_of("/?#@") != std::string_view::npos;
}

std::string shown_proxy(std::string_view text) {
  Curl curl;
  bool of_host = false;
  auto read = read_text(curl, text, of_host);
  if (!read) return shown_unread(text);
  CurlUrl copy = Curl::made(curl_url_dup(read->parsed.get()));
  // Set to none, each is freed: nothing is asked of memory.
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_PATH,
                               CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (curl_url_set(copy.get(), part, nullptr, 0) != CURLUE_OK) return shown_unread(text);
  }
  auto shown = curl.get(copy.get(), CURLUPART_URL);
  if (!shown) return shown_unread(text);
  // libcurl writes the path it has none of as "/".
  if (shown->ends_with('/')) shown->pop_back();
  return util::printable(*shown, false);
}

Result<UrlReading> read_url(std::string_view text) {
  Curl curl;
  bool of_host = false;
  return read_text(curl, text, of_host);
}

Result<UrlReading> read_location(const UrlReading& from, std::string_view location) {
  if (auto refused = slashes_refused(location, true)) return *refused;
  Curl curl;
  CurlUrl next = Curl::made(curl_url_dup(from.parsed.get()));
  bool of_host = false;
  if (auto refused = set_url(curl, next.get(), location, kFollowFlags, "a redirect's Location", of_host)) {
    return *refused;
  }
  const auto text = curl.get(next.get(), CURLUPART_URL);
  if (!text) return unread(curl.failed, location, "a redirect's Location", of_host);
  auto read = read_text(curl, *text, of_host);
  // A host refused is shown as the Location writes it, where it writes one;
  // libcurl's text of it holds its escapes decoded.
  if (!read && of_host && from_authority(location)) return invalid_host(location);
  return read;
}

}  // namespace orvik::transport
