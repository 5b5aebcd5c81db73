#include "test_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <string_view>

#if ORVIK_LIMITS_ALLOCATIONS
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr) return real(node, service, hints, found);
  std::string_view name(node);
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name == "test" || name.ends_with(".test")) return real("127.0.0.1", service, hints, found);
  if (name.size() == std::strlen(node)) return real(node, service, hints, found);
  try {
    return real(std::string(name).c_str(), service, hints, found);
  } catch (...) {
    return EAI_MEMORY;
  }
}
#endif
