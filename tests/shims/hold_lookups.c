/* Preloaded into a test program: a name lookup that never ends, as one
 * waiting on a name server that does not answer.
 *
 * getaddrinfo of a host name writes the name and a newline to the file
 * descriptor named in ORVIK_SHIM_LOOKUP_FD, as it begins, and then waits
 * until the process ends. Signals do not end the wait, as they do not end
 * glibc's own lookup. A numeric address, or no host at all, is looked up as
 * usual: it needs no name service. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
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

int getaddrinfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
  if (host != NULL && !numeric(host)) {
    const char* fd_text = getenv("ORVIK_SHIM_LOOKUP_FD");
    if (fd_text != NULL) {
      /* One write, whole: lookups on other threads do not cut into it. */
      char line[NI_MAXHOST + 1];
      const size_t length = strnlen(host, NI_MAXHOST);
      memcpy(line, host, length);
      line[length] = '\n';
      (void)!write(atoi(fd_text), line, length + 1);
    }
    for (;;) pause();
  }
  static getaddrinfo_fn real;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(host, service, hints, found);
}
