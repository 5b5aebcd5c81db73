#include "orvik/base/secret_text.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>

namespace orvik::json {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kShown = "\"***\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_delimiter(char c) {
  return is_space(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',' || c == ':';
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// One pass over the text, left to right. The places to hide come in the
// order of their starts (a key's closing quote, and so its value, never
// comes before the previous key's), so they are written out as they come.
class Masker {
 public:
  Masker(std::string_view text, const SecretKeys& keys)
      : text_(text), n_(text.size()), keys_(keys), budget_(2 * text.size() + 4096) {
    for (std::string_view k : keys_) first_bytes_[static_cast<unsigned char>(k.front())] = true;
  }

  std::string run() {
    for (std::size_t q = text_.find('"'); q != npos; q = text_.find('"', q + 1)) {
      // Nothing after a place hidden to the end of the text can show.
      if (open_ && end_ == n_) break;
      const std::size_t after = key_end(q);
      if (after != npos) value_after_key(after);
    }
    if (!open_) return std::string(text_);
    flush();
    out_.append(text_, copied_);
    return std::move(out_);
  }

 private:
  // Just past the closing quote of the string opened at `q` when it spells
  // one of the keys, else npos. Decodes only while the text so far is the
  // start of a key, so a quote costs at most a few bytes of work.
  std::size_t key_end(std::size_t q) const {
    std::size_t i = q + 1;
    if (i >= n_ || (text_[i] != '\\' && !first_bytes_[static_cast<unsigned char>(text_[i])])) return npos;
    static_assert(SecretKeys::kCapacity < 32, "one bit of `alive` per key");
    std::uint32_t alive = (1u << keys_.size()) - 1;
    std::size_t len = 0;  // decoded bytes so far
    const auto feed = [&](unsigned char b) {
      std::size_t k = 0;
      for (std::string_view key : keys_) {
        if (len >= key.size() || static_cast<unsigned char>(key[len]) != b) alive &= ~(1u << k);
        ++k;
      }
      ++len;
      return alive != 0;
    };
    while (i < n_) {
      const char c = text_[i];
      if (c == '"') {
        std::size_t k = 0;
        for (std::string_view key : keys_) {
          if ((alive & (1u << k)) && key.size() == len) return i + 1;
          ++k;
        }
        return npos;
      }
      if (c != '\\') {
        if (!feed(static_cast<unsigned char>(c))) return npos;
        ++i;
        continue;
      }
      if (i + 1 >= n_) return npos;
      std::uint32_t cp = 0;
      switch (text_[i + 1]) {
        case '"': case '\\': case '/': cp = static_cast<unsigned char>(text_[i + 1]); break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          const auto high = hex4(text_, i + 2);
          if (!high) return npos;
          cp = *high;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return npos;  // a lone low surrogate reads as nothing
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 7 >= n_ || text_[i + 6] != '\\' || text_[i + 7] != 'u') return npos;
            const auto low = hex4(text_, i + 8);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return npos;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
          i += 4;
          break;
        }
        default: return npos;  // no JSON escape
      }
      i += 2;
      // The code point as UTF-8, the form the keys are written in.
      bool more;
      if (cp < 0x80) {
        more = feed(static_cast<unsigned char>(cp));
      } else if (cp < 0x800) {
        more = feed(static_cast<unsigned char>(0xC0 | (cp >> 6))) && feed(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        more = feed(static_cast<unsigned char>(0xE0 | (cp >> 12))) &&
               feed(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F))) &&
               feed(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
      } else {
        more = feed(static_cast<unsigned char>(0xF0 | (cp >> 18))) &&
               feed(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F))) &&
               feed(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F))) &&
               feed(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
      }
      if (!more) return npos;
    }
    return npos;  // unterminated: no key
  }

  std::size_t skip_space(std::size_t i) const {
    while (i < n_ && is_space(text_[i])) ++i;
    return i;
  }

  void value_after_key(std::size_t after) {
    std::size_t v = skip_space(after);
    if (v >= n_ || text_[v] != ':') return;
    v = skip_space(v + 1);
    if (v >= n_) return;
    std::size_t end;
    const char c = text_[v];
    if (c == '"') {
      end = string_end(v);
    } else if (c == '{' || c == '[') {
      end = bracket_end(v);
    } else {
      end = v;
      while (end < n_ && !is_delimiter(text_[end])) ++end;
      if (end == v || text_.substr(v, end - v) == "null") return;
    }
    hide(v, end);
  }

  // Just past the string opened at `v`: its closing quote, or the end of the text.
  std::size_t string_end(std::size_t v) {
    // A quote inside the string scanned last, other than its closing one, is
    // the second character of an escape: the scan from just after it keeps
    // step with that scan and ends where it ended. So no byte is scanned
    // for a string twice.
    if (v > string_start_ && v < string_end_ && (v + 1 < string_end_ || !string_closed_)) return string_end_;
    std::size_t i = v + 1;
    for (;;) {
      i = text_.find_first_of("\"\\", i);
      if (i == npos) {
        i = n_;
        string_closed_ = false;
        break;
      }
      if (text_[i] == '"') {
        ++i;
        string_closed_ = true;
        break;
      }
      i += 2;
      if (i >= n_) {
        i = n_;
        string_closed_ = false;
        break;
      }
    }
    string_start_ = v;
    string_end_ = i;
    return i;
  }

  // Just past the object or array opened at `v`: its balanced end, or the
  // end of the text.
  //
  // A value that starts beyond what is already hidden is scanned in full:
  // the next such one starts past its end, so these scans never overlap.
  // One that starts inside a hidden place (a secret nested in a secret, or
  // a key that only broken text makes) must be scanned to learn whether it
  // reaches further, and a text can hold many of those nested in one another
  // (`"auth":[` over and over). Their scans share a budget of twice the
  // text's length; once it is spent, the value is taken to run to the end of
  // the text, which hides at least what a full scan would, and ends the pass.
  std::size_t bracket_end(std::size_t v) {
    const bool nested = open_ && v < end_;
    const std::size_t stop = nested ? std::min(n_, v + budget_) : n_;
    std::size_t depth = 0;
    std::size_t i = v;
    std::size_t end = npos;
    while (i < stop) {
      const char c = text_[i];
      if (c == '"') {
        for (++i; i < stop && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') ++i;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        end = i + 1;
        break;
      }
      ++i;
    }
    if (end == npos) end = n_;  // unbalanced, or the budget is spent
    if (nested) budget_ -= std::min(budget_, std::min(i, n_) - v);
    return end;
  }

  void hide(std::size_t from, std::size_t to) {
    assert(!open_ || from >= start_);
    if (open_ && from <= end_) {
      end_ = std::max(end_, to);
      return;
    }
    flush();
    open_ = true;
    start_ = from;
    end_ = to;
  }

  void flush() {
    if (!open_) return;
    if (out_.empty()) out_.reserve(n_);
    out_.append(text_, copied_, start_ - copied_);
    out_ += kShown;
    copied_ = end_;
    open_ = false;
  }

  std::string_view text_;
  std::size_t n_;
  const SecretKeys& keys_;
  bool first_bytes_[256] = {};

  // The place being hidden, not yet written out (once one is, there always
  // is one until the end); `copied_`: text before it is in `out_`.
  bool open_ = false;
  std::size_t start_ = 0, end_ = 0;
  std::size_t copied_ = 0;
  std::string out_;

  // The string value scanned last.
  std::size_t string_start_ = npos, string_end_ = 0;
  bool string_closed_ = false;

  std::size_t budget_;
};

}  // namespace

std::string hide_secrets(std::string_view text, const SecretKeys& keys) {
  if (keys.empty()) return std::string(text);
  return Masker(text, keys).run();
}

}  // namespace orvik::json
