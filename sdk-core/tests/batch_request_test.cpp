// Batch order requests (numbered keys in one flat body) and batch replies.
#include <gtest/gtest.h>

#include "orvik/models/batch.hpp"
#include "orvik/models/command.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// Wraps a payload in a Command for a fixed account and hands back its compact JSON text. In every
// expected body below the members come out in sorted key order, so this account's "sett":"A" lands
// after "sbdm" and "domn".
template <class P>
std::string body_text(P payload) {
  Command<P> cmd{Account{"B", "A", "stock", "N"}, StockCommon{}, std::move(payload), 1};
  return json::compact(*serialize_command(cmd));
}

// Defaults give a Common-market ROD limit buy of "S" at "10.5" with no user note. In the first
// case that shows up as the members numbered 1: txpr1 "10.5", txsh1 1000 and no clor1.
Order order(std::int64_t qty, MarketType market = MarketType::Common, PriceType pt = PriceType::Limit,
            std::optional<std::string> price = "10.5", std::optional<std::string> user_def = std::nullopt) {
  return Order::make(BSAction::Buy, "S", std::move(price), qty, market, pt, TimeInForce::ROD, OrderType::Stock,
                     std::move(user_def));
}

// Only seq_no is set, so the cancel bodies show that the sequence number is all a cancel takes
// from each result.
OrderResult result(std::string seq_no) {
  OrderResult r;
  r.seq_no = std::move(seq_no);
  return r;
}

// Order number, date and stock are fixed for every item and never appear in the expected body. A
// price or type left empty drops its numbered member, so the second item has no ttra2 and the
// first no ttpt1.
ModifyPrice price_change(std::string txse, std::optional<std::string> price, std::optional<PriceType> type) {
  ModifyPrice m;
  m.txse = std::move(txse);
  m.order_no = "N";
  m.date = "D";
  m.stock_no = "S";
  m.new_price = std::move(price);
  m.new_price_type = type;
  return m;
}

ModifyQuantity quantity_change(std::string txse, std::int64_t q) {
  ModifyQuantity m;
  m.txse = std::move(txse);
  m.order_no = "N";
  m.date = "D";
  m.stock_no = "S";
  m.new_quantity = q;
  return m;
}

// Only "comp" is shared between the expected bodies, because the other account member, "sett",
// sorts later among the fixed members.
constexpr const char* kAccount = R"("comp":"B",)";

}  // namespace

TEST(BatchRequest, Bodies) {
  auto odd = Order::make(BSAction::Sell, "T", std::nullopt, 500, MarketType::Odd, PriceType::Market, TimeInForce::IOC,
                         OrderType::DayTrade, "note");
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // An empty list still gives the fixed members. Each item of a list adds its members with a
  // 1-based suffix, as in txse1 to txse3.
  const Case cases[] = {
      {"place: no session key gives 0, no price null, clor only when given",
       body_text(BatchPlaceOrderRequest{{order(1000), odd}}),
       R"({"_json":1,"_oxtp":"10","clor2":"note",)" + std::string(kAccount) +
           R"("domn":"1","lino1":"0","lino2":"20","losh1":"1","losh2":"2","sbdm":"0","sess1":"0","sess2":"1","sett":"A","symb1":"S","symb2":"T","txcn1":"0","txcn2":"20","txpr1":"10.5","txpr2":null,"txpt1":"0","txpt2":"10","txsh1":1000,"txsh2":500,"txtr1":"0","txtr2":"10"})"},
      {"place: empty list, fixed members only", body_text(BatchPlaceOrderRequest{}),
       R"({"_json":1,"_oxtp":"10",)" + std::string(kAccount) + R"("domn":"1","sbdm":"0","sett":"A"})"},
      {"cancel: sequence numbers only, even without stock number",
       body_text(BatchCancelOrderRequest{{result("Q1"), result("Q2"), result("Q3")}}),
       R"({"_json":1,"_oxtp":"30",)" + std::string(kAccount) +
           R"("domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A","txse1":"Q1","txse2":"Q2","txse3":"Q3"})"},
      {"cancel: empty list", body_text(BatchCancelOrderRequest{}),
       R"({"_json":1,"_oxtp":"30",)" + std::string(kAccount) +
           R"("domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A"})"},
      {"modify quantity: integer quantities",
       body_text(BatchModifyQuantityRequest{{quantity_change("Q1", 1000), quantity_change("Q2", 0)}}),
       R"({"_json":1,"_oxtp":"20",)" + std::string(kAccount) +
           R"("domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A","ttva1":1000,"ttva2":0,"txse1":"Q1","txse2":"Q2"})"},
      {"modify price: price only, type only, both",
       body_text(BatchModifyPriceRequest{{price_change("Q1", "11", std::nullopt),
                                          price_change("Q2", std::nullopt, PriceType::LimitUp),
                                          price_change("Q3", "12.5", PriceType::Limit)}}),
       R"({"_json":1,"_oxtp":"15",)" + std::string(kAccount) +
           R"("domn":"1","lino":"0","sbdm":"0","sess":"0","sett":"A","ttpt2":"1","ttpt3":"0","ttra1":"11","ttra3":"12.5","txse1":"Q1","txse2":"Q2","txse3":"Q3"})"},
      {"list query", body_text(BatchOrderListRequest{FunctionType::BatchOrderList, "20240305"}),
       R"({"_json":1,"_oxtp":"120",)" + std::string(kAccount) + R"("date":"20240305","domn":"1","sbdm":"0","sett":"A"})"},
      {"detail query", body_text(BatchOrderDetailRequest::of(BatchResult{10, "20240305", "6460", "9809789", "B7"})),
       R"({"_json":1,"_oxtp":"100",)" + std::string(kAccount) +
           R"("date":"20240305","domn":"1","sbdm":"0","sett":"A","txse":"B7"})"},
  };
  // Names each failing case, since every body is compared in one loop.
  for (const auto& c : cases) EXPECT_EQ(c.body, c.expected) << c.name;
}

// Twelve items give two-digit suffixes, which show that numbered keys sort as text and not as
// numbers.
TEST(BatchRequest, TenOrMoreItemsSortAsText) {
  BatchPlaceOrderRequest r;
  for (int i = 1; i <= 12; ++i) {
    auto o = order(1000);
    o.stock_no = "S" + std::to_string(i);
    r.orders.push_back(o);
  }
  const std::string body = body_text(r);
  std::vector<std::string> symbols;
  // Scans for each "symb key and cuts out the key name up to its closing quote. The values ("S1"
  // and so on) begin with a capital S and never match.
  for (std::size_t at = body.find("\"symb"); at != std::string::npos; at = body.find("\"symb", at + 1)) {
    symbols.push_back(body.substr(at + 1, body.find('"', at + 1) - at - 1));
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"symb1", "symb10", "symb11", "symb12", "symb2", "symb3", "symb4",
                                               "symb5", "symb6", "symb7", "symb8", "symb9"}));
  // Checks that each key keeps its own value after sorting: symb10 still holds "S10".
  EXPECT_NE(body.find(R"("symb10":"S10","symb11":"S11","symb12":"S12","symb2":"S2")"), std::string::npos);
}

TEST(BatchRequest, QueryRecords) {
  const auto today = BatchOrderListRequest::today();
  // today() takes its date from local_date().
  EXPECT_EQ(today.date, local_date());
  EXPECT_EQ(debug_text(BatchOrderListRequest{FunctionType::BatchOrderList, "20240305"}),
            R"(BatchOrderListRequest { oxtp: BatchOrderList, date: "20240305" })");
  EXPECT_EQ(debug_text(BatchOrderDetailRequest::of(BatchResult{10, "20240305", "6460", "9809789", "B7"})),
            R"(BatchOrderDetailRequest { oxtp: BatchOrderDetail, date: "20240305", batch_seq_no: "B7" })");
}

// The batch and order lists sit two levels deep, under XBFTXORDS twice. Each lambda turns a reply
// into one string: the items it parsed, or the error's display text. A numeric "comp" such as 6460
// comes back as the string branch_no "6460".
TEST(BatchReply, ListsOfBatchesAndOrders) {
  const char* batch = R"({"_oxtp":10,"date":"20240305","comp":6460,"sett":"9809789","txse":"B1","symb":"x"})";
  const char* order = R"({"domn":1,"date":"d","lino":0,"sess":0,"txse":"Q1","comp":6460,"sett":"s"})";
  auto reply = [](std::string list) { return json::parse(R"({"XBFTXORDS":{"XBFTXORDS":)" + list + "}}").value(); };
  auto batches = [](json::Tree v) {
    auto r = parse_batch_list_reply(std::move(v));
    if (!r) return r.error().display();
    std::string out;
    for (const auto& b : r.value()) out += b.batch_seq_no + "@" + b.branch_no + ";";
    return out;
  };
  auto orders = [](json::Tree v) {
    auto r = parse_batch_detail_reply(std::move(v));
    if (!r) return r.error().display();
    std::string out;
    for (const auto& o : r.value()) out += o.seq_no + ";";
    return out;
  };
  // Every parse failure starts with this prefix and ends with the broker suffix that follows the
  // reason.
  const std::string parse_error = "回傳格式解析失敗, 原因 ";
  EXPECT_EQ(batches(reply(std::string("[") + batch + "," + batch + "]")), "B1@6460;B1@6460;");
  EXPECT_EQ(batches(reply("[]")), "");
  // A reply with no list at either level parses as an empty list, not as an error.
  EXPECT_EQ(batches(json::parse(R"({"TAStatus":{}})").value()), "");
  EXPECT_EQ(batches(json::parse(R"({"XBFTXORDS":{}})").value()), "");
  // One item that lacks txse fails the whole reply, even though the item before it is good.
  EXPECT_EQ(batches(reply(std::string("[") + batch + R"(,{"_oxtp":10,"date":"d","comp":1,"sett":"s"}])")),
            parse_error + "missing field `txse` 請洽所屬營業員");
  // A list that is present but null is an error, unlike one that is missing.
  EXPECT_EQ(batches(reply("null")), parse_error + "invalid type: null, expected a sequence 請洽所屬營業員");
  EXPECT_EQ(orders(reply(std::string("[") + order + "]")), "Q1;");
  EXPECT_EQ(orders(json::parse("{}").value()), "");
  // A non-object element fails the parse and names the struct it expected.
  EXPECT_EQ(orders(reply(std::string("[") + order + ",7]")),
            parse_error + "invalid type: integer `7`, expected struct OrderResultHidden 請洽所屬營業員");
}
