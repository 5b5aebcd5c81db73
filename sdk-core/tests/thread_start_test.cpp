// A thread the system cannot start for want of resources: glibc tells a
// thread that memory could not hold and one past the process's limit on
// threads alike (EAGAIN). The start is tried once more; then memory that is
// short is memory running out, and anything else the system's error as it
// was.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <cstddef>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "allocation_limit.hpp"
#include "util/thread_start.hpp"

using namespace orvik;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

// The process's address space, in KiB.
std::size_t address_space_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t size_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoul(line.substr(7));
  }
  return size_kib;
}

// While it lives, the process's address space may grow by `room` bytes and
// no more. What the heap takes or gives back around the reading of the size
// (a trim of its top, which moves with the process's layout) would widen or
// narrow a limit set from that size alone: the room is held by a mapping of
// its own while the limit is set, whatever the limit leaves beside it is
// taken, and the room is let go of last, with nothing asked of the heap
// after.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t room) : room_(room) {
    held_ = take(room_);
    ::getrlimit(RLIMIT_AS, &before_);
    const rlimit limited{address_space_kib() * 1024 + kSlack, before_.rlim_max};
    ::setrlimit(RLIMIT_AS, &limited);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t piece = kSlack; piece >= page; piece /= 2) {
      void* p = nullptr;
      while (count_ < kPieces && (p = take(piece)) != MAP_FAILED) taken_[count_++] = {p, piece};
    }
    if (held_ != MAP_FAILED) ::munmap(held_, room_);
  }
  ~AddressSpaceLimit() {
    ::setrlimit(RLIMIT_AS, &before_);
    for (int i = 0; i < count_; ++i) ::munmap(taken_[i].at, taken_[i].size);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  // Above the size read by more than the heap moves while it is read; taken
  // in halves, a few pieces hold it.
  static constexpr std::size_t kSlack = std::size_t{16} << 20;
  static constexpr int kPieces = 64;
  struct Piece {
    void* at;
    std::size_t size;
  };

  static void* take(std::size_t size) {
    return ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }

  std::size_t room_;
  void* held_ = MAP_FAILED;
  rlimit before_{};
  Piece taken_[kPieces]{};
  int count_ = 0;
};

TEST(ThreadStart, ALackOfResourcesIsToldAsWhatIsShort) {
  enum class Ends { Runs, LimitReached, NoMemory };
  struct Case {
    const char* name;
    int refused;
    bool memory_short;
    Ends ends;
  };
  const Case cases[] = {
      {"refused once: tried again", 1, false, Ends::Runs},
      {"refused for good, memory to spare: the system's error", 2, false, Ends::LimitReached},
      {"refused for good, memory short: memory", 2, true, Ends::NoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::optional<Ends> ended;
    {
      // Short of memory as under a limit on the address space: room left for
      // the exceptions, none for a thread's stack.
      std::optional<AddressSpaceLimit> limit;
      if (c.memory_short) limit.emplace(256 << 10);
      refuse_thread_starts(c.refused);
      try {
        std::thread t = util::start_thread([&ran]() noexcept { ran = true; });
        t.join();
        ended = Ends::Runs;
      } catch (const std::bad_alloc&) {
        ended = Ends::NoMemory;
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        ended = Ends::LimitReached;
      }
      refuse_thread_starts(0);
    }
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(ran, c.ends == Ends::Runs);
  }
}

// New threads' stack and guard sizes, while it lives.
class DefaultThreads {
 public:
  DefaultThreads(std::size_t stack, std::size_t guard) {
    pthread_getattr_default_np(&before_);
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setguardsize(&attr, guard);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  ~DefaultThreads() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  DefaultThreads(const DefaultThreads&) = delete;
  DefaultThreads& operator=(const DefaultThreads&) = delete;

 private:
  pthread_attr_t before_{};
};

// glibc maps a thread's stack and its guard in one: with room for the stack
// alone, or for less than its guard too, the start fails, and it is memory
// that is short.
TEST(ThreadStart, AThreadTheAddressSpaceCannotHoldIsMemoryAtEveryRoom) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Many pages, not glibc's one: room for the stack and all of the guard but
  // a page is then more than the thread's storage and what the heap may take
  // as the start fails, and a check that leaves the guard out finds room
  // there.
  const std::size_t guard = 64 * page;
  struct Case {
    const char* name;
    std::ptrdiff_t beyond_stack;  // room left past the stack
  };
  const Case cases[] = {
      {"the stack less a page", -static_cast<std::ptrdiff_t>(page)},
      {"the stack", 0},
      {"the stack and its guard less a page", static_cast<std::ptrdiff_t>(guard - page)},
      {"the stack and its guard", static_cast<std::ptrdiff_t>(guard)},
      {"a few pages more", static_cast<std::ptrdiff_t>(guard + 4 * page)},
  };
  // Larger each time and than any stack before: glibc hands out a stack it
  // keeps from an ended thread instead of mapping one.
  std::size_t stack = std::size_t{64} << 20;
  // Where exceptions and the thread's bookkeeping come from, made beforehand.
  util::start_thread([]() noexcept {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack += std::size_t{1} << 20;
    DefaultThreads sized(stack, guard);
    bool ran = false;
    bool no_memory = false;
    {
      AddressSpaceLimit limit(stack + c.beyond_stack);
      try {
        std::thread t = util::start_thread([&ran]() noexcept { ran = true; });
        t.join();
      } catch (const std::bad_alloc&) {
        no_memory = true;
      } catch (const std::system_error& e) {
        ADD_FAILURE() << "the system's error: " << e.what();
      }
    }
    if (c.beyond_stack < static_cast<std::ptrdiff_t>(guard)) EXPECT_TRUE(no_memory);
    EXPECT_NE(ran, no_memory);
  }
}

#else

TEST(ThreadStart, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own pthread_create"; }

#endif

}  // namespace
