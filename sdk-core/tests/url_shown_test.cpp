// What log lines and errors show of a URL: the one reading's text of it,
// with no user name, password or options that libcurl reads from it,
// however many slashes follow its scheme, and no raw byte.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/url_host.hpp"

using namespace orvik;
using namespace std::string_literals;

namespace {

constexpr unsigned kReadFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// The user, password and options libcurl reads from `text` (as written and
// decoded), resolved against `base` where one is given, as a Location is
// followed.
std::vector<std::string> user_parts(const std::string& text, const std::string& base = "") {
  const transport::CurlUrl url(curl_url());
  if (!base.empty() && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kReadFlags) != CURLUE_OK) return {};
  const unsigned flags = base.empty() ? kReadFlags : CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return {};
  std::vector<std::string> found;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    for (const unsigned decode : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      char* got = nullptr;
      if (curl_url_get(url.get(), part, &got, decode) == CURLUE_OK && got != nullptr && *got != '\0') {
        found.emplace_back(got);
      }
      curl_free(got);
    }
  }
  return found;
}

// `text` with the run of slashes after its scheme (or of two or more at its
// start) made two: the reading that a reader who skips any run of them
// makes.
std::string two_slashes(const std::string& text) {
  const std::size_t colon = text.find(':');
  const bool scheme = colon != std::string::npos && colon > 0 &&
                      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                          colon;
  const std::size_t start = scheme ? colon + 1 : 0;
  const std::size_t end = std::min(text.find_first_not_of('/', start), text.size());
  if (!scheme && end < 2) return text;  // a path, relative to the URL before
  return text.substr(0, start) + "//" + text.substr(end);
}

struct Shown {
  std::string shown;  // in log lines
  std::string error;  // empty where the URL was taken
};

Shown shown_as_url(const std::string& text) {
  const auto read = transport::read_url(text);
  if (read) return {read->shown, ""};
  return {transport::shown_unread(text), read.error().display()};
}

Shown shown_as_location(const transport::UrlReading& from, const std::string& location) {
  const auto read = transport::read_location(from, location);
  if (read) return {read->shown, ""};
  return {transport::shown_unread(location), read.error().display()};
}

// No byte that is no printable ASCII; a space in an error's words alone.
void expect_printable(const std::string& text, bool spaces) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte > 0x20 && byte < 0x7f) || (spaces && byte == 0x20))
        << "byte " << static_cast<unsigned>(byte) << " in " << text;
  }
}

// The names the user parts below are made of: no host, path or scheme here
// holds one.
const char* const kMarkers[] = {"Usr7q", "Pw9", "Secret", "Opt3x"};

// What either reading of `text` takes for a user part, and any of the
// markers, is in neither text.
void expect_hidden(const Shown& got, std::vector<std::string> secrets) {
  secrets.insert(secrets.end(), std::begin(kMarkers), std::end(kMarkers));
  for (const std::string& secret : secrets) {
    EXPECT_EQ(got.shown.find(secret), std::string::npos) << secret << " shown in " << got.shown;
    EXPECT_EQ(got.error.find(secret), std::string::npos) << secret << " in the error " << got.error;
  }
  expect_printable(got.shown, false);
  expect_printable(got.error, true);
}

const char* const kUserParts[] = {
    "Usr7q:Pw9Secret@",       // a user and a password
    "Usr7q@",                 // a user alone
    ":Pw9Secret@",            // a password alone
    "Usr7q:@",                // an empty password
    "Usr7q;Opt3x:Pw9Secret@", // options
    "Usr7q;Opt3x@",
    "Usr7q:Pw9@Secret@",      // several '@'
    "Usr7q@Pw9Secret@",
    "Usr7q%40x:Pw9%3aSecret@",
    "Usr7q%3aPw9Secret@",
    "Usr7q\\:Pw9Secret@",     // a backslash
    "Usr7q:Pw9\\Secret@",
    "Usr7q:Pw9Secret\xc3\xbc@",
};

const char* const kRests[] = {"localhost:4433/x?q=1", "localhost", "127.0.0.1.evil.example:9/a@b", "h\x7f.example/"};

TEST(UrlShown, NoUserPartLibcurlReadsWhateverTheSlashes) {
  for (const std::string scheme : {"https:", "wss:", "HTTPS:"}) {
    for (int slashes = 0; slashes <= 4; ++slashes) {
      for (const char* user : kUserParts) {
        for (const char* rest : kRests) {
          const std::string text = scheme + std::string(slashes, '/') + user + rest;
          SCOPED_TRACE(text);
          std::vector<std::string> secrets = user_parts(text);
          for (std::string& s : user_parts(two_slashes(text))) secrets.push_back(std::move(s));
          expect_hidden(shown_as_url(text), secrets);
        }
      }
    }
  }
}

TEST(UrlShown, NoUserPartInALocation) {
  auto from = transport::read_url("https://base.example:8443/p/q");
  ASSERT_TRUE(from.ok());
  for (const std::string start : {"https:", "https:/", "https://", "https:///", "//", "///", "////"}) {
    for (const char* user : kUserParts) {
      const std::string location = start + user + "next.example:9/x";
      SCOPED_TRACE(location);
      std::vector<std::string> secrets = user_parts(location, "https://base.example:8443/p/q");
      for (std::string& s : user_parts(two_slashes(location), "https://base.example:8443/p/q")) {
        secrets.push_back(std::move(s));
      }
      for (std::string& s : user_parts("https://" + std::string(user) + "next.example:9/x")) {
        secrets.push_back(std::move(s));
      }
      expect_hidden(shown_as_location(*from, location), secrets);
    }
  }
}

// The texts themselves: libcurl's writing of its reading, the user part and
// the scheme's own port gone; a text that cannot be read loses all that any
// reader could take for a user part.
TEST(UrlShown, Texts) {
  struct Case {
    std::string url;
    std::string shown;
    std::string error;
  };
  const Case cases[] = {
      {"https://Usr7q:Pw9Secret@localhost:4433/x?q=1#f", "https://localhost:4433/x?q=1#f", ""},
      // The scheme in lower case, the host as libcurl read it.
      {"WSS://Usr7q@LocalHost:443/TASP/XCPXWS", "wss://LocalHost/TASP/XCPXWS", ""},
      {"wss://h.example:8443", "wss://h.example:8443/", ""},
      {"https://h.example:443/", "https://h.example/", ""},
      {"ws://127.1:80/x", "ws://127.0.0.1/x", ""},
      // libcurl writes no zone.
      {"https://[::1%25lo]:9/", "https://[::1]:9/", ""},
      {"https://Usr7q;Opt3x:Pw9Secret@h.example/", "https://h.example/", ""},
      // Bytes that are no printable ASCII, escaped.
      {"https://h.example/\xc3\xbc?a=\xc3\xa9", "https://h.example/%C3%BC?a=%C3%A9", ""},
      // Not read: all up to the last '@' goes, after the
      // slashes, whatever their number.
      {"https:///Usr7q:Pw9Secret@localhost:4433/x", "https:///localhost:4433/x",
       "URL error: URL contains empty host name"},
      {"https:/Usr7q:Pw9Secret@localhost:4433/x", "https:/localhost:4433/x", "URL error: No host name in the URL"},
      {"https:////Usr7q:Pw9@Secret@localhost/x?a#b", "https:////localhost/x?a#b",
       "URL error: URL contains empty host name"},
      {"https:Usr7q:Pw9Secret@localhost/x", "localhost/x", "URL error: No host name in the URL"},
      {"Usr7q:Pw9Secret@localhost/x", "localhost/x", "URL error: No host name in the URL"},
      {"https://localhost:4433/a\x01" "b", "https://localhost:4433/a%01b",
       "URL error: the URL cannot be read: Bad path"},
      // libcurl reads the host from the first '@', others a user part up to
      // the last: neither shows.
      {"https://Usr7q@Pw9Secret@localhost/", "https://localhost/", "URL error: Invalid host name in the URL: ***@localhost"},
      {"https://Usr7q:Pw9Secret@b\xc3\xbc.example/", "https://b%C3%BC.example/",
       "URL error: Invalid host name in the URL: b%C3%BC.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Shown got = shown_as_url(c.url);
    EXPECT_EQ(got.shown, c.shown);
    EXPECT_EQ(got.error, c.error);
  }
}

// A text that cannot be read loses all up to its last '@', wherever a '?'
// or '#' stands: a password holds them written raw, and readers of a proxy
// take all up to the last '@' for the user part.
TEST(UrlShown, AnUnreadTextLosesAllUpToItsLastAt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:S3cr#t@proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"http://alice:S3cr?t@proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"http://al#ice:S3cret@proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"http://al?ice:S3cret@h:1", "http://h:1"},
      {"socks5h://alice:S3cr#t@h:1", "socks5h://h:1"},
      // After the '@', a query and a fragment stay, unless an '@' follows.
      {"https:///Usr7q:Pw9Secret@localhost/x?a#b", "https:///localhost/x?a#b"},
      {"https:///Usr7q:Pw9Secret@localhost/x?next=a@b", "https:///b"},
      {"http://a:b@c@d#e@h:1", "http://h:1"},
      {"http://a?b#c@d?e@h:1/x", "http://h:1/x"},
      // No scheme; a scheme that no slash follows, which may be a user name.
      {"alice:S3cr#t@h:1", "h:1"},
      {"http:alice:S3cr#t@h:1", "h:1"},
      // One slash and three.
      {"http:/alice:S3cr#t@h:1", "http:/h:1"},
      {"http:///alice:S3cr?t@h:1", "http:///h:1"},
      {"////alice:S3cr?t@h:1", "////h:1"},
      // No '@': nothing goes.
      {"http://h:1/x?a#b", "http://h:1/x?a#b"},
      {"http://bad host#x", "http://bad%20host#x"},
      {"http://a:b@h\x01\xc3\xbc", "http://h%01%C3%BC"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(transport::shown_unread(text), shown) << text;
}

// A proxy libcurl reads is shown as its scheme, host and port alone: it
// uses no path, query or fragment of a proxy, where others may find a user
// part.
TEST(UrlShown, AProxyIsItsSchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://Usr7q:Pw9Secret@proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"foo://Usr7q:Pw9Secret@127.0.0.1:1", "foo://127.0.0.1:1"},
      {"foo://Usr7q:/Pw9Secret@127.0.0.1:1", "foo://Usr7q"},
      {"http://h.example:3128/Usr7q:Pw9Secret@x?Usr7q@y#Pw9Secret@z", "http://h.example:3128"},
      {"http://h.example/?Usr7q:Pw9Secret@x", "http://h.example"},
      // The port as written, the scheme's own too: a proxy's is another.
      {"http://h.example:80", "http://h.example:80"},
      {"http://h.example", "http://h.example"},
      {"socks5h://Usr7q;Opt3x:Pw9Secret@[::1]:1080", "socks5h://[::1]:1080"},
      // Not read: as any text that cannot be read.
      {"http://Usr7q:Pw9#Secret@h.example:3128", "http://h.example:3128"},
      {"Usr7q:Pw9Secret@h.example:3128", "h.example:3128"},
      {" ", "%20"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(transport::shown_proxy(text), shown) << text;
}

// A proxy whose host libcurl reads from inside the part that shown_unread
// hides: refused, where every other proxy, however libcurl reads it, is
// left to libcurl. libcurl's own reading of each, as it reads a proxy, shows
// why: a refused one's host or port is a piece of the user part.
TEST(UrlShown, AProxyWhoseHostLiesInItsUserPart) {
  struct Case {
    const char* proxy;
    bool refused;
    const char* host;  // libcurl's reading of it, "" where it reads none
    const char* port;
  };
  const Case cases[] = {
      {"http://alice#1:S3cret@proxy.example.com:3128", true, "alice", "80"},
      {"http://alice:S3cr@tHost#x@proxy.example.com:3128", true, "tHost", "80"},
      {"http://alice:S3cr@tHost?x@proxy.example.com:3128", true, "tHost", "80"},
      {"http://alice:S3cr@tHost/x@proxy.example.com:3128", true, "tHost", "80"},
      {"alice:S3cr@tHost#x@proxy.example.com:3128", true, "tHost", "80"},
      {"socks5h://alice:S3cr@tHost#x@proxy.example.com:1080", true, "tHost", ""},
      {"foo://alice:1234#Pw9Secret@127.0.0.1:1", true, "alice", "1234"},
      {"http://localhost:4711#S3cret@proxy.example.com:3128", true, "localhost", "4711"},
      {"http://alice:P@ss#word@proxy.example.com:3128", true, "ss", "80"},
      // A '/' or '?' before the only '@' ends the host libcurl reads there.
      {"http://alice/S3cret@proxy.example.com:3128", true, "alice", "80"},
      {"http://alice?S3cret@proxy.example.com:3128", true, "alice", "80"},
      {"http://localhost:4711/S3cret@proxy.example.com:3128", true, "localhost", "4711"},
      // An '@' before the last: libcurl's user part ends at the first, and an
      // IPv6 address it reads past it lies inside the password.
      {"http://alice:pw@[::1%S3cret@x]:1", true, "[::1]", "1"},
      {"http://alice:P@ss@proxy.example.com:3128", true, "", ""},
      {"alice:pw@[::1%S3cret@x]:3128", true, "[::1]", "3128"},
      {"http://alice:S3cr@t@bad host:1", true, "", ""},
      // The rule reads the text alone: an '@' after a path counts too.
      {"http://u:p@h:1/x@y", true, "h", "1"},
      {"http://alice:S3cret@proxy.example.com:3128/#x@", true, "proxy.example.com", "3128"},
      {"#@", true, "", ""},
      // One slash, three, or a scheme that no slash follows: from their end.
      {"http:///alice:S3cr#t@h:1", true, "", ""},
      {"http:alice:S3cr#t@h:1", true, "", ""},
      // Read from after the last '@', or not read at all: left to libcurl.
      {"http://alice:S3cret@proxy.example.com:3128", false, "proxy.example.com", "3128"},
      {"http://alice:S3cret@proxy.example.com:3128#x", false, "proxy.example.com", "3128"},
      {"http://alice:S3cret@proxy.example.com:3128/?x", false, "proxy.example.com", "3128"},
      {"http://alice%23:S3cr%3Ft%2F@proxy.example.com:3128", false, "proxy.example.com", "3128"},
      {"http://proxy.example.com:3128/x#y", false, "proxy.example.com", "3128"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(transport::host_inside_user_part(c.proxy), c.refused);
    const transport::CurlUrl url(curl_url());
    std::string host, port;
    if (curl_url_set(url.get(), CURLUPART_URL, c.proxy, kReadFlags) == CURLUE_OK) {
      char* part = nullptr;
      if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
      curl_free(part);
      part = nullptr;
      if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) port = part;
      curl_free(part);
    }
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// The text shown of a reading reads as that very reading: the host and port
// contacted are the ones the log names.
TEST(UrlShown, ReadsAsTheReading) {
  for (const std::string url : {"wss://Usr7q:Pw9Secret@127.0.0.1.evil.example:9/x", "https://0x7f.1:4433/a/../b",
                                "wss://h.example/a%20b?c", "ws://localhost/", "https://[::1]/"}) {
    SCOPED_TRACE(url);
    const auto first = transport::read_url(url);
    ASSERT_TRUE(first.ok()) << first.error().display();
    const auto again = transport::read_url(first->shown);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->host.host, first->host.host);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(again->target, first->target);
    EXPECT_EQ(again->shown, first->shown);
  }
}

TEST(UrlShown, LoopbackNames) {
  struct Case {
    const char* host;
    bool address;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", false, true},   {"LocalHost", false, true},    {"a.localhost", false, true},
      {"b.A.LOCALHOST", false, true}, {".localhost", false, true},  {"localhost.", false, false},
      {"a.localhost.", false, false}, {"xlocalhost", false, false}, {"a-localhost", false, false},
      {"localhost.example", false, false}, {"localhos", false, false}, {"127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::loopback_name({c.host, c.address}), c.loopback) << c.host;
  }
}

}  // namespace
