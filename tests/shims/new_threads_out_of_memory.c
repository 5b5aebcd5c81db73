/* Preloaded into a test program: memory runs out for the threads started
 * from a given point on, from their very start. Once armed with `skip`, the
 * first `skip` threads started go on as usual and every later one gets a null
 * pointer from each allocation it asks for, until the shim is disarmed. Its
 * own per-thread flag lives in the static thread-local block, which a
 * preloaded library gets with the thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);

static int armed;          /* guarded by atomics below */
static long skip_left;
static long doomed_count;
static __thread int doomed __attribute__((tls_model("initial-exec")));

static int refused(void) {
  if (doomed && __atomic_load_n(&armed, __ATOMIC_ACQUIRE)) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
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

/* Called by the test through ctypes. */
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
