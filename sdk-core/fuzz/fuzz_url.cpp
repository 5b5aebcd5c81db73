// URL texts as a caller, a settings variable or a redirect hands them: the
// first line is read as a URL, the rest, where there is a newline, as a
// redirect's Location from it. Wherever the reading takes one, its host and
// port must be the ones libcurl's own parser reads from the same text (and
// from libcurl's text of it, which the exchange reads again), the host must
// meet the rule, and no error text may hold a raw byte. Any other outcome
// aborts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
  auto read = orvik::transport::read_url(first);
  if (!read) {
    printable(read.error().display(), input);
    return 0;
  }
  alike(first, *read);
  reads_again(*read, input);
  if (newline == std::string_view::npos) return 0;
  auto next = orvik::transport::read_location(*read, input.substr(newline + 1));
  if (!next) {
    printable(next.error().display(), input);
    return 0;
  }
  reads_again(*next, input);
  return 0;
}
