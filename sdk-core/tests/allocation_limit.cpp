// The test program's operator new: the C++ runtime's, but for the limit of
// the thread that asks. Its operator delete frees with free() as before.
#include "allocation_limit.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t largest = 0;  // 0: none
}  // namespace

AllocationLimit::AllocationLimit(std::size_t bytes) : before_(largest) { largest = bytes; }
AllocationLimit::~AllocationLimit() { largest = before_; }

#if ORVIK_LIMITS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (largest != 0 && size > largest) throw std::bad_alloc();
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
#endif
