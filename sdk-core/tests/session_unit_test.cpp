// Session pieces that need no server: login bodies, account lists, events,
// durations and construction failures.
#include <gtest/gtest.h>

#include "orvik/models/account.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/sdk.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// Writes the record into a fresh JSON object so that its compact text can be compared as one
// string.
Value body(const auto& record) {
  Value obj = Value::object();
  write_record(record, obj);
  return obj;
}

// Unwraps both the parse and the read, so every reply text given to it must be valid JSON that
// reads as an AccountResponse.
AccountResponse response(std::string_view text) {
  return read_record<AccountResponse>(json::parse(text).value()).value();
}

// Flattens either outcome into one comparable string: "error:" plus the display text, or
// "branch/account/type/name;" per account. An empty success list gives "", which is distinct from
// any error.
std::string names(const Result<std::vector<Account>>& r) {
  if (!r) return "error:" + r.error().display();
  std::string out;
  for (const auto& a : r.value()) out += a.branch_no + "/" + a.account + "/" + a.account_type + "/" + a.name + ";";
  return out;
}

}  // namespace

// The expected bodies list keys in sorted order, with the quote in the password escaped. The clerk
// values are spliced in from the settings constants, so only their shape is pinned below.
TEST(LoginRequests, BodiesByteForByte) {
  const std::string cert_clerk(settings::kCertLoginClerk), dma_clerk(settings::kDmaLoginClerk);
  EXPECT_EQ(json::compact(body(AuthenticatePhase1::make("A123456789", "p\"w", "1.0.3"))),
            R"({"_clid":"Tazel_Py_API,1.0.3","_json":1,"auca":0,"auin":"p\"w","auno":0,"clerk":")" + cert_clerk +
                R"(","domn":0,"mode":0,"ptid":"A123456789"})");
  EXPECT_EQ(json::compact(body(AuthenticatePhase2::make("A1", "A1", "c2ln", "42"))),
            R"({"_json":1,"auca":100,"auin":"A1","auno":0,"ause":"42","auth":"c2ln","clerk":")" + cert_clerk +
                R"(","domn":0,"mode":0,"ptid":"A1"})");
  EXPECT_EQ(json::compact(body(DMAAuthenticate::make("A1", "pw", "1.0.3"))),
            R"({"_clid":"Tazel_Py_API,1.0.3","_json":1,"auin":"pw","auno":0,"clerk":")" + dma_clerk + R"(","ptid":"A1"})");
  EXPECT_EQ(json::compact(body(AuthEncrypt{})), R"({"_json":1,"auau":"YNHCN"})");
  // The certificate clerk must be five characters long and share its first four with the DMA clerk
  // while still differing from it.
  ASSERT_EQ(cert_clerk.size(), 5u);
  EXPECT_EQ(cert_clerk.substr(0, 4), dma_clerk.substr(0, 4));
  EXPECT_NE(cert_clerk, dma_clerk);
}

// No debug text may contain the password or the signature.
TEST(LoginRequests, DebugTextsHideSecrets) {
  const std::string p1 = debug_text(AuthenticatePhase1::make("A1", "hunter2", "1.0.3"));
  const std::string p2 = debug_text(AuthenticatePhase2::make("A1", "A1", "SIGNATURE", "42"));
  const std::string dma = debug_text(DMAAuthenticate::make("A1", "hunter2", "1.0.3"));
  for (const auto* text : {&p1, &p2, &dma}) {
    EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
    EXPECT_EQ(text->find("SIGNATURE"), std::string::npos) << *text;
  }
  // Phase 1 must show the password masked as "***".
  EXPECT_NE(p1.find("password: \"***\""), std::string::npos) << p1;
  // An rfind starting at position 0 can only match at the start, so a result of 0 is a starts-with
  // check on the field order.
  EXPECT_EQ(p1.rfind("AuthenticatePhase1 { domn: 0, mode: 0, auca: 0, personal_id: \"A1\", auno: 0, ", 0), 0u) << p1;
}

TEST(AccountLists, CertificateLogin) {
  struct Case {
    const char* reply;
    const char* result;
  };
  // From the first reply, only 111 and 666 are kept. 222 has domn 2, 333 has mode 10000, 444 lacks
  // chst_25, and 555 has chst_25 set to 1. 666 keeps mode 3. A list with nothing eligible is an
  // empty success. A missing or non-object XPPPARTYS is the no-data error. An entry without name
  // fails with the missing field named.
  const Case cases[] = {
      {R"({"XPSAUTHN":{"ptid":"A"},"XPPPARTYS":{"XPPPARTYS":[
          {"comp":6460,"ptid":"111","domn":1,"mode":0,"chst_25":0,"name":"甲"},
          {"comp":6460,"ptid":"222","domn":2,"mode":0,"chst_25":0,"name":"x"},
          {"comp":6460,"ptid":"333","domn":1,"mode":10000,"chst_25":0,"name":"x"},
          {"comp":6460,"ptid":"444","domn":1,"mode":0,"name":"x"},
          {"comp":6460,"ptid":"555","domn":1,"mode":0,"chst_25":1,"name":"x"},
          {"comp":7000,"ptid":"666","domn":1,"mode":3,"chst_25":0,"name":"乙"}]}})",
       "6460/111/stock/甲;7000/666/stock/乙;"},
      {R"({"XPSAUTHN":{"ptid":"A"},"XPPPARTYS":{"XPPPARTYS":[{"comp":1,"ptid":"2","domn":2,"mode":0,"name":"x"}]}})",
       ""},
      {R"({"XPSAUTHN":{"ptid":"A"}})", "error:查無資料"},
      {R"({"XPSAUTHN":{"ptid":"A"},"XPPPARTYS":"text"})", "error:查無資料"},
      {R"({"XPSAUTHN":{"ptid":"A"},"XPPPARTYS":{"XPPPARTYS":[{"comp":1,"ptid":"2","domn":1,"mode":0}]}})",
       "error:回傳格式解析失敗, 原因 missing field `name` 請洽所屬營業員"},
  };
  // The reply is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(names(account_list_from_reply(response(c.reply))), c.result) << c.reply;
}

TEST(AccountLists, DirectMarketAccess) {
  // A null lmor leaves the field out of XPSAUTHN entirely.
  auto reply = [](const char* lmor, const char* entries) {
    std::string auth = lmor ? std::string(R"({"ptid":"A","lmor":")") + lmor + "\"}" : R"({"ptid":"A"})";
    return response(std::string(R"({"XPSAUTHN":)") + auth + R"(,"XPPPARTYS":{"XPPPARTYS":[)" + entries + "]}}");
  };
  const char* match = R"({"comp":1,"ptid":"111","domn":1,"mode":0,"chst_25":0,"chmm_21":"10.0.0.5","name":"n"})";
  // Differs from match only by a trailing space in chmm_21, and it is dropped, so the IP
  // comparison is exact.
  const char* other = R"({"comp":1,"ptid":"222","domn":1,"mode":0,"chst_25":0,"chmm_21":"10.0.0.5 ","name":"n"})";
  const char* untradable = R"({"comp":1,"ptid":"333","domn":2,"mode":0,"chst_25":0,"chmm_21":"10.0.0.5","name":"n"})";
  const char* empty_ip = R"({"comp":1,"ptid":"444","domn":1,"mode":0,"chst_25":0,"chmm_21":"","name":"n"})";
  struct Case {
    Result<std::vector<Account>> result;
    const char* expected;
  };
  const std::string both = std::string(match) + "," + other;
  const Case cases[] = {
      {account_list_from_dma_reply(reply("from //10.0.0.5", both.c_str())), "1/111/stock/n;"},
      {account_list_from_dma_reply(reply("a//b//10.0.0.5", match)), "1/111/stock/n;"},
      {account_list_from_dma_reply(reply("a///10.0.0.5", match)), "1/111/stock/n;"},
      {account_list_from_dma_reply(reply("from //10.0.0.6", match)), "error:您無申請DMA權限或與申請IP不符，請與營業員聯絡"},
      {account_list_from_dma_reply(reply("from //10.0.0.5", untradable)), "error:無簽署完成API使用風險暨聲明書帳號，請與營業員聯絡"},
      {account_list_from_dma_reply(reply("ends with //", empty_ip)), "1/444/stock/n;"},
      {account_list_from_dma_reply(reply("no slashes", match)), "error:Login Error, 您的登入IP不符，請聯絡營業員"},
      {account_list_from_dma_reply(reply(nullptr, match)), "error:Login Error, 您的登入IP不符，請聯絡營業員"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.result), c.expected);
}

TEST(Events, CodesAndMessages) {
  struct Case {
    EventCode event;
    const char* code;
    const char* message;
  };
  // Plain kinds convert to fixed code and message pairs. ChangePass uses its given text as the
  // message. UserDefTooLong places its text inside a fixed notice.
  const Case cases[] = {
      {EventCode::Kind::LoggedIn, "200", "logged in"},
      {EventCode::Kind::Connected, "100", "connected"},
      {EventCode::Kind::Disconnect, "300", "disconnect"},
      {EventCode::Kind::ManualDisconnect, "302", "manual disconnect"},
      {EventCode::Kind::PongMissed, "301", "pong missed"},
      {EventCode::Kind::GeneralError, "500", "error"},
      {EventCode(EventCode::Kind::ChangePass, "請變更密碼，期限"), "201", "請變更密碼，期限"},
      {EventCode(EventCode::Kind::UserDefTooLong, "abcdefghijkl"), "400",
       "[委託單資訊] 自訂欄位長度超過10位元，您的文字[abcdefghijkl]，系統將進行自動截取；請檢視自訂欄位的長度。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.code(), c.code);
    EXPECT_EQ(c.event.message(), c.message);
  }
}

TEST(Events, PasswordNoticeText) {
  struct Case {
    const char* info;
    std::optional<std::string> notice;
  };
  // A notice exists whenever auec is present, even when empty, and is auec, a full-width comma,
  // then auea or nothing. Without auec the result is nullopt even if auea is set.
  const Case cases[] = {
      {R"({"ptid":"A1","auec":"20991231","auea":"請變更"})", "20991231，請變更"},
      {R"({"ptid":"A1","auec":"20991231"})", "20991231，"},
      {R"({"ptid":"A1","auec":"","auea":""})", "，"},
      {R"({"ptid":"A1","auea":"請變更"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags any failure with the info text being read.
    SCOPED_TRACE(c.info);
    EXPECT_EQ(password_notice(read_record<AccountInfo>(json::parse(c.info).value()).value()), c.notice);
  }
}

TEST(DurationText, Forms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The largest unit not above the value is chosen, and fraction digits are kept only as needed.
  // For example, 1500ms gives "1.5s", 12,345,678ns gives "12.345678ms", and 1,000,000,001ns keeps
  // all nine digits. The micro sign is written as its UTF-8 bytes, and zero prints as "0ns".
  const Case cases[] = {
      {seconds(2), "2s"},           {milliseconds(1500), "1.5s"},   {milliseconds(1200), "1.2s"},
      {milliseconds(250), "250ms"}, {nanoseconds(12'345'678), "12.345678ms"}, {microseconds(850), "850\xC2\xB5s"},
      {nanoseconds(999), "999ns"},  {nanoseconds(1'000'000'001), "1.000000001s"}, {nanoseconds(0), "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

// The reasons the README gives for a URL that is no URI, each before any
// connect.
TEST(SessionCreation, AUrlThatIsNoUriGivesItsReason) {
  // Empty and scheme-less inputs give "mismatch". The others cover bracketed hosts and
  // percent-encoding in the path, host, query and fragment, plus stray characters after a valid
  // prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "mismatch"},
      {"", "mismatch"},
      {"//host/x", "mismatch"},
      {"wss://[::1/x", "mismatch"},
      {"wss://[::1:8443/x", "mismatch"},
      {"wss://[fe80::1%25eth0]/x", "mismatch"},
      {"wss://[fe80::1", "need more"},
      {"wss://[", "invalid"},
      {"wss://[::1:44321/x", "invalid"},
      {"wss://h/x%zz", "invalid"},
      {"wss://h/x#%4", "invalid"},
      {"wss://h%zz/x", "invalid"},
      {"wss://h/x?a=%zz", "bad hexdig in pct-encoding"},
      {"wss://h/x?a=%4z", "bad hexdig in pct-encoding"},
      {"wss://h/x?a=%4", "missing hexdig in pct-encoding"},
      {"wss://h /x", "leftover"},
      {"wss://h/x\x7f", "leftover"},
      {"wss://h/x|", "leftover"},
      {"wss://h/x#a#b", "leftover"},
  };
  for (const auto& [url, reason] : cases) {
    // A fresh channel is made per case so that no case shares a sender with another.
    auto [tx, rx] = util::channel<CallbackMsg>();
    auto made = Sdk::create("1.0.3", url, tx);
    ASSERT_FALSE(made.ok()) << url;
    // The displayed error is the fixed prefix followed by the parser's reason text.
    EXPECT_EQ(made.error().display(), std::string("ConfigUrl error, ") + reason) << url;
  }
}

TEST(SessionCreation, BadUrlAndUnreachableServer) {
  auto [tx, rx] = util::channel<CallbackMsg>();
  auto bad = Sdk::create("1.0.3", "not a url", tx);
  ASSERT_FALSE(bad.ok());
  // A bad URL surfaces as an SdkError, not some other error type.
  ASSERT_TRUE(bad.error().is<SdkError>());
  EXPECT_EQ(bad.error().display().rfind("ConfigUrl error, ", 0), 0u) << bad.error().display();

  // The test relies on nothing listening on loopback port 1, so a well-formed URL gets past
  // parsing and fails at the connection attempt.
  auto unreachable = Sdk::create("1.0.3", "ws://127.0.0.1:1/TASP/XCPXWS", tx);
  ASSERT_FALSE(unreachable.ok());
  // The connection error names the full URL it tried.
  EXPECT_EQ(unreachable.error().display(), "URL error: Unable to connect to ws://127.0.0.1:1/TASP/XCPXWS");
}
