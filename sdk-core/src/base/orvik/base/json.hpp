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
#include "util/json_tree.hpp"

namespace orvik::json {

// A JSON reading error: the reader's message with line and column, never the
// input.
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

// The most values (scalars, arrays and objects; keys not counted) one
// received message may hold, its header and body together. A record costs
// at least 9 bytes of text a value (a member with a 4-letter key and a
// 1-character value) and a real one about 12 (an order: 33 values in some 390
// bytes), so any reply of records within the 16 MiB message limit holds
// fewer than 1.9 million. A tree costs up to about 170 bytes a value however
// short the text (nested one-member objects), so a message's trees stay below
// about 340 MiB, as long as nothing on its way copies more of it than scalars.
inline constexpr std::size_t kMaxValues = 2'000'000;

// The text of an error of the JSON reader without the input it quotes: the
// "; last read: '...'" tail of a syntax error (the text read so far, which may
// hold a token, a password or megabytes of a broken string) and the number of
// an overflow. Every reading error becomes text through here.
std::string error_text(std::string_view what);

// Parses one JSON text (whitespace around it allowed, nothing else). A NUL
// byte, a byte-order mark, nesting deeper than kMaxDepth or more than
// kMaxValues values is an error. What is built is a received tree from the
// first value on, however the reading ends.
Result<Tree> parse(std::string_view text);

// Splits an inbound frame into the header value and the rest of the text.
// The body is read by `parse_first` from that rest.
struct FirstValue {
  Tree value;
  std::string_view rest;
  std::size_t values = 0;  // counted so far in the message, this value's included
};
// Reads the first JSON value of a text and says where it ended. `counted`
// values of the same message were read before (its header): they count
// towards kMaxValues.
Result<FirstValue> parse_first(std::string_view text, std::size_t counted = 0);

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
// The text of the value of the last of those members, as it stands (the one
// a parsed object keeps); none when there is none.
std::optional<std::string_view> last_member_text(std::string_view text, std::string_view key);

// What follows the first JSON value of a text (after leading whitespace),
// found without reading it: the body of an inbound frame.
std::string_view after_first_value(std::string_view text);

// Shortest decimal text that reads back as the same double, never with an
// exponent: 7000 -> "7000", 0.1 -> "0.1", 1e21 -> "1000000000000000000000".
std::string number_text(double d);

}  // namespace orvik::json
