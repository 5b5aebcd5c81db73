#pragma once
// The session's operations one at a time, and their names told from their
// types, for test cases made per operation: "OrderResults" for a query,
// "PlaceOrder" for an order or batch (its `Sdk` function's name).
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "orvik/orvik_sdk/operations.hpp"

namespace ops_names {

template <std::size_t I>
using OpAt = std::tuple_element_t<I, orvik::ops::All>;
inline constexpr std::size_t kOps = std::tuple_size_v<orvik::ops::All>;

// Calls `fn.template operator()<Op>()` for operation `index` of ops::All.
template <class Fn>
void with_op(std::size_t index, Fn fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? fn.template operator()<OpAt<I>>() : void()), ...);
  }(std::make_index_sequence<kOps>{});
}

// What follows "T = " or "F = " in the compiler's name of this function,
// after its last "::": a type's or a function's own name.
constexpr std::string_view last_name(std::string_view pretty) {
  pretty = pretty.substr(pretty.find("= ") + 2);
  pretty = pretty.substr(0, pretty.find_first_of(";]"));
  return pretty.substr(pretty.rfind("::") + 2);
}

template <class T>
constexpr std::string_view type_name() {
  return last_name(__PRETTY_FUNCTION__);
}

template <auto F>
constexpr std::string_view function_name() {
  return last_name(__PRETTY_FUNCTION__);
}

// An order or batch goes by its Sdk function ("batch_place_order" gives
// "BatchPlaceOrder"), a query by its declaration's name.
template <class Op>
std::string name_of() {
  if constexpr (requires { Op::send; }) {
    std::string out;
    bool upper = true;
    for (const char c : function_name<Op::send>()) {
      if (c == '_') {
        upper = true;
      } else {
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
    }
    return out;
  } else {
    return std::string(type_name<Op>());
  }
}

// The name of operation `index` of ops::All.
inline std::string name_at(std::size_t index) {
  std::string name;
  with_op(index, [&]<class Op>() { name = name_of<Op>(); });
  return name;
}

}  // namespace ops_names
