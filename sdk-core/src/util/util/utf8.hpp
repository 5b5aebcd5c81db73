#pragma once
#include <string>
#include <string_view>

namespace orvik::util {

// Bytes as text; each invalid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvik::util
