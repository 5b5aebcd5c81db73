#pragma once
// Credentials kept out of log text: the values of chosen members hidden in a
// JSON text as it was sent or received, whether it reads as JSON or not.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik::json {

// A few member names, each once; built at compile time from the record tables.
class SecretKeys {
 public:
  static constexpr std::size_t kCapacity = 16;

  constexpr void add(std::string_view key) {
    if (key.empty()) throw std::invalid_argument("an empty member name hides nothing");
    if (contains(key)) return;
    if (size_ == kCapacity) throw std::length_error("more secret member names than SecretKeys holds");
    keys_[size_++] = key;
  }
  constexpr void add(const SecretKeys& other) {
    for (std::string_view key : other) add(key);
  }
  constexpr bool contains(std::string_view key) const {
    for (std::string_view k : *this) {
      if (k == key) return true;
    }
    return false;
  }
  constexpr bool contains(const SecretKeys& other) const {
    for (std::string_view key : other) {
      if (!contains(key)) return false;
    }
    return true;
  }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::size_t size() const { return size_; }
  constexpr const std::string_view* begin() const { return keys_.data(); }
  constexpr const std::string_view* end() const { return keys_.data() + size_; }

 private:
  std::array<std::string_view, kCapacity> keys_{};
  std::size_t size_ = 0;
};

// `text` with the value of every member named in `keys` shown as "***".
//
// A member is a key string in any spelling a JSON reader takes (escapes and
// surrogate pairs included) followed by optional whitespace and ':'; every
// '"' of the text may open one, so no way of reading broken text hides one.
// Its value is: a string up to its closing quote, an object or array up to
// its balanced end (strings inside taken into account), any other token up
// to the next delimiter; each to the end of the text when it does not end
// before. `null` stays. Hidden places that overlap or touch become one
// "***". Linear in the length of the text.
std::string hide_secrets(std::string_view text, const SecretKeys& keys);

}  // namespace orvik::json
