// The test program's operator new, malloc and its kin, and the allocation
// functions it hands OpenSSL and libcurl: glibc's and the C++ runtime's, but
// for the budget and, for operator new, the limit of the thread that asks.
// Each allocation is counted once, where it enters: operator new, OpenSSL's
// and libcurl's functions, or malloc itself for everything else (glibc's own,
// Boost.Asio's handler memory). Its operator delete frees with free() as
// before.
#include "allocation_limit.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <openssl/crypto.h>

#include "transport/curl_client.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if ORVIK_LIMITS_ALLOCATIONS
// glibc's own allocation functions, which the ones below hand on to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
}
#endif

namespace {
thread_local std::size_t largest = 0;  // 0: none

// The budget's thread; none while no budget lives.
std::atomic<std::thread::id> budget_thread{};
std::atomic<std::size_t> budget_left{0};
std::atomic<bool> budget_refused{false};
// How many allocations a thread's budget refused.
std::atomic<std::size_t> budget_refusals{0};
std::atomic<Counted> budget_counts{Counted::NewAndLibraries};
std::atomic<bool> budget_once{false};
// With budget_once: what the budget allows after its first refusal.
constexpr std::size_t kBackForGood = std::numeric_limits<std::size_t>::max();
std::atomic<std::size_t> budget_again{kBackForGood};
// A step budget holds the thread that reached its step, and no thread
// started after that one ended, which the system may give the same id: the
// number of the step budget set, kept by that thread too (0: a budget that
// holds a thread by its id alone).
std::atomic<std::uint64_t> budget_serial{0};
std::atomic<std::uint64_t> step_budgets_set{0};
thread_local std::uint64_t step_budget_here = 0;

std::atomic<bool> budget_everywhere{false};

// Whether a thread's first value in its thread-specific data asks the budget
// for memory; and whether this thread has put one there yet.
std::atomic<bool> budget_keys{false};
// Thread starts still to refuse.
std::atomic<int> thread_starts_refused{0};
thread_local bool thread_has_keys = false;

// Where an allocation comes in: `Plain` is a malloc that no allocation
// function of ours made.
enum class From { New, OpenSsl, Curl, Plain };

// Whether the budget counts an allocation that comes in so.
bool counted(From from) {
  const Counted counts = budget_counts.load(std::memory_order_relaxed);
  if (from == From::Plain && counts != Counted::EveryMalloc) return false;
  return from == From::OpenSsl || counts != Counted::OpenSslOnly;
}

// Whether the budget lets this thread have one more allocation.
bool within_budget(From from = From::New) {
  if (budget_everywhere.load(std::memory_order_acquire)) {
    if (!counted(from)) return true;
    std::size_t left = budget_left.load();
    do {
      if (left == 0) {
        budget_refused.store(true);
        return false;
      }
    } while (!budget_left.compare_exchange_weak(left, left - 1));
    return true;
  }
  const std::thread::id on = budget_thread.load(std::memory_order_acquire);
  if (on == std::thread::id() || on != std::this_thread::get_id()) return true;
  if (const std::uint64_t serial = budget_serial.load(); serial != 0 && serial != step_budget_here) return true;
  if (!counted(from)) return true;
  std::size_t left = budget_left.load(std::memory_order_relaxed);
  if (left == 0) {
    budget_refused.store(true, std::memory_order_relaxed);
    budget_refusals.fetch_add(1, std::memory_order_relaxed);
    // Memory that ran out for a moment is back once that allocation failed.
    if (budget_once.load()) budget_left.store(budget_again.exchange(kBackForGood), std::memory_order_relaxed);
    return false;
  }
  budget_left.store(left - 1, std::memory_order_relaxed);
  return true;
}
}  // namespace

AllocationLimit::AllocationLimit(std::size_t bytes) : before_(largest) { largest = bytes; }
AllocationLimit::~AllocationLimit() { largest = before_; }

AllocationBudget::AllocationBudget(std::size_t allowed, std::thread::id on, Counted counts) {
  budget_counts.store(counts, std::memory_order_relaxed);
  budget_left.store(allowed, std::memory_order_relaxed);
  budget_refused.store(false, std::memory_order_relaxed);
  budget_refusals.store(0, std::memory_order_relaxed);
  budget_once.store(false);
  budget_again.store(kBackForGood);
  budget_keys.store(false);
  budget_serial.store(0);
  budget_thread.store(on, std::memory_order_release);
}
AllocationBudget::~AllocationBudget() {
  budget_thread.store(std::thread::id(), std::memory_order_release);
  budget_counts.store(Counted::NewAndLibraries, std::memory_order_relaxed);
  budget_once.store(false);
  budget_again.store(kBackForGood);
  budget_keys.store(false);
}
void AllocationBudget::only_once() { budget_once.store(true); }
void AllocationBudget::fails_again_after(std::size_t allowed) { budget_again.store(allowed); }
void AllocationBudget::keys_take_memory() { budget_keys.store(true); }
void refuse_thread_starts(int count) { thread_starts_refused.store(count); }
bool AllocationBudget::ran_out() const { return budget_refused.load(std::memory_order_relaxed); }
std::size_t AllocationBudget::refusals() const { return budget_refusals.load(std::memory_order_relaxed); }

ProcessBudget::ProcessBudget(std::size_t allowed) {
  budget_counts.store(Counted::NewAndLibraries, std::memory_order_relaxed);
  budget_left.store(allowed);
  budget_refused.store(false);
  budget_everywhere.store(true, std::memory_order_release);
}
ProcessBudget::~ProcessBudget() { budget_everywhere.store(false, std::memory_order_release); }
bool ProcessBudget::ran_out() const { return budget_refused.load(); }

namespace {
// The step budget's life: armed, then set by the first thread to reach its
// step (setting, then set), then lifted.
enum StepState : int { kIdle, kArmed, kSetting, kSet };
std::atomic<int> step_state{kIdle};
std::atomic<int> step_at{-1};
std::atomic<std::size_t> step_skip{0};
std::atomic<std::size_t> step_allowed{0};
std::atomic<bool> budget_counts_posts{false};
std::atomic<bool> post_refused{false};

std::atomic<std::uint64_t> steps_seen{0};

void on_step(orvik::util::Step s) noexcept {
  if (step_state.load() == kSet) steps_seen.fetch_or(std::uint64_t{1} << static_cast<int>(s));
  if (static_cast<int>(s) != step_at.load(std::memory_order_acquire)) return;
  int armed = kArmed;
  if (!step_state.compare_exchange_strong(armed, kSetting)) return;
  if (std::size_t skip = step_skip.load(); skip > 0) {
    step_skip.store(skip - 1);
    step_state.store(kArmed);
    return;
  }
  budget_left.store(step_allowed.load(), std::memory_order_relaxed);
  budget_refused.store(false, std::memory_order_relaxed);
  step_budget_here = step_budgets_set.fetch_add(1) + 1;
  budget_serial.store(step_budget_here);
  budget_thread.store(std::this_thread::get_id(), std::memory_order_release);
  step_state.store(kSet);
}
}  // namespace

StepBudget::StepBudget(orvik::util::Step at, std::size_t allowed, std::size_t skip, Counted counts, bool posts) {
  budget_counts.store(counts, std::memory_order_relaxed);
  budget_refused.store(false, std::memory_order_relaxed);
  budget_counts_posts.store(posts);
  post_refused.store(false);
  budget_once.store(false);
  budget_again.store(kBackForGood);
  steps_seen.store(0);
  step_allowed.store(allowed);
  step_skip.store(skip);
  step_at.store(static_cast<int>(at));
  step_state.store(kArmed);
  orvik::util::watch_steps(&on_step);
}

StepBudget::~StepBudget() {
  // A thread setting the budget just now finishes first.
  for (;;) {
    int s = step_state.load();
    if (s == kSetting) {
      std::this_thread::yield();
      continue;
    }
    if (step_state.compare_exchange_strong(s, kIdle)) break;
  }
  orvik::util::watch_steps(nullptr);
  step_at.store(-1);
  budget_thread.store(std::thread::id(), std::memory_order_release);
  budget_counts.store(Counted::NewAndLibraries, std::memory_order_relaxed);
  budget_counts_posts.store(false);
  budget_once.store(false);
}

void StepBudget::only_once() { budget_once.store(true); }

bool StepBudget::reached() const {
  const int s = step_state.load();
  return s == kSet;
}
bool StepBudget::ran_out() const { return budget_refused.load(std::memory_order_relaxed); }
bool StepBudget::seen(orvik::util::Step step) const {
  return (steps_seen.load() >> static_cast<int>(step)) & 1;
}

#if ORVIK_LIMITS_ALLOCATIONS
extern "C" {

void* malloc(std::size_t size) noexcept {
  if (!within_budget(From::Plain)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (!within_budget(From::Plain)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

// Shrinking to nothing frees, and asks for nothing.
void* realloc(void* p, std::size_t size) noexcept {
  if ((p == nullptr || size != 0) && !within_budget(From::Plain)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, size);
}

void* memalign(std::size_t align, std::size_t size) noexcept {
  if (!within_budget(From::Plain)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(align, size);
}

// Asio takes a handler's memory from aligned_alloc. Under a step budget that
// asks for it, the first that its thread posts fails, whatever the budget,
// and only that one: the test stream's close posts its handlers, where a
// socket's asks for no memory.
void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (budget_counts_posts.load() && !post_refused.load() &&
      budget_thread.load(std::memory_order_acquire) == std::this_thread::get_id() &&
      budget_serial.load() == step_budget_here) {
    post_refused.store(true);
    budget_refused.store(true, std::memory_order_relaxed);
    errno = ENOMEM;
    return nullptr;
  }
  return memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// glibc's, found at the first call: libraries may call it before any
// constructor of the program has run.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = thread_starts_refused.load(); left > 0;) {
    if (thread_starts_refused.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  using SetSpecific = int (*)(pthread_key_t, const void*);
  static const auto real = reinterpret_cast<SetSpecific>(::dlsym(RTLD_NEXT, "pthread_setspecific"));
  // A null value where the thread has none asks glibc for nothing.
  if (value != nullptr && !thread_has_keys) {
    if (budget_keys.load() && !within_budget(From::Plain)) return ENOMEM;
    thread_has_keys = true;
  }
  return real(key, value);
}

}  // extern "C"

namespace {

// A refused allocation of the C libraries is a null pointer, as malloc's.
void* crypto_malloc(std::size_t size, const char*, int) {
  return within_budget(From::OpenSsl) ? __libc_malloc(size) : nullptr;
}
void* crypto_realloc(void* p, std::size_t size, const char*, int) {
  if ((p == nullptr || size != 0) && !within_budget(From::OpenSsl)) return nullptr;
  return __libc_realloc(p, size);
}
void crypto_free(void* p, const char*, int) { std::free(p); }

void* curl_malloc(std::size_t size) { return within_budget(From::Curl) ? __libc_malloc(size) : nullptr; }
void* curl_realloc(void* p, std::size_t size) {
  if ((p == nullptr || size != 0) && !within_budget(From::Curl)) return nullptr;
  return __libc_realloc(p, size);
}
char* curl_strdup(const char* s) {
  if (!within_budget(From::Curl)) return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(__libc_malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}
void* curl_calloc(std::size_t count, std::size_t size) {
  return within_budget(From::Curl) ? __libc_calloc(count, size) : nullptr;
}

void curl_free(void* p) { std::free(p); }

// Before any static object of the program runs: OpenSSL takes allocation
// functions only before its first allocation. libcurl's go through the
// library's own, which count those that fail, as it sets libcurl up.
__attribute__((constructor(101))) void count_the_c_libraries() {
  if (CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) != 1) {
    std::fputs("the test allocator could not take over OpenSSL's allocations\n", stderr);
    std::abort();
  }
  orvik::transport::for_tests::use_curl_allocator({curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc});
}

}  // namespace

void* operator new(std::size_t size) {
  if (largest != 0 && size > largest) throw std::bad_alloc();
  if (!within_budget()) throw std::bad_alloc();
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = __libc_malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
#endif
