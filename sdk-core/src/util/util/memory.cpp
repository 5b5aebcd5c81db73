#include "util/memory.hpp"

#include <cxxabi.h>

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <spdlog/details/os.h>

namespace orvik::util {

namespace {
thread_local bool t_storage_ready = false;  // reading it sets up this library's share
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void prepare_thread_storage() noexcept {
  if (t_storage_ready) return;
  // Kept in volatiles: the runtime's function is declared without side effects.
  void* volatile runtime = abi::__cxa_get_globals();  // what a throw and a catch use
  volatile std::size_t logger = spdlog::details::os::thread_id();
  (void)runtime;
  (void)logger;
  t_storage_ready = true;
}

}  // namespace orvik::util
