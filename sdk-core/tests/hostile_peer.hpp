#pragma once
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python_peer.hpp"

// The tests' hostile TLS servers (tests/hostile_tls.py): each named case on
// a port of its own answers a handshake with a certificate chain a client
// must refuse, and answers a client that took it as a sound server would.
// Its trust file trusts the authority the chains that should verify come
// from. A case named NAME@ipv6 is served on ::1, where the machine has it.
class HostilePeer {
 public:
  explicit HostilePeer(const std::vector<std::string>& cases)
      : peer_(with_module(cases), "the hostile TLS servers"),
        trust_file_(peer_.ready().at("trust_file").get<std::string>()) {}

  const std::string& trust_file() const { return trust_file_; }
  int port(const std::string& name) const { return peer_.ready().at("ports").at(name).get<int>(); }
  // None where the case could not be served (IPv6 where there is none).
  std::optional<int> port_if_served(const std::string& name) const {
    const auto& port = peer_.ready().at("ports").at(name);
    return port.is_null() ? std::nullopt : std::optional<int>(port.get<int>());
  }

 private:
  static std::vector<std::string> with_module(std::vector<std::string> cases) {
    cases.insert(cases.begin(), {"-m", "hostile_tls"});
    return cases;
  }

  PythonPeer peer_;
  std::string trust_file_;
};

// A suite's hostile servers, each case once, started before its first test
// and stopped after its last: what starting them threw, each test throws
// again as it asks for them.
class SuitePeers {
 public:
  void start(const std::vector<std::string>& cases) {
    std::vector<std::string> once;
    for (const std::string& c : cases) {
      if (std::find(once.begin(), once.end(), c) == once.end()) once.push_back(c);
    }
    start_.run([&] { peer_ = std::make_unique<HostilePeer>(once); });
  }
  void stop() {
    peer_.reset();
    start_.clear();
  }
  HostilePeer& get() const {
    start_.rethrow();
    return *peer_;
  }

 private:
  std::unique_ptr<HostilePeer> peer_;
  SuiteStart start_;
};
