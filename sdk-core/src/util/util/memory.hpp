#pragma once
// Memory the process has freed is not always given back by the allocator: a
// big reply's tree, freed piece by piece, would still count until the end.
#include <string_view>

namespace orvik::util {

// Why a reply was not read when memory could not hold it: its call fails
// with this, as with any reply that cannot be read.
inline constexpr std::string_view kOutOfMemory = "memory ran out while reading the reply";
// The same for a pushed notice: its callback gets this as its error.
inline constexpr std::string_view kNoticeOutOfMemory = "memory ran out while reading the notice";

// Hands freed memory back to the system where the allocator keeps it.
void return_freed_memory();

// Sets up the calling thread's thread-local storage of this library, of the
// C++ runtime and of the logger. Loaded at run time (the Python module is),
// each of them gets a thread's share on that thread's first use of it: the
// first exception thrown, say. Were that first use the throw of memory
// running out, the share could not be allocated and the C library would end
// the process. Called where every library thread starts and wherever a
// caller enters; cheap once a thread has it.
void prepare_thread_storage() noexcept;

}  // namespace orvik::util
