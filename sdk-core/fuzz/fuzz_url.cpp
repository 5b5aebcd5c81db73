// URL texts as a caller, a settings variable or a redirect hands them: the
// first line is read as a URL, the rest, where there is a newline, as a
// redirect's Location from it. Wherever the reading takes one, its host and
// port must be the ones libcurl's own parser reads from the same text (and
// from libcurl's text of it, which the exchange reads again), the host must
// meet the rule, and no error text may hold a raw byte. What log lines show
// of each, read or not, holds no raw byte and no user part that libcurl
// reads, from it or from the text, as written or with its slashes made two;
// what is shown without a reading (the first line as a proxy too) holds no
// '@'. A proxy that the exchange hands libcurl has its host and port read
// from outside its user part. Any other outcome aborts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>

#include "transport/url_host.hpp"

namespace {

using orvik::transport::UrlReading;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "finding: %s, in %zu bytes\n", what, text.size());
  std::abort();
}

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* got = nullptr;
  if (curl_url_get(url, which, &got, flags) != CURLUE_OK || got == nullptr) return {};
  std::string kept(got);
  curl_free(got);
  return kept;
}

// `read` against what libcurl's transfers read of `text`.
void alike(std::string_view text, const UrlReading& read) {
  const orvik::transport::CurlUrl url(curl_url());
  if (!url) std::abort();
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    finding("taken, where libcurl reads no URL", text);
  }
  std::string host = part(url.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host != read.host.host) finding("another host than libcurl's", text);
  if (part(url.get(), CURLUPART_ZONEID) != read.zone) finding("another zone than libcurl's", text);
  // libcurl knows no port of its own for ws and wss (nor for a scheme it
  // does not support).
  const std::string port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const unsigned unknown = read.scheme == "ws" ? 80 : read.scheme == "wss" ? 443 : 0;
  if (!port.empty() ? port != std::to_string(read.port) : read.port != unknown) {
    finding("another port than libcurl's", text);
  }
  // The Host header names a port where one other than the scheme's own is
  // written.
  const bool own = part(url.get(), CURLUPART_PORT).empty() ||
                   (unknown != 0 ? read.port == unknown : part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).empty());
  if (read.host_header().ends_with(":" + std::to_string(read.port)) == own) finding("another Host header", text);
  // The rule: an address reads as one; a name holds what a name may hold and
  // reads as no address to the system's lookup.
  if (read.host.address) {
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(read.host.host.find(':') == std::string::npos ? AF_INET : AF_INET6, read.host.host.c_str(),
                  bytes) != 1) {
      finding("an address that is none", text);
    }
  } else {
    for (const char c : read.host.host) {
      const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      if (!fits) finding("a name holding what no name may", text);
    }
    in_addr as_address{};
    if (read.host.host.empty() || inet_aton(read.host.host.c_str(), &as_address) != 0) {
      finding("a name the lookup reads as an address", text);
    }
  }
}

void printable(std::string_view text, std::string_view input) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      finding("a raw byte in an error", input);
    }
  }
}

constexpr unsigned kReadFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned kFollowFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;

// `text` with the run of slashes after its scheme (or of two or more at its
// start) made two: what a reader that skips any run of them reads.
std::string two_slashes(std::string_view text) {
  std::size_t start = 0;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
          std::string_view::npos) {
    start = colon + 1;
  }
  const std::size_t end = std::min(text.find_first_not_of('/', start), text.size());
  // A path, relative to the URL before, stays one.
  if (start == 0 && end < 2) return std::string(text);
  return std::string(text.substr(0, start)) + "//" + std::string(text.substr(end));
}

// The user part libcurl reads of `text` (from `base`, as a Location is
// followed, where one is given) as written, its '@' after it: none where it
// reads none.
std::string user_part(std::string_view text, const std::string* base) {
  const orvik::transport::CurlUrl url(curl_url());
  if (!url) std::abort();
  if (base != nullptr && curl_url_set(url.get(), CURLUPART_URL, base->c_str(), kReadFlags) != CURLUE_OK) return {};
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), base ? kFollowFlags : kReadFlags) !=
      CURLUE_OK) {
    return {};
  }
  // Present, though empty: written as its separator alone.
  const auto present = [&](CURLUPart which) -> std::optional<std::string> {
    char* got = nullptr;
    if (curl_url_get(url.get(), which, &got, 0) != CURLUE_OK || got == nullptr) return std::nullopt;
    std::string kept(got);
    curl_free(got);
    return kept;
  };
  const auto user = present(CURLUPART_USER), password = present(CURLUPART_PASSWORD),
             options = present(CURLUPART_OPTIONS);
  if (!user && !password && !options) return {};
  return user.value_or("") + (options ? ";" + *options : "") + (password ? ":" + *password : "") + "@";
}

std::size_t occurrences(std::string_view text, std::string_view of) {
  std::size_t n = 0;
  for (std::size_t at = text.find(of); at != std::string_view::npos; at = text.find(of, at + 1)) ++n;
  return n;
}

// What log lines show of `text` (read, or not): no raw byte; nothing libcurl
// reads a user part from, as it stands or with its slashes made two; and no
// more of each user part that libcurl reads from `text` than `input`
// writes elsewhere (libcurl reads a user part from within the authority,
// which shows none).
void shown_hides(std::string_view shown, std::string_view text, const std::string* base, std::string_view input) {
  for (const char c : shown) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      finding("a raw byte in a shown URL", input);
    }
  }
  if (!user_part(shown, nullptr).empty() || !user_part(two_slashes(shown), nullptr).empty()) {
    finding("a user part in a shown URL", input);
  }
  for (const std::string& user : {user_part(text, base), user_part(two_slashes(text), base)}) {
    // One the base URL holds, written in the Location's path.
    if (user.empty() || (base != nullptr && base->find(user) != std::string::npos)) continue;
    // Where the input writes it so (libcurl takes some bytes in two ways).
    const std::size_t written = occurrences(input, user);
    if (written != 0 && occurrences(shown, user) >= written) finding("a user part shown", input);
  }
}

// libcurl's reading of `text` as it reads a proxy: its host, zone and
// port; none where it reads no host.
std::optional<std::string> proxy_reading(std::string_view text) {
  const orvik::transport::CurlUrl url(curl_url());
  if (!url) std::abort();
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kReadFlags) != CURLUE_OK) return std::nullopt;
  const std::string host = part(url.get(), CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  return host + "%" + part(url.get(), CURLUPART_ZONEID) + ":" + part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// A proxy that the exchange leaves to libcurl: libcurl takes its host and
// port from outside the user part, so that dropping that part changes
// neither, and no piece of a user name or password is looked up.
void proxy_host_outside_user_part(std::string_view proxy, std::string_view input) {
  // A proxy comes from the environment: no NUL, where libcurl's text ends.
  if (proxy.find('\0') != std::string_view::npos || orvik::transport::host_inside_user_part(proxy)) return;
  const auto user = orvik::transport::unread_user_part(proxy);
  if (!user) return;
  const auto whole = proxy_reading(proxy);
  if (!whole) return;
  const std::string without = std::string(proxy.substr(0, user->first)) + std::string(proxy.substr(user->second));
  if (proxy_reading(without) != whole) finding("a proxy's host or port read from its user part", input);
}

// A text shown without its reading (a URL or Location that cannot be
// read, or a proxy): no '@' is left, so that no reader, one that reads a
// user part up to the last '@' wherever a '?' or '#' stands included,
// finds one.
void no_at(std::string_view shown, std::string_view input) {
  if (shown.find('@') != std::string_view::npos) finding("an '@' in a text shown without its reading", input);
}

// Libcurl's own text of what `read` took reads alike: the exchange reads
// that text again before each lookup.
void reads_again(const UrlReading& read, std::string_view input) {
  const std::string text = part(read.parsed.get(), CURLUPART_URL);
  auto again = orvik::transport::read_url(text);
  if (!again) finding("libcurl's own text refused", input);
  alike(text, *again);
  if (again->host.host != read.host.host || again->port != read.port) finding("libcurl's own text read otherwise", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  // The first line as a proxy, too: libcurl quotes one it cannot use.
  const std::string proxy = orvik::transport::shown_proxy(first);
  no_at(proxy, input);
  shown_hides(proxy, first, nullptr, input);
  proxy_host_outside_user_part(first, input);
  auto read = orvik::transport::read_url(first);
  if (!read) {
    printable(read.error().display(), input);
    const std::string shown = orvik::transport::shown_unread(first);
    no_at(shown, input);
    shown_hides(shown, first, nullptr, input);
    return 0;
  }
  alike(first, *read);
  reads_again(*read, input);
  shown_hides(read->shown, first, nullptr, input);
  if (newline == std::string_view::npos) return 0;
  const std::string_view location = input.substr(newline + 1);
  const std::string base = part(read->parsed.get(), CURLUPART_URL);
  auto next = orvik::transport::read_location(*read, location);
  if (!next) {
    printable(next.error().display(), input);
    const std::string shown = orvik::transport::shown_unread(location);
    no_at(shown, input);
    shown_hides(shown, location, &base, input);
    return 0;
  }
  reads_again(*next, input);
  shown_hides(next->shown, location, &base, input);
  return 0;
}
