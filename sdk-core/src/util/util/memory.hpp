#pragma once
// Memory the process has freed is not always given back by the allocator: a
// big reply's tree, freed piece by piece, would still count until the end.
#include <algorithm>
#include <chrono>
#include <new>
#include <string_view>
#include <thread>

#include "util/steps.hpp"

namespace orvik::util {

// Why a reply was not read when memory could not hold it: its call fails
// with this, as with any reply that cannot be read.
inline constexpr std::string_view kOutOfMemory = "memory ran out while reading the reply";
// The same for a pushed notice: its callback gets this as its error.
inline constexpr std::string_view kNoticeOutOfMemory = "memory ran out while reading the notice";

// Hands freed memory back to the system where the allocator keeps it.
void return_freed_memory();

// Sets up the calling thread's thread-local storage of this library, of the
// C++ runtime and of the logger. Loaded at run time (the Python module is),
// each of them gets a thread's share on that thread's first use of it: the
// first exception thrown, say. Were that first use the throw of memory
// running out, the share could not be allocated and the C library would end
// the process. Called where every library thread starts and wherever a
// caller enters; cheap once a thread has it.
void prepare_thread_storage() noexcept;

// Runs `f` unless memory runs out meanwhile: then what it would have done
// (a log line, say) is dropped. For threads of ours, out of which a
// std::bad_alloc would end the process.
template <class F>
void if_memory_allows(F&& f) noexcept {
  try {
    f();
  } catch (const std::bad_alloc&) {
  }
}

// The waits of a thread for memory to come back between tries of what must
// not be lost (the end of a connection told, say): a little longer each
// time, a second at the most. Only a thread that memory failed waits.
class MemoryWait {
 public:
  void operator()() { std::this_thread::sleep_for(next()); }
  // How long to wait this time, for a thread whose wait something else may
  // end early.
  std::chrono::milliseconds next() {
    step(Step::WaitsForMemory);
    const std::chrono::milliseconds pause = pause_;
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(1));
    return pause;
  }

 private:
  std::chrono::milliseconds pause_{1};
};

// Runs `attempt` until it comes through without memory running out, waiting
// for memory between tries.
template <class F>
void until_memory_allows(F&& attempt) {
  MemoryWait wait;
  for (;;) {
    try {
      attempt();
      return;
    } catch (const std::bad_alloc&) {
    }
    wait();
  }
}

}  // namespace orvik::util
