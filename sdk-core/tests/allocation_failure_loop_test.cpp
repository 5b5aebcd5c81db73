// Memory that runs out at one step of a path a received tree takes, and
// never comes back: for N = 0, 1, 2, ... the N+1-th allocation of the
// path's thread and every later one fail, until a run needs no more than N.
// At every N the process lives and the path ends with its result, its
// reading error or std::bad_alloc. Once memory is out, even freeing a
// container that asks for room fails, so a tree that some holder frees the
// usual way ends the process here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "allocation_loop.hpp"
#include "op_names.hpp"
#include "orvik/base/error.hpp"
#include "orvik/models/account.hpp"
#include "orvik/orvik_sdk/dma_auth.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/types.hpp"
#include "orvik/ws_connector.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"

using namespace orvik;
using json::Value;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

using loop::at_every_step;
using loop::EveryLine;

// ---- texts of outcomes, made with memory to spare ---------------------------------

template <class T>
std::string text_of(const T& v) {
  // Picks the text at compile time by type: a string as it is, a bool as a word, a model through
  // models::debug_text, and anything else as a range, each element printed in turn and followed by
  // ", ". For example, a vector of "a" and "b" gives "[a, b, ]".
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (requires { models::debug_text(v); }) {
    return models::debug_text(v);
  } else {
    std::string out = "[";
    for (const auto& e : v) out += text_of(e) + ", ";
    return out + "]";
  }
}

// Success and failure become one string, "ok: ..." or "error: " plus the error's display text, so
// one string equality checks both the value and the kind of outcome.
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "ok: " + text_of(r.value()) : "error: " + r.error().display();
}

// A plain overload, so overload resolution takes it over the template for a Result<json::Tree>. It
// prints the tree as compact JSON, because a tree has no debug_text.
std::string text_of(const Result<json::Tree>& r) {
  return r ? "ok: " + json::compact(*r.value()) : "error: " + r.error().display();
}

// ---- reply bodies ---------------------------------------------------------------------------

constexpr const char* kOk = R"("TAStatus":{"date":"20261214","time":"130136","code":0,"count":1,"cause":"","erro":"0"})";

// Puts the status block first and the given members after it, inside one pair of braces. An empty
// rest gives a reply that holds the status block alone, which forms_of uses as one of its forms.
std::string body(const std::string& rest) { return std::string("{") + kOk + (rest.empty() ? "" : "," + rest) + "}"; }

// Each record text ends in its closing brace. The notice frames below cut that last character off
// to add members inside the record.
const std::string kOrder =
    R"({"_oxtp":0,"domn":1,"date":"20261214","lino":0,"sess":0,"txse":"00000001","comp":6460,"sett":"9809789",)"
    R"("comm":"A0001","asty":1,"mark":"TAIEX","symb":"2330","losh":1,"txpt":0,"txpr":500.0,"txsh":1000,"txcn":0,)"
    R"("txst":50,"txtr":0,"ttpt":null,"txvp":null,"txun":null,"txvs":null,"txex":1000,"txem":500000,"ttov":null,)"
    R"("ttor":null,"clor":"mine","tttm":"130136552","txtm":"130136551","ttec":null,"txec":null})";
const std::string kOrder2 =
    R"({"_oxtp":30,"domn":1,"date":"20261214","lino":0,"sess":0,"txse":"00000008","comp":6460,"sett":"9809789",)"
    R"("comm":"A0008","asty":1,"mark":"TAIEX","symb":"1101","losh":1,"txpt":2,"txpr":null,"txsh":0,"txcn":0,)"
    R"("txst":30,"txtr":0,"ttpt":null,"txvp":null,"txun":null,"txvs":0,"txex":0,"txem":0,"ttov":1000,"ttor":null,)"
    R"("clor":null,"tttm":"130136552","txtm":"130136552","ttec":null,"txec":null})";
const std::string kFill =
    R"({"date":"20261214","comp":6460,"sett":"9809789","comm":"A0001","symb":"2330","losh":1,"txtr":0,)"
    R"("txse":"00000001","clor":"mine","fxse":"00000001","agpr":500,"agsh":1000,"fxpr":500,"fxtm":"130136552"})";
const std::string kFill2 =
    R"({"date":"20261214","comp":6460,"sett":"9809789","comm":"A0006","symb":"2603","losh":2,"txtr":10,)"
    R"("txse":"00000006","clor":null,"fxse":"00000006","agpr":90,"agsh":1000,"fxpr":90,"fxtm":"130136552"})";
// Two records joined by a comma with no brackets, so reply_to can splice them into a list.
const std::string kBatch =
    R"({"_oxtp":10,"date":"20261214","comp":6460,"sett":"9809789","txse":"B0000001"},)"
    R"({"_oxtp":20,"date":"20261214","comp":6460,"sett":"9809789","txse":"B0000002"})";
// A member, key and value, rather than a whole object, because body() places it beside the status
// block.
const std::string kGauges =
    R"("XBIFSINSS":{"XBIFSINSS":[{"symb":"2330","XPIGAUGES":{"XPIGAUGES":[)"
    R"({"ggno":1,"symb":"2330","ggdd":"20261214","ggso":500000,"ggsr":498000,"gglo":null,"gglr":null,"ggif":0},)"
    R"({"ggno":3,"symb":"2330","ggdd":"20261214","ggso":1000000,"ggsr":999000,"gglo":2000000,"gglr":1998000,)"
    R"("gglx":60,"ggsx":90}]}}]})";
// Also a member list for body(). LoginReplies reads it with both account readers.
const std::string kAccounts =
    R"("XPSAUTHN":{"ptid":"A123456789","auec":"20991231","auea":"\u8acb\u65bc\u671f\u9650","lmor":"login from //127.0.0.1",)"
    R"("ausq":0},"XPPPARTYS":{"XPPPARTYS":[)"
    R"({"comp":6460,"ptid":"9809789","domn":1,"mode":0,"chmm_21":"127.0.0.1","chst_25":0,"name":"\u6e2c\u8a66"},)"
    R"({"comp":6460,"ptid":"9809790","domn":1,"mode":0,"chmm_21":"10.0.0.8","chst_25":0,"name":"\u6e2c\u8a66"}]})";

// A realistic reply to operation Op, records and all.
template <class Op>
std::string reply_to() {
  using namespace ops;
  // The reply is chosen at compile time from the operation's type. Operations that share a reader
  // share a reply.
  if constexpr (std::is_same_v<Op, OrderResults> || std::is_same_v<Op, OrderHistory>) {
    return body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "," + kOrder2 + "]}");
  } else if constexpr (std::is_same_v<Op, FilledHistory>) {
    return body(R"("XBFTXFILS":{"XBFTXFILS":[)" + kFill + "," + kFill2 + "]}");
  } else if constexpr (std::is_same_v<Op, Settlement>) {
    // The second date's list is empty, so a reader also meets an empty list inside a well-formed
    // reply.
    return body(R"("XBBOPACCS":{"ptid":"9809789","comp":6460,"XBBOPACCS":[)"
                R"({"date":"20261214","XBBOPLDRS":{"XBBOPLDRS":[{"setd":"20261216","cror1":788800,"crtx10":1124,)"
                R"("cror1000":789924,"crtx20":0,"dbor1":398200,"crmx10":567,"dbor1000":396439,"crmx20":1194,)"
                R"("curr":"NTD"}]}},{"date":"20261211","XBBOPLDRS":{"XBBOPLDRS":[]}}]})");
  } else if constexpr (std::is_same_v<Op, MarginQuota> || std::is_same_v<Op, DayTradeInfo>) {
    return body(kGauges);
  } else if constexpr (std::is_same_v<Op, Inventories>) {
    return body(R"("XBFTXACC":{"XBBACCFSS":{"XBBACCFSS":[)"
                R"({"date":"20261214","ptid":"9809789","comp":6460,"symb":"2330","fsno":0,"fsda":0,"fsdo":1000,)"
                R"("fsdr":1000,"fsdm":500000,"fsdz":600,"fsca":600,"fsco":400,"fscr":400,"fscm":208200,"fsde":0,)"
                R"("fsdb":0,"fsdv":0,"fsdn":0,"fsdw":0,"fsce":0,"fscb":0,"fscv":0,"fscn":0},)"
                R"({"date":"20261214","ptid":"9809789","comp":6460,"symb":"2317","fsno":3,"fsda":0,"fsdo":2000,)"
                R"("fsdr":2000,"fsdm":200000,"fsdz":2000,"fsca":2000,"fsco":0,"fscr":0,"fscm":0,"fsde":0,)"
                R"("fsdb":0,"fsdv":0,"fsdn":0,"fsdw":0,"fsce":0,"fscb":0,"fscv":0,"fscn":0}]}})");
  } else if constexpr (std::is_same_v<Op, BankBalance>) {
    return body(R"("XBBASLDRS":{"XBBASLDRS":[{"XBBASLDRS":{"XBBASLDRS":[)"
                R"({"comp":6460,"sett":"9809789","curr":"USD","dbor":25000,"dbpr":25000},)"
                R"({"comp":6460,"sett":"9809789","curr":"TWD","dbor":10000000,"dbpr":8827032}]}}]})");
  } else if constexpr (std::is_same_v<Op, Maintenance>) {
    return body(R"("XPXFIAST":{"scvd":"20261214","comp":6460,"ptid":"9809789","dbor":200000,"cror":100000,)"
                R"("dbpr":90000,"dbba":100000,"crpr":120000,"scrn":177.27,"XPXFSINSS":{"XPXFSINSS":[)"
                R"({"symb":"2317","cixx":"A0003","txtr":3,"txsh":2000,"m2mp":100.0,"txpr":100.0,"dbtx":0.0,)"
                R"("crpr":120000,"m2tp":166.67,"crif":0.0},{"symb":"2317","cixx":"A0004","txtr":4,"txsh":1000,)"
                R"("m2mp":100.0,"txpr":100.0,"dbtx":0.0,"dbpr":90000,"dbba":100000.0,"m2tp":190.0,"dbif":0.0}]}})");
  } else if constexpr (std::is_same_v<Op, Unrealized>) {
    return body(R"("XBBASLDRS":{"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[)"
                R"({"date":"20261214","sett":"9809789","comp":6460,"symb":"2330","losh":1,"astr":0,"aspr":500.0,)"
                R"("asvs":600,"assh":600,"jodo30060":12300,"joco30060":0},)"
                R"({"date":"20261214","sett":"9809789","comp":6460,"symb":"2317","losh":2,"astr":4,"aspr":100.0,)"
                R"("asvs":1000,"assh":1000,"jodo30060":0,"joco30060":0}]}}]})");
  } else if constexpr (std::is_same_v<Op, Realized> || std::is_same_v<Op, RealizedSummary>) {
    return body(R"("XBBOPACCS":{"ptid":"9809789","comp":6460,"XBBOPACCS":[{"XBBOPRNSS":{"XBBOPRNSS":[)"
                R"({"date":"20261214","comp":6460,"sett":"9809789","symb":"2330","losh":2,"opsh":400,"oppr":520.5,)"
                R"("astr":0,"XBBOPAST":[{"jodo10060":8200,"joco10060":0}]},)"
                R"({"date":"20261214","comp":6460,"sett":"9809789","symb":"2603","losh":2,"opsh":1000,"oppr":90.0,)"
                R"("astr":10,"XBBOPAST":[{"jodo10060":1200,"joco10060":0}]}]}}]})");
  } else if constexpr (std::is_same_v<Op, BatchList>) {
    return body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kBatch + "]}");
  } else if constexpr (std::is_same_v<Op, BatchDetail>) {
    // The orders of one batch.
    return body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "," + kOrder2 + "]}");
  } else if constexpr (std::is_same_v<Op, PlaceOrder> || std::is_same_v<Op, CancelOrder> ||
                       std::is_same_v<Op, ModifyPrice> || std::is_same_v<Op, ModifyQuantity>) {
    // A single order record under its own key, not inside a list.
    return body(R"("XBFTXORD":)" + kOrder);
  } else {
    // sizeof(Op) == 0 is false for any complete type, so this fires only when the branch is
    // instantiated. read_every_form instantiates every_form_of for every entry of ops::All, so an
    // operation that matches no branch stops the build.
    static_assert(sizeof(Op) == 0, "a reply for every operation");
  }
}

// Batch changes answer in a form of their own.
template <class Op>
  requires(Op::family == ops::Family::Batches && requires { Op::send; })
std::string reply_to() {
  // Batch operations that have a send member match this constrained overload, which overload
  // resolution prefers to the unconstrained one. Their reply carries a TASystem block beside the
  // orders.
  return body(R"("TASystem":{"oprn":"BatXBFTXOrd"},"XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "," + kOrder2 + "]}");
}

// ---- hostile forms ----------------------------------------------------------------------------

struct Form {
  // Names the form in SCOPED_TRACE and test output; it includes the JSON pointer of the node that
  // was changed.
  std::string name;
  // The whole reply with one node replaced, kept as a Value so that each run builds a fresh tree
  // from it.
  Value body;
};

// Three elements or members: enough that freeing the container asks for room.
Value three_of(const Value& v, bool as_map) {
  // A list gives its first element and any other value gives itself; that element is then repeated
  // three times. For example, [x, y] as a map becomes {"a":x,"b":x,"c":x}, and as a list it
  // becomes [x,x,x].
  Value out = as_map ? Value::object() : Value::array();
  const Value element = v.is_array() && !v.empty() ? v.front() : v;
  for (const char* key : {"a", "b", "c"}) {
    if (as_map) {
      out[key] = element;
    } else {
      out.push_back(element);
    }
  }
  return out;
}

// Walks the reply depth first. For each map or list at the JSON pointer path, it appends a copy of
// the whole reply with only that node replaced. Scalars end the walk.
void add_forms(const Value& whole, const Value& at, const std::string& path, std::vector<Form>& out) {
  if (!at.is_structured()) return;
  // An empty path is the pointer to the whole document.
  const Value::json_pointer ptr(path);
  auto with = [&](std::string name, Value replacement) {
    // A copy each time, so every form differs from the reply at exactly one place.
    Value changed = whole;
    changed[ptr] = std::move(replacement);
    out.push_back({std::move(name) + " at " + (path.empty() ? "/" : path), std::move(changed)});
  };
  // The root gets no shape swap. Only nodes below it are turned from list to map or from map to
  // list.
  if (!path.empty()) {
    if (at.is_array()) {
      with("a map where a list stands", three_of(at, true));
    } else {
      with("a list where a map stands", three_of(at, false));
      with("a map of maps where a record stands", three_of(at, true));
    }
  }
  if (at.is_object()) {
    Value beside = at;
    // A three-element list, like the ones three_of builds, so that freeing the unread member also
    // asks for room.
    beside["junk"] = Value::array({0, 0, 0});
    with("an unread member", std::move(beside));
    for (auto it = at.begin(); it != at.end(); ++it) {
      // The status block is skipped here; forms_of adds its own forms of it.
      if (it.key() == "TAStatus") continue;
      add_forms(whole, it.value(), path + "/" + it.key(), out);
    }
  } else {
    // The first element stands for every one of a list.
    if (!at.empty()) add_forms(whole, at.front(), path + "/0", out);
  }
}

// The reply as it comes, and its hostile forms: a map where a list or record
// stands, a list where a map stands, an unread member beside the records, a
// status block only.
std::vector<Form> forms_of(const std::string& text) {
  // The texts are fixed and expected to parse, so the value is taken without a check.
  const Value whole = *json::parse(text).value();
  // The unchanged reply must come first, because every_form_of tells it apart by its address as
  // forms.front().
  std::vector<Form> out{{"the reply", whole}, {"a status block only", *json::parse(body("")).value()}};
  // The status block in its list form, read as the map is.
  Value listed = whole;
  // The same fields as the map form, in a list, so the status check can be compared on both
  // shapes.
  listed["TAStatus"] = Value::array({"20261214", "130136", 0, 1, "", "0"});
  out.push_back({"a status block that is a list", std::move(listed)});
  add_forms(whole, whole, "", out);
  return out;
}

// ---- the readers of every operation ------------------------------------------------------------

const models::Account kAccount{"6460", "9809789", "stock", "n"};

// The operation's reader with what it takes after the body.
template <class Op>
auto read_body(json::Tree body) {
  // The branches are tested in order. A reader that takes an account gets kAccount; one that takes
  // only the body gets that; any other is given the request built for the trading date "20261214".
  if constexpr (std::is_invocable_v<decltype(Op::read), json::Tree, const models::Account&>) {
    return Op::read(std::move(body), kAccount);
  } else if constexpr (std::is_invocable_v<decltype(Op::read), json::Tree>) {
    return Op::read(std::move(body));
  } else {
    return Op::read(std::move(body), Op::request(ops::TradingDate{"20261214"}));
  }
}

// What the session does with a reply that came: the status check, then the
// operation's reader.
template <class Op>
auto read_reply(json::Tree reply) {
  using Out = decltype(read_body<Op>(json::Tree()));
  // The status check runs before the reader, as a session does. Its error is turned into the
  // reader's own result type Out, so both paths return the same type.
  auto checked = check_response(std::move(reply));
  if (!checked) return Out(checked.error());
  return read_body<Op>(std::move(checked.value()));
}

// Reads every form of the operation's reply under every budget: a run that
// ends by itself ends as it does with memory to spare.
template <class Op>
void every_form_of() {
  const std::vector<Form> forms = forms_of(reply_to<Op>());
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The outcome with memory to spare, against which every budgeted run of this form is compared.
    const std::string whole = text_of(read_reply<Op>(Value(form.body)));
    // The reply as it comes reads: the loop runs the reader's whole way.
    if (&form == &forms.front()) EXPECT_EQ(whole.rfind("ok: ", 0), 0u) << whole;
    // The first lambda builds a fresh tree on each run, because the reader consumes the tree it is
    // given. The check ignores its second argument and asks for the same text as the whole run.
    at_every_step([&] { return json::Tree(Value(form.body)); },
                  [](json::Tree reply) { return read_reply<Op>(std::move(reply)); },
                  [&](const auto& got, bool) { EXPECT_EQ(text_of(got), whole); });
    // Stops after a fatal failure instead of running the remaining forms on top of it.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Operation I of the list, unless an earlier one reads with the same reader.
template <std::size_t I>
bool first_with_its_reader() {
  using Op = std::tuple_element_t<I, ops::All>;
  // An immediately invoked template lambda over the indices 0..I-1. The types of read are compared
  // first, so == only compiles between readers of the same type. For I = 0 the fold over || is
  // false, which makes the first operation count as first. If operations 3 and 5 share a reader,
  // index 5 gives false.
  return []<std::size_t... J>(std::index_sequence<J...>) {
    const auto same = []<class Other>() {
      if constexpr (std::is_same_v<decltype(Other::read), decltype(Op::read)>) {
        return Other::read == Op::read;
      } else {
        return false;
      }
    };
    return !(same.template operator()<std::tuple_element_t<J, ops::All>>() || ...);
  }(std::make_index_sequence<I>{});
}

// The operations whose readers the loop reads with: each reader once.
std::vector<std::size_t> reading_operations() {
  // A fold over every index of ops::All that keeps the first operation for each reader. That gives
  // each reader exactly one test case.
  std::vector<std::size_t> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((first_with_its_reader<I>() ? out.push_back(I) : void()), ...);
  }(std::make_index_sequence<std::tuple_size_v<ops::All>>{});
  return out;
}

void read_every_form(std::size_t index) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? every_form_of<std::tuple_element_t<I, ops::All>>() : void()), ...);
  }(std::make_index_sequence<std::tuple_size_v<ops::All>>{});
}

// The parameter is an index into ops::All, taken from reading_operations().
class OperationReader : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OperationReader, EveryFormUnderEveryBudget) {
  const EveryLine lines;
  read_every_form(GetParam());
}

// Each case is named after its operation by ops_names::name_at.
INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, OperationReader, ::testing::ValuesIn(reading_operations()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return ops_names::name_at(info.param);
                         });

// ---- inbound messages: classification and dispatch -----------------------------------------------

constexpr const char* kReplyHeader = R"({"_oprn":"GetXBFTXOrd","_requestID":"7","Z":0,"_code":0})";
// The two notice headers differ only in their topic; a frame is a header followed directly by a
// body.
constexpr const char* kOrderNotice = R"({"_c":"TWSE","_t":"orvik.push.XBFTXORD","U":"A123456789"})";
constexpr const char* kFillNotice = R"({"_c":"TWSE","_t":"orvik.push.XBFTXFIL","U":"A123456789"})";

struct Inbound {
  const char* name;
  // A header object and a body object back to back, with no separator, passed as one text to
  // detail::handle_inbound_text.
  std::string frame;
  // A call "7" waits, or waited and is gone: its caller no longer waits.
  enum class Call { None, Waits, Gone } call = Call::None;
};

// Frames without a call setting leave "7" unregistered; that is how "a reply whose request ID no
// call holds" differs from "a reply". kReplyHeader carries request ID "7", the ID that waiting_for
// registers.
const Inbound kInbound[] = {
    {"a reply", kReplyHeader + body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "," + kOrder2 + "]}"),
     Inbound::Call::Waits},
    {"a reply beside an unread member",
     kReplyHeader + body(R"("junk":[0,0,0],"XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "]}"), Inbound::Call::Waits},
    {"a reply whose request ID no call holds", kReplyHeader + body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "]}")},
    {"a reply to a call that has ended", kReplyHeader + body(R"("XBFTXORDS":{"XBFTXORDS":[)" + kOrder + "]}"),
     Inbound::Call::Gone},
    {"an order notice", kOrderNotice + kOrder},
    {"an order-change notice", kOrderNotice + kOrder2},
    {"a rejected order notice",
     kOrderNotice + kOrder.substr(0, kOrder.size() - 1) + R"(,"txen":"E01","txec":"rejected"})"},
    {"an order notice beside an unread member", kOrderNotice + kOrder.substr(0, kOrder.size() - 1) +
                                                    R"(,"junk":[0,0,0]})"},
    {"a fill notice", kFillNotice + kFill},
    {"a fill notice that cannot be read", std::string(kFillNotice) + R"({"date":"20261214","agsh":[0,0,0]})"},
    {"a calendar notice",
     R"({"_c":"TWSE","_t":"orvik.push.NGCCALND","U":""}{"domn":1,"sbdm":0,"lino":0,"mark":"TAIEX","sess":0,)"
     R"("c15":{"tmno":1,"stts":2,"sust":0,"next":"0900","prev":"1330","start":"0830","finish":"1345"}})"},
    {"a system message",
     R"({"_c":"SYS","_t":"orvik.sys","Z":0,"_code":9,"_mesg":"\u7dad\u8b77","_time":"0900"}{"note":"maintenance"})"},
    {"an unknown topic", R"({"_c":"TWSE","_t":"orvik.push.XBFTXNEW","U":"A123456789"}{"a":[1,2,3],"b":{"c":1}})"},
    {"a header that is no header's", R"({"_intf":"ICPXBF","_atom":"x","Z":1}{"a":[1,2,3]})"},
    {"a reply whose header and status block are lists",
     R"(["GetXBFTXOrd","7",0,0,null,null,null]{"TAStatus":["20261214","130136",0,1,"","0"],"XBFTXORDS":)"
     R"({"XBFTXORDS":[)" + kOrder + "," + kOrder2 + "]}}",
     Inbound::Call::Waits},
    {"a header that cannot be read",
     R"({"_requestID":"7","_oprn":"GetXBFTXOrd","Z":[0,0,0],"_code":0}{"XBFTXORDS":{"XBFTXORDS":[0,0,0]}})",
     Inbound::Call::Waits},
};

// What one frame left behind: what reached call "7" and the callbacks.
struct Left {
  // One of "gone", "waits", "ended", "reply <compact JSON>" or "error <display>", as left_by
  // writes it.
  std::string call;  // "waits", "gone", or what its caller got
  std::vector<std::string> callbacks;
};

// The kind as its number, then the error, order and fill, each only if present. The result is
// compared as a string against the run with memory to spare.
std::string text_of(const CallbackMsg& m) {
  std::string out = std::to_string(static_cast<int>(m.kind));
  if (m.error) out += " error " + *m.error;
  if (m.order) out += " " + models::debug_text(*m.order);
  if (m.filled) out += " " + models::debug_text(*m.filled);
  return out;
}

struct Waiting {
  // Each Waiting holds its own registry, so no run sees a call left over by another.
  transport::WaitingCallRegistry registry{kReceivedBodyLines};
  // Set only while a caller waits on "7": empty for a frame with no call and for a call that is
  // gone.
  std::optional<transport::ReplyReceiver> reply;
  // Kept in an optional so that the sender from util::channel can be put in after the struct is
  // built.
  std::optional<util::Sender<CallbackMsg>> callback_tx;
  util::Receiver<CallbackMsg> callbacks;
};

// For Gone, the call is registered and its receiver dropped at once. The registry then holds "7"
// while its caller no longer waits.
std::unique_ptr<Waiting> waiting_for(const Inbound& in) {
  auto w = std::make_unique<Waiting>();
  auto [tx, rx] = util::channel<CallbackMsg>();
  w->callback_tx.emplace(std::move(tx));
  w->callbacks = std::move(rx);
  if (in.call != Inbound::Call::None) w->reply.emplace(w->registry.register_call("7"));
  if (in.call == Inbound::Call::Gone) w->reply.reset();
  return w;
}

// Reads without blocking. With no receiver the result is "gone"; a received value gives its reply
// or error; an empty channel gives "waits"; any other status gives "ended". It then drains every
// callback that came.
Left left_by(Waiting& w) {
  Left out;
  if (!w.reply) {
    out.call = "gone";
  } else if (auto got = w.reply->try_recv(); got.status == util::RecvStatus::Ok) {
    out.call = got.value->ok() ? "reply " + json::compact(*got.value->value()) : "error " + got.value->error().display();
  } else {
    out.call = got.status == util::RecvStatus::Empty ? "waits" : "ended";
  }
  for (auto got = w.callbacks.try_recv(); got.ok(); got = w.callbacks.try_recv()) {
    out.callbacks.push_back(text_of(*got.value));
  }
  return out;
}

class InboundMessage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InboundMessage, UnderEveryBudget) {
  const EveryLine lines;
  const Inbound& in = kInbound[GetParam()];
  auto whole_w = waiting_for(in);
  // With memory to spare, every frame in the table must let the connection go on.
  ASSERT_TRUE(detail::handle_inbound_text(in.frame, whole_w->registry, *whole_w->callback_tx));
  const Left whole = left_by(*whole_w);
  const std::string out_of_memory = "error " + std::string(util::kOutOfMemory);
  // Declared outside the lambdas so the check sees the Waiting that the setup made for the same
  // run.
  std::unique_ptr<Waiting> w;
  at_every_step(
      [&] {
        // A fresh registry and channel for each run. The 0 is only the input the handler lambda
        // takes.
        w = waiting_for(in);
        return 0;
      },
      [&](int) { return detail::handle_inbound_text(in.frame, w->registry, *w->callback_tx); },
      [&](bool goes_on, bool ran_out) {
        const Left got = left_by(*w);
        // A run the budget never touched must match the run with memory to spare exactly.
        if (!ran_out) {
          EXPECT_TRUE(goes_on);
          EXPECT_EQ(got.call, whole.call);
          EXPECT_EQ(got.callbacks, whole.callbacks);
          return;
        }
        // As far as memory allowed: what came is what comes with memory to
        // spare, or the call's end for want of it.
        if (got.call != whole.call) {
          // Under a failed allocation the call may still wait, may have ended, or may have got the
          // out-of-memory error, as well as its usual outcome.
          EXPECT_TRUE(got.call == "waits" || got.call == "ended" || got.call == out_of_memory) << got.call;
        }
        for (const auto& c : got.callbacks) {
          // A callback is either one of those the unbudgeted run produced, or the notice's own
          // out-of-memory error.
          EXPECT_TRUE(std::find(whole.callbacks.begin(), whole.callbacks.end(), c) != whole.callbacks.end() ||
                      c.ends_with(" error " + std::string(util::kNoticeOutOfMemory)))
              << c;
        }
        EXPECT_LE(got.callbacks.size(), 1u) << "a notice reaches its callback once";
        // Whole: a message that reached neither its call nor its callback
        // ends the connection, which ends every call and tells the
        // application to catch up.
        if (!goes_on) return;
        if (whole.call != "gone" && whole.call != "waits") {
          // The unbudgeted run gave the call a reply or an error, so a run that goes on must not
          // leave the call waiting.
          EXPECT_NE(got.call, "waits") << "the call was never told";
        }
        if (!whole.callbacks.empty()) EXPECT_FALSE(got.callbacks.empty()) << "the notice reached no callback";
      });
}

INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, InboundMessage, ::testing::Range<std::size_t>(0, std::size(kInbound)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names. For example, "a reply" becomes "a_reply".
                           std::string name = kInbound[info.param].name;
                           for (char& c : name) {
                             // Cast to unsigned char because isalnum is undefined for negative
                             // values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// ---- logins and the market-data key ---------------------------------------------------------------

// Both logins read their reply's accounts, each with its own reader.
TEST(MemoryRunsOut, LoginReplies) {
  const EveryLine lines;
  using Accounts = Result<std::vector<models::Account>>;
  // Both readers take a models::AccountResponse and give the account list, so one loop drives
  // both.
  const std::pair<const char*, Accounts (*)(models::AccountResponse)> logins[] = {
      {"certificate login", &readers::cert_accounts}, {"DMA login", &models::account_list_from_dma_reply}};
  for (const auto& [name, accounts_of] : logins) {
    for (const Form& form : forms_of(body(kAccounts))) {
      SCOPED_TRACE(std::string(name) + ", " + form.name);
      // The status check, the shared login reader, and then this login's account reader. The first
      // error at any step is returned as the Accounts result.
      auto login = [read = accounts_of](json::Tree reply) -> Accounts {
        auto checked = check_response(std::move(reply));
        if (!checked) return checked.error();
        auto response = readers::login(std::move(checked.value()));
        if (!response) return response.error();
        return read(std::move(response.value()));
      };
      // Read once with memory to spare, to give the text every budgeted run must match.
      const std::string whole = text_of(login(Value(form.body)));
      at_every_step([&] { return json::Tree(Value(form.body)); }, login,
                    [&](const auto& got, bool) { EXPECT_EQ(text_of(got), whole); });
    }
  }
}

TEST(MemoryRunsOut, DmaSettingsFile) {
  // The process id in the name keeps parallel test processes from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("orvik-settings-" + std::to_string(::getpid()));
  // A complete settings text and one cut off after "ip":, so both the success path and the
  // reading-error path are walked.
  for (const char* text : {R"({"url":"wss://trade.orvik.example/TASP/XCPXWS","ip":"127.0.0.1","keys":[1,2,3]})",
                           R"({"url":"wss://trade.orvik.example/TASP/XCPXWS","ip":)"}) {
    SCOPED_TRACE(text);
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(path) << text;
    const std::string whole = text_of(read_json_file(path.string()));
    // The input is only the path; each run reopens and reads the file itself.
    at_every_step([&] { return path.string(); }, [](std::string p) { return read_json_file(p); },
                  [&](const auto& got, bool) { EXPECT_EQ(text_of(got), whole); });
  }
  // Removed once, after both texts have been read.
  std::filesystem::remove(path);
}

TEST(MemoryRunsOut, MarketDataReplies) {
  const EveryLine lines;
  // The token reply and its hostile forms go through the status check and then token_from_reply.
  for (const Form& form : forms_of(body(R"("XPSAUTHN":{"auth":"orvik-token"})"))) {
    SCOPED_TRACE(form.name);
    auto token = [](json::Tree reply) -> Result<std::string> {
      auto checked = check_response(std::move(reply));
      if (!checked) return checked.error();
      return market_data::token_from_reply(*checked.value());
    };
    const std::string whole = text_of(token(Value(form.body)));
    at_every_step([&] { return json::Tree(Value(form.body)); }, token,
                  [&](const auto& got, bool) { EXPECT_EQ(text_of(got), whole); });
  }
  // A well-formed key, a key that is a list, and a text cut off mid-member: one success and two
  // reading errors.
  for (const char* text : {R"({"apiKey":"orvik-api-key","scopes":["quote","trade","news"]})",
                           R"({"apiKey":["orvik-api-key","x","y"]})", R"({"apiKey":)"}) {
    SCOPED_TRACE(text);
    const std::string whole = text_of(market_data::api_key_from_reply(text));
    // The text is captured directly, so the 0 input carries nothing.
    at_every_step([&] { return 0; }, [&](int) { return market_data::api_key_from_reply(text); },
                  [&](const auto& got, bool) { EXPECT_EQ(text_of(got), whole); });
  }
}

#else

// Without the counting allocator no budget can apply, so the suite reports a skip rather than
// passing vacuously.
TEST(MemoryRunsOut, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
