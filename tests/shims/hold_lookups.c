/* Preloaded into a test program: a name lookup that never ends, as one
 * waiting on a name server that does not answer, unless the test lets it.
 *
 * getaddrinfo of a host name writes the name and a newline to the file
 * descriptor named in ORVIK_SHIM_LOOKUP_FD, as it begins, and then waits
 * until the process ends. Signals do not end the wait, as they do not end
 * glibc's own lookup. A numeric address, or no host at all, is looked up as
 * usual: it needs no name service.
 *
 * Where ORVIK_SHIM_RELEASE_FD names a descriptor too, each byte read from it
 * lets one waiting lookup go, which answers with the loopback address; once
 * the thread that made it has ended (whatever its caller did after the
 * lookup is over by then), "<name> ended" and a newline go to the first
 * descriptor. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int numeric(const char* host) {
  struct in_addr v4;
  struct in6_addr v6;
  char text[INET6_ADDRSTRLEN];
  if (inet_aton(host, &v4) != 0) return 1;
  /* An IPv6 address may name its scope after a '%'. */
  const size_t length = strcspn(host, "%");
  if (length >= sizeof text) return 0;
  memcpy(text, host, length);
  text[length] = '\0';
  return inet_pton(AF_INET6, text, &v6) == 1;
}

static int fd_from(const char* name) {
  const char* text = getenv(name);
  return text != NULL ? atoi(text) : -1;
}

/* One write, whole: lines from other threads do not cut into it. */
static void tell(const char* host, const char* after) {
  const int fd = fd_from("ORVIK_SHIM_LOOKUP_FD");
  if (fd < 0) return;
  char line[NI_MAXHOST + 16];
  const size_t length = strnlen(host, NI_MAXHOST);
  const size_t more = strlen(after);
  memcpy(line, host, length);
  memcpy(line + length, after, more);
  line[length + more] = '\n';
  (void)!write(fd, line, length + more + 1);
}

static pthread_key_t ended_key;
static pthread_once_t ended_once = PTHREAD_ONCE_INIT;

static void thread_ended(void* host) {
  tell(host, " ended");
  free(host);
}

static void make_ended_key(void) { (void)pthread_key_create(&ended_key, thread_ended); }

/* Whether a byte came: none comes where the releaser closed its end. */
static int released(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) return 1;
    if (n == 0 || errno != EINTR) return 0;
  }
}

int getaddrinfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
  static getaddrinfo_fn real;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (host != NULL && !numeric(host)) {
    tell(host, "");
    const int release = fd_from("ORVIK_SHIM_RELEASE_FD");
    if (release < 0 || !released(release)) {
      for (;;) pause();
    }
    char* kept = strdup(host);
    (void)pthread_once(&ended_once, make_ended_key);
    if (kept != NULL && pthread_setspecific(ended_key, kept) != 0) free(kept);
    return real("127.0.0.1", service, hints, found);
  }
  return real(host, service, hints, found);
}
