#pragma once
// Making the allocations of one thread fail, as they do once the address
// space runs out, while the rest of the process goes on.
#include <cstddef>
#include <thread>

#include "util/steps.hpp"

// Only where operator new is ours to replace: not under the sanitizers,
// whose runtimes own it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIK_LIMITS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_LIMITS_ALLOCATIONS 0
#endif
#endif
#ifndef ORVIK_LIMITS_ALLOCATIONS
#define ORVIK_LIMITS_ALLOCATIONS 1
#endif

// While it lives, an operator new of more than `largest` bytes on the thread
// that made it throws std::bad_alloc.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t largest);
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
  ~AllocationLimit();

 private:
  std::size_t before_;
};

// Which allocations a budget counts: operator new and those of the C
// libraries that take allocation functions of ours (OpenSSL, libcurl); or
// besides them every other malloc of its thread too (glibc's own, Boost.Asio's
// handler memory); or OpenSSL's alone, memory running out inside it while
// its caller's own allocations still succeed.
enum class Counted { NewAndLibraries, EveryMalloc, OpenSslOnly };

// While it lives, the first `allowed` allocations of thread `on` that it
// counts succeed and every later one fails (std::bad_alloc, or a null
// pointer from malloc and the C libraries'): memory that runs out at one
// step and never comes back, where even freeing a container that asks for
// room fails. One budget at a time; it may be set from another thread while
// `on` waits.
class AllocationBudget {
 public:
  explicit AllocationBudget(std::size_t allowed, std::thread::id on = std::this_thread::get_id(),
                            Counted counts = Counted::NewAndLibraries);
  AllocationBudget(const AllocationBudget&) = delete;
  AllocationBudget& operator=(const AllocationBudget&) = delete;
  ~AllocationBudget();

  // Only the first allocation the budget refuses fails, and memory is back
  // right after it: a failure that a later allocation would otherwise hide.
  void only_once();
  // With only_once: memory is back for `allowed` more allocations after the
  // first that failed, and the one after them fails too, then memory is back
  // for good: two failures where the first may hide the second's effect.
  void fails_again_after(std::size_t allowed);

  // The thread's first value put in its thread-specific data
  // (pthread_setspecific) asks for memory, a malloc of glibc's, as it does
  // for a key past glibc's first 32: a process of many libraries has such
  // keys, where this one has few, and there a thread's first value fails
  // with nothing but ENOMEM where memory ran out.
  void keys_take_memory();

  // Whether an allocation was refused so far.
  bool ran_out() const;
  // How many were.
  std::size_t refusals() const;
};

// While it lives, the first `allowed` allocations of the process that a
// budget counts by default, whichever threads make them, succeed and every
// later one fails: memory that runs out for every thread at once. Not beside
// the other budgets.
class ProcessBudget {
 public:
  explicit ProcessBudget(std::size_t allowed);
  ProcessBudget(const ProcessBudget&) = delete;
  ProcessBudget& operator=(const ProcessBudget&) = delete;
  ~ProcessBudget();

  bool ran_out() const;
};

// The same budget, set on whichever thread reaches step `at` for the
// (`skip`+1)-th time while it lives: memory runs out from a given point of a
// library thread's work on, and never comes back there. With `posts`, the
// first handler that thread posts (Asio's) fails too, whatever its budget,
// and only that one. One at a time, and not beside an AllocationBudget.
class StepBudget {
 public:
  StepBudget(orvik::util::Step at, std::size_t allowed, std::size_t skip = 0,
             Counted counts = Counted::NewAndLibraries, bool posts = false);
  StepBudget(const StepBudget&) = delete;
  StepBudget& operator=(const StepBudget&) = delete;
  ~StepBudget();

  // Set before the step is reached: only the first allocation the budget
  // refuses fails, and memory is back right after it.
  void only_once();

  // Whether the step was reached, and so the budget set.
  bool reached() const;
  // Whether any thread reached `step` since the budget was set.
  bool seen(orvik::util::Step step) const;
  // Whether an allocation was refused so far.
  bool ran_out() const;
};

// The next `count` threads the process starts fail to start, as the system
// tells a lack of resources (EAGAIN), whatever memory there is.
void refuse_thread_starts(int count);
