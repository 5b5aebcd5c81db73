#pragma once
#include <optional>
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

// A log record's text as one line that holds no control: each C0 control
// (line breaks and tabs too), DEL, C1 control, U+2028 and U+2029 becomes
// \u followed by its four hex digits, which inside a JSON string is JSON's
// own escape of that character; each byte of no UTF-8 sequence becomes
// \xNN. Other UTF-8 text is kept as it is. nullopt: the text is one line
// as it stands, so a caller need not copy it.
std::optional<std::string> one_line(std::string_view text);

}  // namespace orvik::util
