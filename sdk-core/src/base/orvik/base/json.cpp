#include "orvik/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace orvik::json {
namespace {

// The DOM builder, except that "-0" stays a float: the parser hands every
// negative integer to number_integer, so a zero there can only be "-0".
// It also stops at kMaxDepth: copying, writing out and comparing a value
// recurse, so a deeper one from a hostile peer would overflow the stack. And
// it stops at kMaxValues, before a short text full of empty containers has
// built a tree many times its size.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  enum class Stop { None, Depth, Values };

  // Errors are thrown so that the reader's own message (with its position) survives.
  // `counted` values of the same message were read before.
  DomBuilder(Value& result, std::size_t counted) : Base(result, true), values_(counted) {}
  bool null() { return count() && Base::null(); }
  bool boolean(bool v) { return count() && Base::boolean(v); }
  bool number_integer(Value::number_integer_t v) {
    if (!count()) return false;
    if (v == 0) return Base::number_float(-0.0, "-0");
    return Base::number_integer(v);
  }
  bool number_unsigned(Value::number_unsigned_t v) { return count() && Base::number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return count() && Base::number_float(v, s); }
  bool string(Value::string_t& v) { return count() && Base::string(v); }
  bool binary(Value::binary_t& v) { return count() && Base::binary(v); }
  bool start_object(std::size_t len) { return count() && enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return count() && enter() && Base::start_array(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // Keeps where the token the reader stopped at began (`position` is just
  // past it), for errors whose message tells no place.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    token_at_ = position - std::min(position, last_token.size());
    return Base::parse_error(position, last_token, ex);
  }
  std::size_t token_at() const { return token_at_; }

  // Which bound stopped the parse, if one did.
  Stop stopped() const { return stop_; }
  std::size_t values() const { return values_; }

 private:
  bool count() { return ++values_ <= kMaxValues || halt(Stop::Values); }
  bool enter() { return ++depth_ <= kMaxDepth || halt(Stop::Depth); }
  bool halt(Stop why) {
    stop_ = why;
    return false;
  }
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::size_t token_at_ = 0;
  Stop stop_ = Stop::None;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `text` ends (after leading whitespace). Only
// finds the extent; the parser judges whether it is valid.
std::size_t value_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if (i >= n) return i;
  const char c = text[i];
  if (c == '"') {
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < n; ++i) {
      const char d = text[i];
      if (d == '"') {
        i = value_end(text, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return n;
  }
  // A literal or a number runs to the next structural character or blank.
  while (i < n && !is_space(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"' && text[i] != ',' &&
         text[i] != '}' && text[i] != ']' && text[i] != ':') {
    ++i;
  }
  return i;
}

// A reading error at byte `at`, placed by line and column and opened as the
// reader's own syntax errors are.
JsonError parse_error(std::string_view text, std::size_t at, std::string_view what,
                      std::string_view opening = "[json.exception.parse_error.101] ") {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return JsonError(std::string(opening) + "parse error at line " + std::to_string(line) + ", column " +
                   std::to_string(column) + ": " + std::string(what));
}

// Where a text that nests too deeply opens its first level beyond kMaxDepth.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = value_end(text, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}


// Where the first value beyond kMaxValues starts, `counted` read before the
// text. The parser has read the text up to there, so it is valid JSON so far:
// a value is an opening bracket, a string that is not a key, or a run of a
// literal or a number.
std::size_t too_many_at(std::string_view text, std::size_t counted) {
  std::size_t values = counted;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_space(c) || c == ',' || c == ':' || c == '}' || c == ']') continue;
    std::size_t end = i + 1;
    if (c == '"') {
      end = value_end(text, i);
      std::size_t next = end;
      while (next < text.size() && is_space(text[next])) ++next;
      if (next < text.size() && text[next] == ':') {
        i = end - 1;
        continue;  // a key
      }
    } else if (c != '{' && c != '[') {
      end = value_end(text, i);
    }
    if (++values > kMaxValues) return i;
    i = end - 1;
  }
  return text.size();
}
}  // namespace

std::string error_text(std::string_view what) {
  // A syntax error's "; last read: '...'" runs to the end, but for what the
  // reader expected, which is one of its token names; an overflow's "number
  // overflow parsing '...'" runs to the end. Nothing taken from the input
  // comes before either opening.
  static constexpr std::string_view kLastRead = "; last read: '";
  static constexpr std::string_view kTokenNames[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal", "'['", "'{'", "']'",
      "'}'", "':'", "','", "end of input", "<parse error>", "<uninitialized>", "unknown token",
      "'[', '{', or a literal"};
  if (const auto at = what.find(kLastRead); at != std::string_view::npos) {
    std::string out(what.substr(0, at));
    const std::string_view tail = what.substr(at + kLastRead.size());
    for (const std::string_view name : kTokenNames) {
      const std::string expected = "; expected " + std::string(name);
      if (tail.ends_with("'" + expected)) {
        out += expected;
        break;
      }
    }
    return out;
  }
  if (const auto at = what.find(" parsing '"); at != std::string_view::npos) what = what.substr(0, at);
  return std::string(what);
}

namespace {

// parse(), counting from `counted` values; `values` gets the count after it.
Result<Tree> parse_counted(std::string_view text, std::size_t counted, std::size_t& values) {
  // The reader takes a NUL for the end of the input and skips a byte-order
  // mark; neither belongs in a JSON text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return parse_error(text, 0, "byte-order mark is not JSON");
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return parse_error(text, nul, "NUL byte is not allowed in JSON text");
  }
  // What is built so far goes as a Tree however the reading ends.
  Tree result;
  DomBuilder builder(*result, counted);
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
      // Only the bounds stop the builder without an exception.
      if (builder.stopped() == DomBuilder::Stop::Values) {
        return parse_error(text, too_many_at(text, counted), "more than " + std::to_string(kMaxValues) + " values");
      }
      return parse_error(text, too_deep_at(text), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double; the reader's message would quote it.
    if (e.id == 406) {
      return parse_error(text, builder.token_at(), "number overflow", "[json.exception.out_of_range.406] ");
    }
    return JsonError(error_text(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return JsonError(error_text(e.what()));
  }
  values = builder.values();
  return result;
}

// The text a JSON string token (its quotes included) stands for, or none
// when the token is no valid one. Read by the reader's own tokenizer, which
// tells a bad token by its result: a header scan may meet millions of them,
// and an exception (even one only built) for each would hold the reading
// thread for seconds.
std::optional<std::string> decoded_text(std::string_view token) {
  if (token.find('\0') != std::string_view::npos) return std::nullopt;
  using Input = decltype(nlohmann::detail::input_adapter(token.begin(), token.end()));
  using Lexer = nlohmann::detail::lexer<Value, Input>;
  Lexer lexer(nlohmann::detail::input_adapter(token.begin(), token.end()));
  if (lexer.scan() != Lexer::token_type::value_string) return std::nullopt;
  std::string text = std::move(lexer.get_string());
  if (lexer.scan() != Lexer::token_type::end_of_input) return std::nullopt;
  return text;
}

}  // namespace

Result<Tree> parse(std::string_view text) {
  std::size_t values = 0;
  return parse_counted(text, 0, values);
}

Result<FirstValue> parse_first(std::string_view text, std::size_t counted) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  // Nothing but blanks: the reader's own error for a text that ends too soon.
  if (start == text.size()) return parse(text).error();
  const std::size_t end = value_end(text, start);
  std::size_t values = 0;
  auto value = parse_counted(text.substr(start, end - start), counted, values);
  if (!value) return value.error();
  return FirstValue{std::move(value.value()), text.substr(end), values};
}

namespace {

// Calls `on_value` with the text of the value of every own member named
// `key` of the object that `text` opens (see key_members).
template <class OnValue>
void for_each_member_named(std::string_view text, std::string_view key, OnValue on_value) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  // A key without escapes is itself; others are decoded.
  const auto is_key = [&](std::string_view quoted) {
    if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == key;
    return decoded_text(quoted) == key;
  };
  skip_space();
  if (i == n || text[i] != '{') return;
  for (++i;; ++i) {
    skip_space();
    if (i == n || text[i] != '"') return;  // the object's end, or no key where one belongs
    const std::size_t key_start = i;
    i = value_end(text, i);
    const std::string_view quoted = text.substr(key_start, i - key_start);
    skip_space();
    if (i == n || text[i] != ':') return;
    ++i;
    skip_space();
    const std::size_t value_start = i;
    i = value_end(text, i);
    if (is_key(quoted)) on_value(text.substr(value_start, i - value_start));
    skip_space();
    if (i == n || text[i] != ',') return;
  }
}

}  // namespace

KeyMembers key_members(std::string_view text, std::string_view key) {
  KeyMembers found;
  for_each_member_named(text, key, [&](std::string_view value) {
    ++found.count;
    // Only a string token can be a text.
    if (!value.empty() && value.front() == '"') {
      if (auto v = decoded_text(value)) found.texts.push_back(std::move(*v));
    }
  });
  return found;
}

std::optional<std::string_view> last_member_text(std::string_view text, std::string_view key) {
  std::optional<std::string_view> last;
  for_each_member_named(text, key, [&](std::string_view value) { last = value; });
  return last;
}

std::string_view after_first_value(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  return text.substr(value_end(text, start));
}

std::string number_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  if (sci == "inf" || sci == "nan") return out + std::string(sci);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d1 d2 ... with the decimal point after position exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace orvik::json
