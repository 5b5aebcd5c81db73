// One host rule for both TLS clients: the wss connect and the market-data
// exchange give one verdict for every leaf, with memory to spare. The
// exchange is made twice, the certificate checked as it comes on libcurl's
// connection and as libcurl's certificate information gives it (as where
// libcurl runs on another TLS library). Each server that takes a
// certificate answers as a sound one would, so that a leaf taken is a
// success.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "connect_memory.hpp"
#include "env_var.hpp"
#include "hostile_peer.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "test_names.hpp"
#include "transport/base_websocket_client.hpp"

using namespace orvik;

namespace {

struct Row {
  const char* name;
  const char* leaf;  // the case served, by its name in hostile_tls.py
  std::string host;  // as the URL holds it, the port after it
  bool taken;
  bool over_wss = true;  // a URL the wss connect takes
};

// Leaves that the rule takes and leaves it refuses, at the host named.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"a name among the alternative names", "sound", "localhost", true},
      {"an address among the alternative names", "sound", "127.0.0.1", true},
      {"a host with a trailing dot", "sound", "localhost.", false},
      {"an IPv6 address", "sound@ipv6", "[::1]", true},
      {"an IPv6 address with a zone", "sound@ipv6", "[::1%25lo]", true, false},
      {"the common name alone", "common_name_alone", "localhost", true},
      {"the common name beside a mail address", "common_name_beside_a_mail_address", "localhost", true},
      {"the common name beside its own address", "named_by_common_name_only", "localhost", false},
      {"the common name beside another address", "common_name_beside_another_address", "localhost", false},
      {"the common name beside another name", "common_name_names_host", "localhost", false},
      {"an address as the common name alone", "address_as_common_name_alone", "127.0.0.1", false},
      {"an address as the common name beside a mail address", "address_as_common_name_beside_a_mail_address",
       "127.0.0.1", false},
      {"a partial wildcard", "partial_wildcard", "lx.b.test", false},
      {"a whole-label wildcard", "whole_label_wildcard", "lx.b.test", true},
      {"a name with a trailing dot", "name_with_a_trailing_dot", "localhost", false},
      {"a name and a host with a trailing dot", "name_with_a_trailing_dot", "localhost.", true},
      {"another host's leaf", "other_host", "localhost", false},
  };
  return all;
}

bool needs_test_names(const Row& row) {
  return row.host.ends_with(".test") || row.host.ends_with('.');
}

class HostRule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> leaves;
    for (const Row& row : rows()) leaves.emplace_back(row.leaf);
    peers_.start(leaves);
  }
  static void TearDownTestSuite() { peers_.stop(); }
  void SetUp() override {
    peer_ = &peers_.get();
    ASSERT_TRUE(transport::prepare_connects());
  }

  static inline SuitePeers peers_;
  HostilePeer* peer_ = nullptr;
};

// Whether the leaf was taken: a success; else what the attempt failed with.
struct Verdict {
  bool taken;
  std::string error;
};

Verdict over_wss(const std::string& authority) {
  PlainConnector plain("wss://" + authority + "/TASP/XCPXWS");
  const Result<bool> got = plain.connector.connect();
  if (!got) return {false, got.error().display()};
  plain.connector.close();
  return {true, ""};
}

Verdict exchanged(const std::string& authority) {
  const auto got = market_data::post_json("https://" + authority + std::string(settings::kApiKeyPath),
                                          market_data::api_key_request_body("t0k3n"), std::chrono::seconds(30));
  if (!got) return {false, got.error().display()};
  return {true, ""};
}

TEST_F(HostRule, EachLeafHasOneVerdictOnBothPaths) {
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::optional<int> port = peer_->port_if_served(row.leaf);
    if (!port) {
      std::cout << "not run, for want of IPv6 here: " << row.name << "\n";
      continue;
    }
    if (needs_test_names(row) && !kTestNamesResolve) {
      std::cout << "not run, for want of the tests' own host names here: " << row.name << "\n";
      continue;
    }
    const std::string authority = row.host + ":" + std::to_string(*port);
    std::vector<std::pair<const char*, Verdict>> verdicts;
    if (row.over_wss) verdicts.emplace_back("wss", over_wss(authority));
    verdicts.emplace_back("exchange", exchanged(authority));
    market_data::for_tests::force_host_check(market_data::HostCheck::OnCertificateInformation);
    verdicts.emplace_back("exchange, by certificate information", exchanged(authority));
    market_data::for_tests::force_host_check(std::nullopt);
    for (const auto& [path, verdict] : verdicts) {
      EXPECT_EQ(verdict.taken, row.taken) << path << ": " << verdict.error;
      std::cout << row.name << ", " << path << ": " << (verdict.taken ? "taken" : verdict.error) << "\n";
    }
  }
}

// Where libcurl runs on another OpenSSL, or on none, the exchange is
// refused before any request goes out; on another TLS library the host is
// checked on libcurl's certificate information.
TEST_F(HostRule, TheCheckByTheTlsLibraryLibcurlRunsOn) {
  using market_data::HostCheck;
  struct Case {
    const char* tls_library;
    bool ours;
    HostCheck check;
  };
  const Case cases[] = {
      {"OpenSSL/3.0.19", true, HostCheck::OnConnection},
      {"OpenSSL/1.1.1w", false, HostCheck::Refused},
      {"OpenSSL/4.0.0", false, HostCheck::Refused},
      {"", false, HostCheck::Refused},
      {"GnuTLS/3.7.9", false, HostCheck::OnCertificateInformation},
      {"LibreSSL/3.8.2", false, HostCheck::OnCertificateInformation},
      // Several, the ones not in use in brackets.
      {"(OpenSSL/3.0.19) GnuTLS/3.7.9", false, HostCheck::OnCertificateInformation},
      {"(GnuTLS/3.7.9) OpenSSL/1.1.1w", false, HostCheck::Refused},
      {"(GnuTLS/3.7.9) (OpenSSL/1.1.1w)", false, HostCheck::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls_library);
    EXPECT_EQ(market_data::host_check_for(c.tls_library, c.ours), c.check);
  }
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  market_data::for_tests::force_host_check(HostCheck::Refused);
  const Verdict refused = exchanged("localhost:" + std::to_string(peer_->port("sound")));
  market_data::for_tests::force_host_check(std::nullopt);
  EXPECT_FALSE(refused.taken);
  EXPECT_TRUE(refused.error.starts_with("Realtime Token error, the HTTPS client runs on OpenSSL/")) << refused.error;
  EXPECT_TRUE(refused.error.ends_with(", on which this module cannot check the server's certificate for its host"))
      << refused.error;
}

}  // namespace
