// A thread the system cannot start for want of resources: glibc tells a
// thread that memory could not hold and one past the process's limit on
// threads alike (EAGAIN). The start is tried once more; then memory that is
// short is memory running out, and anything else the system's error as it
// was.
#include <pthread.h>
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

// While it lives, the process's address space may grow by `room` bytes.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t room) {
    ::getrlimit(RLIMIT_AS, &before_);
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t size_kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoul(line.substr(7));
    }
    const rlimit limited{size_kib * 1024 + room, before_.rlim_max};
    ::setrlimit(RLIMIT_AS, &limited);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &before_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit before_{};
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

// New threads' stack size, while it lives.
class DefaultStack {
 public:
  explicit DefaultStack(std::size_t size) {
    pthread_getattr_default_np(&before_);
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, size);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  ~DefaultStack() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  DefaultStack(const DefaultStack&) = delete;
  DefaultStack& operator=(const DefaultStack&) = delete;

 private:
  pthread_attr_t before_{};
};

// glibc maps a thread's stack and its guard page in one: with room for the
// stack alone, the start fails, and it is memory that is short.
TEST(ThreadStart, AThreadTheAddressSpaceCannotHoldIsMemoryAtEveryRoom) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t guard = page;
  {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  guard = (guard + page - 1) / page * page;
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
    DefaultStack sized(stack);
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
