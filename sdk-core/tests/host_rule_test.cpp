// One host rule for both TLS clients: the wss connect and the market-data
// exchange read a URL's host alike and give one verdict for every leaf,
// with memory to spare. The
// exchange is made twice, the certificate checked as it comes on libcurl's
// connection and as libcurl's certificate information gives it (as where
// libcurl runs on another TLS library). Each server that takes a
// certificate answers as a sound one would, so that a leaf taken is a
// success.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "connect_memory.hpp"
#include "env_var.hpp"
#include "hostile_peer.hpp"
#include "log_capture.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "test_names.hpp"
#include "transport/base_websocket_client.hpp"
#include "transport/curl_client.hpp"

using namespace orvik;

namespace {

enum class Verdict { Taken, HostRefused, UrlRefused };

struct Row {
  const char* name;
  const char* leaf;  // the case served, by its name in hostile_tls.py
  std::string host;  // as the URL holds it, the port after it
  Verdict verdict;
  bool over_wss = true;  // a URL the wss connect takes
  // As a redirect's Location, where that reads otherwise: libcurl follows
  // one with its escapes decoded.
  std::optional<Verdict> as_location = std::nullopt;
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
      // decoded: read as a name by libcurl's check. libcurl follows a
      // Location so written to the address it spells.
      {"an escaped name that reads as an address", "sound", "127%2e1", kUrl, true, kTaken},
      // A host that begins with an address and goes on is a name, read
      // whole, at the URL's port; never the address it begins with.
      {"a name that begins with an address", "sound", "127.0.0.1.evil.test", kHost},
      {"a name that begins with an address, named whole", "leading_address_name", "127.0.0.1.evil.test", kTaken},
      {"a name that begins with an address, its leaf naming the address alone", "named_by_common_name_only",
       "127.0.0.1.evil.test", kHost},
      {"a name that begins with an address and a letter", "named_by_common_name_only", "127.0.0.1x.test", kHost},
      {"a name that begins with an address and a hyphen", "named_by_common_name_only", "127.0.0.1-x.test", kHost},
      {"a name that begins with an address and an underscore", "named_by_common_name_only", "127.0.0.1_a.test",
       kHost},
      {"a name that begins with an address and a number", "named_by_common_name_only", "127.0.0.1.5.test", kHost},
      {"an address whose last part is hexadecimal", "named_by_common_name_only", "127.0.0.0x1", kTaken},
      {"a DEL after a leading address", "sound", "127.0.0.1.x%7f.evil.test", kUrl},
      {"an internationalised name after a leading address", "sound", "127.0.0.1.b%C3%BCcher.test", kUrl},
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

std::string hex(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// A URL of the hostile server on `port` that answers with `status` and a
// `header` holding `location`.
std::string redirecting(std::string_view scheme, int port, std::string_view location, int status = 302,
                        std::string_view header = "Location") {
  return fmt::format("{}://127.0.0.1:{}/redirect/{}/{}/{}", scheme, port, status, header, hex(location));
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

Outcome over_wss_to(const std::string& url) {
  const LogCapture log;
  PlainConnector plain(url);
  const Result<bool> got = plain.connector.connect();
  if (!got) {
    return {false, got.error().display(),
            log.contains(log::Level::Debug, "The server's certificate did not verify: hostname mismatch")};
  }
  plain.connector.close();
  return {true, ""};
}

Outcome over_wss(const std::string& authority) { return over_wss_to("wss://" + authority + "/TASP/XCPXWS"); }

Outcome exchanged_with(const std::string& url) {
  const auto got = market_data::post_json(url, market_data::api_key_request_body("t0k3n"), std::chrono::seconds(30));
  if (!got) return {false, got.error().display()};
  return {true, ""};
}

Outcome exchanged(const std::string& authority) {
  return exchanged_with("https://" + authority + std::string(settings::kApiKeyPath));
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
    peers_.start({GetParam().leaf, "sound"});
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
  // The same host as a redirect's Location, from a server both take.
  const int redirector = peer_->port("sound");
  std::vector<std::pair<const char*, Outcome>> redirected;
  if (row.over_wss) {
    redirected.emplace_back("wss", over_wss_to(redirecting("wss", redirector, "wss://" + authority + "/TASP/XCPXWS")));
  }
  const std::string location = "https://" + authority + std::string(settings::kApiKeyPath);
  redirected.emplace_back("exchange", exchanged_with(redirecting("https", redirector, location, 307)));
  // Without its scheme: read as libcurl follows it, by nothing else.
  redirected.emplace_back("exchange, no scheme", exchanged_with(redirecting("https", redirector, location.substr(6), 307)));
  for (const auto& [path, outcome] : redirected) {
    EXPECT_TRUE(is(row.as_location.value_or(row.verdict), path, outcome)) << path << ", redirected";
    std::cout << row.name << ", " << path << ", redirected: " << (outcome.taken ? "taken" : outcome.error) << "\n";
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

// The slashes after the scheme: libcurl takes the next segment for the
// host where a reader of URIs finds none, or an empty one. One verdict on
// both paths, from the user's URL and from a redirect.
TEST_F(HostRule, SlashesThatTwoReadersReadApartAreRefused) {
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const int port = peer_->port("sound");
  const std::string api_key_path(settings::kApiKeyPath);
  struct Shape {
    const char* url;  // {scheme}, {port} and {path} filled in
    const char* error;
  };
  const Shape shapes[] = {
      {"{scheme}:/127.0.0.1:{port}{path}", "URL error: No host name in the URL"},
      {"{scheme}:///127.0.0.1:{port}{path}", "URL error: URL contains empty host name"},
      {"{scheme}:////127.0.0.1:{port}{path}", "URL error: URL contains empty host name"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.url);
    const std::string wss = fmt::format(fmt::runtime(shape.url), fmt::arg("scheme", "wss"), fmt::arg("port", port),
                                        fmt::arg("path", "/TASP/XCPXWS"));
    const std::string https = fmt::format(fmt::runtime(shape.url), fmt::arg("scheme", "https"),
                                          fmt::arg("port", port), fmt::arg("path", api_key_path));
    EXPECT_EQ(over_wss_to(wss).error, shape.error);
    EXPECT_EQ(exchanged_with(https).error, std::string("Realtime Token error, ") + shape.error);
    EXPECT_EQ(over_wss_to(redirecting("wss", port, wss)).error, shape.error) << "redirected";
    EXPECT_EQ(exchanged_with(redirecting("https", port, https, 307)).error,
              std::string("Realtime Token error, ") + shape.error)
        << "redirected";
  }
  // A Location relative to the URL before that starts with three slashes.
  EXPECT_EQ(exchanged_with(redirecting("https", port, fmt::format("///127.0.0.1:{}{}", port, api_key_path), 307)).error,
            "Realtime Token error, URL error: URL contains empty host name");
  // With two, each is taken.
  EXPECT_TRUE(over_wss_to(redirecting("wss", port, fmt::format("wss://127.0.0.1:{}/TASP/XCPXWS", port))).taken);
  EXPECT_TRUE(exchanged_with(redirecting("https", port, fmt::format("//127.0.0.1:{}{}", port, api_key_path), 307)).taken);
}

// The exchange reads a Location where libcurl follows one: in any 3xx reply,
// its header's name in any case; a Location in another reply is none.
TEST_F(HostRule, TheExchangeReadsTheLocationLibcurlFollows) {
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const int port = peer_->port("sound");
  const std::string read_apart = fmt::format("https:/127.0.0.1:{}{}", port, settings::kApiKeyPath);
  for (const char* header : {"Location", "location", "LOCATION"}) {
    SCOPED_TRACE(header);
    for (const int status : {300, 301, 302, 303, 304, 305, 306, 307, 308, 399}) {
      EXPECT_EQ(exchanged_with(redirecting("https", port, read_apart, status, header)).error,
                "Realtime Token error, URL error: No host name in the URL")
          << status;
    }
    for (const int status : {200, 299}) EXPECT_TRUE(exchanged_with(redirecting("https", port, read_apart, status, header)).taken);
  }
}

// A check of the exchange's that fails other than for memory (its URL's
// reading, where libcurl's set-up lock cannot be taken) ends the exchange
// with a text, wherever it runs: in libcurl's callbacks too, which nothing
// may leave by an exception.
TEST_F(HostRule, AFailedCheckEndsTheExchangeNotTheProcess) {
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const int port = peer_->port("sound");
  const std::string url =
      redirecting("https", port, fmt::format("https://127.0.0.1:{}{}", port, settings::kApiKeyPath), 307);
  std::vector<std::string> ended;
  for (unsigned from = 1;; ++from) {
    ASSERT_LT(from, 20u) << "never taken";
    transport::for_tests::fail_set_up_from(from);
    std::optional<Outcome> got;
    try {
      got = exchanged_with(url);
    } catch (const std::system_error&) {
      ended.push_back("thrown");  // out of the call, before or after the transfer: its caller's to tell
    }
    transport::for_tests::fail_set_up_from(std::nullopt);
    if (got && got->taken) break;
    if (got) ended.push_back(got->error);
  }
  for (const char* check : {"the host to look up", "the server's certificate for the host", "a redirect's Location"}) {
    EXPECT_NE(std::find(ended.begin(), ended.end(),
                        std::string("Realtime Token error, the HTTPS client could not check ") + check),
              ended.end())
        << check;
  }
  for (const std::string& e : ended) {
    EXPECT_TRUE(e == "thrown" || e.starts_with("Realtime Token error, the HTTPS client could not check ")) << e;
  }
}

// Before each lookup the exchange reads libcurl's own text of the URL it is
// about to contact: with a Location left unread as it arrives, a host that
// libcurl takes and the rule does not is still refused there, and never
// looked up.
TEST_F(HostRule, TheExchangeReadsEachHostBeforeItsLookup) {
  if (!kTestNamesResolve) GTEST_SKIP() << "the lookups are not the tests' own here";
  const EnvVar trust("SSL_CERT_FILE", peer_->trust_file());
  const int port = peer_->port("sound");
  struct LeftUnread {
    LeftUnread() { market_data::for_tests::read_locations(false); }
    ~LeftUnread() { market_data::for_tests::read_locations(true); }
  } const left_unread;
  struct Case {
    const char* host;
    const char* shown;
  };
  const Case cases[] = {
      {"a%7cb.test", "a|b.test"},
      {"a|b.test", "a|b.test"},
      {"127.0.0.1.a~b.test", "127.0.0.1.a~b.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const LookupsSeen seen;
    const std::string location = fmt::format("https://{}:{}{}", c.host, port, settings::kApiKeyPath);
    EXPECT_EQ(exchanged_with(redirecting("https", port, location, 307)).error,
              std::string("Realtime Token error, URL error: Invalid host name in the URL: ") + c.shown);
    EXPECT_EQ(seen.taken(), std::vector<Lookup>{});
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
