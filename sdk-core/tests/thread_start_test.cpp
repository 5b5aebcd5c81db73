// A thread the system cannot start for want of resources: glibc tells a
// thread that memory could not hold and one past the process's limit on
// threads alike (EAGAIN). The start is tried once more; then memory that is
// short is memory running out, and anything else the system's error as it
// was.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

#else

TEST(ThreadStart, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own pthread_create"; }

#endif

}  // namespace
