#include "transport/url_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace orvik::transport {
namespace {

bool name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of an IPv4 address as libcurl reads it: decimal, octal after a
// leading 0, hexadecimal after 0x; the text after it in `rest`.
std::optional<std::uint64_t> ipv4_part(std::string_view& rest) {
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  unsigned base = 10;
  std::size_t at = 0;
  if (rest.front() == '0') {
    base = 8;
    at = 1;
    if (rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X') && rest.size() > 2 && hex_value(rest[2]) >= 0) {
      base = 16;
      at = 2;
    }
  }
  std::uint64_t value = 0;
  for (; at < rest.size(); ++at) {
    const int digit = hex_value(rest[at]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  rest.remove_prefix(at);
  return value;
}

// libcurl's reading of a host as an IPv4 address: one to four parts, the
// last filling the bytes the others leave.
std::optional<std::string> ipv4_address(std::string_view text) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  for (std::string_view rest = text;;) {
    const auto part = ipv4_part(rest);
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (rest.empty()) break;
    if (rest.front() != '.' || n == 4) return std::nullopt;
    rest.remove_prefix(1);
  }
  const std::uint64_t last = parts[n - 1];
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    value |= parts[i] << (24 - 8 * i);
  }
  if (last >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  value |= last;
  char dotted[INET_ADDRSTRLEN];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", static_cast<unsigned>(value >> 24),
                static_cast<unsigned>((value >> 16) & 0xff), static_cast<unsigned>((value >> 8) & 0xff),
                static_cast<unsigned>(value & 0xff));
  return std::string(dotted);
}

}  // namespace

std::optional<UrlHost> read_url_host(std::string_view written) {
  if (written.empty()) return std::nullopt;
  if (written.front() == '[') {
    if (written.size() < 3 || written.back() != ']') return std::nullopt;
    // Its zone, where it names one, is the lookup's, not the certificate's.
    std::string_view address = written.substr(1, written.size() - 2);
    if (const std::size_t zone = address.find("%25"); zone != std::string_view::npos) {
      const std::string_view id = address.substr(zone + 3);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return name_byte(static_cast<unsigned char>(c)) && c != '.';
          })) {
        return std::nullopt;
      }
      address = address.substr(0, zone);
    }
    const std::string inner(address);
    in6_addr bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), &bytes) != 1) return std::nullopt;
    return UrlHost{inner, true};
  }
  if (auto dotted = ipv4_address(written)) return UrlHost{std::move(*dotted), true};
  std::string name;
  name.reserve(written.size());
  for (std::size_t at = 0; at < written.size(); ++at) {
    char c = written[at];
    if (c == '%') {
      if (at + 2 >= written.size()) return std::nullopt;
      const int high = hex_value(written[at + 1]);
      const int low = hex_value(written[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      at += 2;
    }
    if (!name_byte(static_cast<unsigned char>(c))) return std::nullopt;
    name += c;
  }
  // The system's lookup would connect to an address that the certificate
  // check reads as a name.
  in_addr as_address{};
  if (inet_aton(name.c_str(), &as_address) != 0) return std::nullopt;
  return UrlHost{std::move(name), false};
}

std::string escaped_host(std::string_view host) {
  std::string shown;
  shown.reserve(host.size());
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (name_byte(byte) || c == '[' || c == ']' || c == ':') {
      shown += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      shown += escape;
    }
  }
  return shown;
}

}  // namespace orvik::transport
