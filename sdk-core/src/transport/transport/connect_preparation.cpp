// The process's set-up for its connects, apart: <resolv.h> defines macros
// that other units' names would meet.
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <exception>
#include <new>

#include "transport/base_websocket_client.hpp"
#include "transport/curl_client.hpp"
#include "util/openssl_memory.hpp"
#include "util/tls_library.hpp"

namespace orvik::transport {

bool prepare_connects() noexcept {
  if (!util::prepare_openssl() || !util::prepare_tls_library()) return false;
  // glibc's resolver makes its shared state at its first use, and where
  // memory runs out there it keeps a lock for good, which every later name
  // lookup then waits on. A state of our own, set up from the resolver's
  // configuration file and let go: the thread's own is the application's.
  struct __res_state resolver {};
  if (res_ninit(&resolver) == 0) res_nclose(&resolver);
  // glibc's name services read their configuration once into state that
  // memory running out keeps from being made (glibc 2.36 then follows a null
  // pointer, or fails an assertion while reading it). Any lookup makes it:
  // one in the protocols database, which stays on this machine.
  protoent entry{};
  protoent* found = nullptr;
  char buf[1024];
  (void)getprotobynumber_r(IPPROTO_TCP, &entry, buf, sizeof buf, &found);
  // libcurl reads every URL that is contacted: set up here, it counts its
  // failed allocations from the first connect on. A set-up that failed is
  // made again as a URL is read.
  try {
    (void)set_up_curl();
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::exception&) {
    // Its lock would not be taken: made again as a URL is read.
  }
  return true;
}

}  // namespace orvik::transport
