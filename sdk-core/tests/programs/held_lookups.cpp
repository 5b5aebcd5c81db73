// Exchanges whose host's name is looked up by a lookup that does not answer:
// run by the market-data tests with tests/shims/hold_lookups.c preloaded.
// Each exchange that waits on one ends by its time-out or its stopper all
// the same; the lookups, let go later (after the client's set-up is
// forgotten and its allocator swapped), end on their own threads; the last
// one is still held as the program returns. It prints a line for each step.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "env_var.hpp"
#include "market_data_service.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "transport/curl_client.hpp"

using namespace orvik;
using namespace orvik::market_data;

namespace {

constexpr auto kWait = std::chrono::seconds(10);  // only ever waited out when something is broken
constexpr auto kPrompt = std::chrono::seconds(5);  // for what takes well under a second

std::atomic<long> swapped_frees{0};
void counting_free(void* p) {
  ++swapped_frees;
  std::free(p);
}

// The lines the shim writes as lookups begin and as their threads end.
class Lookups {
 public:
  explicit Lookups(int fd) : fd_(fd) {}
  std::string next() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (const auto end = text_.find('\n'); end != std::string::npos) {
        std::string line = text_.substr(0, end);
        text_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(none)";
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "(none)";
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string text_;
};

std::string outcome(const Result<std::string>& r) { return r ? "ok:" + r.value() : "error:" + r.error().display(); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `exchange` and tells what it came to and whether it came promptly.
template <class Exchange>
void timed(const char* step, Exchange exchange) {
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome(exchange());
  const auto took = std::chrono::steady_clock::now() - start;
  say(std::string(step) + ": " + got + (took < kPrompt ? "" : " (late)"));
}

// An exchange held on its lookup, ended by its stopper from another thread
// once the lookup has begun.
void stopped_while_held(const char* step, const std::string& url, const std::string& body, Lookups& lookups) {
  Stopper stopper;
  std::thread stopping([&] {
    say(std::string(step) + " looks up " + lookups.next());
    stopper.stop();
  });
  timed(step, [&] { return post_json(url, body, std::chrono::minutes(1), StopAt{stopper, stopper.round()}); });
  stopping.join();
}

}  // namespace

int main() {
  // The shim is in place; the service's interpreter needs none of it.
  ::unsetenv("LD_PRELOAD");
  int told[2], release[2];
  if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return 2;
  const EnvVar lookup_fd("ORVIK_SHIM_LOOKUP_FD", std::to_string(told[1]));
  const EnvVar release_fd("ORVIK_SHIM_RELEASE_FD", std::to_string(release[0]));
  Lookups lookups(told[0]);

  const MarketDataService service;
  const EnvVar trust("SSL_CERT_FILE", service.ca_file());
  const std::string path(settings::kApiKeyPath);
  const std::string sound = service.url() + path;
  // The same service, reached by a name that the shim holds.
  std::string held = sound;
  held.replace(held.find("127.0.0.1"), std::strlen("127.0.0.1"), "held.example");
  const std::string body = api_key_request_body("t0k3n");

  timed("time-out", [&] { return post_json(held, body, std::chrono::milliseconds(1000)); });
  say("time-out looked up " + lookups.next());
  stopped_while_held("stop", held, body, lookups);
  timed("sound", [&] { return post_json(sound, body, std::chrono::seconds(20)); });

  // The two given up end after their exchanges, the client's set-up and the
  // allocator they began with: they free through the one in place then.
  transport::forget_curl_set_up();
  transport::for_tests::use_curl_allocator({&std::malloc, &counting_free, &std::realloc, &::strdup, &std::calloc});
  if (::write(release[1], "ab", 2) != 2) return 2;
  say(lookups.next());
  say(lookups.next());
  say(std::string("freed through the allocator in place: ") + (swapped_frees.load() > 0 ? "yes" : "no"));
  timed("sound again", [&] { return post_json(sound, body, std::chrono::seconds(20)); });

  // One more, never let go: the program ends with it held.
  stopped_while_held("last", held, body, lookups);
  say("returning");
  return 0;
}
