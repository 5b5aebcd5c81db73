#pragma once
// The JSON conventions of the trading protocol on top of nlohmann::json:
// objects keep one entry per key in byte order of the keys, numbers keep their
// class (unsigned, signed, float; -0 is a float), text is compact raw UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace orvik::json {

using Value = nlohmann::json;

// A JSON reading error: the reader's message, nothing else.
class JsonError final : public ErrorBase {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override { return "Error(\"" + message_ + "\")"; }

 private:
  std::string message_;
};

// The deepest nesting of arrays and objects a text may have; real replies stay
// far below it.
inline constexpr std::size_t kMaxDepth = 256;

// The most values (scalars, arrays and objects; keys not counted) one text may
// hold. The tree costs up to about 160 bytes a value however short the text
// (an object of empty objects), so one parse stays below about 160 MiB, and
// a received message whose tree is copied once more on its way stays below
// 512 MiB. Real replies hold about 33 values an order: this is some 30,000
// orders, more than twice the largest seen.
inline constexpr std::size_t kMaxValues = 1'000'000;

// Parses one JSON text (whitespace around it allowed, nothing else). A NUL
// byte, a byte-order mark, nesting deeper than kMaxDepth or more than
// kMaxValues values is an error.
Result<Value> parse(std::string_view text);

// The compact text: no whitespace, keys in byte order, raw UTF-8.
std::string compact(const Value& v);

// Splits an inbound frame into the header value and the rest of the text.
// The body is read by `parse_first` from that rest.
struct FirstValue {
  Value value;
  std::string_view rest;
};
// Reads the first JSON value of a text and says where it ended.
Result<FirstValue> parse_first(std::string_view text);

// The members named `key` among the own members of the object that `text`
// opens: how many there are and, in order, the values among them that are
// texts. Read off the text, since a parsed object keeps one of duplicate
// keys, and past members that cannot be read (a raw NaN, a control character
// or a bad escape in a text, a number out of range), so a header broken
// anywhere still tells what it names. Keys and values are decoded as the
// reader decodes them; one that cannot be is passed over. Members nested
// deeper never count. The scan ends with the object, or where its members
// can no longer be told apart.
struct KeyMembers {
  std::size_t count = 0;
  std::vector<std::string> texts;
};
KeyMembers key_members(std::string_view text, std::string_view key);

// Shortest decimal text that reads back as the same double, never with an
// exponent: 7000 -> "7000", 0.1 -> "0.1", 1e21 -> "1000000000000000000000".
std::string number_text(double d);

}  // namespace orvik::json
