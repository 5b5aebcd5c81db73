#pragma once
// A URL's host as both TLS clients read it, the wss connect and the
// market-data exchange alike: the host the lookup is made for is the host
// the server's certificate must name.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::transport {

struct UrlHost {
  std::string host;  // a name, or an address without brackets
  bool address = false;
};

// `written`: the host as the URL writes it, its escapes not yet decoded, an
// IPv6 address in brackets. At least as strict as libcurl's reading:
// - an IPv4 address in any spelling libcurl reads as one ("127.1",
//   "2130706433", "0x7f.0.0.1", "0177.0.0.1") is that address, dotted;
// - an IPv6 address is its text between the brackets, less its zone;
// - a name, its escapes decoded, holds letters, digits, '-', '.' and '_'
//   alone (no control byte, no '*', nothing from 0x80 on: an
//   internationalised name is refused rather than read two ways), and is no
//   name the system's lookup reads as an address ("127%2e1").
// None where the text reads as no host.
std::optional<UrlHost> read_url_host(std::string_view written);

// `host` for an error text: each byte that a name cannot hold as %XX.
std::string escaped_host(std::string_view host);

}  // namespace orvik::transport
