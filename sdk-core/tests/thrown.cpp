// The C++ runtime's entry for a throw, wrapped to count. Kept apart from
// every header that declares it, with its own parameter types.
#include "thrown.hpp"

#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<std::size_t> thrown{0};
}  // namespace

std::size_t exceptions_thrown() { return thrown.load(); }

#if ORVIK_COUNTS_THROWS
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  thrown.fetch_add(1, std::memory_order_relaxed);
  next(object, type, destroy);
  __builtin_unreachable();
}
#endif
