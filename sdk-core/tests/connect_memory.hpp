#pragma once
// How a connect that memory ran out in may end.
#include <string>

#include <boost/asio/error.hpp>

#include "util/error.hpp"

inline constexpr const char* kConnectOutOfMemory = "memory ran out while connecting";

// glibc tells of memory that ran out in a name lookup as of a name not
// found, and a failed lookup ends the connect: nothing on our side can tell
// the two apart.
inline bool lookup_failure(const orvik::Error& error) {
  const std::string text = error.display();
  for (const auto code : {boost::asio::error::host_not_found, boost::asio::error::host_not_found_try_again}) {
    if (text == "IO error: " + boost::system::error_code(code).message()) return true;
  }
  return false;
}

// Whether a connect that memory ran out in ended as it may.
inline bool ended_for_memory(const orvik::Error& error) {
  return error.display() == kConnectOutOfMemory || lookup_failure(error);
}
