// Settlement days: signs, totals with none amounts, the 64-bit limits, and
// the reply block around the days; the quota entries picked by their kind.
#include <gtest/gtest.h>

#include <optional>

#include "json_text.hpp"
#include "orvik/base/json.hpp"
#include "orvik/models/margin_loan_quota.hpp"
#include "orvik/models/settlement.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

using Opt = std::optional<std::int64_t>;
// kMax and kMin are the edges of the limit cases. Note that -kMin has no int64 value, which the
// overflow test relies on.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A day of one amount value with the given members.
Value day_with(std::string_view amounts) {
  // Doubled braces are literal braces for fmt. The day's date is 20240308 and its single list
  // entry has setd 20240312. An empty amounts string adds no comma, so the entry stays valid JSON.
  return parse(fmt::format(R"({{"date":"20240308","XBBOPLDRS":{{"XBBOPLDRS":[{{"setd":"20240312"{}}}]}}}})",
                           amounts.empty() ? "" : std::string(",") + std::string(amounts)));
}

// The five computed fields this test compares; std::nullopt means the field must be none.
struct Totals {
  Opt buy_settlement, total_bs_value, total_fee, total_tax, total_settlement_amount;
};

}  // namespace

// The rules, taken from the first case: buy_settlement is -cror1000 (-312); total_bs_value is
// cror1+dbor1 (300+200=500); total_fee is crtx10+crmx10 (12+8=20); total_tax is crtx20+crmx20
// (0+2=2); total_settlement_amount is dbor1000-cror1000 (190-312=-122).
TEST(Settlement, SignsAndTotals) {
  struct Case {
    const char* amounts;
    Totals want;
  };
  // Limit cases, traced: 0-(-kMax) gives kMax. In the last case, dbor1 is absent and counts as 0,
  // so kMin+0 is kMin, and -1-kMax is exactly kMin. In the third case a null cror1 counts as 0,
  // and cror1000 is absent, so buy_settlement is none while the net is 4-0=4.
  const Case cases[] = {
      // The worked example: both settlements present, so the net equals their sum.
      {R"("cror1":300,"crtx10":12,"cror1000":312,"crtx20":0,"dbor1":200,"crmx10":8,"dbor1000":190,"crmx20":2)",
       {-312, 500, 20, 2, -122}},
      // None amounts count as 0 in the totals, and the buy settlement stays none.
      {"", {std::nullopt, 0, 0, 0, 0}},
      {R"("cror1":null,"dbor1":7,"crmx20":3,"dbor1000":4)", {std::nullopt, 7, 0, 3, 4}},
      {R"("cror1000":5)", {-5, 0, 0, 0, -5}},
      // Right at the limits, nothing overflows.
      {R"("cror1":9223372036854775807,"dbor1":0,"cror1000":-9223372036854775807,"dbor1000":0)",
       {kMax, kMax, 0, 0, kMax}},
      {R"("cror1":-9223372036854775808,"dbor1000":-1,"cror1000":9223372036854775807)",
       {-kMax, kMin, 0, 0, kMin}},
  };
  for (const Case& c : cases) {
    auto s = settlement_from_value(day_with(c.amounts));
    ASSERT_TRUE(s.ok()) << c.amounts << ": " << s.error().display();
    EXPECT_EQ(s->buy_settlement, c.want.buy_settlement) << c.amounts;
    EXPECT_EQ(s->total_bs_value, c.want.total_bs_value) << c.amounts;
    EXPECT_EQ(s->total_fee, c.want.total_fee) << c.amounts;
    EXPECT_EQ(s->total_tax, c.want.total_tax) << c.amounts;
    EXPECT_EQ(s->total_settlement_amount, c.want.total_settlement_amount) << c.amounts;
    // The settlement date comes from setd, not from the day's date.
    EXPECT_EQ(s->settlement_date, "20240312");
  }
}

// Only the first list entry feeds the result. The second entry's setd "b" and cror1 2 are ignored;
// buy_value is taken from cror1, and currency from curr.
TEST(Settlement, AmountsFromTheFirstValueOnly) {
  auto s = settlement_from_value(parse(
      R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[{"setd":"a","cror1":1,"curr":"NTD"},{"setd":"b","cror1":2}]}})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->settlement_date, "a");
  EXPECT_EQ(s->buy_value, 1);
  EXPECT_EQ(s->currency, "NTD");
}

// A day may be an object or a positional array (date, then holder). The holder may be an object or
// a one-element array. A missing, null or empty list leaves every amount field none.
TEST(Settlement, ADayWithoutAmountsHasOnlyItsDate) {
  // No list, a null list or an empty one: nothing is claimed for the day.
  for (const char* text : {R"({"date":"d"})", R"({"date":"d","XBBOPLDRS":{}})", R"(["d"])", R"(["d",{}])",
                           R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":null}})", R"(["d",[null]])",
                           R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[]}})", R"(["d",{"XBBOPLDRS":[]}])"}) {
    auto s = settlement_from_value(parse(text));
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().display();
    EXPECT_EQ(s->date, "d");
    EXPECT_FALSE(s->settlement_date || s->buy_value || s->total_bs_value || s->total_settlement_amount || s->currency)
        << text;
  }
}

// Each message must match exactly. A null holder is refused, although a null list inside it is
// accepted. An array holder needs exactly one element. Later list entries are still checked
// (missing setd) even though their amounts are unused. 1.0 is refused where an integer is
// expected, and 2^63 is one past the int64 maximum.
TEST(Settlement, RefusedDays) {
  struct Case {
    const char* day;
    const char* message;
  };
  const Case cases[] = {
      {R"({"XBBOPLDRS":{}})", "missing field `date`"},
      {R"({"date":"d","XBBOPLDRS":null})", "invalid type: null, expected struct Wrapper"},
      {R"({"date":"d","XBBOPLDRS":7})", "invalid type: integer `7`, expected struct Wrapper"},
      {R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":{}}})", "invalid type: map, expected a sequence"},
      // The holder's one element is no default.
      {R"({"date":"d","XBBOPLDRS":[]})", "invalid length 0, expected struct Wrapper with 1 element"},
      {R"(["d",[]])", "invalid length 0, expected struct Wrapper with 1 element"},
      {R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[{"setd":"a"},{"cror1":1}]}})", "missing field `setd`"},
      {R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[[null]]}})", "invalid type: null, expected a string"},
      {R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[{"setd":"a","cror1":1.0}]}})",
       "invalid type: floating point `1`, expected i64"},
      {R"({"date":"d","XBBOPLDRS":{"XBBOPLDRS":[{"setd":"a","cror1":9223372036854775808}]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["d",{},1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto s = settlement_from_value(parse(c.day));
    ASSERT_FALSE(s.ok()) << c.day;
    EXPECT_EQ(s.error().display(), c.message) << c.day;
  }
}

// Each case overflows exactly one operation: kMax+1; kMin+(-1); kMax+kMax; kMax-(-1); -2-kMax,
// which is one below kMin; and -kMin. The message names the day's date and that operation.
TEST(Settlement, OverflowIsAParseError) {
  const char* cases[][2] = {
      {R"("cror1":9223372036854775807,"dbor1":1)", "cror1 + dbor1"},
      {R"("crtx10":-9223372036854775808,"crmx10":-1)", "crtx10 + crmx10"},
      {R"("crtx20":9223372036854775807,"crmx20":9223372036854775807)", "crtx20 + crmx20"},
      {R"("dbor1000":9223372036854775807,"cror1000":-1)", "dbor1000 - cror1000"},
      {R"("dbor1000":-2,"cror1000":9223372036854775807)", "dbor1000 - cror1000"},
      {R"("cror1000":-9223372036854775808)", "-cror1000"},
  };
  for (const auto& [amounts, what] : cases) {
    auto s = settlement_from_value(day_with(amounts));
    ASSERT_FALSE(s.ok()) << amounts;
    // The overflow is an SdkError of kind ResponseParseError, not a JSON error.
    const SdkError* e = s.error().as<SdkError>();
    ASSERT_NE(e, nullptr) << amounts;
    EXPECT_EQ(e->kind(), SdkError::Kind::ResponseParseError);
    EXPECT_EQ(e->err(), std::string("settlement amounts of 20240308 out of the 64-bit range: ") + what);
  }
}

// Success is shown as comp/ptid/list length, so "-7/A/2" means branch_no -7, account "A" and two
// detail entries. A missing block, a non-object block, or a missing key gives
// EmptyTargetResponseError; a key that is present with the wrong type gives ResponseParseError.
TEST(Settlement, TheAccountBlock) {
  struct Case {
    const char* block;  // null: no block at all
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"ptid":"A","comp":6460,"XBBOPACCS":[]})", "6460/A/0"},
      {R"({"ptid":"A","comp":-7,"XBBOPACCS":[{"date":"d"},{"date":"e"}]})", "-7/A/2"},
      {nullptr, "EmptyTargetResponseError"},
      {"[]", "EmptyTargetResponseError"},
      {R"({"comp":6460,"XBBOPACCS":[]})", "EmptyTargetResponseError"},
      {R"({"ptid":"A","XBBOPACCS":[]})", "EmptyTargetResponseError"},
      {R"({"ptid":"A","comp":6460})", "EmptyTargetResponseError"},
      {R"({"ptid":null,"comp":6460,"XBBOPACCS":[]})",
       R"(ResponseParseError { err: "invalid type: null, expected a string" })"},
      {R"({"ptid":"A","comp":6460.5,"XBBOPACCS":[]})",
       R"(ResponseParseError { err: "invalid type: floating point `6460.5`, expected i64" })"},
      {R"({"ptid":"A","comp":18446744073709551615,"XBBOPACCS":[]})",
       R"(ResponseParseError { err: "invalid value: integer `18446744073709551615`, expected i64" })"},
      {R"({"ptid":"A","comp":6460,"XBBOPACCS":{}})",
       R"(ResponseParseError { err: "invalid type: map, expected a sequence" })"},
      {R"({"ptid":"A","comp":6460,"XBBOPACCS":[{"date":"d"},{}]})",
       R"(ResponseParseError { err: "missing field `date`" })"},
  };
  for (const Case& c : cases) {
    std::optional<Value> block;
    // A null case pointer stands for a reply with no block at all, so block stays empty.
    if (c.block) block = parse(c.block);
    auto data = settlement_data_from_json(tree(block));
    // Success and failure become one string, so every case is checked with one comparison.
    std::string outcome =
        data ? fmt::format("{}/{}/{}", data->account.branch_no, data->account.account, data->details->size())
             : sdk_error_from_any(data.error()).debug();
    EXPECT_EQ(outcome, c.outcome) << (c.block ? c.block : "none");
  }
}

// Both parsers read the same list. The margin short quota takes the entry with ggno 3 (date d3,
// symb, ggso 7); the day-trade info takes the entry with ggno 1, which has no symb, so stock_no is
// none, and its status is none as well.
TEST(StockQuota, EntriesPickedByKind) {
  const char* list = R"({"XBIFSINSS":{"XBIFSINSS":[{"XPIGAUGES":{"XPIGAUGES":[
      {"ggno":1,"ggdd":"d1","ggso":5,"gglx":99},{"ggno":3,"ggdd":"d3","symb":"2330","ggso":7,"ggif":1}]}}]}})";
  auto margin = parse_margin_short_quota(parse(list));
  ASSERT_TRUE(margin.ok());
  EXPECT_EQ(margin->date, "d3");
  EXPECT_EQ(margin->stock_no, "2330");
  EXPECT_EQ(margin->shortsell_orig_quota, 7);
  auto day = parse_day_trade_stock_info(parse(list));
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(day->date, "d1");
  EXPECT_EQ(day->stock_no, std::nullopt);
  EXPECT_EQ(day->status, std::nullopt);

  // Gives "ok", or the debug form of the error converted by sdk_error_from_any.
  auto kind = [](const char* text) {
    auto r = parse_margin_short_quota(parse(text));
    return r ? std::string("ok") : sdk_error_from_any(r.error()).debug();
  };
  // A missing outer list, or an empty one, gives EmptyTargetResponseError. An empty gauge list
  // gives EmptyDataError. Wrong types give OtherError. gglx is read as i32, so 2147483648 (2^31)
  // is out of range, while ggno is read as i64.
  EXPECT_EQ(kind("{}"), "EmptyTargetResponseError");
  EXPECT_EQ(kind(R"({"XBIFSINSS":{"XBIFSINSS":[]}})"), "EmptyTargetResponseError");
  EXPECT_EQ(kind(R"({"XBIFSINSS":{"XBIFSINSS":[{"XPIGAUGES":{"XPIGAUGES":[]}}]}})"), "EmptyDataError");
  EXPECT_EQ(kind(R"({"XBIFSINSS":{"XBIFSINSS":[{"XPIGAUGES":{"XPIGAUGES":{}}}]}})"),
            R"(OtherError { err: "invalid type: map, expected a sequence" })");
  EXPECT_EQ(kind(R"({"XBIFSINSS":{"XBIFSINSS":[{"XPIGAUGES":{"XPIGAUGES":[{"ggno":3.0,"ggdd":"d"}]}}]}})"),
            R"(OtherError { err: "invalid type: floating point `3`, expected i64" })");
  EXPECT_EQ(kind(R"({"XBIFSINSS":{"XBIFSINSS":[{"XPIGAUGES":{"XPIGAUGES":[{"ggno":3,"ggdd":"d","gglx":2147483648}]}}]}})"),
            R"(OtherError { err: "invalid value: integer `2147483648`, expected i32" })");
}
