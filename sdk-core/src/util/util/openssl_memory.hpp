#pragma once
// OpenSSL under memory that runs out: it reports a failed allocation in the
// calling thread's error queue where it can, and where it cannot (the queue
// itself needs memory) a function fails with nothing in the queue at all.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <openssl/types.h>

namespace orvik::util {

// Empties the calling thread's error queue and says whether it told of
// memory running out. A queue found empty counts as memory running out when
// `empty_means_out`: for a call that always reports why it fails otherwise.
bool openssl_ran_out(bool empty_means_out) noexcept;

// One of OpenSSL's reasons for a call to fail, by library and reason
// (ERR_GET_LIB, ERR_GET_REASON); reason 0 stands for any of the library's.
struct OpensslReason {
  int lib;
  int reason;
};

// For a call whose genuine failures are known: empties the calling thread's
// error queue and says whether memory ran out. OpenSSL 3.0 reports memory
// that ran out in a provider as whatever failed for want of it ("key gen
// error", "initialization error"), so a failure that names none of
// `genuine`, or names memory, ran out of it. An empty queue is memory
// unless `empty_is_genuine`.
bool openssl_ran_out_unless(std::initializer_list<OpensslReason> genuine, bool empty_is_genuine = false) noexcept;

// The errors of one failure: `first` (an error already taken from the
// calling thread's queue; 0 for none) and those still queued, taken from
// the queue, as many as it keeps.
class OpensslErrors {
 public:
  explicit OpensslErrors(unsigned long first = 0) noexcept;

  // One more, taken from the queue by another (as libcurl takes the first).
  void add(unsigned long code) noexcept;

  // Whether one of them tells of a failed allocation (ERR_R_MALLOC_FAILURE,
  // whichever library raised it): the one reason OpenSSL gives for nothing
  // but memory.
  bool ran_out() const noexcept;

 private:
  unsigned long codes_[16] = {};
  unsigned count_ = 0;
};

// Makes the calling thread's error queue, so that a failure from here on can
// be reported, and empties it; false when memory cannot hold it.
bool openssl_errors_ready() noexcept;

// Sets OpenSSL up for the process: what it sets up once only on its first
// use stays failed for good when memory runs out meanwhile, so it is done
// here, as the module is loaded and a session starts, rather than in the
// first connect or login. Cheap once done; false when it could not be.
bool prepare_openssl() noexcept;

// Makes `ctx` the calling thread's default library context while it lives,
// for calls that take none, and sets the one before back. Setting it asks
// for memory on a thread's first time and fails without a word, so it is
// read back: std::bad_alloc where it did not take.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(OSSL_LIB_CTX* ctx);
  ~ThreadDefaultContext();
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

  // The default it took the place of.
  OSSL_LIB_CTX* previous() const noexcept { return prev_; }

 private:
  OSSL_LIB_CTX* prev_;
};

using LibraryContextPtr = std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)>;

// A library context of the library's own, made whole once by `make` (which
// throws std::bad_alloc, having freed what it made, where memory keeps it
// from being whole) and kept for the process: what is made in it may live
// until exit. Several callers may ask at once: the first makes it, the
// others wait.
class WholeContext {
 public:
  explicit constexpr WholeContext(LibraryContextPtr (*make)()) : make_(make) {}

  // The context, made first where it is still to be made.
  OSSL_LIB_CTX* get() {
    if (OSSL_LIB_CTX* ctx = whole_.load(std::memory_order_acquire)) return ctx;
    const std::lock_guard lock(m_);
    if (OSSL_LIB_CTX* ctx = whole_.load(std::memory_order_relaxed)) return ctx;
    OSSL_LIB_CTX* ctx = make_().release();
    whole_.store(ctx, std::memory_order_release);
    return ctx;
  }

  // Puts `ctx` in its place, or none; returns the one before, for tests.
  OSSL_LIB_CTX* exchange(OSSL_LIB_CTX* ctx) {
    const std::lock_guard lock(m_);
    return whole_.exchange(ctx, std::memory_order_acq_rel);
  }

 private:
  LibraryContextPtr (*const make_)();
  std::mutex m_;
  std::atomic<OSSL_LIB_CTX*> whole_{nullptr};
};

}  // namespace orvik::util
