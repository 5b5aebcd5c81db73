#pragma once
#include <string>
#include <string_view>

namespace orvik::util {

// Bytes as text; each invalid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Bytes from outside (a URL, a peer's certificate in libcurl's words) as a
// log line or an error may show them: each byte that is no printable ASCII
// (a control byte, DEL, one from 0x80 on; a space too unless `keep_space`)
// becomes %XX.
std::string printable(std::string_view bytes, bool keep_space = true);

}  // namespace orvik::util
