// Preloaded into a test program: while the program says so, every allocation
// of the library's callback thread fails, as it does once memory has run out,
// while the rest of the process goes on. The program also learns when that
// thread, refused, went to sleep: it waits for memory to come back.
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// The callback thread's name, as the kernel keeps it.
constexpr const char* kThread = "orvik_event_lis";

std::atomic<bool> refusing{false};
std::mutex m;
std::condition_variable slept_cv;
bool slept = false;  // under m

bool on_the_thread() {
  char name[16] = {};
  return prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, kThread) == 0;
}

bool refused() { return refusing.load(std::memory_order_acquire) && on_the_thread(); }

void note_sleep() {
  if (!refused()) return;
  {
    std::lock_guard lk(m);
    slept = true;
  }
  slept_cv.notify_all();
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  if (size != 0 && refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (refused()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) { return aligned_alloc(alignment, size); }

int nanosleep(const struct timespec* request, struct timespec* left) {
  note_sleep();
  if (const int e = clock_nanosleep(CLOCK_MONOTONIC, 0, request, left); e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

// The program's controls, called through ctypes.
void refuse_memory(int on) {
  if (on) {
    std::lock_guard lk(m);
    slept = false;
  }
  refusing.store(on != 0, std::memory_order_release);
}

// 1 once the thread slept while refused, 0 when `seconds` passed first.
int wait_refused_sleep(double seconds) {
  std::unique_lock lk(m);
  return slept_cv.wait_for(lk, std::chrono::duration<double>(seconds), [] { return slept; }) ? 1 : 0;
}
}
