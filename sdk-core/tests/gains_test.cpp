// Gains and losses: the unrealized and realized lines as the reply holds
// them, where the lists stand in it, and the summary's groups and totals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "orvik/base/json.hpp"
#include "orvik/models/realized.hpp"
#include "orvik/models/unrealized.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// "ok", or the error's kind and text.
template <class T>
std::string outcome(const Result<T>& r) {
  // Each outcome becomes one comparable string: "ok" on success; otherwise the SdkError kind picks
  // the prefix. The two kinds the list tests expect get short forms, with a parse error's own text
  // after "parse: ". Any other SdkError shows its display under "other: ".
  if (r) return "ok";
  // A null pointer here means the error is not an SdkError, such as a failure of read_record
  // itself, reported below as "reading: " with its display.
  const SdkError* e = r.error().template as<SdkError>();
  if (!e) return "reading: " + r.error().display();
  switch (e->kind()) {
    case SdkError::Kind::EmptyTargetResponseError:
      return "empty target";
    case SdkError::Kind::ResponseParseError:
      return "parse: " + e->err();
    default:
      return "other: " + e->display();
  }
}

// The record is left without its closing brace so that unrealized_with can append members before
// closing it. ReadsALine shows losh 1 reading as Buy and astr 0 as Stock.
constexpr const char* kUnrealized =
    R"({"date":"20240308","sett":"9809789","comp":6460,"symb":"2330","losh":1,"astr":0,"aspr":580.5,)"
    R"("asvs":2000,"assh":1000,"jodo30060":5000,"joco30060":0)";

// With a non-empty extra, a comma and the extra go after the last member, then "}". A key already
// in kUnrealized therefore appears twice, and RefusedLines expects the later value to be the one
// read: "asvs":10.5 fails on 10.5, not on 2000.
std::string unrealized_with(std::string_view extra) {
  std::string s = kUnrealized;
  if (!extra.empty()) s += std::string(",") + std::string(extra);
  return s + "}";
}

// Also left open: a realized line must still receive its XBBOPAST member through realized_with.
constexpr const char* kRealized =
    R"({"date":"20240308","comp":6460,"sett":"9809789","symb":"2330","losh":2,"opsh":1000,"oppr":590,"astr":0)";

// The comma is added unconditionally, so rest must be a whole member; an empty rest would leave a
// trailing comma.
std::string realized_with(std::string_view rest) { return std::string(kRealized) + "," + std::string(rest) + "}"; }

// The arguments are ordered for the tests' convenience, and the aggregate below reorders them into
// the struct's field order (type after price). The default branch and account equal comp and sett
// in kRealized.
Realized line(std::string stock, BSAction side, OrderType type, std::int32_t qty, double price, std::int32_t profit = 0,
              std::int32_t loss = 0, std::string branch = "6460", std::string account = "9809789") {
  return Realized{"20240308", std::move(branch), std::move(account), std::move(stock), side, qty, price, type,
                  profit,     loss};
}

}  // namespace

TEST(Unrealized, ReadsALine) {
  auto u = read_record<UnrealizedData>(parse(unrealized_with("")));
  ASSERT_TRUE(u.ok()) << u.error().display();
  EXPECT_EQ(u->date, "20240308");
  EXPECT_EQ(u->account, "9809789");
  EXPECT_EQ(u->branch_no, "6460");
  EXPECT_EQ(u->stock_no, "2330");
  EXPECT_EQ(u->buy_sell, BSAction::Buy);
  EXPECT_EQ(u->order_type, OrderType::Stock);
  EXPECT_EQ(u->cost_price, 580.5);
  EXPECT_EQ(u->tradable_qty, 2000);
  EXPECT_EQ(u->today_qty, 1000);
  EXPECT_EQ(u->unrealized_profit, 5000);
  EXPECT_EQ(u->unrealized_loss, 0);

  // The array form holds the eleven values in key order.
  auto a = read_record<UnrealizedData>(parse(R"(["d","s",7000,"2317",2,10,12,-1,0,0,-300])"));
  ASSERT_TRUE(a.ok()) << a.error().display();
  // In the array form values bind by position. comp 7000 comes out as the branch text "7000", the
  // fifth value 2 as Sell, and the sixth, 10, as DayTrade. The seventh, 12, is read as the double
  // 12.0, and -1 and -300 pass as signed counts.
  EXPECT_EQ(a->branch_no, "7000");
  EXPECT_EQ(a->buy_sell, BSAction::Sell);
  EXPECT_EQ(a->order_type, OrderType::DayTrade);
  EXPECT_EQ(a->cost_price, 12.0);
  EXPECT_EQ(a->tradable_qty, -1);
  EXPECT_EQ(a->unrealized_loss, -300);
}

TEST(Unrealized, Codes) {
  // Codes without a defined side still read successfully: 11 maps to UnSupported and 7 to
  // UnDefined instead of failing the line.
  const std::pair<const char*, BSAction> cases[] = {
      {"2", BSAction::Sell}, {"11", BSAction::UnSupported}, {"7", BSAction::UnDefined}};
  for (const auto& [code, want] : cases) {
    std::string text = unrealized_with("");
    // Eight characters are exactly "losh":1, so only the value after the colon is swapped.
    text.replace(text.find(R"("losh":1)"), 8, std::string(R"("losh":)") + code);
    auto u = read_record<UnrealizedData>(parse(text));
    ASSERT_TRUE(u.ok()) << code;
    EXPECT_EQ(u->buy_sell, want) << code;
  }
}

TEST(Unrealized, RefusedLines) {
  // The messages show each field's expected width. asvs is an i64, so 10.5 and null are refused.
  // jodo30060 is an i32, so 2147483648, one past its maximum, is refused. comp is an f64 and
  // refuses a string, and the array form needs all eleven values.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"date":"d","sett":"s","comp":1,"symb":"x","losh":1,"astr":0,"aspr":1,"asvs":1,"assh":1})",
       "missing field `jodo30060`"},
      {unrealized_with(R"("asvs":10.5)"), "invalid type: floating point `10.5`, expected i64"},
      {unrealized_with(R"("jodo30060":12.5)"), "invalid type: floating point `12.5`, expected i32"},
      {unrealized_with(R"("jodo30060":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {unrealized_with(R"("losh":null)"), "invalid type: null, expected i64"},
      {unrealized_with(R"("comp":"6460")"), R"(invalid type: string "6460", expected f64)"},
      {R"(["d","s",1,"x",1,0,1,1,1,1])", "invalid length 10, expected struct Unrealized with 11 elements"},
      {"null", "invalid type: null, expected struct Unrealized"},
  };
  // Each text must fail, and with exactly this message, so a change of wording shows up here.
  for (const auto& [text, message] : cases) {
    auto u = read_record<UnrealizedData>(parse(text));
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().display(), message) << text;
  }
}

TEST(Unrealized, TheListInTheReply) {
  const std::string good = unrealized_with("");
  struct Case {
    std::optional<std::string> member;  // none: the reply had none
    std::string outcome;
    std::size_t lines = 0;
  };
  // Only XBBASLDRS[0].XBBASSETS.XBBASSETS is read. A missing link anywhere on that path, or a
  // reply that is not an object, gives "empty target". A link present with the wrong shape, or a
  // bad element, gives a parse error naming the first failure.
  const Case cases[] = {
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[)" + good + "," + good + "]}}]}", "ok", 2},
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[]}}]})", "ok", 0},
      // Only the first element of the outer list counts.
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[)" + good + R"(]}},{"XBBASSETS":{"XBBASSETS":[null]}}]})", "ok",
       1},
      {std::nullopt, "empty target"},
      {"{}", "empty target"},
      {R"({"XBBASLDRS":[]})", "empty target"},
      {R"({"XBBASLDRS":[{}]})", "empty target"},
      {R"({"XBBASLDRS":[{"XBBASSETS":{}}]})", "empty target"},
      {R"("none")", "empty target"},
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":{}}}]})", "parse: invalid type: map, expected a sequence"},
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[)" + good + R"(,{"date":"d"}]}}]})",
       "parse: missing field `sett`"},
      {R"({"XBBASLDRS":[{"XBBASSETS":{"XBBASSETS":[null]}}]})",
       "parse: invalid type: null, expected struct Unrealized"},
  };
  for (const Case& c : cases) {
    std::optional<Value> member;
    if (c.member) member = parse(*c.member);
    // An absent member is passed as an empty optional, which the list reader reports as an empty
    // target, like an empty object.
    auto r = parse_unrealized_list(tree(member));
    EXPECT_EQ(outcome(r), c.outcome) << c.member.value_or("none");
    // Every case that ends "ok" carries a member, so *c.member is set whenever this runs.
    if (r) EXPECT_EQ(r->size(), c.lines) << *c.member;
  }
}

TEST(Realized, ReadsALineWithItsFirstDetail) {
  struct Case {
    const char* details;
    std::int32_t profit, loss;
  };
  // Only the first detail counts. It may be an object keyed jodo10060 and joco10060, or an array
  // [profit, loss]. A null or missing value reads as 0, as in [{}] giving 0 and 0.
  const Case cases[] = {
      {R"([{"jodo10060":1200}])", 1200, 0},
      {R"([{"jodo10060":1200,"joco10060":null},{"jodo10060":5,"joco10060":9}])", 1200, 0},
      {R"([[null,5]])", 0, 5},
      {R"([{}])", 0, 0},
      {R"([[7,8]])", 7, 8},
  };
  for (const Case& c : cases) {
    auto inner = read_record<RealizedInner>(parse(realized_with(std::string(R"("XBBOPAST":)") + c.details)));
    ASSERT_TRUE(inner.ok()) << c.details << ": " << inner.error().display();
    auto r = realized_from_inner(std::move(inner.value()));
    ASSERT_TRUE(r.ok()) << c.details;
    EXPECT_EQ(r->date, "20240308");
    EXPECT_EQ(r->branch_no, "6460");
    EXPECT_EQ(r->account, "9809789");
    EXPECT_EQ(r->stock_no, "2330");
    // Values shared by every case come from kRealized: losh 2 reads as Sell, opsh 1000 as the
    // quantity, and oppr 590 as 590.0.
    EXPECT_EQ(r->buy_sell, BSAction::Sell);
    EXPECT_EQ(r->filled_qty, 1000);
    EXPECT_EQ(r->filled_price, 590.0);
    EXPECT_EQ(r->order_type, OrderType::Stock);
    EXPECT_EQ(r->realized_profit, c.profit) << c.details;
    EXPECT_EQ(r->realized_loss, c.loss) << c.details;
  }
}

TEST(Realized, ReadingLines) {
  const std::pair<std::string, const char*> cases[] = {
      // An empty detail list reads; only the conversion has nothing to report.
      {realized_with(R"("XBBOPAST":[])"), "ok"},
      {realized_with(R"("XBBOPAST":null)"), "invalid type: null, expected a sequence"},
      {std::string(kRealized) + "}", "missing field `XBBOPAST`"},
      {realized_with(R"("XBBOPAST":[{"jodo10060":1.5}])"), "invalid type: floating point `1.5`, expected i32"},
      {realized_with(R"("XBBOPAST":[[5]])"), "invalid length 1, expected struct DetailInner with 2 elements"},
      {R"({"date":"d","comp":1,"sett":"s","symb":"x","losh":1,"opsh":1.0,"oppr":1,"astr":0,"XBBOPAST":[]})",
       "invalid type: floating point `1`, expected i32"},
      {R"(["d",1,"s","x",1,1,1,0])", "invalid length 8, expected struct RealizedInner with 9 elements"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_record<RealizedInner>(parse(text));
    EXPECT_EQ(r ? "ok" : r.error().display(), message) << text;
  }
  // The array form takes the nine values in key order, the last being the detail list; the whole
  // number 12 in the price slot is read as 12.0.
  auto inner = read_record<RealizedInner>(parse(R"(["d",1,"s","x",1,1,12,0,[]])"));
  ASSERT_TRUE(inner.ok()) << inner.error().display();
  EXPECT_EQ(inner->oppr, 12.0);
  EXPECT_TRUE(inner->details.empty());
}

TEST(Realized, Envelope) {
  // The array form of RealizedResponse needs its single element, so [] is refused.
  auto empty = read_record<RealizedResponse>(parse("[]"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "invalid length 0, expected struct RealizedResponse with 1 element");
  // A null XBBOPACCS reads as no accounts, and unknown members such as "other" are ignored.
  auto none = read_record<RealizedResponse>(parse(R"({"XBBOPACCS":null,"other":1})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->accounts);
  auto kept = read_record<RealizedResponse>(parse(R"({"XBBOPACCS":{"XBBOPACCS":7}})"));
  ASSERT_TRUE(kept.ok());
  // The accounts member is kept as an unread JSON tree, so compact gives back exactly what was
  // sent.
  EXPECT_EQ(json::compact(**kept->accounts), R"({"XBBOPACCS":7})");
  auto unrealized = read_record<UnrealizedResponse>(parse(R"("x")"));
  ASSERT_FALSE(unrealized.ok());
  EXPECT_EQ(unrealized.error().display(), R"(invalid type: string "x", expected struct UnrealizedResponse)");
}

TEST(Realized, TheListInTheReply) {
  const std::string good = realized_with(R"("XBBOPAST":[{"jodo10060":1}])");
  const auto block = [](const std::string& lines) {
    // This wraps a line list at XBBOPACCS[0].XBBOPRNSS.XBBOPRNSS, the one path the realized list
    // reader follows.
    return R"({"XBBOPACCS":[{"XBBOPRNSS":{"XBBOPRNSS":)" + lines + "}}]}";
  };
  struct Case {
    std::optional<std::string> member;
    std::string outcome;
    std::size_t lines = 0;
  };
  // The last case reads as JSON but fails in conversion: a line with an empty XBBOPAST has no
  // profit or loss, and the message names its symbol and date.
  const Case cases[] = {
      {block("[" + good + "," + good + "]"), "ok", 2},
      {block("[]"), "ok", 0},
      {std::nullopt, "empty target"},
      {R"({"ptid":"9809789","comp":6460,"XBBOPACCS":[]})", "empty target"},
      {R"({"XBBOPACCS":[{"XBBOPRNSS":{}}]})", "empty target"},
      {block("{}"), "parse: invalid type: map, expected a sequence"},
      {block("null"), "parse: invalid type: null, expected a sequence"},
      {block("[" + good + ",1]"), "parse: invalid type: integer `1`, expected struct RealizedInner"},
      {block("[" + realized_with(R"("XBBOPAST":[])") + "]"),
       R"(parse: realized line of "2330" on "20240308" without profit and loss (empty XBBOPAST))"},
  };
  for (const Case& c : cases) {
    std::optional<Value> member;
    if (c.member) member = parse(*c.member);
    auto r = realized_list_from_json(tree(member));
    EXPECT_EQ(outcome(r), c.outcome) << c.member.value_or("none");
    if (r) EXPECT_EQ(r->size(), c.lines);
    // Summaries are built from the same tree. They succeed wherever the list does and fail with
    // the same outcome otherwise, so both readers share one path and one set of failures.
    auto s = realized_summaries_from_json(tree(member), "a", "b");
    if (c.outcome == "ok") {
      EXPECT_TRUE(s.ok()) << c.member.value_or("none");
    } else {
      EXPECT_EQ(outcome(s), c.outcome) << c.member.value_or("none");
    }
  }
}

TEST(RealizedSummary, TotalsAndAverage) {
  auto groups = group_realized({line("2330", BSAction::Buy, OrderType::Stock, 1000, 500.0, 2000, 0),
                                line("2330", BSAction::Buy, OrderType::Stock, 3000, 520.0, 0, 1500)},
                               "20240301", "20240308");
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  const RealizedSummary& g = groups->front();
  EXPECT_EQ(g.start_date, "20240301");
  EXPECT_EQ(g.end_date, "20240308");
  EXPECT_EQ(g.stock_no, "2330");
  EXPECT_EQ(g.buy_sell, BSAction::Buy);
  EXPECT_EQ(g.order_type, OrderType::Stock);
  EXPECT_EQ(g.filled_qty, 4000);
  // The average is weighted by quantity: (1000×500 + 3000×520) / 4000 = 2060000 / 4000 = 515.
  // Profit and loss nets each line's profit minus loss: 2000 − 1500 = 500.
  EXPECT_EQ(g.filled_avg_price, 515.0);
  EXPECT_EQ(g.realized_profit_and_loss, 500);

  // An empty input is not an error; it yields no groups.
  auto none = group_realized({}, "a", "b");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(RealizedSummary, GroupsInTheOrderOfTheirFirstLine) {
  const std::vector<Realized> lines = {
      line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0),
      line("2330", BSAction::Buy, OrderType::Stock, 1, 1.0, 0, 0, "7000", "1111111"),
      line("2330", BSAction::Buy, OrderType::DayTrade, 1, 1.0),
      line("2330 ", BSAction::Buy, OrderType::Stock, 1, 1.0),
      // Differs only in branch and account: joins the second group.
      line("2330", BSAction::Buy, OrderType::Stock, 1, 1.0, 0, 0, "6460", "9809789"),
      line("1101", BSAction::UnDefined, OrderType::UnDefined, 1, 1.0),
      line("1101", BSAction::UnDefined, OrderType::UnDefined, 2, 1.0),
  };
  // Groups are keyed on stock, side and type only. The stock is compared exactly, so "2330 "
  // stands apart. Branch and account come from a group's first line: the fifth line joins group
  // two, which keeps 7000/1111111 at a quantity of 2. The two 1101 lines merge to 3.
  auto groups = group_realized(lines, "d", "d");
  ASSERT_TRUE(groups.ok());
  struct Want {
    const char* stock;
    BSAction side;
    OrderType type;
    std::int32_t qty;
    const char* branch;
    const char* account;
  };
  const Want want[] = {
      {"2330", BSAction::Sell, OrderType::Stock, 1, "6460", "9809789"},
      {"2330", BSAction::Buy, OrderType::Stock, 2, "7000", "1111111"},
      {"2330", BSAction::Buy, OrderType::DayTrade, 1, "6460", "9809789"},
      {"2330 ", BSAction::Buy, OrderType::Stock, 1, "6460", "9809789"},
      {"1101", BSAction::UnDefined, OrderType::UnDefined, 3, "6460", "9809789"},
  };
  ASSERT_EQ(groups->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const RealizedSummary& g = (*groups)[i];
    EXPECT_EQ(g.stock_no, want[i].stock) << i;
    EXPECT_EQ(g.buy_sell, want[i].side) << i;
    EXPECT_EQ(g.order_type, want[i].type) << i;
    EXPECT_EQ(g.filled_qty, want[i].qty) << i;
    EXPECT_EQ(g.branch_no, want[i].branch) << i;
    EXPECT_EQ(g.account, want[i].account) << i;
  }
}

TEST(RealizedSummary, EdgesOfTheSums) {
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  // Exactly one group is expected. Any other result records a failure and returns a default
  // summary, so the checks after it still run.
  const auto one = [](std::vector<Realized> lines) {
    auto g = group_realized(lines, "d", "d");
    EXPECT_TRUE(g.ok() && g->size() == 1u);
    return g.ok() && !g->empty() ? g->front() : RealizedSummary{};
  };
  // The quantity wraps around in 32 bits; the average follows the wrapped sum.
  auto wrapped = one({line("2330", BSAction::Buy, OrderType::Stock, kMax32, 10.0),
                      line("2330", BSAction::Buy, OrderType::Stock, 1, 10.0)});
  // kMax32 + 1 wraps to kMin32, but the price-weighted sum does not: (kMax32×10 + 10) / kMin32 =
  // 10×2³¹ / −2³¹ = −10.
  EXPECT_EQ(wrapped.filled_qty, kMin32);
  EXPECT_EQ(wrapped.filled_avg_price, -10.0);
  auto back = one({line("2330", BSAction::Buy, OrderType::Stock, kMin32, 1.0),
                   line("2330", BSAction::Buy, OrderType::Stock, -1, 1.0)});
  // Wrapping goes both ways: kMin32 + (−1) becomes kMax32.
  EXPECT_EQ(back.filled_qty, kMax32);

  // A quantity of 0: NaN over nothing, an infinity over a sum.
  EXPECT_TRUE(std::isnan(one({line("2330", BSAction::Buy, OrderType::Stock, 0, 10.0)}).filled_avg_price));
  // The quantities 1000 and −1000 sum to 0 while the weighted sum is 10000 − 5000 = 5000, so the
  // average is 5000 / 0, a positive infinity.
  const double inf = one({line("2330", BSAction::Buy, OrderType::Stock, 1000, 10.0),
                          line("2330", BSAction::Buy, OrderType::Stock, -1000, 5.0)})
                         .filled_avg_price;
  EXPECT_TRUE(std::isinf(inf) && inf > 0);

  // Profit and loss are summed in 64 bits.
  auto big = one({line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, 2'000'000'000, 0),
                  line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, 2'000'000'000, 0)});
  // Two profits of 2,000,000,000 total 4,000,000,000, past the 32-bit range yet kept exactly.
  EXPECT_EQ(big.realized_profit_and_loss, 4'000'000'000);
  auto low = one({line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, kMin32, kMax32)});
  // A single line nets its profit minus its loss, kMin32 − kMax32 = −4294967295, with no 32-bit
  // wrap.
  EXPECT_EQ(low.realized_profit_and_loss, std::int64_t{kMin32} - kMax32);
}

TEST(RealizedSummary, ProfitAndLossBeyond64BitsIsAParseError) {
  RealizedSummary group{"d", "d", "6460", "9809789", "2330", BSAction::Sell, OrderType::Stock, 0, 0.0,
                        std::numeric_limits<std::int64_t>::max() - 10};
  // Adding 10 to max − 10 lands exactly on the 64-bit maximum, which is still accepted.
  ASSERT_TRUE(add_to_group(group, line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, 10, 0)).ok());
  // One more unit leaves the range, and add_to_group reports a ResponseParseError that names the
  // stock.
  auto over = add_to_group(group, line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, 1, 0));
  ASSERT_FALSE(over.ok());
  const SdkError* e = over.error().as<SdkError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), SdkError::Kind::ResponseParseError);
  EXPECT_EQ(e->err(), R"(realized profit and loss of "2330" out of the 64-bit range)");

  // The lower edge is checked too: min + 1 with a loss of 2 nets below the 64-bit minimum and is
  // refused.
  group.realized_profit_and_loss = std::numeric_limits<std::int64_t>::min() + 1;
  EXPECT_FALSE(add_to_group(group, line("2330", BSAction::Sell, OrderType::Stock, 1, 1.0, 0, 2)).ok());
}
