/* Preloaded into a test program: libcurl as one built without trust roots
 * of its own, which some systems' builds are.
 *
 * Each handle libcurl makes has no CA file and no CA folder, so that it
 * trusts no root unless the program gives it some; and libcurl tells of no
 * such places built in (CURLINFO_CAINFO and CURLINFO_CAPATH give NULL). */
#define _GNU_SOURCE
/* Its functions are defined here, which its type checks would not let be. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>

typedef CURL* (*init_fn)(void);
typedef CURLcode (*setopt_fn)(CURL*, CURLoption, ...);
typedef CURLcode (*getinfo_fn)(CURL*, CURLINFO, ...);

/* libcurl's own function: the library is loaded by the module that uses
 * it, into that module's scope, where a preloaded library does not look. */
static void* real(const char* name) {
  void* curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  return curl != NULL ? dlsym(curl, name) : NULL;
}

CURL* curl_easy_init(void) {
  CURL* handle = ((init_fn)real("curl_easy_init"))();
  setopt_fn setopt = (setopt_fn)real("curl_easy_setopt");
  if (handle != NULL) {
    setopt(handle, CURLOPT_CAINFO, (char*)NULL);
    setopt(handle, CURLOPT_CAPATH, (char*)NULL);
  }
  return handle;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  if (info == CURLINFO_CAINFO || info == CURLINFO_CAPATH) {
    *(char**)out = NULL;
    return CURLE_OK;
  }
  return ((getinfo_fn)real("curl_easy_getinfo"))(handle, info, out);
}
