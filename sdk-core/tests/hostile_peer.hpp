#pragma once
#include <string>
#include <vector>

#include "python_peer.hpp"

// The tests' hostile TLS servers (tests/hostile_tls.py): each named case on
// a port of its own answers a handshake with a certificate chain a client
// must refuse, and nothing after it. Its trust file trusts the authority
// the chains that should verify come from.
class HostilePeer {
 public:
  explicit HostilePeer(const std::vector<std::string>& cases)
      : peer_(with_module(cases), "the hostile TLS servers"),
        trust_file_(peer_.ready().at("trust_file").get<std::string>()) {}

  const std::string& trust_file() const { return trust_file_; }
  int port(const std::string& name) const { return peer_.ready().at("ports").at(name).get<int>(); }

 private:
  static std::vector<std::string> with_module(std::vector<std::string> cases) {
    cases.insert(cases.begin(), {"-m", "hostile_tls"});
    return cases;
  }

  PythonPeer peer_;
  std::string trust_file_;
};
