// The market-data key exchange: the request body, the token and key taken
// from the replies, the URL and time-out settings, the token hidden in
// logged frames, and the exchange with the tests' service where memory runs
// out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/models/realtime.hpp"
#include "orvik/base/error.hpp"
#include "allocation_loop.hpp"
#include "env_var.hpp"
#include "market_data_service.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/ws_connector.hpp"
#include "transport/curl_client.hpp"

using namespace orvik;
using namespace orvik::market_data;

extern char** environ;

namespace {

std::string outcome(const Result<std::string>& r) { return r ? "ok:" + r.value() : "error:" + r.error().display(); }

}  // namespace

TEST(MarketData, RequestBodyHoldsTheTokenAlone) {
  EXPECT_EQ(api_key_request_body("tok-123"), R"({"payload":"tok-123"})");
  // Written as JSON, unchanged: quotes, backslashes, controls and UTF-8.
  EXPECT_EQ(api_key_request_body("a\"b\\c\nü"), "{\"payload\":\"a\\\"b\\\\c\\nü\"}");
  EXPECT_EQ(api_key_request_body(""), R"({"payload":""})");
}

TEST(MarketData, TokenAndKeyNeverShowInDebugText) {
  EXPECT_EQ(models::debug_text(models::ApiKeyRequest{"T0k3n"}), R"(ApiKeyRequest { payload: "***" })");
  EXPECT_EQ(models::debug_text(models::ApiKeyReply{"K3y"}), R"(ApiKeyReply { api_key: "***" })");
  EXPECT_EQ(models::debug_text(models::RealtimeTokenReply{{"T0k3n"}}),
            R"(RealtimeTokenReply { XPSAUTHN: RealtimeTokenAuth { token: "***" } })");
}

TEST(MarketData, TokenReplyFrameIsLoggedWithoutTheToken) {
  const std::string frame =
      R"({"_oprn":"Ath3rdAUTHN","_requestID":"4","Z":0,"_code":0}{"TAStatus":{"code":0},"XPSAUTHN":{"auth":"T0k3n-9"}})";
  const std::string logged = redacted_frame(frame);
  EXPECT_EQ(logged.find("T0k3n-9"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("XPSAUTHN":{"auth":"***"})"), std::string::npos) << logged;
}

TEST(MarketData, TokenFromTheTradingServersReply) {
  const std::string missing =
      "error:Realtime Token error, the trading server's reply holds no token text at \"/XPSAUTHN/auth\"";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"TAStatus":{},"XPSAUTHN":{"auth":"tok"}})", "ok:tok"},
      {R"({"XPSAUTHN":{"auth":""}})", "ok:"},
      {R"({"TAStatus":{}})", missing},
      {R"({"XPSAUTHN":{"ptid":"A1"}})", missing},
      {R"({"XPSAUTHN":{"auth":5}})", missing},
      {R"({"XPSAUTHN":{"auth":null}})", missing},
      {R"({"XPSAUTHN":["auth"]})", missing},
      {R"({"XPSAUTHN":"tok"})", missing},
      {R"(["XPSAUTHN"])", missing},
  };
  for (const auto& [reply, expected] : cases) {
    const auto err = token_from_reply(*json::parse(reply).value());
    EXPECT_EQ(outcome(err), expected) << reply;
    if (!err) EXPECT_NE(err.error().as<SdkError>(), nullptr);
  }
}

TEST(MarketData, KeyFromTheServicesReply) {
  const std::string missing = "error:Realtime Token error, the market-data reply holds no text at \"apiKey\"";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"apiKey":"k-1","other":2})", "ok:k-1"},
      {R"( {"apiKey":"\u00e9"} )", "ok:é"},
      {R"({"apikey":"k"})", missing},
      {R"({"apiKey":1})", missing},
      {R"({"apiKey":null})", missing},
      {R"(["apiKey"])", missing},
      {R"("apiKey")", missing},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(api_key_from_reply(body)), expected) << body;

  // A body that is no JSON gives the reading error itself.
  for (const char* body : {"", "<html>", R"({"apiKey":"k")"}) {
    auto r = api_key_from_reply(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().as<SdkError>(), nullptr) << body;
    EXPECT_EQ(r.error().display().rfind("Realtime Token error, ", 0), std::string::npos) << body;
  }
  // Its text tells where, never the key: with a control character, a byte
  // that is no UTF-8, a bad escape, given as a broken number.
  for (const char* body : {"{\"apiKey\":\"k-S3cr3t\x01\"}", "{\"apiKey\":\"k-S3cr3t\xFF\"}",
                           R"({"apiKey":"k-S3cr3t\u12")", R"({"apiKey":4242424242e+})",
                           R"({"apiKey":4242424242e999})"}) {
    auto r = api_key_from_reply(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().display().find("parse error at line 1, column "), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().display().find("S3cr3t"), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().display().find("4242424242"), std::string::npos) << r.error().display();
  }
}

TEST(MarketData, UrlIsReadAtEachCall) {
  const std::string path(settings::kApiKeyPath);
  {
    EnvVar unset("ORVIK_MARKET_DATA_URL", std::nullopt);
    EXPECT_EQ(api_key_url(), std::string(settings::kDefaultMarketDataUrl) + path);
  }
  {
    EnvVar empty("ORVIK_MARKET_DATA_URL", "");
    EXPECT_EQ(api_key_url(), std::string(settings::kDefaultMarketDataUrl) + path);
  }
  for (const char* base : {"https://127.0.0.1:8443", "https://127.0.0.1:8443/", "https://127.0.0.1:8443//"}) {
    EnvVar set("ORVIK_MARKET_DATA_URL", base);
    EXPECT_EQ(api_key_url(), "https://127.0.0.1:8443" + path) << base;
  }
  EXPECT_EQ(path, "/marketdata/v1.0/orvik/auth/api-keys");
}

TEST(MarketData, TimeOutMayOnlyBeShortened) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 30'000}, {"1500", 1'500}, {"1", 1},         {"30000", 30'000}, {"30001", 30'000},
      {"0", 30'000},          {"-5", 30'000},  {"1.5", 30'000},   {" 100", 30'000},  {"abc", 30'000},
      {"", 30'000},           {"99999999999999999999", 30'000},
  };
  for (const auto& [text, ms] : cases) {
    EnvVar set("ORVIK_MARKET_DATA_TIMEOUT_MS", text);
    EXPECT_EQ(request_timeout().count(), ms) << text.value_or("(unset)");
  }
}

// libcurl quotes a proxy it cannot use whole, and cuts its text short at
// 255 bytes: what the error shows of it is the proxy without its user part.
TEST(MarketData, AProxyIsQuotedWithoutItsUserPart) {
  const std::string long_user(230, 'u');
  const std::string long_proxy = "http://" + long_user + ":Pw9Secret@bad host:1";
  const std::string cut = ("Unsupported proxy syntax in '" + long_proxy).substr(0, 255);
  const std::string long_hash = "http://" + std::string(200, 'u') + ":Pw9#Secret@bad host:1";
  const std::string cut_hash = ("Unsupported proxy syntax in '" + long_hash).substr(0, 255);
  struct Case {
    std::string text, proxy;
    bool cut_short;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Unsupported proxy syntax in 'http://usr:Pw9Secret@bad host:1'", "http://usr:Pw9Secret@bad host:1", false,
       "Unsupported proxy syntax in 'http://bad%20host:1'"},
      {"Unsupported proxy syntax in 'usr:Pw9Secret@bad host:1'", "usr:Pw9Secret@bad host:1", false,
       "Unsupported proxy syntax in 'bad%20host:1'"},
      {"Unsupported proxy syntax in 'http://u;Opt3x:Pw9@Secret@h:1'", "http://u;Opt3x:Pw9@Secret@h:1", false,
       "Unsupported proxy syntax in 'http://h:1'"},
      {"Unsupported proxy scheme for 'foo://usr:Pw9Secret@host:1'", "foo://usr:Pw9Secret@host:1", false,
       "Unsupported proxy scheme for 'foo://host:1'"},
      // A '#' or '?' in the user part: hidden too.
      {"Unsupported proxy syntax in 'http://usr:Pw9#Secret@h.example:3128'", "http://usr:Pw9#Secret@h.example:3128",
       false, "Unsupported proxy syntax in 'http://h.example:3128'"},
      {"Unsupported proxy syntax in 'u?sr:Pw9Secret@bad host:1'", "u?sr:Pw9Secret@bad host:1", false,
       "Unsupported proxy syntax in 'bad%20host:1'"},
      // A proxy libcurl reads: no path, where a user part may seem to be.
      {"Unsupported proxy scheme for 'foo://usr:/Pw9Secret@127.0.0.1:1'", "foo://usr:/Pw9Secret@127.0.0.1:1", false,
       "Unsupported proxy scheme for 'foo://usr'"},
      // Only its quotes: libcurl's own words stay, whatever the proxy.
      {"Unsupported proxy syntax in ' '", " ", false, "Unsupported proxy syntax in '%20'"},
      {"Unsupported proxy syntax in 'y s'", "y s", false, "Unsupported proxy syntax in 'y%20s'"},
      {"Could not resolve proxy: a:Pw9@h", "a:Pw9@h", false, "Could not resolve proxy: a:Pw9@h"},
      {"'a:Pw9@h' and 'a:Pw9@h'", "a:Pw9@h", false, "'h' and 'h'"},
      // A text that quotes none of it.
      {"Could not resolve proxy: host", "http://usr:Pw9Secret@host:1", false, "Could not resolve proxy: host"},
      {"Unsupported proxy syntax in 'http://u:p@h'", "", false, "Unsupported proxy syntax in 'http://u:p@h'"},
      // Cut short inside the quote: the end that begins the proxy goes.
      {cut, long_proxy, true, "Unsupported proxy syntax in 'http://bad%20host:1..."},
      {"Unsupported proxy syntax in 'http://usr:Pw9Sec", "http://usr:Pw9Secret@bad host:1", true,
       "Unsupported proxy syntax in 'http://bad%20host:1..."},
      // Cut short after a '#' in the password: the shown form has none of it.
      {cut_hash, long_hash, true, "Unsupported proxy syntax in 'http://bad%20host:1..."},
      // Whole, then cut short in a second quote.
      {"'a:Pw9@h' and 'a:Pw", "a:Pw9@h", true, "'h' and 'h..."},
      // Cut short outside a quote: an end that only looks like the proxy's beginning stays.
      {"SSL: certificate subject name does not match target host: CN=Acme Freight", "http://usr:Pw9Secret@host:1",
       true, "SSL: certificate subject name does not match target host: CN=Acme Freight"},
      // Not cut short: an end that only looks like the proxy's beginning stays.
      {"Could not resolve proxy: http://usr", "http://usr:Pw9Secret@host:1", false,
       "Could not resolve proxy: http://usr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_proxy_user(c.text, c.proxy, c.cut_short), c.shown) << c.text;
  }
}

TEST(MarketData, PlainHttpIsNeverUsed) {
  // Refused before any connection: nothing listens there anyway.
  auto r = post_json("http://127.0.0.1:9/x", "{}", std::chrono::milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("Realtime Token error, ", 0), 0u) << r.error().display();
  EXPECT_NE(r.error().display().find("http"), std::string::npos) << r.error().display();
}

TEST(MarketData, TrustFileMustBeARegularFile) {
  // Read before the request: a FIFO nobody writes would hold the exchange for ever.
  const auto fifo = std::filesystem::temp_directory_path() / ("orvik-md-roots-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string path : {fifo.string(), std::filesystem::temp_directory_path().string()}) {
    EnvVar trust("SSL_CERT_FILE", path);
    EXPECT_EQ(outcome(post_json("https://127.0.0.1:9/x", "{}", std::chrono::milliseconds(2000))),
              "error:Realtime Token error, the trust file named by SSL_CERT_FILE cannot be read: " + path);
  }
  std::filesystem::remove(fifo);
}


// The exchange with memory running out at each step in turn on the calling
// thread, where the HTTPS client runs the transfer, and never coming back,
// the client's set-up made afresh before each so that its first use runs
// out too: it ends with the reply or std::bad_alloc, or, where OpenSSL left
// no word of memory, with what failed for want of it (counted), and with
// memory back the next exchange works. It must end by itself: a transfer left waiting
// would end by its time-out with a text that memory cannot hold, which is
// std::bad_alloc too, so the time-out is put past the test's own.
#if ORVIK_LIMITS_ALLOCATIONS
// `once`: memory is back right after the allocation that failed.
void exchange_wherever_memory_runs_out(const MarketDataService& service,
                                       const std::string& key = R"(ok:{"apiKey": "orvik-api-key"})",
                                       bool once = false) {
  const EnvVar trust("SSL_CERT_FILE", service.ca_file());
  const std::string url = service.url() + std::string(settings::kApiKeyPath);
  const std::string body = api_key_request_body("t0k3n");
  ASSERT_EQ(outcome(post_json(url, body, std::chrono::seconds(20))), key);
  loop::PeerErrors peer_errors;
  const std::size_t through = loop::until_through([&](std::size_t n, bool& ran_out) {
    transport::forget_curl_set_up();
    std::optional<Result<std::string>> got;
    {
      AllocationBudget budget(n, std::this_thread::get_id(), Counted::EveryMalloc);
      if (once) budget.only_once();
      try {
        got.emplace(post_json(url, body, std::chrono::hours(1)));
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget.ran_out();
    }
    if (!got) {
      EXPECT_TRUE(ran_out) << "std::bad_alloc with memory to spare";
    } else if (!got->ok() && ran_out) {
      // A TLS step whose memory OpenSSL tells of as something else; never
      // as a URL that the exchange had read and libcurl then could not
      // write out for want of memory.
      EXPECT_FALSE(common_name_checked(got->error().display())) << "memory told as " << got->error().display();
      EXPECT_NE(got->error().display(), "Realtime Token error, No URL set") << "memory told as the URL's fault";
      peer_errors.met(outcome(*got));
    } else {
      EXPECT_EQ(outcome(*got), key);
    }
    EXPECT_EQ(outcome(post_json(url, body, std::chrono::seconds(20))), key) << "the next exchange, with memory back";
  });
  ::testing::Test::RecordProperty("came_through_with", static_cast<int>(through));
}
#endif

TEST(MemoryRunsOut, MarketDataExchange) {
#if ORVIK_LIMITS_ALLOCATIONS
  exchange_wherever_memory_runs_out(MarketDataService());
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// A redirect to a host that no host can hold is refused, wherever one
// allocation fails and memory is back at once: never followed for a check
// that memory failed. libcurl would look it up, a DEL in it, and reach the
// service (a name under "test" is 127.0.0.1 here).
TEST(MemoryRunsOut, MarketDataRedirectRefused) {
#if ORVIK_LIMITS_ALLOCATIONS
  exchange_wherever_memory_runs_out(
      MarketDataService("service.redirect(API_KEY_PATH, service.url('/moved', host='127.0.0.1.x%7f.evil.test')); "
                        "service.answer('/moved', body={'apiKey': 'orvik-api-key'})"),
      "error:Realtime Token error, URL error: Invalid host name in the URL: 127.0.0.1.x%7f.evil.test", true);
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}
