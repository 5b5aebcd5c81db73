/* Preloaded into a test program: memory runs out for some threads while the
 * rest of the process goes on, as it does once memory has run out.
 *
 * - Threads started from a given point on, from their very start: once
 *   armed with `skip`, the first `skip` threads started go on as usual and
 *   every later one gets a null pointer from each allocation it asks for,
 *   until the shim is disarmed.
 * - The library's callback thread, while the program says so. The program
 *   also learns when that thread, refused, went to sleep: it waits for
 *   memory to come back.
 * - The interpreter state of a refused thread: none, as CPython gives when
 *   memory cannot hold one (3.10, 3.12 and later). CPython 3.11 follows
 *   the null pointer its allocation gave instead, which ends the process;
 *   what is tested is the library's answer to a state that could not be
 *   made. This takes the place of the interpreter's own function only where
 *   the interpreter is a shared library, as it usually is: the program
 *   learns whether it did from the count of states asked for.
 *
 * Its own per-thread flag lives in the static thread-local block, which a
 * preloaded library gets with the thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);

/* The callback thread's name, as the kernel keeps it. */
static const char kCallbackThread[] = "orvik_event_lis";

static int armed; /* atomics, all of them */
static long skip_left;
static long doomed_count;
static int refusing_callbacks;
static __thread int doomed __attribute__((tls_model("initial-exec")));

static pthread_mutex_t slept_m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t slept_cv = PTHREAD_COND_INITIALIZER;
static int slept; /* under slept_m */

static int on_callback_thread(void) {
  char name[16] = {0};
  return prctl(PR_GET_NAME, name) == 0 && strcmp(name, kCallbackThread) == 0;
}

static int thread_refused(void) {
  return (doomed && __atomic_load_n(&armed, __ATOMIC_ACQUIRE)) ||
         (__atomic_load_n(&refusing_callbacks, __ATOMIC_ACQUIRE) && on_callback_thread());
}

static int refused(void) {
  if (!thread_refused()) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return refused() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return refused() ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) {
  if ((p == NULL || size != 0) && refused()) return NULL;
  return __libc_realloc(p, size);
}
void* memalign(size_t align, size_t size) { return refused() ? NULL : __libc_memalign(align, size); }
void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }
int posix_memalign(void** out, size_t align, size_t size) {
  void* p = memalign(align, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

int nanosleep(const struct timespec* request, struct timespec* left) {
  if (thread_refused()) {
    pthread_mutex_lock(&slept_m);
    slept = 1;
    pthread_cond_broadcast(&slept_cv);
    pthread_mutex_unlock(&slept_m);
  }
  const int e = clock_nanosleep(CLOCK_MONOTONIC, 0, request, left);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

struct start {
  void* (*routine)(void*);
  void* arg;
  int doomed;
};

static void* trampoline(void* p) {
  struct start s;
  memcpy(&s, p, sizeof s);
  __libc_free(p);
  doomed = s.doomed;
  return s.routine(s.arg);
}

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  static create_fn real;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  struct start* s = __libc_malloc(sizeof *s);
  if (s == NULL) return EAGAIN;
  s->routine = routine;
  s->arg = arg;
  s->doomed = 0;
  if (__atomic_load_n(&armed, __ATOMIC_ACQUIRE) && __atomic_fetch_sub(&skip_left, 1, __ATOMIC_ACQ_REL) <= 0) {
    s->doomed = 1;
    __atomic_fetch_add(&doomed_count, 1, __ATOMIC_ACQ_REL);
  }
  const int e = real(thread, attr, trampoline, s);
  if (e != 0) __libc_free(s);
  return e;
}

typedef void* (*state_fn)(void*);
static long states_asked; /* atomic */

void* PyThreadState_New(void* interp) {
  static state_fn real;
  if (real == NULL) real = (state_fn)dlsym(RTLD_NEXT, "PyThreadState_New");
  __atomic_fetch_add(&states_asked, 1, __ATOMIC_ACQ_REL);
  if (refused() || real == NULL) return NULL;
  return real(interp);
}

/* Called by the test through ctypes. */

/* How many interpreter states were asked for through the shim. */
long orvik_shim_states_asked(void) { return __atomic_load_n(&states_asked, __ATOMIC_ACQUIRE); }

/* Memory runs out for the threads started after the next `skip`. */
void orvik_shim_arm(long skip) {
  __atomic_store_n(&skip_left, skip, __ATOMIC_RELEASE);
  __atomic_store_n(&doomed_count, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

/* Memory comes back for every thread; how many threads it ran out for. */
long orvik_shim_disarm(void) {
  __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
  return __atomic_load_n(&doomed_count, __ATOMIC_ACQUIRE);
}

/* Memory runs out for the callback thread (on), or comes back (off). */
void orvik_shim_refuse_callbacks(int on) {
  if (on) {
    pthread_mutex_lock(&slept_m);
    slept = 0;
    pthread_mutex_unlock(&slept_m);
  }
  __atomic_store_n(&refusing_callbacks, on != 0, __ATOMIC_RELEASE);
}

/* 1 once the callback thread slept while refused, 0 when `seconds` passed
 * first. */
int orvik_shim_wait_refused_sleep(double seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  const long whole = (long)seconds;
  until.tv_sec += whole;
  until.tv_nsec += (long)((seconds - (double)whole) * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&slept_m);
  int e = 0;
  while (!slept && e != ETIMEDOUT) e = pthread_cond_timedwait(&slept_cv, &slept_m, &until);
  const int got = slept;
  pthread_mutex_unlock(&slept_m);
  return got;
}
