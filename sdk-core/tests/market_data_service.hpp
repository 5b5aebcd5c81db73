#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

// The tests' market-data service (tests/market_data.py) over HTTPS, in a
// process of its own with an authority of its own, so that a budget on the
// calling thread counts the client alone. It stops as its input closes.
class MarketDataService {
 public:
  MarketDataService() {
    static constexpr const char* kScript = R"(
import http.server, json, sys, tempfile
from market_data import MarketDataServer
from trading_server.certs import write_pki
# A reply in two writes waits out the client's delayed ack: 40 ms a step.
http.server.BaseHTTPRequestHandler.disable_nagle_algorithm = True
# A client that memory left halfway is no news here.
http.server.ThreadingHTTPServer.handle_error = lambda *args: None
with tempfile.TemporaryDirectory() as d:
    pki = write_pki(d)
    with MarketDataServer(pki.server_cert_file, pki.server_key_file) as service:
        print(json.dumps({"url": service.url(), "ca_file": pki.ca_file}), flush=True)
        sys.stdin.read()
)";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, ORVIK_TESTS_DIR);
    const char* argv[] = {ORVIK_PYTHON_EXE, "-c", kScript, nullptr};
    const int spawned = posix_spawn(&pid_, ORVIK_PYTHON_EXE, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the market-data service");
    }
    FILE* f = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    const bool started = ::getline(&line, &cap, f) > 0;
    const auto ready = started ? nlohmann::json::parse(line) : nlohmann::json();
    std::free(line);
    std::fclose(f);
    if (!started) throw std::runtime_error("the market-data service did not start");
    url_ = ready.at("url").get<std::string>();
    ca_file_ = ready.at("ca_file").get<std::string>();
  }
  ~MarketDataService() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  MarketDataService(const MarketDataService&) = delete;
  MarketDataService& operator=(const MarketDataService&) = delete;

  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string url_;
  std::string ca_file_;
};
