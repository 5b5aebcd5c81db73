/* Preloaded into a test program: where a fault (SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE) struck, told on standard error as it strikes, so that a test can
 * set the crash of one program beside that of another:
 *
 *   crash-site: signal SIGNAL OBJECT+OFFSET [OBJECT+OFFSET ...]
 *
 * first the faulting instruction, then the return addresses of its callers
 * up to the first in the interpreter's own code (libpython, or the python
 * executable when it holds the interpreter), each as its file and its place
 * in it: the same in every process that maps those files. A fault in the C
 * library is told apart by who called it there.
 *
 * The process then dies of the fault as it would have: the handler that was
 * there before (the default one, or a sanitizer's) takes it. A signal that
 * was sent rather than struck, or a stack this cannot follow back to the
 * faulting instruction, gets no line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

static const int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
#define FAULTS (sizeof kFaults / sizeof kFaults[0])
#define MOST_FRAMES 64
#define MOST_TOLD 8
static struct sigaction previous[FAULTS];
static void* interpreter; /* where the interpreter's code is mapped */

static void* faulting_pc(const ucontext_t* uc) {
#if defined(__x86_64__)
  return (void*)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
  return (void*)uc->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
  return (void*)uc->uc_mcontext.pc;
#else
  (void)uc;
  return NULL;
#endif
}

static void tell(int sig, void* pc) {
  void* frames[MOST_FRAMES];
  const int count = backtrace(frames, MOST_FRAMES);
  int at = 0;
  while (at < count && frames[at] != pc) ++at;
  if (at == count) return;
  char line[MOST_TOLD * 600];
  size_t used = (size_t)snprintf(line, sizeof line, "crash-site: signal %d", sig);
  for (int told = 0; at < count && told < MOST_TOLD; ++at, ++told) {
    Dl_info where;
    if (!dladdr(frames[at], &where) || where.dli_fname == NULL) return;
    const int n = snprintf(line + used, sizeof line - used, " %s+0x%lx", where.dli_fname,
                           (unsigned long)((const char*)frames[at] - (const char*)where.dli_fbase));
    if (n < 0 || (size_t)n >= sizeof line - used - 1) return;
    used += (size_t)n;
    if (where.dli_fbase == interpreter) break;
  }
  line[used++] = '\n';
  (void)!write(2, line, used);
}

static void on_fault(int sig, siginfo_t* info, void* context) {
  size_t i = 0;
  while (i < FAULTS && kFaults[i] != sig) ++i;
  const int struck = info->si_code > 0; /* not from kill(), raise() or sigqueue() */
  void* pc = struck ? faulting_pc(context) : NULL;
  if (pc != NULL) tell(sig, pc);
  sigaction(sig, &previous[i], NULL);
  /* A fault strikes again as its instruction is run again; a sent signal
   * is sent again. */
  if (!struck) raise(sig);
}

__attribute__((constructor)) static void arm(void) {
  /* backtrace() loads the unwinder at its first call: not in the handler. */
  void* first[1];
  (void)backtrace(first, 1);
  Dl_info where;
  void* symbol = dlsym(RTLD_DEFAULT, "Py_IsInitialized");
  if (symbol != NULL && dladdr(symbol, &where)) interpreter = where.dli_fbase;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < FAULTS; ++i) sigaction(kFaults[i], &sa, &previous[i]);
}
