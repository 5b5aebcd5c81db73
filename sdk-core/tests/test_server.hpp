#pragma once
// Starts the test trading server in its own process and drives it through its
// control channel (one JSON object per line, each way).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env_var.hpp"
#include "python_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

class TestServer {
 public:
  TestServer() {
    require_peer_modules();
    certdir_ = std::filesystem::temp_directory_path() / ("orvik-certs-" + std::to_string(::getpid()));
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, ORVIK_TESTS_DIR);
    std::string certdir = certdir_.string();
    const char* argv[] = {ORVIK_PYTHON_EXE, "-m", "trading_server", "--certdir", certdir.c_str(), nullptr};
    if (posix_spawn(&pid_, ORVIK_PYTHON_EXE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start the test trading server");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];  // the server exits when this closes
    FILE* f = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    if (::getline(&line, &cap, f) <= 0) throw std::runtime_error("test trading server did not start");
    ready_ = nlohmann::json::parse(line);
    std::free(line);
    std::fclose(f);

    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(control_, resolver.resolve("127.0.0.1", std::to_string(port("control_port"))));
  }

  ~TestServer() {
    boost::system::error_code ignored;
    control_.close(ignored);
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port(const char* name) const { return ready_.at(name).get<int>(); }
  std::string ca_file() const { return ready_.at("ca_file"); }
  std::string rogue_ca_file() const { return ready_.at("rogue_ca_file"); }
  std::string wss_url(const std::string& path = "/TASP/XCPXWS") const {
    return "wss://localhost:" + std::to_string(port("wss_port")) + path;
  }
  std::string ws_url(const std::string& path = "/TASP/XCPXWS") const {
    return "ws://localhost:" + std::to_string(port("ws_port")) + path;
  }

  // Makes a user's certificate and PKCS#12 file with the server's helper.
  static nlohmann::json make_user_cert(const std::string& ptid, const std::filesystem::path& dir,
                                       const std::string& options = "") {
    require_peer_modules();
    const std::string cmd = std::string("cd '") + ORVIK_TESTS_DIR + "' && '" + ORVIK_PYTHON_EXE +
                            "' -m trading_server.certs user --ptid '" + ptid + "' --out '" + dir.string() + "' " +
                            options;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run the certificate helper");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("certificate helper failed: " + out);
    return nlohmann::json::parse(out);
  }

  static std::string read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  // Sends one command; throws when the server answers ok:false.
  nlohmann::json control(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    boost::asio::write(control_, boost::asio::buffer(line));
    boost::asio::read_until(control_, buf_, '\n');
    std::istream is(&buf_);
    std::string reply;
    std::getline(is, reply);
    auto j = nlohmann::json::parse(reply);
    if (!j.value("ok", false)) throw std::runtime_error("control " + cmd.dump() + " failed: " + reply);
    return j;
  }

 private:
  std::filesystem::path certdir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json ready_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket control_{ioc_};
  boost::asio::streambuf buf_;
};

// One test trading server per test suite; every test starts with no rules,
// recordings or connections left over, trusting the server's CA.
class ServerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    start_.run([] { server_ = new TestServer(); });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    start_.clear();
  }
  void SetUp() override {
    start_.rethrow();
    server().control({{"cmd", "reset"}});
    // Connections of earlier tests in this process must not answer for ours.
    server().control({{"cmd", "close"}, {"frame", false}});
    // The server's authority, and whatever a test sets there, goes with the
    // test: the suite's authority is removed with its server.
    trust_.emplace("SSL_CERT_FILE", server().ca_file());
  }
  static TestServer& server() { return *server_; }

  // The newest open connection with an id above `after`. The server registers
  // a connection just after its handshake, so wait for it.
  static int newest_connection(int after = -1) {
    for (int i = 0; i < 1000; ++i) {
      const auto list = server().control({{"cmd", "connections"}}).at("connections");
      if (!list.empty() && list.back().at("conn").get<int>() > after) return list.back().at("conn").get<int>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server never saw the connection";
    return -1;
  }

 protected:
  // How the suite's peers started: a suite of its own starts its other
  // peers through it too.
  static inline SuiteStart start_;

 private:
  static inline TestServer* server_ = nullptr;
  std::optional<EnvVar> trust_;
};
