#pragma once
// The settings file that a login for direct market access requires.
#include <string>

#include "util/error.hpp"

namespace orvik {

// Checks that the file exists and holds one JSON text in UTF-8; the content
// itself is not used. Gives true, or DmaError::FileOpenFail (with `path`),
// DmaError::DmaFileReadError, or the JSON reader's error. Never false.
Result<bool> read_json_file(const std::string& path);

}  // namespace orvik
