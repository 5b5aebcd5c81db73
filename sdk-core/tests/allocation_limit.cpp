// The test program's operator new: the C++ runtime's, but for the limit of
// the thread that asks and the budget. Its operator delete frees with free()
// as before.
#include "allocation_limit.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t largest = 0;  // 0: none

// The budget's thread; none while no budget lives.
std::atomic<std::thread::id> budget_thread{};
std::atomic<std::size_t> budget_left{0};
std::atomic<bool> budget_refused{false};

// Whether the budget lets this thread have one more allocation.
bool within_budget() {
  const std::thread::id on = budget_thread.load(std::memory_order_acquire);
  if (on == std::thread::id() || on != std::this_thread::get_id()) return true;
  std::size_t left = budget_left.load(std::memory_order_relaxed);
  if (left == 0) {
    budget_refused.store(true, std::memory_order_relaxed);
    return false;
  }
  budget_left.store(left - 1, std::memory_order_relaxed);
  return true;
}
}  // namespace

AllocationLimit::AllocationLimit(std::size_t bytes) : before_(largest) { largest = bytes; }
AllocationLimit::~AllocationLimit() { largest = before_; }

AllocationBudget::AllocationBudget(std::size_t allowed, std::thread::id on) {
  budget_left.store(allowed, std::memory_order_relaxed);
  budget_refused.store(false, std::memory_order_relaxed);
  budget_thread.store(on, std::memory_order_release);
}
AllocationBudget::~AllocationBudget() { budget_thread.store(std::thread::id(), std::memory_order_release); }
bool AllocationBudget::ran_out() const { return budget_refused.load(std::memory_order_relaxed); }

#if ORVIK_LIMITS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (largest != 0 && size > largest) throw std::bad_alloc();
  if (!within_budget()) throw std::bad_alloc();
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
