#pragma once
// Counting the exceptions thrown in the test process.
#include <cstddef>

// Whether exceptions are counted: not under the sanitizers, whose runtimes
// hook the same entry of the C++ runtime.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIK_COUNTS_THROWS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_COUNTS_THROWS 0
#endif
#endif
#ifndef ORVIK_COUNTS_THROWS
#define ORVIK_COUNTS_THROWS 1
#endif

// Exceptions thrown so far in the process, by any thread.
std::size_t exceptions_thrown();
