// The one reading of a URL that both TLS clients make: the host and port
// libcurl's own parser reads, whatever spelling the URL takes, and nothing
// looked up or contacted anywhere else; a redirect's Location read as
// libcurl follows one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connect_memory.hpp"
#include "log_capture.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "test_names.hpp"
#include "transport/url_host.hpp"

using namespace orvik;
using namespace std::string_literals;

namespace {

// What libcurl's own transfers read of `text`: the host (an IPv6 address
// without its brackets), its zone and the port, its scheme's where the URL
// writes none (`default_port` where libcurl knows none: ws and wss).
struct CurlRead {
  std::string host;
  std::string zone;
  unsigned port = 0;
};

std::optional<CurlRead> curl_reads(const std::string& text, unsigned default_port) {
  const transport::CurlUrl url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* got = nullptr;
    if (curl_url_get(url.get(), which, &got, flags) != CURLUE_OK) return std::nullopt;
    std::string kept(got);
    curl_free(got);
    return kept;
  };
  CurlRead read;
  read.host = part(CURLUPART_HOST).value_or("");
  if (read.host.starts_with('[')) read.host = read.host.substr(1, read.host.size() - 2);
  read.zone = part(CURLUPART_ZONEID).value_or("");
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  read.port = port ? static_cast<unsigned>(std::stoul(*port)) : default_port;
  return read;
}

// The ports libcurl knows none for.
unsigned default_port(const std::string& url) {
  return url.starts_with("ws:") ? 80 : url.starts_with("wss:") ? 443 : 0;
}

struct Row {
  std::string url;
  std::string host;  // empty: refused, with `error`
  bool address = false;
  unsigned port = 443;
  std::string error;
};

Row taken(std::string url, std::string host, bool address = false, unsigned port = 443) {
  return {std::move(url), std::move(host), address, port, ""};
}
Row refused(std::string url, std::string error) { return {std::move(url), "", false, 0, std::move(error)}; }
Row invalid(std::string url, std::string shown) {
  return refused(std::move(url), "URL error: Invalid host name in the URL: " + shown);
}

const std::vector<Row>& url_rows() {
  static const std::vector<Row> rows = {
      taken("wss://localhost/TASP/XCPXWS", "localhost"),
      taken("wss://LocalHost:8443/x", "LocalHost", false, 8443),
      taken("ws://a-b.c_d.example/", "a-b.c_d.example", false, 80),
      taken("wss://xn--bcher-kva.example/", "xn--bcher-kva.example"),
      taken("wss://%41bc.example/", "Abc.example"),
      taken("wss://user:pw@host.example:99/a?b=c#d", "host.example", false, 99),
      taken("https://127.0.0.1/", "127.0.0.1", true),
      // Every spelling of an address that libcurl and the system's lookup
      // read as one is that address.
      taken("wss://127.1/", "127.0.0.1", true),
      taken("wss://2130706433/", "127.0.0.1", true),
      taken("wss://0x7f.0.0.1/", "127.0.0.1", true),
      taken("wss://0X7F.1/", "127.0.0.1", true),
      taken("wss://0177.0.0.1/", "127.0.0.1", true),
      taken("wss://017777777777/", "127.255.255.255", true),
      taken("wss://10.1.65535/", "10.1.255.255", true),
      taken("wss://0/", "0.0.0.0", true),
      // Boost.URL 1.81 read the longest address the host begins with, and
      // left the rest, port and all, to the path.
      taken("wss://127.0.0.0x1/", "127.0.0.1", true),
      taken("wss://127.0.0.1.evil.example:45077/x", "127.0.0.1.evil.example", false, 45077),
      taken("https://127.0.0.1.evil.example:9", "127.0.0.1.evil.example", false, 9),
      taken("wss://127.0.0.1.evil.example/x", "127.0.0.1.evil.example"),
      taken("wss://127.0.0.1x:45077/x", "127.0.0.1x", false, 45077),
      taken("wss://127.0.0.1-x.example:9/x", "127.0.0.1-x.example", false, 9),
      taken("wss://127.0.0.1_a.example/x", "127.0.0.1_a.example"),
      taken("wss://127.0.0.1.5.example/x", "127.0.0.1.5.example"),
      taken("wss://10.0.0.5.nip.io:8443/x", "10.0.0.5.nip.io", false, 8443),
      // Too large for its place, or too many parts: a name to both.
      taken("wss://256.0.0.1/", "256.0.0.1"),
      taken("wss://127.0.0.256/", "127.0.0.256"),
      taken("wss://10.1.65536/", "10.1.65536"),
      taken("wss://4294967296/", "4294967296"),
      taken("wss://1.2.3.4.5/", "1.2.3.4.5"),
      taken("wss://08.0.0.1/", "08.0.0.1"),
      taken("wss://127.0.0.1./", "127.0.0.1."),
      taken("wss://0x/", "0x"),
      taken("wss://[::1]/", "::1", true),
      taken("wss://[0:0::1]:9000/", "::1", true, 9000),
      taken("wss://[::1%25lo]/", "::1", true),
      taken("wss://[::1%lo]/", "::1", true),
      taken("wss://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", true),
      taken("wss://host.example:443/", "host.example"),
      taken("https://host.example:0443/", "host.example"),
      taken("wss://host.example:/", "host.example"),
      taken("wss://host.example:0/", "host.example", false, 0),
      // A scheme's own port, where libcurl knows one; none where it does not.
      taken("ftp://host.example/", "host.example", false, 21),
      taken("ftps://7./0", "7.", false, 990),
      taken("foo://host.example/", "host.example", false, 0),
      // A name that the lookup would read as an address.
      invalid("wss://127%2e1/", "127%2e1"),
      invalid("wss://127.0.0.1.x%7f.evil.example:9/", "127.0.0.1.x%7f.evil.example"),
      invalid("https://127.0.0.1.x%7f.evil.example:9", "127.0.0.1.x%7f.evil.example"),
      // An internationalised name, escaped or not: refused rather than read
      // in its A-label form one way and in UTF-8 the other.
      invalid("wss://b%C3%BCcher.example/", "b%C3%BCcher.example"),
      invalid("wss://b\xc3\xbc" "cher.example/", "b%C3%BCcher.example"),
      invalid("https://127.0.0.1.b%C3%BCcher.example", "127.0.0.1.b%C3%BCcher.example"),
      invalid("wss://*.b.example/", "*.b.example"),
      invalid("wss://localhost%7F.evil.example/", "localhost%7F.evil.example"),
      invalid("wss://localhost\x7f.evil.example/", "localhost%7F.evil.example"),
      invalid("wss://localhost%00.evil.example/", "localhost%00.evil.example"),
      invalid("wss://localhost\0.evil.example/"s, "localhost%00.evil.example"),
      invalid("wss://local%0Ahost/", "local%0Ahost"),
      invalid("wss://local%20host/", "local%20host"),
      invalid("wss://a%2Fb/", "a%2Fb"),
      invalid("wss://a%3A1/", "a%3A1"),
      invalid("wss://a%40b/", "a%40b"),
      invalid("wss://a%2500/", "a%2500"),
      invalid("wss://a!b/", "a!b"),
      invalid("wss://a$b/", "a$b"),
      invalid("wss://a+b/", "a+b"),
      invalid("wss://a;b/", "a;b"),
      invalid("wss://%/", "%"),
      invalid("wss://a%4/", "a%4"),
      invalid("wss://a%zz/", "a%zz"),
      invalid("wss://a@b@host/", "***@host"),
      // No more of a host is shown than a host name can hold.
      invalid("wss://" + std::string(300, 'a') + "*/", std::string(253, 'a') + "..."),
      invalid("wss://[::1%25l%2fo]/", "[::1%25l%2fo]"),
      invalid("wss://[v1.x]/", "[v1.x]"),
      invalid("wss://[::1/", "[::1"),
      invalid("wss://[]/", "[]"),
      // The slashes after the scheme: one reader takes the next segment for
      // the host where another finds none, or an empty one.
      refused("https:/127.0.0.1/x", "URL error: No host name in the URL"),
      refused("wss:host.example", "URL error: No host name in the URL"),
      refused("localhost:8080/x", "URL error: No host name in the URL"),
      refused("https:///127.0.0.1/x", "URL error: URL contains empty host name"),
      refused("wss:////host.example", "URL error: URL contains empty host name"),
      refused("wss://user@/x", "URL error: URL contains empty host name"),
      refused("wss://:443/x", "URL error: URL contains empty host name"),
      refused("/TASP/XCPXWS", "URL error: URL scheme not supported"),
      refused("host.example/x", "URL error: URL scheme not supported"),
      refused("wss://host.example:65536/",
              "URL error: the URL cannot be read: Port number was not a decimal number between 0 and 65535"),
      refused("wss://host.example/a b", "URL error: the URL cannot be read: Bad path"),
  };
  return rows;
}

// Wherever the reading takes a URL, its host and port are libcurl's, and
// libcurl's own text of it reads alike (the exchange reads that text of
// each URL it is at).
TEST(UrlReading, TakesWhatLibcurlReads) {
  for (const Row& row : url_rows()) {
    SCOPED_TRACE(row.url);
    const auto read = transport::read_url(row.url);
    if (row.host.empty()) {
      ASSERT_FALSE(read.ok()) << read->host.host;
      EXPECT_EQ(read.error().display(), row.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->host.host, row.host);
    EXPECT_EQ(read->host.address, row.address);
    EXPECT_EQ(read->port, row.port);
    const auto curl = curl_reads(row.url, default_port(row.url));
    ASSERT_TRUE(curl);
    EXPECT_EQ(read->host.host, curl->host);
    EXPECT_EQ(read->zone, curl->zone);
    EXPECT_EQ(read->port, curl->port);
    char* again = nullptr;
    ASSERT_EQ(curl_url_get(read->parsed.get(), CURLUPART_URL, &again, 0), CURLUE_OK);
    const auto reread = transport::read_url(again);
    curl_free(again);
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->host.host, read->host.host);
    EXPECT_EQ(reread->port, read->port);
  }
}

TEST(UrlReading, HostHeaderAndTarget) {
  struct Case {
    const char* url;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://example.com/TASP/XCPXWS", "example.com", "/TASP/XCPXWS"},
      {"wss://example.com:8443/x?a=b#f", "example.com:8443", "/x?a=b"},
      {"wss://example.com:443/x", "example.com", "/x"},
      {"ws://example.com:443/x", "example.com:443", "/x"},
      {"ws://user:pw@example.com:81", "example.com:81", "/"},
      {"wss://example.com?q", "example.com", "/?q"},
      {"ws://[::1]:9000/", "[::1]:9000", "/"},
      {"ws://[::1%25lo]:9000/", "[::1]:9000", "/"},
      {"wss://127.1:8443/", "127.0.0.1:8443", "/"},
      {"wss://127.0.0.1.evil.example:45077/x", "127.0.0.1.evil.example:45077", "/x"},
      {"https://example.com:443/x", "example.com", "/x"},
      {"https://example.com:0443/x", "example.com", "/x"},
      {"https://example.com:80/x", "example.com:80", "/x"},
      {"ftp://example.com:21/x", "example.com", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto read = transport::read_url(c.url);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->host_header(), c.host_header);
    EXPECT_EQ(read->target, c.target);
  }
}

// A Location is read as libcurl follows one: relative to the URL before,
// its escapes decoded into a URL that is then read as any other, so that
// both TLS clients read a redirect alike.
TEST(UrlReading, ReadsALocationAsLibcurlFollowsIt) {
  auto from = transport::read_url("wss://base.example:8443/p/q?x");
  ASSERT_TRUE(from.ok());
  struct Case {
    const char* location;
    const char* host;  // none: refused with `error`
    unsigned port = 0;
    const char* target = "";
    const char* error = "";
  };
  const Case cases[] = {
      {"wss://other.example/x", "other.example", 443, "/x"},
      {"/moved", "base.example", 8443, "/moved"},
      {"moved?y", "base.example", 8443, "/p/moved?y"},
      {"//other.example:9/x", "other.example", 9, "/x"},
      {"wss://127.0.0.1.evil.example:9/", "127.0.0.1.evil.example", 9, "/"},
      {"wss://127.0.0.0x1/", "127.0.0.1", 443, "/"},
      // libcurl's text of the URL it follows holds the escape decoded, an
      // address written short, which it reads as that address.
      {"wss://127%2e1/", "127.0.0.1", 443, "/"},
      {"wss://h.example/a b", "h.example", 443, "/a%20b"},
      {"wss://h.example/\xc3\xbc", "h.example", 443, "/%c3%bc"},
      {"wss:/other.example/", nullptr, 0, "", "URL error: No host name in the URL"},
      {"wss:///other.example/", nullptr, 0, "", "URL error: URL contains empty host name"},
      {"///other.example/x", nullptr, 0, "", "URL error: URL contains empty host name"},
      {"wss://localhost%7f.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: localhost%7f.evil.example"},
      {"wss://localhost%00.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: localhost%00.evil.example"},
      {"wss://b%C3%BCcher.example/", nullptr, 0, "", "URL error: Invalid host name in the URL: b%C3%BCcher.example"},
      {"wss://127.0.0.1 .x/", nullptr, 0, "", "URL error: Invalid host name in the URL: 127.0.0.1%20.x"},
      // After a leading address, what no host can hold: never read as the
      // address it begins with.
      {"wss://127.0.0.1.x%00.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: 127.0.0.1.x%00.evil.example"},
      {"wss://127.0.0.1.x%0d.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: 127.0.0.1.x%0d.evil.example"},
      {"wss://127.0.0.1.x%20.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: 127.0.0.1.x%20.evil.example"},
      {"wss://127.0.0.1.*.evil.example/", nullptr, 0, "",
       "URL error: Invalid host name in the URL: 127.0.0.1.*.evil.example"},
      {"wss:/b%C3%BCcher.example/", nullptr, 0, "", "URL error: No host name in the URL"},
      {"wss://*.b.example/", nullptr, 0, "", "URL error: Invalid host name in the URL: *.b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto read = transport::read_location(*from, c.location);
    if (c.host == nullptr) {
      ASSERT_FALSE(read.ok()) << read->host.host;
      EXPECT_EQ(read.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->host.host, c.host);
    EXPECT_EQ(read->port, c.port);
    EXPECT_EQ(read->target, c.target);
  }
}

// A port on 127.0.0.1 that nothing listens on: each connect to it is
// refused at once.
int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    if (s >= 0) ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(at.sin_port);
}

// What each path looks up is the host and port libcurl reads from the URL:
// the wss connect (Boost.URL 1.81 read "127.0.0.1.evil.test:P" as
// 127.0.0.1 at the scheme's port), and the exchange, which libcurl makes.
TEST(UrlReading, LooksUpTheHostAndPortLibcurlReads) {
  if (!kTestNamesResolve) GTEST_SKIP() << "the lookups are not the tests' own here";
  const std::string port = std::to_string(closed_port());
  ASSERT_NE(port, "0");
  const std::string authorities[] = {
      "127.0.0.1.evil.test:" + port, "127.0.0.1x.test:" + port, "127.0.0.1-x.test:" + port,
      "127.0.0.1_a.test:" + port, "127.0.0.1.5.test:" + port, "127.0.0.0x1:" + port, "127.1:" + port,
      "2130706433:" + port,
  };
  for (const std::string& authority : authorities) {
    SCOPED_TRACE(authority);
    const auto curl = curl_reads("https://" + authority + "/", 443);
    ASSERT_TRUE(curl);
    const Lookup wanted{curl->host, std::to_string(curl->port)};
    {
      const LookupsSeen seen;
      const LogCapture log;
      PlainConnector plain("ws://" + authority + "/TASP/XCPXWS");
      const auto got = plain.connector.connect();
      ASSERT_FALSE(got.ok());
      // Shown as read.
      const std::string shown = "ws://" + curl->host + ":" + port + "/TASP/XCPXWS";
      EXPECT_EQ(got.error().display(), "URL error: Unable to connect to " + shown);
      EXPECT_EQ(seen.taken(), std::vector<Lookup>{wanted}) << "over ws";
      // And contacted there: the names here are the loopback address.
      EXPECT_TRUE(log.contains(log::Level::Debug,
                               "Trying to contact " + shown + " at 127.0.0.1:" + std::to_string(curl->port) + "..."));
    }
    // libcurl looks up no address: nothing to see there.
    if (curl->host.find_first_not_of("0123456789.") == std::string::npos) continue;
    const LookupsSeen seen;
    const auto got = market_data::post_json("https://" + authority + "/", "{}", std::chrono::seconds(10));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(seen.taken(), std::vector<Lookup>{wanted}) << "by the exchange: " << got.error().display();
  }
}

}  // namespace
