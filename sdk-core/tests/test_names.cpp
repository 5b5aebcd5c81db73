/*
 * Records each getaddrinfo call made while a LookupsSeen object lives and, when built with
 * ORVIK_LIMITS_ALLOCATIONS, supplies the process's getaddrinfo, which rewrites test names and then
 * calls the next definition that dlsym finds. The constructor clears the shared list and then sets
 * the flag. keep appends under the mutex only while the flag is set. taken copies the list under
 * the same mutex. The destructor clears the flag and then empties the list.
 */
#include "test_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Read without the lock, so lookups made while nothing is recording never contend for the mutex.
std::atomic<bool> keeping{false};
std::mutex kept_m;
std::vector<Lookup> kept;

void keep(const char* node, const char* service) {
  if (!keeping.load()) return;
  // A failed allocation here is swallowed because keep runs inside a C function, where an
  // exception must not escape; the lookup then goes unrecorded.
  try {
    std::lock_guard lock(kept_m);
    kept.push_back({node ? node : "", service ? service : ""});
  } catch (...) {
  }
}

}  // namespace

LookupsSeen::LookupsSeen() {
  std::lock_guard lock(kept_m);
  kept.clear();
  keeping = true;
}

LookupsSeen::~LookupsSeen() {
  // The flag goes off before the lock is taken, so a lookup that starts after this point no longer
  // appends to the list being cleared.
  keeping = false;
  std::lock_guard lock(kept_m);
  kept.clear();
}

std::vector<Lookup> LookupsSeen::taken() const {
  std::lock_guard lock(kept_m);
  return kept;
}

#if ORVIK_LIMITS_ALLOCATIONS
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Resolved once, on the first call; initialising a function-local static is thread-safe, so
  // concurrent first lookups all get the same pointer.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  keep(node, service);
  if (node == nullptr) return real(node, service, hints, found);
  std::string_view name(node);
  // The size check keeps a lone "." as it is. For example, "api.test." becomes "api.test", which
  // the next line sends to 127.0.0.1.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name == "test" || name.ends_with(".test")) return real("127.0.0.1", service, hints, found);
  // An unchanged name passes the caller's own pointer, so no copy is made.
  if (name.size() == std::strlen(node)) return real(node, service, hints, found);
  // Building the shortened copy can throw; that is reported as EAI_MEMORY, not thrown through C
  // callers.
  try {
    return real(std::string(name).c_str(), service, hints, found);
  } catch (...) {
    return EAI_MEMORY;
  }
}
#endif
