#pragma once
// A JSON value written as text in a test; text that does not parse fails the test.
#include <gtest/gtest.h>

#include <string_view>

#include "orvik/base/json.hpp"

inline orvik::json::Value parse(std::string_view text) {
  auto v = orvik::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? v.value() : orvik::json::Value();
}
