// Reading reply records: forms, presence, kinds and the exact messages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "allocation_limit.hpp"
#include "log_capture.hpp"
#include "json_text.hpp"
#include "orvik/base/json.hpp"
#include "orvik/models/account.hpp"
#include "orvik/models/batch.hpp"
#include "orvik/models/calendar.hpp"
#include "orvik/models/filled.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/types.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// The message of a failed read, or "ok".
template <class R>
std::string read_message(std::string_view text) {
  // Parses the text, reads it as record R and returns "ok" or the error's display text. The tables
  // compare that text in full, so any change to a message's wording shows up here.
  auto r = read_record<R>(parse(text));
  return r ? "ok" : r.error().display();
}

struct Case {
  const char* input;
  const char* message;
};

// An order result with only its required members, comp given as a number. Tests turn its closing
// brace into a comma to append one member, so it has to keep ending in '}'.
const char* kMinimalOrder = R"({"domn":1,"date":"20240102","lino":0,"sess":0,"txse":"1","comp":6460,"sett":"123"})";

}  // namespace

TEST(ReplyReading, TAStatusForms) {
  // A record reads from an object by key or from an array by position, and here the array must
  // hold exactly six elements. Other forms are refused with the struct's name in the message.
  // Strings in messages are quoted, and numbers are set in backquotes.
  const Case cases[] = {
      {R"({"date":"d","time":"t","code":0,"count":0})", "ok"},
      {R"(["d","t",0,0,null,"0"])", "ok"},
      {R"(["d","t",0,0,null])", "invalid length 5, expected struct TAStatus with 6 elements"},
      {R"(["d","t",0,0,null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"("ok")", "invalid type: string \"ok\", expected struct TAStatus"},
      {"5", "invalid type: integer `5`, expected struct TAStatus"},
      {"null", "invalid type: null, expected struct TAStatus"},
      {R"({"date":"d","code":0,"count":0})", "missing field `time`"},
      {R"({"code":0,"count":0})", "missing field `date`"},
      // A value met in key order fails before any absence is looked for.
      {R"({"date":"d","time":"t","code":null})", "invalid type: null, expected i64"},
      {R"({"date":"d","time":"t","code":"0","count":0})", "invalid type: string \"0\", expected i64"},
      {R"({"date":"d","time":"t","code":1.0,"count":0})", "invalid type: floating point `1`, expected i64"},
      {R"({"date":"d","time":"t","code":0,"count":0,"erro":0})", "invalid type: integer `0`, expected a string"},
      // A quoted string escapes quotes, backslashes and every control, C1 ones
      // included; other characters stand as they are.
      {R"({"date":"d","time":"t","code":"q\"b\\n\n\t\u0001\u007f","count":0})",
       R"(invalid type: string "q\"b\\n\n\t\u{1}\u{7f}", expected i64)"},
      {R"({"date":"d","time":"t","code":"\u0080\u0085x\u009f","count":0})",
       R"(invalid type: string "\u{80}\u{85}x\u{9f}", expected i64)"},
      {R"({"date":"d","time":"t","code":"\u00a0\u0142\u4e2d","count":0})",
       "invalid type: string \"\u00a0\u0142\u4e2d\", expected i64"},
      // Unknown keys are ignored whatever they hold.
      {R"({"date":"d","time":"t","code":0,"count":0,"msg":[1],"CODE":"x"})", "ok"},
      // Two faults: the key that sorts first is reported.
      {R"({"time":5,"date":6,"code":0,"count":0})", "invalid type: integer `6`, expected a string"},
  };
  // Each failure is labelled with its input text.
  for (const auto& c : cases) EXPECT_EQ(read_message<TAStatus>(c.input), c.message) << c.input;
}

TEST(ReplyReading, TAStatusValues) {
  // Beyond the repeated code, erro written as null reads as absent, the same as having no key.
  // cause, which no key fills, stays empty. The second read shows that erro keeps "0" as text.
  auto r = read_record<TAStatus>(parse(R"({"date":"d","time":"t","code":7,"count":2,"erro":null,"code":9})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, 9) << "a repeated key keeps its last value";
  EXPECT_EQ(r->count, 2);
  EXPECT_FALSE(r->cause.has_value());
  EXPECT_FALSE(r->erro.has_value());
  auto s = read_record<TAStatus>(parse(R"({"date":"d","time":"t","code":0,"count":0,"erro":"0"})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->erro, "0");
}

TEST(ReplyReading, IntegerKindsAndBounds) {
  // Through BatchResult._oxtp (i32) and OrderResultHidden.txsh (i64).
  auto batch = [](std::string oxtp) {
    return read_message<BatchResult>(R"({"_oxtp":)" + oxtp + R"(,"date":"d","comp":1,"sett":"s","txse":"t"})");
  };
  // i32 takes exactly -2147483648 to 2147483647. A value one past either end is an "invalid
  // value". Anything the parser makes a float, such as a number with a point or -0, is an "invalid
  // type" even when whole, and 2.0 prints as `2`.
  EXPECT_EQ(batch("2147483647"), "ok");
  EXPECT_EQ(batch("-2147483648"), "ok");
  EXPECT_EQ(batch("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(batch("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(batch("1.5"), "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(batch("2.0"), "invalid type: floating point `2`, expected i32");
  EXPECT_EQ(batch("-0"), "invalid type: floating point `-0`, expected i32");
  EXPECT_EQ(batch("null"), "invalid type: null, expected i32");
  EXPECT_EQ(batch("true"), "invalid type: boolean `true`, expected i32");

  // Appends txsh by turning kMinimalOrder's closing brace into a comma.
  auto order = [](std::string txsh) {
    std::string text = kMinimalOrder;
    text.back() = ',';
    return read_message<OrderResultHidden>(text + R"("txsh":)" + txsh + "}");
  };
  EXPECT_EQ(order("9223372036854775807"), "ok");
  // 18446744073709551615 still parses as an unsigned integer and fails i64's range.
  // 99999999999999999999 is past 64 bits, so the parser turns it into a double, and the message
  // shows it rounded, in full digits.
  EXPECT_EQ(order("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(order("99999999999999999999"),
            "invalid type: floating point `100000000000000000000`, expected i64");
  EXPECT_EQ(order("1000.0"), "invalid type: floating point `1000`, expected i64");
}

TEST(ReplyReading, NumberAsTextAndFloats) {
  struct NumberCase {
    const char* comp;
    const char* result;
  };
  // comp, which BatchResult keeps as branch_no, is read as an f64 and kept as that double's text.
  // So 1e21 is written out in full, and 9007199254740993, one past 2^53, rounds to the nearest
  // double, 9007199254740992. A quoted number or a null is refused.
  const NumberCase cases[] = {
      {"7000", "7000"},
      {"7000.5", "7000.5"},
      {"0.1", "0.1"},
      {"1e21", "1000000000000000000000"},
      {"9007199254740993", "9007199254740992"},
      {"-12", "-12"},
      {"\"7000\"", "invalid type: string \"7000\", expected f64"},
      {"null", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    auto r = read_record<BatchResult>(
        parse(std::string(R"({"_oxtp":1,"date":"d","sett":"s","txse":"t","comp":)") + c.comp + "}"));
    EXPECT_EQ(r ? r->branch_no : r.error().display(), c.result) << c.comp;
  }
  // agpr, written as the integer 7, reads into filled_avg_price as 7.0, and seq_no stays empty
  // because it has no key.
  auto fill = read_record<FilledData>(parse(
      R"({"date":"d","comp":1,"sett":"s","comm":"c","symb":"2330","losh":1,"txtr":0,"fxse":"f","agpr":7,"agsh":1,"fxpr":5,"fxtm":"t"})"));
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(fill->filled_avg_price, 7.0);
  EXPECT_FALSE(fill->seq_no.has_value());
}

TEST(ReplyReading, PresenceAndDefaultsInArrayForm) {
  // In array form, AccountInfo's fifth element, ausq, may be left off and reads as 0, but cutting
  // off the fourth as well is refused. In object form a missing ausq is accepted, while an
  // explicit null is refused because i32 takes no null.
  const Case cases[] = {
      {R"(["id",null,"a","m"])", "ok"},  // ausq defaults to 0
      {R"(["id",null,"a"])", "invalid length 3, expected struct AccountInfo with 5 elements"},
      {R"({"ptid":"id","ausq":null})", "invalid type: null, expected i32"},
      {R"({"ptid":"id"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<AccountInfo>(c.input), c.message) << c.input;
  auto info = read_record<AccountInfo>(parse(R"(["id",null,"a","m"])"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ausq, 0);
  EXPECT_FALSE(info->auec.has_value());

  // Elements 12 and 13 default; element 14 does not.
  EXPECT_EQ(read_message<OrderResultHidden>(R"([1,1,"d",0,0,"s",1,"a",null,null,null,null])"),
            "invalid length 14, expected struct OrderResultHidden with 32 elements");
  // A Calendar one element short of six and an empty FilledResponse are refused as well.
  EXPECT_EQ(read_message<Calendar>(R"([1,0,0,"m",0])"), "invalid length 5, expected struct Calendar with 6 elements");
  EXPECT_EQ(read_message<FilledResponse>("[]"), "invalid length 0, expected struct FilledResponse with 1 element");
}

TEST(ReplyReading, OrderResultHidden) {
  // comp, sent as the number 6460, reads as the text "6460", and optional members without keys
  // stay empty.
  auto r = read_record<OrderResultHidden>(parse(kMinimalOrder));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->comp, "6460");
  EXPECT_FALSE(r->_oxtp.has_value());
  EXPECT_FALSE(r->losh.has_value());
  EXPECT_FALSE(r->txem.has_value());
  // Without sess the read fails and names it.
  EXPECT_EQ(read_message<OrderResultHidden>(R"({"domn":1,"date":"d","lino":0,"txse":"1","sett":"1"})"),
            "missing field `sess`");

  struct Rounding {
    const char* txem;
    std::int64_t value;
  };
  // txem is read as a double and rounded to the nearest integer, halves away from zero: 1234.5
  // becomes 1235 and -2.5 becomes -3. Values past the i64 range become INT64_MAX or INT64_MIN
  // instead of failing. A quoted number is still refused, as the last check shows.
  const Rounding rounding[] = {{"1234.5", 1235}, {"-2.5", -3}, {"2.4", 2}, {"7", 7}, {"1e300", INT64_MAX},
                               {"-1e300", INT64_MIN}};
  for (const auto& c : rounding) {
    std::string text = kMinimalOrder;
    text.back() = ',';
    auto o = read_record<OrderResultHidden>(parse(text + R"("txem":)" + c.txem + "}"));
    ASSERT_TRUE(o.ok()) << c.txem;
    EXPECT_EQ(o->txem, c.value) << c.txem;
  }
  std::string text = kMinimalOrder;
  text.back() = ',';
  EXPECT_EQ(read_message<OrderResultHidden>(text + R"("txem":"1"})"), "invalid type: string \"1\", expected f64");
}

TEST(ReplyReading, EnumerationCodes) {
  // The capture lasts for the whole test, so the Info lines for unknown codes can be looked up
  // after each read.
  LogCapture logs;
  struct CodeCase {
    const char* losh;
    const char* result;
    const char* log;
  };
  // losh 1 and 2 are Buy and Sell. Any other integer reads without error, as UnSupported (3) or
  // UnDefined (0 and the lowest i64), and its code is logged at Info. Only a value that is not an
  // i64 fails the read.
  const CodeCase cases[] = {
      {"1", "Buy", nullptr},
      {"2", "Sell", nullptr},
      {"3", "UnSupported", "3, parse BSAction UnSupported Enum"},
      {"0", "UnDefined", "0, parse BSAction Undefined Enum"},
      {"-9223372036854775808", "UnDefined", "-9223372036854775808, parse BSAction Undefined Enum"},
      {"\"1\"", "invalid type: string \"1\", expected i64", nullptr},
      {"1.0", "invalid type: floating point `1`, expected i64", nullptr},
      {"null", "invalid type: null, expected i64", nullptr},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_record<FilledData>(parse(
        std::string(R"({"date":"d","comp":1,"sett":"s","comm":"c","symb":"x","txtr":0,"fxse":"f","agpr":1,"agsh":1,"fxpr":1,"fxtm":"t","losh":)") +
        c.losh + "}"));
    EXPECT_EQ(r ? std::string(member_name(r->buy_sell)) : r.error().display(), c.result) << c.losh;
    if (c.log) EXPECT_TRUE(logs.contains(log::Level::Info, c.log)) << c.log;
  }
  struct Table {
    std::int64_t code;
    // A captureless lambda converts to this pointer, so one table can mix the readers of three
    // enumerations and compare the member's name.
    std::string_view (*read)(std::int64_t);
    const char* member;
  };
  // The other code readers split unknown codes the same way: PriceType 41 is unsupported and 42
  // undefined, TimeInForce 100 and 30, OrderType 13 and 7. Known codes sit beside them: 10
  // (Market), 1 (LimitUp) and 6 (SBL).
  const Table table[] = {
      {10, [](std::int64_t c) { return member_name(price_type_from_code(c)); }, "Market"},
      {1, [](std::int64_t c) { return member_name(price_type_from_code(c)); }, "LimitUp"},
      {41, [](std::int64_t c) { return member_name(price_type_from_code(c)); }, "UnSupported"},
      {42, [](std::int64_t c) { return member_name(price_type_from_code(c)); }, "UnDefined"},
      {100, [](std::int64_t c) { return member_name(time_in_force_from_code(c)); }, "UnSupported"},
      {30, [](std::int64_t c) { return member_name(time_in_force_from_code(c)); }, "UnDefined"},
      {6, [](std::int64_t c) { return member_name(order_type_from_code(c)); }, "SBL"},
      {13, [](std::int64_t c) { return member_name(order_type_from_code(c)); }, "UnSupported"},
      {7, [](std::int64_t c) { return member_name(order_type_from_code(c)); }, "UnDefined"},
  };
  for (const auto& t : table) EXPECT_EQ(t.read(t.code), t.member) << t.code;
  EXPECT_TRUE(logs.contains(log::Level::Info, "41, parse PriceType UnSupported Enum"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "30, parse TimeInForce Undefined Enum"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "13, parse OrderType UnSupported Enum"));
}

TEST(ReplyReading, NestedRecordsAndLists) {
  // A nested record may come as an array (AccountInfo's five elements, with ausq 3 at the end). A
  // null optional member stays empty, and a missing required member is named by its key.
  auto resp = read_record<AccountResponse>(parse(R"({"XPSAUTHN":["id",null,null,null,3],"XPPPARTYS":null})"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->xpsauthn.ausq, 3);
  EXPECT_FALSE(resp->xppartys.has_value());
  EXPECT_EQ(read_message<AccountResponse>(R"({"XPPPARTYS":[]})"), "missing field `XPSAUTHN`");

  // The calendar push, whose entry is read while the calendar is.
  const std::string calendar = R"({"domn":1,"sbdm":0,"lino":0,"mark":"m","sess":0)";
  const std::string unit = R"("stts":2,"sust":0,"next":"n","prev":"p","finish":"1330")";
  // A fault inside c15 is reported as the entry's own, with no outer key in front, and an empty
  // end array is accepted.
  const std::pair<std::string, const char*> calendars[] = {
      {calendar + "}", "ok"},
      {calendar + R"(,"c15":null})", "ok"},
      {calendar + R"(,"c15":{"tmno":1,"start":"0900","end":[],)" + unit + "}}", "ok"},
      {calendar + R"(,"c15":[1]})", "invalid length 1, expected struct CalendarUnit with 7 elements"},
      {calendar + R"(,"c15":"0900"})", "invalid type: string \"0900\", expected struct CalendarUnit"},
      {calendar + R"(,"c15":{"tmno":1,"start":"0900","stts":2,"sust":0,"next":"n","prev":"p"}})",
       "missing field `finish`"},
      {R"({"domn":1,"lino":0,"mark":"m"})", "missing field `sbdm`"},
      {R"({"domn":1,"sbdm":0,"lino":0,"mark":5,"sess":0})", "invalid type: integer `5`, expected a string"},
      {calendar + R"(,"c15":{"tmno":1.5,"start":"0900",)" + unit + "}}",
       "invalid type: floating point `1.5`, expected i32"},
      {calendar + R"(,"c15":{"tmno":1,"start":null,)" + unit + "}}", "invalid type: null, expected a string"},
  };
  for (const auto& [text, message] : calendars) EXPECT_EQ(read_message<Calendar>(text), message) << text;

  const char* batch = R"({"_oxtp":1,"date":"d","comp":1,"sett":"s","txse":"t"})";
  // read_list accepts only a JSON array and reads each element as a record. An element that is not
  // an object fails the whole list, reported by its own type.
  auto list = [](std::string text) {
    auto r = read_list<BatchResult>(parse(text));
    return r ? std::to_string(r->size()) : r.error().display();
  };
  EXPECT_EQ(list("[]"), "0");
  EXPECT_EQ(list(std::string("[") + batch + "," + batch + "]"), "2");
  EXPECT_EQ(list("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(list("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(list(std::string("[") + batch + "," + batch + ",7]"), "invalid type: integer `7`, expected struct BatchResult");
}

// Room for every element of a long array would be far more than the process
// may have: only records actually read take room, so reading fails at the
// first element that is no record, however many records came before it. A
// list of records only comes back whole and in order.
TEST(ReplyReading, ListSetsAsideRoomOnlyForRecordsRead) {
  // One record more than 512 MiB of BatchResult can hold, so room for the whole array at once
  // cannot fit under the limit set below.
  const std::size_t count = 512 * 1024 * 1024 / sizeof(BatchResult) + 1;
  // Records per kListChunkBytes. The cases put the first null at 0, at one chunk, just past one
  // chunk and just past three, then repeat the last two without nulls to check order.
  const std::size_t chunk = kListChunkBytes / sizeof(BatchResult);
  const Value batch = parse(R"({"_oxtp":1,"date":"d","comp":1,"sett":"s","txse":"t"})");
  const std::string unreadable = "invalid type: null, expected struct BatchResult";
  struct Case {
    std::size_t records;  // then nulls up to `count`, or nothing
    bool nulls;
    std::string outcome;
  };
  const Case cases[] = {
      {0, true, unreadable},
      {chunk, true, unreadable},
      {chunk + 6, true, unreadable},
      {3 * chunk + 6, true, unreadable},
      {chunk, false, "in order"},
      {3 * chunk + 6, false, "in order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records" << (c.nulls ? " and nulls" : ""));
    Value list = Value::array();
    // Resizing fills the array with nulls, and the leading records then get txse 0, 1, 2 and so
    // on, so their order can be checked.
    list.get_ref<Value::array_t&>().resize(c.nulls ? count : c.records);
    for (std::size_t i = 0; i < c.records; ++i) {
      list[i] = batch;
      list[i]["txse"] = std::to_string(i);
    }
    long pages = 0;
    // statm's first field is the process's size in pages. The address-space limit becomes that
    // size plus 256 MiB, which is below the 512 MiB a whole-list reservation would need.
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    std::string outcome;
    // An allocation past the limit shows as "bad_alloc" instead of ending the run, and the limit
    // is lifted again before the expectation.
    try {
      auto r = read_list<BatchResult>(std::move(list));
      if (!r) {
        outcome = r.error().display();
      } else {
        outcome = r->size() == c.records ? "in order" : "records: " + std::to_string(r->size());
        for (std::size_t i = 0; i < r->size() && outcome == "in order"; ++i) {
          // batch_seq_no comes from txse, so record i must hold the text of i.
          if ((*r)[i].batch_seq_no != std::to_string(i)) outcome = "record " + std::to_string(i) + " out of place";
        }
      }
    } catch (const std::bad_alloc&) {
      outcome = "bad_alloc";
    }
    ::setrlimit(RLIMIT_AS, &before);
    EXPECT_EQ(outcome, c.outcome);
  }
}

namespace {
// A member kept as a received tree, then a list read after it.
struct TreeThenList {
  // Member a is held as a received tree before b is read, so the tree is already held when b's
  // room runs out.
  std::optional<json::Tree> tree;
  std::vector<BatchResult> list;
};
}  // namespace

// Describes TreeThenList to the record reader: the optional "a" is taken as raw JSON into tree,
// and "b" is read as a list of BatchResult into list.
template <>
struct orvik::models::Record<TreeThenList> {
  static constexpr std::string_view name = "TreeThenList";
  static constexpr auto fields = std::make_tuple(field<RawJson>("a", &TreeThenList::tree, Presence::Optional),
                                                 field<ListOf<BatchResult>>("b", &TreeThenList::list));
};

// Memory that runs out while a record is read, once it holds a received
// tree: the tree goes without asking for memory. Its own teardown would ask
// for room for its elements, inside a destructor, and end the process.
TEST(ReplyReading, RecordHoldingATreeWhenMemoryRunsOutFreesIt) {
#if ORVIK_LIMITS_ALLOCATIONS
  // 200 000 null elements give the tree many elements to tear down.
  Value v = Value::object();
  v["a"] = Value::array();
  v["a"].get_ref<Value::array_t&>().resize(200'000);
  // The list's first chunk of room is more than the limit lets it have.
  v["b"] = Value::array();
  // One record more than a chunk holds, so b asks for a full kListChunkBytes of room for its first
  // chunk.
  v["b"].get_ref<Value::array_t&>().resize(kListChunkBytes / sizeof(BatchResult) + 1,
                                           parse(R"({"_oxtp":1,"date":"d","comp":1,"sett":"s","txse":"t"})"));
  bool ran_out = false;
  {
    // Half a chunk is less than b's first chunk, so reading b must throw bad_alloc. The limit ends
    // with this scope, before the expectation.
    AllocationLimit limit(kListChunkBytes / 2);
    try {
      (void)read_record<TreeThenList>(std::move(v));
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
  }
  EXPECT_TRUE(ran_out);
#else
  GTEST_SKIP() << "the sanitizers own operator new";
#endif
}

TEST(ReplyReading, DebugText) {
  Account a{"B", "A", "stock", "N"};
  EXPECT_EQ(debug_text(a), R"(Account { branch_no: "B", account: "A", account_type: "stock", name: "N" })");
  // Debug text quotes strings and escapes their inner quotes, names each field, and writes absent
  // optionals as None and present ones as Some(...).
  auto info = read_record<AccountInfo>(parse(R"(["i\"d",null,"a","m",3])"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(debug_text(info.value()),
            R"(AccountInfo { ptid: "i\"d", auec: None, auea: Some("a"), lmor: Some("m"), ausq: 3 })");
}

TEST(Json, CompactTextAndNumberClasses) {
  Value obj = Value::object();
  obj["sett"] = "0012345";
  obj["comp"] = "9999";
  obj["_oxtp"] = "0";
  obj["_json"] = 1;
  obj["text"] = "a\"b\\c/d\x01\t中";
  EXPECT_EQ(json::compact(obj),
            "{\"_json\":1,\"_oxtp\":\"0\",\"comp\":\"9999\",\"sett\":\"0012345\",\"text\":\"a\\\"b\\\\c/d\\u0001\\t中\"}");
  // The number classes the reader gives: 0 is unsigned and -1 signed. -0 (with its sign kept), 1.0
  // and a number past the unsigned 64-bit range are all floats.
  EXPECT_TRUE(parse("0").is_number_unsigned());
  EXPECT_TRUE(parse("-1").is_number_integer());
  EXPECT_TRUE(parse("-0").is_number_float());
  EXPECT_TRUE(std::signbit(parse("-0").get<double>()));
  EXPECT_TRUE(parse("1.0").is_number_float());
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
}

TEST(Json, FirstValueOfAFrame) {
  struct FrameCase {
    const char* text;
    const char* header;
    const char* rest;
  };
  // parse_first reads one value and returns the text after it untouched, leading spaces included.
  // Braces inside a string and an escaped quote do not end the value, and a number ends at the
  // next brace.
  const FrameCase cases[] = {
      {R"({"a":"}{"}{"b":1})", R"({"a":"}{"})", R"({"b":1})"},
      {R"(  [1,[2]] {"b":1})", "[1,[2]]", R"( {"b":1})"},
      {R"("x\"y"{})", R"("x\"y")", "{}"},
      {"12{}", "12", "{}"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_first(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(json::compact(*r->value), c.header);
    EXPECT_EQ(r->rest, c.rest);
  }
  // Blank text, or a value cut short, fails.
  EXPECT_FALSE(json::parse_first("   ").ok());
  EXPECT_FALSE(json::parse_first("{\"a\":").ok());
  // A failed parse keeps the reader's own message and position.
  auto bad = json::parse("{\"a\" 1}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("parse error at line 1"), std::string::npos) << bad.error().display();
}

TEST(Json, TextsThatAreNotJson) {
  using namespace std::string_literals;
  // One level past kMaxDepth. Each expected column is that of the bracket opening level 257,
  // counting enclosing containers. After {"a": the object is level 1, so deep's 256th bracket, at
  // column 5 + 256 = 261, is the one over. Brackets inside a string do not count, which gives 7 +
  // 256 = 263 in the last case.
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  struct BadCase {
    std::string text;
    std::string message;
  };
  // Every message starts with this prefix, followed by the reader's position and reason.
  const std::string opening = "[json.exception.parse_error.101] ";
  const BadCase cases[] = {
      // The reader alone stops at a NUL and skips a byte-order mark.
      {"{\"a\":1}\0junk"s, "parse error at line 1, column 8: NUL byte is not allowed in JSON text"},
      {"[1,\n 2]\0"s, "parse error at line 2, column 4: NUL byte is not allowed in JSON text"},
      {"\xEF\xBB\xBF{}", "parse error at line 1, column 1: byte-order mark is not JSON"},
      {deep, "parse error at line 1, column 257: nesting deeper than 256 levels"},
      {"{\"a\":" + deep + "}", "parse error at line 1, column 261: nesting deeper than 256 levels"},
      {"[\"[[[\"," + deep + "]", "parse error at line 1, column 263: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    // Besides having this text, the error is a JsonError.
    EXPECT_TRUE(r.error().is<json::JsonError>());
    EXPECT_EQ(r.error().display(), opening + c.message);
  }
  // The first value of a frame obeys the same rules; far deeper texts fail
  // alike instead of exhausting the stack later.
  const std::string far_deeper = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& text : {"1\0{}"s, "\xEF\xBB\xBF{}{}"s, deep + "{}", far_deeper + "{}", far_deeper}) {
    EXPECT_FALSE(json::parse_first(text).ok()) << text.substr(0, 20);
  }
  EXPECT_FALSE(json::parse(far_deeper).ok());
  // Exactly kMaxDepth levels read and print back unchanged, so the limit is inclusive.
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  auto ok = json::parse(deepest);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(json::compact(*ok.value()), deepest);
}

namespace {

// `n` values of every kind a text can hold, each followed by a comma.
std::string mixed_values(std::size_t n) {
  // Every seventh position, counting from 0, that has room for two writes an object with one key,
  // which counts as two values. The other positions cycle through ten kinds, one of them a string
  // full of JSON punctuation. The total is exactly n: for n = 3, position 0 writes {"k":0} and
  // position 2 writes null.
  static const std::string one[] = {"true", "false", "null", "\"s\"", "1.5", "-1", "2", "{}", "[]", "\"\\\"],{:\""};
  std::string out;
  for (std::size_t i = 0; i < n;) {
    if (n - i >= 2 && i % 7 == 0) {
      out += "{\"k\":0},";  // two values, one key
      i += 2;
    } else {
      out += one[i % std::size(one)] + ",";
      ++i;
    }
  }
  return out;
}

}  // namespace

TEST(Json, ValueBudget) {
  const std::size_t max = json::kMaxValues;
  const std::string message = "more than " + std::to_string(max) + " values";
  // Each text holds `before` (exactly kMaxValues values, keys not counted),
  // then `beyond` (one value more, where the error points), then `after`.
  struct Case {
    const char* name;
    std::string before, beyond, after;
  };
  const Case cases[] = {
      {"scalars", "[" + mixed_values(max - 1), "0", "]"},
      {"an array", "[" + mixed_values(max - 1), "[]", "]"},
      {"an object", "[" + mixed_values(max - 1), "{\"a\":1}", "]"},
      {"a member's value", "{\"k\":[" + mixed_values(max - 3) + "0],\n\"b\" : ", "\"x\"", "}"},
      {"a nested value", "[[" + mixed_values(max - 2), "{}", "]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + c.beyond + c.after;
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok());
    // The expected column is one past the end of before's last line, which is the first character
    // of beyond.
    const std::size_t line_start = c.before.rfind('\n') == std::string::npos ? 0 : c.before.rfind('\n') + 1;
    const std::size_t line = static_cast<std::size_t>(std::count(c.before.begin(), c.before.end(), '\n')) + 1;
    EXPECT_EQ(r.error().display(), "[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
                                       ", column " + std::to_string(c.before.size() - line_start + 1) + ": " + message);
  }
  // Right at the bound a text is read whole (these are compact already), the
  // first value of a frame too.
  const std::string at_bound[] = {
      "[" + mixed_values(max - 2) + "0]",
      "{\"b\":{},\"k\":[" + mixed_values(max - 4) + "0]}",
  };
  // Both texts hold exactly max values, and each is read and printed back byte for byte.
  for (const auto& text : at_bound) {
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(json::compact(*r.value()) == text);
  }
  // The budget is counted within each call. A header in front uses up none of it, so the
  // full-budget body after the header still reads.
  const std::string frame_text = "{\"_requestID\":\"1\"}" + at_bound[0];
  auto frame = json::parse_first(frame_text);
  ASSERT_TRUE(frame.ok()) << frame.error().display();
  auto body = json::parse_first(frame->rest);
  EXPECT_TRUE(body.ok()) << body.error().display();
  // The max values from mixed_values, plus the array and the 0, make max + 2 values, and
  // parse_first refuses them.
  auto over = json::parse_first("[" + mixed_values(max) + "0]{}");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().display().find(message), std::string::npos) << over.error().display();
}

// A reading error tells the reader's message with line and column, never the
// input: not the token, key or password it was reading, nor megabytes of it.
TEST(Json, ReadingErrorsQuoteNoInput) {
  using namespace std::string_literals;
  const std::string secret = "S3cr3t";
  const std::string digits = "4242424242";
  // There are fifteen million bytes ahead of the fault, yet the message must stay under 300
  // characters.
  const std::string huge(15'000'000, 'x');
  struct BadCase {
    std::string text;
    std::string reason;  // what the message ends with
  };
  const BadCase cases[] = {
      {R"({"auth":"tok-)" + secret + "\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {R"({"auth":"tok-)" + secret, "syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"auth":"tok-)" + secret + R"(\x"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {R"({"apiKey":"key-)" + secret + "\xFF\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {R"({"apiKey":)" + digits + "e}",
       "syntax error while parsing value - invalid number; expected '+', '-', or digit after exponent"},
      {R"({"apiKey":-)" + digits + ".}", "syntax error while parsing value - invalid number; expected digit after '.'"},
      {"{\"password\":\"" + secret + "\", \"x\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {"{\"a\":\"" + huge + "\x02\"}",
       "syntax error while parsing value - invalid string: control character U+0002 (STX) must be escaped to \\u0002"},
  };
  // Every message has the reader's prefix, a line and a column, and then the reason.
  const std::regex form(R"(\[json\.exception\.parse_error\.101\] parse error at line \d+, column \d+: .*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto whole = json::parse(c.text);
    auto first = json::parse_first(c.text);
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(first.ok());
    for (const std::string& shown : {whole.error().display(), first.error().display()}) {
      ASSERT_LT(shown.size(), 300u) << shown.substr(0, 300);
      EXPECT_TRUE(std::regex_match(shown, form)) << shown;
      EXPECT_TRUE(shown.ends_with(c.reason)) << shown;
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      EXPECT_EQ(shown.find(digits), std::string::npos) << shown;
    }
  }
  // A number too large for a double is placed, not quoted.
  auto overflow = json::parse(R"({"apiKey":)" + digits + "e999}");
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().display(),
            "[json.exception.out_of_range.406] parse error at line 1, column 11: number overflow");
  // Any message of the reader loses the tails that quote input, and keeps
  // what the reader expected.
  const std::string reason = "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
                             "parsing object key - invalid string: missing closing quote";
  // error_text cuts a "; last read: '...'" tail and a " parsing '...'" tail, which quote input. It
  // keeps any text after the quote, such as what the reader expected.
  EXPECT_EQ(json::error_text(reason + "; last read: '\"tok-S3cr3t'; expected string literal"),
            reason + "; expected string literal");
  EXPECT_EQ(json::error_text(reason + "; last read: '\"tok-S3cr3t'"), reason);
  EXPECT_EQ(json::error_text("[json.exception.out_of_range.406] number overflow parsing '4242424242e999'"),
            "[json.exception.out_of_range.406] number overflow");
}

TEST(Json, NumberText) {
  struct NumCase {
    double value;
    const char* text;
  };
  // number_text writes doubles without an exponent, so 1e21 and 1e-7 appear in full digits. It
  // gives 0.1 and 123456.789 as written, drops a whole number's fraction and keeps the sign of -0.
  const NumCase cases[] = {{7000, "7000"}, {7000.5, "7000.5"}, {0.1, "0.1"},       {1e21, "1000000000000000000000"},
                           {-2.5, "-2.5"}, {1e-7, "0.0000001"}, {-0.0, "-0"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(json::number_text(c.value), c.text) << c.value;
}
