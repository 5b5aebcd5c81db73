#include "orvik/json.hpp"

#include <charconv>
#include <cstdlib>

namespace orvik::json {
namespace {

// The DOM builder, except that "-0" stays a float: the parser hands every
// negative integer to number_integer, so a zero there can only be "-0".
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  // Errors are thrown so that the reader's own message (with its position) survives.
  explicit DomBuilder(Value& result) : Base(result, true) {}
  bool number_integer(Value::number_integer_t v) {
    if (v == 0) return Base::number_float(-0.0, "-0");
    return Base::number_integer(v);
  }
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

}  // namespace

Result<Value> parse(std::string_view text) {
  Value result;
  DomBuilder builder(result);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return JsonError(e.what());
  }
  return result;
}

Result<FirstValue> parse_first(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  if (start == text.size()) return JsonError("EOF while parsing a value");
  const std::size_t end = value_end(text, start);
  auto value = parse(text.substr(start, end - start));
  if (!value) return value.error();
  return FirstValue{std::move(value.value()), text.substr(end)};
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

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
