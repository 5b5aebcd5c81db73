#include "util/utf8.hpp"

#include <cstdio>
#include <optional>

namespace orvik::util {
namespace {

// The length of the UTF-8 sequence at `i`, or 0 where none begins there.
// `broken` gets the length of the longest valid prefix of a sequence that
// is cut short or broken (at least 1).
std::size_t sequence_at(const unsigned char* b, std::size_t n, std::size_t i, std::size_t& broken) {
  const unsigned char c = b[i];
  broken = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0) return 0;
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < len; ++k, ++j) {
    const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
    if (j >= n || b[j] < lower || b[j] > upper) {
      broken = j - i;
      return 0;
    }
  }
  return len;
}

// The code point one_line escapes at `i` (a valid sequence of `len`
// bytes), or -1 where it keeps it.
long escaped_code_point(const unsigned char* b, std::size_t i, std::size_t len) {
  if (len == 1) return b[i] < 0x20 || b[i] == 0x7F ? b[i] : -1;
  if (len == 2 && b[i] == 0xC2 && b[i + 1] < 0xA0) return b[i + 1];  // C1: U+0080 to U+009F
  if (len == 3 && b[i] == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
    return 0x2000 + (b[i + 2] - 0x80);  // U+2028, U+2029: line and paragraph separators
  }
  return -1;
}

// Where the first character that one_line escapes begins, or npos.
std::size_t first_unsafe_in_line(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (b[i] >= 0x20 && b[i] < 0x7F) {
      ++i;
      continue;
    }
    std::size_t broken = 0;
    const std::size_t len = sequence_at(b, n, i, broken);
    if (len == 0 || escaped_code_point(b, i, len) >= 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Hands `piece` one_line's text of `text` from `from` on, in pieces: runs
// kept as they are, and escapes.
template <class Piece>
void escape_each(std::string_view text, std::size_t from, Piece piece) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t kept = from;  // where the run kept as it is begins
  std::size_t i = from;
  while (i < n) {
    std::size_t broken = 0;
    const std::size_t len = sequence_at(b, n, i, broken);
    const long code = len == 0 ? -1 : escaped_code_point(b, i, len);
    if (len != 0 && code < 0) {
      i += len;
      continue;
    }
    if (kept < i) piece(text.substr(kept, i - kept));
    static constexpr char kHex[] = "0123456789abcdef";
    if (len == 0) {
      // Each byte of a broken sequence on its own: what follows it may
      // begin a sequence of its own.
      const char escape[] = {'\\', 'x', kHex[b[i] >> 4], kHex[b[i] & 0xF]};
      piece(std::string_view(escape, sizeof escape));
      ++i;
    } else {
      const char escape[] = {'\\', 'u', kHex[code >> 12], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                             kHex[code & 0xF]};
      piece(std::string_view(escape, sizeof escape));
      i += len;
    }
    kept = i;
  }
  if (kept < n) piece(text.substr(kept));
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t broken = 0;
    const std::size_t len = sequence_at(b, n, i, broken);
    if (len == 0) {
      // The longest valid prefix of a broken sequence becomes one U+FFFD.
      out += kReplacement;
      i += broken;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string printable(std::string_view bytes, bool keep_space) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte > 0x20 && byte < 0x7f) || (byte == 0x20 && keep_space)) {
      out += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      out += escape;
    }
  }
  return out;
}

std::optional<std::string> one_line(std::string_view text) {
  const std::size_t first = first_unsafe_in_line(text);
  if (first == std::string_view::npos) return std::nullopt;
  // Sized first: a text of controls grows six-fold, and a string grown by
  // doubling would hold twice that, and the last size besides, at its peak.
  std::size_t size = first;
  escape_each(text, first, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  out.append(text.substr(0, first));
  escape_each(text, first, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace orvik::util
