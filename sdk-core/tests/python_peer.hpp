#pragma once
// A peer of the tests' own, written in Python (under tests/), in a process
// of its own so that a budget on a thread of the test counts the client
// alone: it prints one line of JSON once it serves, and stops as its input
// closes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

// Throws, naming them, where the tests' Python lacks the modules beyond its
// own that the peers import: their tests then fail, saying what to install.
inline void require_peer_modules() {
  static const std::string missing = [] {
    const std::string cmd = std::string("'") + ORVIK_PYTHON_EXE +
                            "' -c 'import importlib.util as u; print(*(m for m in (\"websockets\", \"cryptography\") "
                            "if u.find_spec(m) is None), sep=\", \")' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string("(cannot run it)");
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) return "(it fails: " + out + ")";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  if (!missing.empty()) {
    throw std::runtime_error(std::string("the tests' Python, ") + ORVIK_PYTHON_EXE + ", lacks " + missing +
                             ", which the test servers need");
  }
}

// What a suite's SetUpTestSuite threw as it started its peers, thrown again
// by each of its tests' SetUp: gtest reports every test of a suite whose
// SetUpTestSuite failed as skipped, and ctest counts them skipped, where
// they must fail.
class SuiteStart {
 public:
  template <class Start>
  void run(Start start) noexcept {
    if (thrown_) return;
    try {
      start();
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }
  void clear() { thrown_ = nullptr; }

 private:
  std::exception_ptr thrown_;
};

class PythonPeer {
 public:
  // Runs the Python interpreter with `args`, from the tests' folder.
  PythonPeer(const std::vector<std::string>& args, const char* what) {
    require_peer_modules();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, ORVIK_TESTS_DIR);
    std::vector<char*> argv{const_cast<char*>(ORVIK_PYTHON_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, ORVIK_PYTHON_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error(std::string("cannot start ") + what);
    }
    FILE* f = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    const bool started = ::getline(&line, &cap, f) > 0;
    if (started) ready_ = nlohmann::json::parse(line, nullptr, false);
    std::free(line);
    std::fclose(f);
    if (!started || ready_.is_discarded()) {
      ::close(input_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      throw std::runtime_error(std::string(what) + " did not start");
    }
  }
  ~PythonPeer() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // What it printed as it began to serve.
  const nlohmann::json& ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  nlohmann::json ready_;
};
