#pragma once
// Host names the tests reach with no name server: a name under "test", a
// top-level domain reserved for testing that no name server serves (RFC
// 6761), is the loopback address; and a name with a trailing dot is looked
// up without it, as a name server reads a fully qualified name. The test
// program's own getaddrinfo, which every lookup of the process goes through
// (Boost.Asio's and libcurl's), rewrites them; any other host is looked up
// as it is.
#include <ostream>
#include <string>
#include <vector>

#include "allocation_limit.hpp"

// Not where the sanitizers own getaddrinfo.
inline constexpr bool kTestNamesResolve = ORVIK_LIMITS_ALLOCATIONS != 0;

// A lookup as it was asked for: the name and the service (the port).
struct Lookup {
  std::string node;
  std::string service;
  bool operator==(const Lookup&) const = default;
};
inline void PrintTo(const Lookup& lookup, std::ostream* os) { *os << lookup.node << " " << lookup.service; }

// While it lives, the process's lookups are kept, from any thread.
class LookupsSeen {
 public:
  LookupsSeen();
  LookupsSeen(const LookupsSeen&) = delete;
  LookupsSeen& operator=(const LookupsSeen&) = delete;
  ~LookupsSeen();

  std::vector<Lookup> taken() const;
};
