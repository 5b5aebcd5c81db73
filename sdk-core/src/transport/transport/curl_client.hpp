#pragma once
// libcurl's set-up for the process, and its allocations counted where they
// fail: its URL reading serves both TLS clients, its transfers the
// market-data exchange. libcurl tells a buffer that would outgrow a limit of
// its own (a reply's header line past 100 KiB, a URL past 8 MB) as memory
// too, which a peer chooses: its out-of-memory codes are memory only where
// an allocation it asked for failed.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvik::transport {

// Sets libcurl up where that is still to do, with allocation functions that
// count those that fail; one that failed is made again at the next call.
// Whether libcurl runs on this module's OpenSSL. Where another user of
// libcurl in the process set it up first, its allocations are not counted,
// and none of its out-of-memory codes is memory.
bool set_up_curl();

// For tests alone, with nothing of libcurl's under way: forgets the set-up,
// which the next call then makes afresh. A lookup that an exchange gave up
// may still be under way: libcurl keeps its allocation functions across
// this, which it frees with.
void forget_curl_set_up();

// While it lives, each of libcurl's allocations that fails on this thread
// adds one to `into`. They nest: an exchange that a signal handler makes on
// the thread of one that waits counts its own.
class CountCurlRefusals {
 public:
  explicit CountCurlRefusals(std::uint64_t& into);
  CountCurlRefusals(const CountCurlRefusals&) = delete;
  CountCurlRefusals& operator=(const CountCurlRefusals&) = delete;
  ~CountCurlRefusals();

 private:
  std::uint64_t* before_;
};

namespace for_tests {

// The allocation functions libcurl's own allocations go to (the C
// library's, unless a test program that counts them gives its own before
// libcurl is first set up). A lookup that an exchange gave up frees what it
// took through those in place when it ends: each allocator's free must take
// what an earlier one gave.
struct CurlAllocator {
  void* (*malloc)(std::size_t);
  void (*free)(void*);
  void* (*realloc)(void*, std::size_t);
  char* (*strdup)(const char*);
  void* (*calloc)(std::size_t, std::size_t);
};
void use_curl_allocator(const CurlAllocator& allocator);

// From the `from`-th set-up call on (counted from this call; none: never),
// each throws std::system_error, as where its lock cannot be taken.
void fail_set_up_from(std::optional<unsigned> from);

}  // namespace for_tests

}  // namespace orvik::transport
