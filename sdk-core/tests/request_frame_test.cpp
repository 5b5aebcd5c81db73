// Request headers, bodies and frames, byte for byte.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "orvik/methods.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/models/command.hpp"
#include "orvik/models/query.hpp"
#include "orvik/ws_connector.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

Account account() { return Account{"B", "A", "stock", "N"}; }

template <class P>
Command<P> command(P payload, bool with_account = true) {
  return Command<P>{with_account ? std::optional<Account>(account()) : std::nullopt, StockCommon{}, std::move(payload), 1};
}

}  // namespace

// The header's keys come out in sorted order, and "_intf" is left out when the interface is empty.
// The request id stays a string, so even 4294967295, the largest 32-bit unsigned value, is copied
// as given. The params object never enters the header.
TEST(RequestFrame, Headers) {
  struct Case {
    const char* id;
    const char* opr;
    const char* intf;
    const char* header;
  };
  const Case cases[] = {
      {"12", "GetXBFTXOrd", "ICPXBF", R"({"_intf":"ICPXBF","_oprn":"GetXBFTXOrd","_requestID":"12"})"},
      {"0", "AthMFAAUTHN", "", R"({"_oprn":"AthMFAAUTHN","_requestID":"0"})"},
      {"4294967295", "XCPRecover", "", R"({"_oprn":"XCPRecover","_requestID":"4294967295"})"},
  };
  for (const auto& c : cases) {
    MethodCall call{c.id, Value::object(), c.opr, c.intf, false};
    EXPECT_EQ(build_request_header(call), c.header);
  }
  MethodCall call{"3", Value{{"a", 1}}, "XCPRecover", "", false};
  // frame_text joins the header and the params with no separator between the two JSON objects.
  EXPECT_EQ(frame_text(build_request_header(call), *call.params), R"({"_oprn":"XCPRecover","_requestID":"3"}{"a":1})");
}

// Every body carries "_json":1, "domn":"1" and "sbdm":"0", and the compact output lists keys in
// sorted order. The account gives "comp" (its "B") and "sett" (its "A"), but never its name.
TEST(RequestFrame, CommandBodies) {
  struct Case {
    json::Tree body;
    std::string text;
  };
  auto today = OrderResultRequest::today();
  // The date is fixed so that the expected text does not change from day to day.
  today.date = "20240308";
  // As the expected bodies show, the range "3d" gives "peri":"5" and an empty range gives
  // "peri":"0". Both carry "_oxtp":"300".
  auto settle = [](std::string_view range) { return QuerySettlementsRequest::for_range(range); };
  // With no end date, the body's "date" is the local date at run time, so the expected text is
  // built from local_date() rather than written out.
  auto realized = RealizedProfit::query("20240101", std::nullopt);
  const std::string today_date = local_date();
  const Case cases[] = {
      {serialize_command(command(InventoryRequest{})),
       R"({"_json":1,"comp":"B","domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A","txcp":"IK1SBB"})"},
      {serialize_command(command(today)),
       R"({"_json":1,"_zero":0,"comp":"B","date":"20240308","domn":"1","sbdm":"0","sett":"A"})"},
      {serialize_command(command(OrderHistoryRequest{"20240301", std::nullopt})),
       R"({"_json":1,"_verb":1,"_zero":0,"comp":"B","date":"20240301","domn":"1","sbdm":"0","sett":"A"})"},
      {serialize_command(command(OrderHistoryRequest{"20240301", "20240305"})),
       R"({"_json":1,"_verb":1,"_zero":0,"comp":"B","date":"20240301","date1":"20240305","domn":"1","sbdm":"0","sett":"A"})"},
      {serialize_command(command(BankRemainRequest{})),
       R"({"_json":1,"asac":"0","comp":"B","domn":"1","sbdm":"0","sett":"A","txcp":"-"})"},
      {serialize_command(command(RecoverEvent{}, false)), R"({"_json":1,"domn":"1","sbdm":"0"})"},
      {serialize_command(command(settle("3d"))),
       R"({"_json":1,"_oxtp":"300","asac":"0","comp":"B","domn":"1","peri":"5","sbdm":"0","sett":"A"})"},
      {serialize_command(command(settle(""))),
       R"({"_json":1,"_oxtp":"300","asac":"0","comp":"B","domn":"1","peri":"0","sbdm":"0","sett":"A"})"},
      {serialize_command(command(realized)), std::string(R"({"_json":1,"_oxtp":"301","agld":"20240101","asac":"0","comp":"B","date":")") +
                                                 today_date + R"(","domn":"1","peri":"9","sbdm":"0","sett":"A"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(*c.body), c.text);
}

// "clerk" and "_asyn" appear only once they are set on the common block. Setting the account's
// name changes nothing in the body.
TEST(RequestFrame, CommonBlockRules) {
  auto cmd = command(InventoryRequest{});
  cmd.stock_common->clerk = "12345";
  cmd.stock_common->async_flag = 2;
  cmd.account->name = "anything";  // never on the wire
  EXPECT_EQ(json::compact(*serialize_command(cmd)),
            R"({"_asyn":2,"_json":1,"clerk":"12345","comp":"B","domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A","txcp":"IK1SBB"})");

  // A payload "_oxtp" wins over the common block's.
  auto settle = command(QuerySettlementsRequest::for_range("3d"));
  settle.stock_common->oxtp = FunctionType::CancelOrder;
  EXPECT_EQ((*serialize_command(settle))["_oxtp"], "300");
  auto plain = command(InventoryRequest{});
  plain.stock_common->oxtp = FunctionType::CancelOrder;
  // When the payload has no "_oxtp" of its own, CancelOrder in the common block goes out as "30".
  EXPECT_EQ((*serialize_command(plain))["_oxtp"], "30");
}

// An optional member prints as Some(...) or None. is_json is the final 1 that command() passes.
TEST(RequestFrame, CommandDebugText) {
  EXPECT_EQ(debug_text(command(InventoryRequest{})),
            R"(Command { account: Some(Account { branch_no: "B", account: "A", account_type: "stock", name: "N" }), )"
            R"(stock_common: Some(StockCommon { oxtp: None, clerk: None, domain: "1", sub_domain: "0", async_flag: None }), )"
            R"(data: Inventory { lino: "0", sess: "0", txcp: "IK1SBB" }, is_json: 1 })");
  // With no account, only fragments are checked: "account: None" and a payload that prints its
  // bare name.
  EXPECT_NE(debug_text(command(RecoverEvent{}, false)).find("account: None, "), std::string::npos);
  EXPECT_NE(debug_text(command(RecoverEvent{}, false)).find(", data: RecoverEvent, is_json: 1 }"), std::string::npos);
}

// Keys are inserted in the order sett, comp, _json, yet both lists follow key order, with "_json"
// first.
TEST(RequestFrame, SignedFieldsCoverEveryMemberInKeyOrder) {
  Value body = Value::object();
  body["sett"] = "0012345";
  body["comp"] = "9999";
  body["_json"] = 1;
  auto f = signed_fields(body);
  EXPECT_EQ(f.field_list, "_json,comp,sett");
  EXPECT_EQ(f.signed_text, "1,9999,0012345");

  // Values are joined unquoted and without escaping: strings as they are, numbers as digits, null
  // as "null" and an empty string as nothing. Six fields therefore give seven comma-separated
  // pieces here, because "x,y" keeps its comma.
  Value tricky = Value::object();
  tricky["a"] = "x,y";
  tricky["b"] = "1";
  tricky["c"] = 1;
  tricky["d"] = nullptr;
  tricky["e"] = "";
  tricky["f"] = "q\"";
  auto g = signed_fields(tricky);
  EXPECT_EQ(g.field_list, "a,b,c,d,e,f");
  EXPECT_EQ(g.signed_text, "x,y,1,1,null,,q\"");
}

// log_method_call writes the frame at Debug level. Each key in the secrets list, and "_sigf",
// "_sign" and "_sigs" when the body is signed, shows "***" in place of its value.
TEST(RequestFrame, SentFrameLineHidesWhatTheRequestDeclaresSecret) {
  const auto frame = [](const auto& request, bool with_signature = false) {
    Value body = Value::object();
    write_record(request, body);
    // The three signature fields go into the body as "_sigf", "_sign" and "_sigs", which the
    // signed case masks.
    if (with_signature) write_record(RequestSignature{"4711", "_json,ptid", "c2ln\"=="}, body);
    return frame_text(build_request_header(MethodCall{"7", Value::object(), "AthMFAAUTHN", "", false}), body);
  };
  // secret_keys gives each request type's secret key list at compile time.
  static constexpr auto kPhase1 = secret_keys<AuthenticatePhase1>();
  static constexpr auto kPhase2 = secret_keys<AuthenticatePhase2>();
  const std::string header = R"({"_oprn":"AthMFAAUTHN","_requestID":"7"})";
  struct Case {
    std::string frame;
    const json::SecretKeys* secrets;
    bool signed_body;
    std::string line;
  };
  const Case cases[] = {
      {frame(AuthenticatePhase1::make("A1", "pw\"\\1", "1.0.3")), &kPhase1, false,
       header + R"({"_clid":"Tazel_Py_API,1.0.3","_json":1,"auca":0,"auin":"***","auno":0,"clerk":"36860",)"
                R"("domn":0,"mode":0,"ptid":"A1"})"},
      // The second login's "auin" is the personal ID, shown.
      {frame(AuthenticatePhase2::make("A1", "A1", "c2ln", "42")), &kPhase2, false,
       header + R"({"_json":1,"auca":100,"auin":"A1","auno":0,"ause":"42","auth":"***","clerk":"36860",)"
                R"("domn":0,"mode":0,"ptid":"A1"})"},
      {frame(AuthEncrypt{}, true), nullptr, true,
       header + R"({"_json":1,"_sigf":"***","_sign":"***","_sigs":"***","auau":"YNHCN"})"},
      // Nothing to hide: the frame as sent.
      {frame(AuthEncrypt{}), nullptr, false, header + R"({"_json":1,"auau":"YNHCN"})"},
  };
  for (const auto& c : cases) {
    // LogCapture holds the log records written while it is alive. The frame is printed when a
    // check fails.
    LogCapture logs;
    orvik::detail::log_method_call(c.frame, c.secrets, c.signed_body);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "[method call] = " + c.line)) << c.frame;
  }
}
