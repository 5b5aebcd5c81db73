// Holdings and money: the flat inventory line with its two blocks and the
// odd-lot rule, the bank balance picked by its currency, and the
// maintenance block with its summary and lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json_text.hpp"
#include "orvik/base/json.hpp"
#include "orvik/models/bank_remain.hpp"
#include "orvik/models/inventory.hpp"
#include "orvik/models/maintenance.hpp"
#include "orvik/models/query.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// A session error as its kind and words; any other error as its words.
std::string what(const Error& e) { return e.debug(); }

// A complete inventory line: own keys, board lots 1..9, odd lots 11..19.
Value line(std::string_view changes = "{}") {
  Value v = parse(R"({"date":"20240308","ptid":"9809789","comp":6460,"symb":"2330","fsno":0,
    "fsda":1,"fsdo":2,"fsdr":3,"fsdm":4,"fsdz":5,"fsca":6,"fsco":7,"fscr":8,"fscm":9,
    "fsde":11,"fsdb":12,"fsdv":13,"fsdn":14,"fsdw":15,"fsce":16,"fscb":17,"fscv":18,"fscn":19})");
  // Each key of `changes` edits the line: the string "drop" removes that key, any other value
  // replaces or adds it, so a case writes only what differs from the complete line.
  const Value edits = parse(changes);
  for (const auto& [key, value] : edits.items()) {
    if (value == "drop") {
      v.erase(key);
    } else {
      v[key] = value;
    }
  }
  return v;
}

// The nine board-lot quantities in one fixed order, so one vector comparison checks them all; the
// line's values 1..9 are distinct, so a field read from the wrong key shows as a wrong position.
std::vector<std::int32_t> board(const Inventory& i) {
  return {i.lastday_qty, i.buy_qty,  i.buy_filled_qty,  i.buy_value, i.today_qty,
          i.tradable_qty, i.sell_qty, i.sell_filled_qty, i.sell_value};
}

// The odd-lot block in the same order as `board`, to be compared with kOdd or kZero.
std::vector<std::int32_t> odd(const Inventory& i) {
  const InventoryOdd& o = i.odd;
  return {o.lastday_qty, o.buy_qty,  o.buy_filled_qty,  o.buy_value, o.today_qty,
          o.tradable_qty, o.sell_qty, o.sell_filled_qty, o.sell_value};
}

const std::vector<std::int32_t> kBoard{1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<std::int32_t> kOdd{11, 12, 13, 14, 15, 16, 17, 18, 19};
// What every odd-lot quantity reads as on a line that is not a plain stock line.
const std::vector<std::int32_t> kZero(9, 0);

}  // namespace

// Keys match exactly and unknown ones are skipped: "FSDA" holding a string and the extra "other"
// and "zz" refuse nothing. The number 6460 under "comp" comes back as the text "6460".
TEST(Inventory, ReadsTheFlatLine) {
  auto i = read_inventory(line(R"({"other":[1,{"a":null}],"FSDA":"x","zz":1.5})"));
  ASSERT_TRUE(i.ok()) << i.error().display();
  EXPECT_EQ(i->date, "20240308");
  EXPECT_EQ(i->account, "9809789");
  EXPECT_EQ(i->branch_no, "6460");
  EXPECT_EQ(i->stock_no, "2330");
  EXPECT_EQ(i->order_type, OrderType::Stock);
  EXPECT_EQ(board(*i), kBoard);
  EXPECT_EQ(odd(*i), kOdd);
}

// "fsno" picks the order type: 0 Stock, 3 Margin, 4 Short, 6 SBL, 10 DayTrade, 5 UnSupported, 99
// UnDefined. The board lots are read for each type, but only a Stock line keeps its odd lots; the
// others read all zeros.
TEST(Inventory, OddLotsOnlyForAPlainStockLine) {
  struct Case {
    const char* changes;
    OrderType type;
    std::vector<std::int32_t> odd;
  };
  const Case cases[] = {
      {R"({"fsno":0})", OrderType::Stock, kOdd},     {R"({"fsno":3})", OrderType::Margin, kZero},
      {R"({"fsno":4})", OrderType::Short, kZero},    {R"({"fsno":6})", OrderType::SBL, kZero},
      {R"({"fsno":10})", OrderType::DayTrade, kZero}, {R"({"fsno":5})", OrderType::UnSupported, kZero},
      {R"({"fsno":99})", OrderType::UnDefined, kZero},
  };
  for (const Case& c : cases) {
    auto i = read_inventory(line(c.changes));
    ASSERT_TRUE(i.ok()) << c.changes << ": " << i.error().display();
    EXPECT_EQ(i->order_type, c.type) << c.changes;
    EXPECT_EQ(board(*i), kBoard) << c.changes;
    EXPECT_EQ(odd(*i), c.odd) << c.changes;
  }
}

// Only the first fault is reported, as its display text: with "fsno" and "fsda" both dropped it
// names `fsno`, and with a board key and an odd-lot key both dropped it names the board key.
TEST(Inventory, RefusedLines) {
  struct Case {
    const char* changes;
    const char* error;
  };
  // A quantity must be a JSON integer that fits an i32: a string, 12.0, null and true are refused
  // by type, and 2147483648, one past the i32 maximum, by value. "fsno" is read as an i64 and
  // "comp" as an f64.
  const Case cases[] = {
      {R"({"fscn":"drop"})", "missing field `fscn`"},
      {R"({"fsno":"drop","fsda":"drop"})", "missing field `fsno`"},
      {R"({"fsda":"drop","fsde":"drop"})", "missing field `fsda`"},
      {R"({"fsdz":"drop"})", "missing field `fsdz`"},
      {R"({"fsde":"drop"})", "missing field `fsde`"},
      {R"({"fsda":"12"})", R"(invalid type: string "12", expected i32)"},
      {R"({"fsda":12.0})", "invalid type: floating point `12`, expected i32"},
      {R"({"fsda":null})", "invalid type: null, expected i32"},
      {R"({"fsda":true})", "invalid type: boolean `true`, expected i32"},
      {R"({"fsda":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"fsno":null})", "invalid type: null, expected i64"},
      {R"({"comp":"6460"})", R"(invalid type: string "6460", expected f64)"},
      // Own keys first, though a block key sorts before them; then the
      // missing own keys; then the board lots before the odd lots.
      {R"({"symb":5,"fsca":1.5})", "invalid type: integer `5`, expected a string"},
      {R"({"date":"drop","fsca":1.5})", "missing field `date`"},
      {R"({"fsde":1.5,"fsdz":"drop"})", "missing field `fsdz`"},
      {R"({"fsde":1.5,"fsda":-1.5})", "invalid type: floating point `-1.5`, expected i32"},
      {R"({"fsdb":"drop","fscb":"x"})", R"(invalid type: string "x", expected i32)"},
  };
  for (const Case& c : cases) {
    auto i = read_inventory(line(c.changes));
    ASSERT_FALSE(i.ok()) << c.changes;
    EXPECT_EQ(i.error().display(), c.error) << c.changes;
  }
  // A negative quantity is no fault: -5 is kept as it is.
  auto negative = read_inventory(line(R"({"fsda":-5})"));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->lastday_qty, -5);
  // A line that is not an object is refused by its type, naming the struct it was read into.
  auto array = read_inventory(parse("[]"));
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().display(), "invalid type: sequence, expected struct InventoryInner");
}

// Only an array at XBBACCFSS inside XBBACCFSS yields lines. A reply without it, or with a member
// that holds no such array, gives zero lines and no error; one bad line fails the whole reply.
TEST(Inventory, LinesOfTheReply) {
  const std::string good = json::compact(line());
  const std::string bad = json::compact(line(R"({"symb":"drop"})"));
  struct Case {
    std::optional<std::string> member;
    std::size_t count;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, 0, nullptr},
      {"{}", 0, nullptr},
      {"5", 0, nullptr},
      {R"({"XBBACCFSS":{}})", 0, nullptr},
      {R"({"XBBACCFSS":{"XBBACCFSS":[]}})", 0, nullptr},
      {R"({"XBBACCFSS":{"XBBACCFSS":[)" + good + "," + good + "]}}", 2, nullptr},
      {R"({"XBBACCFSS":{"XBBACCFSS":[)" + good + "," + bad + "]}}", 0,
       R"(ResponseParseError { err: "missing field `symb`" })"},
      {R"({"XBBACCFSS":{"XBBACCFSS":{}}})", 0,
       R"(ResponseParseError { err: "invalid type: map, expected a sequence" })"},
      {R"({"XBBACCFSS":{"XBBACCFSS":null}})", 0,
       R"(ResponseParseError { err: "invalid type: null, expected a sequence" })"},
  };
  for (const Case& c : cases) {
    // Cases without a member are labelled "none" in failure messages.
    const std::string label = c.member.value_or("none");
    std::optional<Value> member;
    if (c.member) member = parse(*c.member);
    auto lines = inventories_from_json(tree(member));
    if (c.error) {
      ASSERT_FALSE(lines.ok()) << label;
      // `what` gives the debug text, so these expected errors carry their kind,
      // ResponseParseError, around the reader's words.
      EXPECT_EQ(what(lines.error()), c.error) << label;
    } else {
      ASSERT_TRUE(lines.ok()) << label << ": " << lines.error().display();
      EXPECT_EQ(lines->size(), c.count) << label;
    }
  }
}

// The account comes from "sett" of the first balance whose "curr" is exactly "TWD". "twd" and "TWD
// " do not match, and a reply with no match, or with an empty array, gives
// EmptyTargetResponseError.
TEST(BankRemain, TheFirstBalanceInTWD) {
  const std::string usd = R"({"comp":6460,"sett":"1","curr":"USD","dbor":5,"dbpr":4})";
  const std::string twd = R"({"comp":7000,"sett":"2","curr":"TWD","dbor":-15,"dbpr":3})";
  const std::string twd2 = R"({"comp":7000,"sett":"3","curr":"TWD","dbor":9,"dbpr":9})";
  struct Case {
    std::string balances;  // the array inside the reply; empty: no array
    const char* want;      // the account read, or the error
  };
  // An entry in another currency needs only its "curr": {"curr":"USD"} with no other keys still
  // leaves the TWD entry after it readable.
  const Case cases[] = {
      {"[" + usd + "," + twd + "]", "2"},
      {"[" + twd + "," + twd2 + "]", "2"},
      // Other currencies are never read.
      {R"([{"curr":"USD"},)" + twd + "]", "2"},
      {"[]", "EmptyTargetResponseError"},
      {"[" + usd + "]", "EmptyTargetResponseError"},
      {R"([{"comp":1,"sett":"1","curr":"twd","dbor":1,"dbpr":1},{"comp":1,"sett":"1","curr":"TWD ","dbor":1,"dbpr":1}])",
       "EmptyTargetResponseError"},
      {"", "EmptyTargetResponseError"},
      // Every balance in TWD is read, also after the first.
      {"[" + twd + R"(,{"comp":1,"sett":"1","curr":"TWD","dbpr":1}])", R"(OtherError { err: "missing field `dbor`" })"},
      {R"([{"comp":1,"sett":"1","curr":"TWD","dbor":1000.0,"dbpr":1}])",
       R"(OtherError { err: "invalid type: floating point `1000`, expected i64" })"},
      {R"([{"comp":"1","sett":"1","curr":"TWD","dbor":1,"dbpr":1}])",
       R"(OtherError { err: "invalid type: string \"1\", expected f64" })"},
      // A balance whose currency cannot be told.
      {"[null]", R"(OtherError { err: "invalid type: null, expected a balance entry with `curr`" })"},
      {R"([{"dbor":1}])", R"(OtherError { err: "missing field `curr`" })"},
      {R"([{"curr":5}])", R"(OtherError { err: "invalid type: integer `5`, expected a string" })"},
      {"{}", R"(OtherError { err: "invalid type: map, expected a sequence" })"},
  };
  for (const Case& c : cases) {
    // The balances sit four levels down, under XBBASLDRS each time; an empty `balances` instead
    // gives an empty outer array.
    const Value reply = c.balances.empty()
                            ? parse(R"({"XBBASLDRS":{"XBBASLDRS":[]}})")
                            : parse(R"({"XBBASLDRS":{"XBBASLDRS":[{"XBBASLDRS":{"XBBASLDRS":)" + c.balances + "}}]}}");
    auto b = parse_bank_remain(tree(reply));
    // `want` is checked as the account read when the reply is read, and as the error's debug text
    // otherwise.
    if (b.ok()) {
      EXPECT_EQ(b->account, c.want) << c.balances;
    } else {
      EXPECT_EQ(what(b.error()), c.want) << c.balances;
    }
  }
  // The whole balance: "comp" 7000 becomes the branch "7000", "sett" the account, "dbor" the
  // balance (-15) and "dbpr" the available balance (3).
  auto b = parse_bank_remain(parse(R"({"XBBASLDRS":{"XBBASLDRS":[{"XBBASLDRS":{"XBBASLDRS":[)" + twd + "]}}]}}"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((std::tuple{b->branch_no, b->account, b->currency, b->balance, b->available_balance}),
            (std::tuple{std::string("7000"), std::string("2"), std::string("TWD"), std::int64_t{-15}, std::int64_t{3}}));
}

TEST(Maintenance, SummaryAndLineRecords) {
  // "dbor", "cror" and "crpr" are read as i64 and "scrn" as an f64, so the integer 150 reads as
  // 150.0. An empty XPXFSINSS object leaves the optional shortsell margin and collateral empty.
  auto s = read_record<MaintenanceSummary>(parse(R"({"dbor":1,"cror":2,"crpr":3,"scrn":150,"XPXFSINSS":{}})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((std::tuple{s->margin_value, s->shortsell_value, s->margin_loan_amt, s->maintenance_ratio}),
            (std::tuple{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, 150.0}));
  EXPECT_FALSE(s->shortsell_margin.has_value());
  EXPECT_FALSE(s->collateral.has_value());

  struct Case {
    const char* text;
    const char* error;
  };
  // In the summary "dbba" must be an i64, so 12.5 is refused there.
  const Case summaries[] = {
      {R"({"dbor":1,"cror":2,"crpr":3,"scrn":null})", "invalid type: null, expected f64"},
      {R"({"dbor":1.0,"cror":2,"crpr":3,"scrn":1})", "invalid type: floating point `1`, expected i64"},
      {R"({"dbor":1,"crpr":3})", "missing field `cror`"},
      {R"({"dbor":1,"cror":2,"crpr":3,"scrn":1,"dbba":12.5})", "invalid type: floating point `12.5`, expected i64"},
  };
  for (const Case& c : summaries) {
    auto r = read_record<MaintenanceSummary>(parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }

  // "txtr" must be present, but null leaves the order type empty; in a detail "dbba" is a float,
  // so the integer 12 reads as 12.0.
  auto d = read_record<MaintenanceDetail>(parse(R"({"symb":"2330","cixx":"A1","txtr":null,"dbba":12})"));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->order_type.has_value());
  EXPECT_EQ(d->collateral, 12.0);
  EXPECT_FALSE(d->quantity.has_value());
  const Case details[] = {
      {R"({"symb":"2330","cixx":"A1"})", "missing field `txtr`"},
      {R"({"cixx":"A1"})", "missing field `symb`"},
      {R"({"symb":"2330","cixx":"A1","txtr":3.0})", "invalid type: floating point `3`, expected i64"},
      {R"(["2330","A1"])", "invalid length 2, expected struct MaintenanceDetail with 13 elements"},
  };
  for (const Case& c : details) {
    auto r = read_record<MaintenanceDetail>(parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
  // Code 3 is Margin, 5 UnSupported and any code without a type, such as 7, UnDefined; the doubled
  // braces are fmt's escape for a literal brace.
  for (auto [code, type] : {std::pair{3, OrderType::Margin}, {5, OrderType::UnSupported}, {7, OrderType::UnDefined}}) {
    auto r = read_record<MaintenanceDetail>(parse(fmt::format(R"({{"symb":"s","cixx":"c","txtr":{}}})", code)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->order_type, type) << code;
  }
}

// Date, branch and account come from "scvd", "comp" and "ptid" where present, else from today and
// the two arguments to the call; any string is taken as the date.
TEST(Maintenance, DataOfTheBlock) {
  constexpr const char* kSummary = R"("dbor":1,"cror":2,"crpr":3,"scrn":150.5)";
  constexpr const char* kLine = R"({"symb":"2330","cixx":"A1","txtr":3,"txsh":1000})";
  struct Case {
    std::optional<std::string> block;
    const char* error;  // null: read
    const char* date;   // null: today
    const char* branch;
    const char* account;
    std::size_t lines;
  };
  const std::string lines = fmt::format(R"(,"XPXFSINSS":{{"XPXFSINSS":[{},{}]}})", kLine, kLine);
  // A summary without "scrn" is refused as MaintenanceDataFormatError, lines or not; so is a block
  // that is a number or an array.
  const Case cases[] = {
      {"{" + std::string(kSummary) + "}", nullptr, nullptr, "6460", "9809789", 0},
      {"{" + std::string(kSummary) + R"(,"scvd":"not a date","comp":7000,"ptid":"P1")" + lines + "}", nullptr,
       "not a date", "7000", "P1", 2},
      {"{" + std::string(kSummary) + R"(,"XPXFSINSS":{}})", nullptr, nullptr, "6460", "9809789", 0},
      {std::nullopt, "EmptyTargetResponseError"},
      // Zeros would show a ratio of 0 to act on.
      {R"({"dbor":1,"cror":2,"crpr":3})", "MaintenanceDataFormatError"},
      {"{" + std::string(R"("dbor":1,"cror":2,"crpr":3)") + lines + "}", "MaintenanceDataFormatError"},
      {"5", "MaintenanceDataFormatError"},
      {"[]", "MaintenanceDataFormatError"},
      // Unreadable lines win over an unreadable summary.
      {R"({"XPXFSINSS":{"XPXFSINSS":{}}})", R"(ResponseParseError { err: "invalid type: map, expected a sequence" })"},
      {"{" + std::string(kSummary) + R"(,"XPXFSINSS":{"XPXFSINSS":[{"symb":"2330","txtr":null}]}})",
       R"(ResponseParseError { err: "missing field `cixx`" })"},
      {"{" + std::string(kSummary) + R"(,"scvd":20240308})",
       R"(ResponseParseError { err: "invalid type: integer `20240308`, expected a string" })"},
      {"{" + std::string(kSummary) + R"(,"ptid":null})",
       R"(ResponseParseError { err: "invalid type: null, expected a string" })"},
      {"{" + std::string(kSummary) + R"(,"comp":"6460"})",
       R"(ResponseParseError { err: "invalid type: string \"6460\", expected i64" })"},
      {"{" + std::string(kSummary) + R"(,"comp":64.5})",
       R"(ResponseParseError { err: "invalid type: floating point `64.5`, expected i64" })"},
  };
  for (const Case& c : cases) {
    const std::string label = c.block.value_or("none");
    std::optional<Value> block;
    if (c.block) block = parse(*c.block);
    // Today is taken before the call and compared again after it, so a run across midnight passes
    // with either date.
    const std::string today = local_date();
    auto m = maintenance_data_from_json(tree(block), "9809789", "6460");
    if (c.error) {
      ASSERT_FALSE(m.ok()) << label;
      EXPECT_EQ(what(m.error()), c.error) << label;
      continue;
    }
    ASSERT_TRUE(m.ok()) << label << ": " << m.error().display();
    if (c.date) {
      EXPECT_EQ(m->date, c.date) << label;
    } else {
      EXPECT_TRUE(m->date == today || m->date == local_date()) << label;
    }
    EXPECT_EQ(m->branch_no, c.branch) << label;
    EXPECT_EQ(m->account, c.account) << label;
    // Each case that is read uses kSummary, whose "scrn" is 150.5.
    EXPECT_EQ(m->maintenance_summary.maintenance_ratio, 150.5) << label;
    EXPECT_EQ(m->maintenance_detail.size(), c.lines) << label;
  }
}

// A reply whose XPXFIAST is missing or null, or that holds only other keys, has no block; any
// other value, even 5, is kept as it is, to be read later as a block.
TEST(Maintenance, TheReplyEnvelope) {
  for (const char* text : {"{}", R"({"XPXFIAST":null})", R"({"other":1})"}) {
    auto r = read_record<MaintenanceNewResponse>(parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->block.has_value()) << text;
  }
  auto r = read_record<MaintenanceNewResponse>(parse(R"({"XPXFIAST":5})"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->block.has_value());
  EXPECT_EQ(**r->block, Value(5));
}
