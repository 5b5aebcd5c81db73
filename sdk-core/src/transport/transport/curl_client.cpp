#include "transport/curl_client.hpp"

#include <curl/curl.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvik::transport {
namespace {

// Where this thread's failed allocations of libcurl's are counted, if at all.
thread_local std::uint64_t* refusals = nullptr;

// libcurl's allocations, through functions that count those that fail on
// the thread. A lookup thread that an exchange gave up allocates and frees
// through them whenever its lookup ends, as a test may swap them: each is
// read and swapped on its own, atomically.
struct Allocator {
  std::atomic<void* (*)(std::size_t)> malloc{&std::malloc};
  std::atomic<void (*)(void*)> free{&std::free};
  std::atomic<void* (*)(void*, std::size_t)> realloc{&std::realloc};
  std::atomic<char* (*)(const char*)> strdup{&::strdup};
  std::atomic<void* (*)(std::size_t, std::size_t)> calloc{&std::calloc};
};
constinit Allocator allocator;

template <class T>
T* counted(T* made, bool asked) {
  if (made == nullptr && asked && refusals != nullptr) ++*refusals;
  return made;
}
void* counted_malloc(std::size_t size) { return counted(allocator.malloc.load()(size), size != 0); }
void counted_free(void* p) { allocator.free.load()(p); }
void* counted_realloc(void* p, std::size_t size) { return counted(allocator.realloc.load()(p, size), size != 0); }
char* counted_strdup(const char* s) { return counted(allocator.strdup.load()(s), true); }
void* counted_calloc(std::size_t count, std::size_t size) {
  return counted(allocator.calloc.load()(count, size), count != 0 && size != 0);
}

// The trust store goes to libcurl as an OpenSSL one: only right when it
// runs on OpenSSL, of the version this module is built with. Asked before
// libcurl is set up: a build with several TLS libraries then takes OpenSSL,
// unless another user of it in this process chose first; the version text
// then names the one in use.
bool runs_on_our_openssl() {
  const CURLsslset chosen = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  if (chosen != CURLSSLSET_OK && chosen != CURLSSLSET_TOO_LATE) return false;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
  return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with(ours);
}

struct SetUp {
  std::mutex m;
  bool made = false;
  bool on_our_openssl = false;
};
constinit SetUp set_up;

// A test's set-up calls that fail: how many go through first, or -1.
std::atomic<long> set_ups_before_failing{-1};

}  // namespace

bool set_up_curl() {
  if (set_ups_before_failing.load() >= 0 && set_ups_before_failing.fetch_sub(1) <= 0) {
    set_ups_before_failing.store(0);
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::lock_guard lock(set_up.m);
  if (!set_up.made) {
    set_up.on_our_openssl = runs_on_our_openssl();
    set_up.made = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &counted_malloc, &counted_free, &counted_realloc,
                                       &counted_strdup, &counted_calloc) == CURLE_OK;
  }
  return set_up.on_our_openssl;
}

void forget_curl_set_up() {
  std::lock_guard lock(set_up.m);
  if (set_up.made) curl_global_cleanup();
  set_up.made = false;
  set_up.on_our_openssl = false;
}

CountCurlRefusals::CountCurlRefusals(std::uint64_t& into) : before_(std::exchange(refusals, &into)) {}
CountCurlRefusals::~CountCurlRefusals() { refusals = before_; }

void for_tests::fail_set_up_from(std::optional<unsigned> from) {
  set_ups_before_failing.store(from ? static_cast<long>(*from) - 1 : -1);
}

void for_tests::use_curl_allocator(const CurlAllocator& given) {
  allocator.malloc = given.malloc;
  allocator.free = given.free;
  allocator.realloc = given.realloc;
  allocator.strdup = given.strdup;
  allocator.calloc = given.calloc;
}

}  // namespace orvik::transport
