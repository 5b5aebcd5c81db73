#pragma once
// A JSON value written as text in a test; text that does not parse fails the test.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "orvik/base/json.hpp"

inline orvik::json::Value parse(std::string_view text) {
  auto v = orvik::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(*v.value()) : orvik::json::Value();
}

// A copy of a test's value as the received tree a reader takes over.
inline orvik::json::Tree tree(const orvik::json::Value& v) { return orvik::json::Value(v); }
inline std::optional<orvik::json::Tree> tree(const std::optional<orvik::json::Value>& v) {
  if (!v) return std::nullopt;
  return tree(*v);
}
