// One host rule for both TLS clients: the wss connect and the market-data
// exchange read a URL's host alike and give one verdict for every leaf,
// with memory to spare. The
// exchange is made twice, the certificate checked as it comes on libcurl's
// connection and as libcurl's certificate information gives it (as where
// libcurl runs on another TLS library). Each server that takes a
// certificate answers as a sound one would, so that a leaf taken is a
// success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "connect_memory.hpp"
#include "env_var.hpp"
#include "hostile_peer.hpp"
#include "log_capture.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "test_names.hpp"
#include "transport/base_websocket_client.hpp"

using namespace orvik;

namespace {

enum class Verdict { Taken, HostRefused, UrlRefused };

struct Row {
  const char* name;
  const char* leaf;  // the case served, by its name in hostile_tls.py
  std::string host;  // as the URL holds it, the port after it
  Verdict verdict;
  bool over_wss = true;  // a URL the wss connect takes
};

constexpr Verdict kTaken = Verdict::Taken;
constexpr Verdict kHost = Verdict::HostRefused;
constexpr Verdict kUrl = Verdict::UrlRefused;

// Leaves that the rule takes and leaves it refuses, at the host named.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"a name among the alternative names", "sound", "localhost", kTaken},
      {"an address among the alternative names", "sound", "127.0.0.1", kTaken},
      {"a host with a trailing dot", "sound", "localhost.", kHost},
      {"an IPv6 address", "sound@ipv6", "[::1]", kTaken},
      {"an IPv6 address with a zone", "sound@ipv6", "[::1%25lo]", kTaken, false},
      {"the common name alone", "common_name_alone", "localhost", kTaken},
      {"the common name beside a mail address", "common_name_beside_a_mail_address", "localhost", kTaken},
      {"the common name beside its own address", "named_by_common_name_only", "localhost", kHost},
      {"the common name beside another address", "common_name_beside_another_address", "localhost", kHost},
      {"the common name beside another name", "common_name_names_host", "localhost", kHost},
      {"an address as the common name alone", "address_as_common_name_alone", "127.0.0.1", kHost},
      {"an address as the common name beside a mail address", "address_as_common_name_beside_a_mail_address",
       "127.0.0.1", kHost},
      {"a partial wildcard", "partial_wildcard", "lx.b.test", kHost},
      {"a whole-label wildcard", "whole_label_wildcard", "lx.b.test", kTaken},
      {"a name with a trailing dot", "name_with_a_trailing_dot", "localhost", kHost},
      {"a name and a host with a trailing dot", "name_with_a_trailing_dot", "localhost.", kTaken},
      {"another host's leaf", "other_host", "localhost", kHost},
      // Spellings of 127.0.0.1 that libcurl and the system's lookup read as
      // that address: an address, named only by an address.
      {"an address spelled short, named by its spelling", "address_spellings_as_names", "127.1", kHost},
      {"an address as one number, named by its spelling", "address_spellings_as_names", "2130706433", kHost},
      {"an address in hexadecimal, named by its spelling", "address_spellings_as_names", "0x7f.0.0.1", kHost},
      {"an address in octal, named by its spelling", "address_spellings_as_names", "0177.0.0.1", kHost},
      {"an address spelled short as the common name", "address_spelling_as_common_name", "127.1", kHost},
      {"an address spelled short, named as an address", "named_by_common_name_only", "127.1", kTaken},
      {"an address as one number, named as an address", "named_by_common_name_only", "2130706433", kTaken},
      {"an address in hexadecimal, named as an address", "named_by_common_name_only", "0x7f.0.0.1", kTaken},
      {"an address in octal, named as an address", "named_by_common_name_only", "0177.0.0.1", kTaken},
      // A name that the lookup reads as an address, once its escape is
      // decoded: read as a name by libcurl's check.
      {"an escaped name that reads as an address", "sound", "127%2e1", kUrl},
      // An internationalised name is refused on both, rather than read in
      // its A-label form by one and in UTF-8 by the other.
      {"an internationalised name, its leaf in A-label form", "a_label_name", "b%C3%BCcher.test", kUrl},
      {"an internationalised name, its leaf in UTF-8", "utf8_name", "b%C3%BCcher.test", kUrl},
      {"an A-label name", "a_label_name", "xn--bcher-kva.test", kTaken},
      {"an A-label name, its leaf in UTF-8", "utf8_name", "xn--bcher-kva.test", kHost},
      {"a wildcard as the host", "whole_label_wildcard", "*.b.test", kUrl},
      {"a DEL in the host", "sound", "localhost%7f.evil.example", kUrl},
  };
  return all;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name << " at " << row.host; }

bool needs_test_names(const Row& row) {
  return row.verdict != kUrl && (row.host.ends_with(".test") || row.host.ends_with('.'));
}

class HostRule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_.start({"sound"}); }
  static void TearDownTestSuite() { peers_.stop(); }
  void SetUp() override {
    peer_ = &peers_.get();
    ASSERT_TRUE(transport::prepare_connects());
  }

  static inline SuitePeers peers_;
  HostilePeer* peer_ = nullptr;
};

// Whether the leaf was taken: a success; else what the attempt failed with.
struct Outcome {
  bool taken;
  std::string error;
  bool hostname_mismatch = false;  // the wss connect's certificate check said so
};

Outcome over_wss(const std::string& authority) {
  const LogCapture log;
  PlainConnector plain("wss://" + authority + "/TASP/XCPXWS");
  const Result<bool> got = plain.connector.connect();
  if (!got) {
    return {false, got.error().display(),
            log.contains(log::Level::Debug, "The server's certificate did not verify: hostname mismatch")};
  }
  plain.connector.close();
  return {true, ""};
}

Outcome exchanged(const std::string& authority) {
  const auto got = market_data::post_json("https://" + authority + std::string(settings::kApiKeyPath),
                                          market_data::api_key_request_body("t0k3n"), std::chrono::seconds(30));
  if (!got) return {false, got.error().display()};
  return {true, ""};
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Whether `got` is `verdict` on `path`: a refusal must be the host check's
// (the certificate's, or the URL's before any lookup), not a failed lookup
// or a time-out.
::testing::AssertionResult is(Verdict verdict, std::string_view path, const Outcome& got) {
  if (got.taken) {
    return verdict == kTaken ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "taken";
  }
  const std::string_view error = got.error;
  const bool wss = path == "wss";
  bool as_expected = false;
  switch (verdict) {
    case kTaken: break;
    case kHost:
      as_expected = wss ? error == "TLS error: certificate verify failed (SSL routines)" && got.hostname_mismatch
                        : error.starts_with("Realtime Token error, SSL: ") &&
                              (error.find("does not name the host it was reached at") != std::string_view::npos ||
                               error.find("does not match target host name") != std::string_view::npos ||
                               error.find("no alternative certificate subject name matches") != std::string_view::npos);
      break;
    case kUrl:
      as_expected = error.starts_with(wss ? "URL error: Invalid host name in the URL: "
                                          : "Realtime Token error, URL error: Invalid host name in the URL: ") &&
                    printable(error);
      break;
  }
  if (as_expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "refused otherwise: " << error;
}

class HostRuleRow : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    peers_.start({GetParam().leaf});
    peer_ = &peers_.get();
    ASSERT_TRUE(transport::prepare_connects());
  }
  void TearDown() override { peers_.stop(); }

  SuitePeers peers_;
  HostilePeer* peer_ = nullptr;
};

TEST_P(HostRuleRow, HasOneVerdictOnBothPaths) {
  const Row& row = GetParam();
  const std::optional<int> port = peer_->port_if_served(row.leaf);
  if (!port) GTEST_SKIP() << "for want of IPv6 here";
  if (needs_test_names(row) && !kTestNamesResolve) GTEST_SKIP() << "for want of the tests' own host names here";
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const std::string authority = row.host + ":" + std::to_string(*port);
  std::vector<std::pair<const char*, Outcome>> outcomes;
  if (row.over_wss) outcomes.emplace_back("wss", over_wss(authority));
  outcomes.emplace_back("exchange", exchanged(authority));
  market_data::for_tests::force_host_check(market_data::HostCheck::OnCertificateInformation);
  outcomes.emplace_back("exchange, by certificate information", exchanged(authority));
  market_data::for_tests::force_host_check(std::nullopt);
  for (const auto& [path, outcome] : outcomes) {
    EXPECT_TRUE(is(row.verdict, path, outcome)) << path;
    std::cout << row.name << ", " << path << ": " << (outcome.taken ? "taken" : outcome.error) << "\n";
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Leaves, HostRuleRow, ::testing::ValuesIn(rows()), row_name);

// A URL that only libcurl parses (bytes from 0x80 on in its path) has the
// host libcurl parses from it read, before any lookup: its name 127.1 is an
// address to the system's lookup. One that neither parses is refused.
TEST_F(HostRule, AUrlOnlyLibcurlParsesHasItsHostReadAlike) {
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const std::string port = std::to_string(peer_->port("sound"));
  const std::string path = "/b\xc3\xbc" "cher" + std::string(settings::kApiKeyPath);
  struct Case {
    std::string url;
    const char* error;  // none: taken
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + port + path, nullptr},
      {"https://localhost:" + port + path, nullptr},
      {"https://127%2e1:" + port + path, "Realtime Token error, URL error: Invalid host name in the URL: 127.1"},
      {"https://localhost%7f.evil.example:" + port + path,
       "Realtime Token error, URL error: Invalid host name in the URL: localhost%7F.evil.example"},
      {"https://127.0.0.1:" + port + "/a b", "Realtime Token error, URL error: the URL cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = market_data::post_json(c.url, market_data::api_key_request_body("t0k3n"), std::chrono::seconds(30));
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().display();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.error);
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
  const Outcome refused = exchanged("localhost:" + std::to_string(peer_->port("sound")));
  market_data::for_tests::force_host_check(std::nullopt);
  EXPECT_FALSE(refused.taken);
  EXPECT_TRUE(refused.error.starts_with("Realtime Token error, the HTTPS client runs on OpenSSL/")) << refused.error;
  EXPECT_TRUE(refused.error.ends_with(", on which this module cannot check the server's certificate for its host"))
      << refused.error;
}

}  // namespace
