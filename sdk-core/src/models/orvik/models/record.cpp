/*
 * Reads JSON values into record members for the field-table reader and builds its error messages.
 * Each value kind's `read` checks the JSON type and range and returns either the member value or a
 * ReadError whose text comes from `describe`. `describe` names the offending value and uses
 * `quote_text` to escape strings, so every message stays on one line.
 */
#include "orvik/models/record.hpp"

#include <cmath>
#include <limits>

namespace orvik::models {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+0080 to U+009F are controls too: in UTF-8, 0xC2 then 0x80 to 0x9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Unsigned and signed integers read the same way, but each is printed from its own stored type, so
// large values keep their exact digits.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return "floating point `" + json::number_text(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unknown";
  }
}

Error invalid_type(const Value& v, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
Error invalid_value(const Value& v, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
Error invalid_length(std::size_t n, std::string_view expected) {
  return ReadError(fmt::format("invalid length {}, expected {}", n, expected));
}
Error missing_field(std::string_view key) { return ReadError(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) { return ReadError(fmt::format("duplicate field `{}`", key)); }

Result<std::string> Text::read(Value&& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::move(v.get_ref<std::string&>());
}

// An unsigned value can't be below the minimum, so only the maximum is checked: 3000000000 fails
// as an invalid value. Any float, even 7.0, fails as an invalid type.
Result<std::int32_t> I32::read(Value&& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value(v, "i32");
    }
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return invalid_value(v, "i32");
    }
    return static_cast<std::int32_t>(i);
  }
  return invalid_type(v, "i32");
}

Result<std::int64_t> I64::read(Value&& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(v, "i64");
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // Every signed integer the library holds already fits in 64 bits.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

// Integers are accepted too and converted to double.
Result<double> F64::read(Value&& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

void F64::debug(std::string& out, double v) {
  std::string t = json::number_text(v);
  // Whole floats keep a fraction in the debug text, as "7.0".
  if (std::isfinite(v) && t.find('.') == std::string::npos) t += ".0";
  out += t;
}

// Integer and float input both pass through double before they become text.
Result<std::string> NumberAsText::read(Value&& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return json::number_text(v.get<double>());
}

Result<std::int64_t> Rounded::read(Value&& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  const double d = v.get<double>();
  // NaN has no integer to round to, so it reads as 0.
  if (std::isnan(d)) return std::int64_t{0};
  const double r = std::round(d);  // halves away from zero
  // The literal is 2^63 once it becomes a double, so `>=` catches every value that the cast could
  // not hold. For example, 1e19 saturates to the maximum.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace orvik::models
