#pragma once
// The names of the session's operations, told from their types, for test
// cases made per operation: "OrderResults" for a query, "PlaceOrder" for an
// order or batch (from the name of the `Sdk` function that sends it).
#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace ops_names {

inline std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                               std::free);
  return name ? std::string(name.get()) : std::string(type.name());
}

// "batch_place_order" -> "BatchPlaceOrder".
inline std::string camel(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

template <class Op>
std::string name_of() {
  const std::string full = demangled(typeid(Op));
  constexpr std::string_view kSender = "&orvik::Sdk::";
  if (const auto at = full.find(kSender); at != std::string::npos) {
    const auto from = at + kSender.size();
    return camel(std::string_view(full).substr(from, full.find_first_of(",>", from) - from));
  }
  return full.substr(full.rfind("::") + 2);
}

}  // namespace ops_names
