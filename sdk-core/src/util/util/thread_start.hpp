#pragma once
// Starting a thread of the library. glibc makes a thread's share of the
// thread-local storage of a module loaded at run time (this library, the
// C++ runtime, the logger) on the thread's first use of it, and ends the
// process when memory cannot hold it. A new thread therefore first makes
// sure of that memory, touching no such storage until it has, and the thread
// that starts it learns whether it could.
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/told.hpp"

namespace orvik::util {

// Sets aside, on the calling thread, the memory that glibc will ask for to
// make this thread's share of each loaded module's thread-local storage not
// made yet, and has it made. The blocks are freed just before, into the
// thread's own cache of freed blocks, which no other thread takes from.
// False, with nothing of that storage touched, when memory cannot hold them.
// Touches no thread-local storage of a loaded module before it has the
// memory.
bool claim_thread_storage() noexcept;

// Whether memory could hold one more thread: a block of the heap, and a
// stack of the size new threads get with its guard and the thread's static
// storage. Asks for nothing it keeps.
bool room_for_a_thread() noexcept;

// Runs `f` on a new thread once that thread has claimed its thread-local
// storage. Throws std::bad_alloc when memory cannot hold the thread, its
// stack or its storage, and std::system_error when no thread can be started
// for another reason (the process's limit on threads among them): `f` has
// not run then and goes on the caller's thread. The system tells a thread
// that memory could not hold and one past the limit alike, as a lack of
// resources: the start is tried once more, for memory that ran out for a
// moment, and then what is short is looked at.
template <class F>
std::thread start_thread(F f) {
  static_assert(std::is_nothrow_move_constructible_v<F>, "moved onto the new thread before it may throw");
  Told<bool> running;  // whether it could claim its storage
  std::thread thread;
  for (int tried = 1;; ++tried) {
    try {
      thread = std::thread([&running, &f] {
        if (!claim_thread_storage()) {
          running.tell(false);
          return;
        }
        F mine(std::move(f));
        running.tell(true);
        mine();
      });
      break;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::resource_unavailable_try_again) throw;
      if (tried < 2) continue;
      if (!room_for_a_thread()) throw std::bad_alloc();
      throw;
    }
  }
  if (!running.wait()) {
    thread.join();
    throw std::bad_alloc();
  }
  return thread;
}

}  // namespace orvik::util
