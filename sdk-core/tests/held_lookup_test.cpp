// The market-data exchange where its host's name is looked up by a lookup
// that does not answer: programs/held_lookups.cpp, run with
// tests/shims/hold_lookups.c preloaded (a preload takes a program of its
// own), under whatever sanitizer this build has.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr auto kWait = std::chrono::seconds(30);  // only ever waited out when something is broken

// The shim where LD_PRELOAD can name it: its list is split at spaces and
// colons, which a clone's path may hold. Linked from a folder of its own
// under /tmp where it does.
class PreloadableShim {
 public:
  PreloadableShim() : path_(ORVIK_HOLD_LOOKUPS_SHIM) {
    if (path_.find_first_of(" \t:") == std::string::npos) return;
    char folder[] = "/tmp/orvik-shim-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string link = folder_ + "/hold_lookups.so";
    if (::symlink(path_.c_str(), link.c_str()) == 0) path_ = link;
  }
  ~PreloadableShim() {
    if (folder_.empty()) return;
    ::unlink((folder_ + "/hold_lookups.so").c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string folder_;
};

struct Ran {
  std::vector<std::string> lines;
  std::string status;  // "exit 0", "signal 14", "still running: killed"
  std::chrono::steady_clock::duration after_returning{};  // from its last line to its end
};

Ran run_held_lookups() {
  Ran ran;
  std::vector<std::string> env;
  const PreloadableShim shim;
  std::string preload = shim.path();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // After what is preloaded already: a sanitizer's runtime comes first.
    if (entry.starts_with("LD_PRELOAD=")) {
      preload = entry.substr(11) + " " + preload;
    } else {
      env.push_back(entry);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(ORVIK_HELD_LOOKUPS_PROGRAM), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ORVIK_HELD_LOOKUPS_PROGRAM, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ran.status = "not started";
    return ran;
  }
  const auto until = std::chrono::steady_clock::now() + kWait;
  auto last_line = std::chrono::steady_clock::now();
  std::string text;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    last_line = std::chrono::steady_clock::now();
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.after_returning = std::chrono::steady_clock::now() - last_line;
  if (killed) {
    ran.status = "still running: killed";
  } else if (WIFSIGNALED(status)) {
    ran.status = "signal " + std::to_string(WTERMSIG(status));
  } else {
    ran.status = "exit " + std::to_string(WEXITSTATUS(status));
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) ran.lines.push_back(line);
  return ran;
}

// Each exchange held on its lookup ends by its time-out or its stopper, the
// next one comes through, the given-up lookups end later on their own
// (after their client's set-up is forgotten and its allocator swapped,
// which they free through), and the program ends at once with one still
// held.
TEST(HeldLookup, ExchangesEndWhateverTheirLookupsDo) {
  const std::string key = R"(ok:{"apiKey": "orvik-api-key"})";
  const std::string closed = "error:Unable to make method calls because underlying connection is closed";
  const std::vector<std::string> expected = {
      "time-out: error:Realtime Token error, Resolving timed out after N milliseconds",
      "time-out looked up held.example",
      "stop looks up held.example",
      "stop: " + closed,
      "sound: " + key,
      "held.example ended",
      "held.example ended",
      "freed through the allocator in place: yes",
      "sound again: " + key,
      "last looks up held.example",
      "last: " + closed,
      "returning",
  };
  Ran ran = run_held_lookups();
  // libcurl tells the time it took, to the millisecond.
  const std::regex took("after \\d+ milliseconds");
  for (std::string& line : ran.lines) line = std::regex_replace(line, took, "after N milliseconds");
  EXPECT_EQ(ran.lines, expected);
  EXPECT_EQ(ran.status, "exit 0");
  EXPECT_LT(ran.after_returning, std::chrono::seconds(5)) << "the held lookup kept the process";
}

}  // namespace
