// One reply body read by one family of session operations
// (ORVIK_FUZZ_READER names it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "replies.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvik::fuzz::log_every_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvik::fuzz::reply_text(std::string_view(reinterpret_cast<const char*>(data), size),
                          orvik::fuzz::ORVIK_FUZZ_READER);
  return 0;
}
