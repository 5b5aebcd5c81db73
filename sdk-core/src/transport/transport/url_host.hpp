#pragma once
// A URL as both TLS clients read it, the wss connect and the market-data
// exchange alike, once: its host and port are what is looked up and
// contacted, what the server's certificate must name, what SNI and the
// Host header carry and what the errors show. libcurl's URL parser reads
// it, with the flags libcurl's own transfers read a URL with, so that the
// exchange, handed that very reading, contacts what was checked; the rule
// below then takes or refuses the host libcurl read.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transport/ws_error.hpp"
#include "util/error.hpp"

namespace orvik::transport {

struct UrlHost {
  std::string host;  // a name, or an address without brackets and zone
  bool address = false;
};

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct UrlReading {
  std::string scheme;  // in lower case
  UrlHost host;
  std::string zone;  // an IPv6 address's, where it names one
  std::uint16_t port = 0;  // as written, else the scheme's own (0: none)
  // No port written, or the scheme's own.
  bool own_port = true;
  std::string target;  // the path and the query, for a request line
  CurlUrl parsed;      // libcurl's own reading, to hand libcurl as it is
  // As log lines and errors show it: libcurl's text of this reading without
  // its user name, password and options, or the port where it is the
  // scheme's own, each byte that is no printable ASCII escaped.
  std::string shown;

  // The Host header's value: the host, and the port where the URL writes
  // one other than its scheme's own.
  std::string host_header() const;
};

// Whether `host` is localhost or a name under it, which libcurl answers
// itself, as loopback, with no lookup: both TLS clients do.
bool loopback_name(const UrlHost& host);

// Where a reader could take `text` to hold a user part: from just after the
// scheme's slashes (from the start where no scheme and slash begin it) to
// just past the last '@' of the whole text; none where no '@' stands there.
std::optional<std::pair<std::size_t, std::size_t>> unread_user_part(std::string_view text);

// A URL text that could not be read, as log lines and errors show it: all
// that any reader could take for a user part gone (all after the scheme's
// slashes, or from the start where no scheme and slash begin it, up to the
// last '@' of the whole text, a '?' or '#' before it too), each byte that is
// no printable ASCII escaped.
std::string shown_unread(std::string_view text);

// Whether a '/', '?', '#' or another '@' stands in the user part
// shown_unread finds: libcurl ends the authority at the first three and its
// user part at an '@', so that it would read a proxy's host and port from
// inside the user name or password.
bool host_inside_user_part(std::string_view text);

// A proxy's `text` as log lines and errors show it: libcurl uses no user
// part, path, query or fragment of a proxy, where a reader that takes all up
// to the last '@' for a user part finds one, so where it reads as a URL it
// is its scheme, host and port alone (the port as written); otherwise as
// shown_unread shows it.
std::string shown_proxy(std::string_view text);

// Reads `text`, its scheme and exactly two slashes before its authority
// written out, at least as strictly as libcurl:
// - an IPv4 address in any spelling libcurl reads as one ("127.1",
//   "2130706433", "0x7f.0.0.1", "127.0.0.0x1") is that address, dotted; a
//   host that only begins with one ("127.0.0.1.evil.example") is a name,
//   read whole, at the URL's port;
// - an IPv6 address is its text between the brackets, its zone apart;
// - a name, its escapes decoded, holds letters, digits, '-', '.' and '_'
//   alone (no control byte, no '*', nothing from 0x80 on: an
//   internationalised name is refused rather than read two ways), and is no
//   name the system's lookup reads as an address ("127%2e1").
// Refused with a URL error that says why, the host shown as the URL writes
// it with each byte that is no printable ASCII escaped, and with nothing
// before an '@' in it: libcurl reads a host from the first '@', where
// others read a user part up to the last. Memory that runs
// out, where one of libcurl's allocations failed, is thrown as
// std::bad_alloc.
Result<UrlReading> read_url(std::string_view text);

// Reads a redirect's `location` as libcurl follows one from the URL `from`
// reads (relative to it; spaces and bytes from 0x80 on escaped), then its
// text as read_url does. A Location that writes its scheme with other than
// two slashes, or starts with more than two, is refused: one reader takes
// the next segment for the host where another finds none.
Result<UrlReading> read_location(const UrlReading& from, std::string_view location);

}  // namespace orvik::transport
