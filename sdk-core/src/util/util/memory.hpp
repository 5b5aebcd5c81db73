#pragma once
// Memory the process has freed is not always given back by the allocator: a
// big reply's tree, freed piece by piece, would still count until the end.
#include <string_view>

namespace orvik::util {

// Why a reply was not read when memory could not hold it: its call fails
// with this, as with any reply that cannot be read.
inline constexpr std::string_view kOutOfMemory = "memory ran out while reading the reply";

// Hands freed memory back to the system where the allocator keeps it.
void return_freed_memory();

}  // namespace orvik::util
