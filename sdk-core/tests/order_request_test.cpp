// New orders, cancels and modifications: checks and request bodies.
#include <gtest/gtest.h>

#include "orvik/models/command.hpp"
#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/base/error.hpp"

using namespace orvik;
using namespace orvik::models;

namespace {

// Builds an order for stock "S" whose defaults (common market, limit price "10.5", buy, ROD, stock
// order, no user text) pass check(), as order(1000) reading "ok" shows, so each case changes only
// the argument it is about. Any later argument can only be set by spelling out every one before
// it.
Order order(std::int64_t qty, MarketType market = MarketType::Common, PriceType pt = PriceType::Limit,
            std::optional<std::string> price = "10.5", BSAction bs = BSAction::Buy,
            TimeInForce tif = TimeInForce::ROD, OrderType ot = OrderType::Stock,
            std::optional<std::string> user_def = std::nullopt) {
  return Order::make(bs, "S", std::move(price), qty, market, pt, tif, ot, std::move(user_def));
}

// Turns a check's result into one string, "ok" or the error's display text, so one table can hold
// passes and failures alike and compare whole messages.
std::string verdict(const Result<void>& r) { return r ? "ok" : r.error().display(); }

// Wraps a payload in a command for branch "B", account "A", with StockCommon and a 1, then
// serializes it and prints compact JSON. The expected bodies show keys sorted, "_json":1 added,
// and "comp" and "sett" taken from the branch and account. serialize_command's result is
// dereferenced at once, so every payload given here must serialize.
template <class P>
std::string body_text(P payload) {
  Command<P> cmd{Account{"B", "A", "stock", "N"}, StockCommon{}, std::move(payload), 1};
  return json::compact(*serialize_command(cmd));
}

// An order result with every field the cancel and modify builders read set to a short marker (seq
// "Q", order "N", date "D", stock "S"), so each marker can be found in a body. The refusal cases
// clear one field at a time from it.
OrderResult working_order() {
  OrderResult r;
  r.seq_no = "Q";
  r.order_no = "N";
  r.date = "D";
  r.stock_no = "S";
  r.price_type = PriceType::Limit;
  r.market_type = MarketType::Common;
  return r;
}

}  // namespace

TEST(OrderCheck, Table) {
  struct Case {
    Order order;
    const char* result;
  };
  // On the common market a quantity must be a whole multiple of 1000, up to 499000; odd-lot
  // markets take 1 to 999. The multiple rule comes first, so 499500 reports the multiple while
  // 500000 reaches the bound. An undefined market reports a quantity of 0 but reports its type for
  // 5. A price must be a plain unsigned decimal: a comma, an exponent, a second point, a lone
  // point, empty text, a sign or a full-width digit each fail, while "12." and ".5" pass. A
  // missing limit price is reported ahead of an undefined side.
  const Case cases[] = {
      {order(1000), "ok"},
      {order(0), "Quantity must >= 1, input is 0"},
      {order(-5, MarketType::Odd), "Quantity must >= 1, input is -5"},
      {order(999, MarketType::Odd), "ok"},
      {order(1000, MarketType::Odd), "Quantity must < 1000, input is 1000"},
      {order(1000, MarketType::IntradayOdd), "Quantity must < 1000, input is 1000"},
      {order(1000, MarketType::EmgOdd), "Quantity must < 1000, input is 1000"},
      {order(1500), "Quantity must be multiply of 1000, input is 1500"},
      {order(499500), "Quantity must be multiply of 1000, input is 499500"},
      {order(500000), "Quantity must small or equal to 499000, input is 500000"},
      {order(499000), "ok"},
      {order(1500, MarketType::Emg), "Quantity must be multiply of 1000, input is 1500"},
      {order(0, MarketType::UnDefined), "Quantity must >= 1, input is 0"},
      {order(5, MarketType::UnDefined), "No UnSupported or UnDefined type"},
      {order(1000, MarketType::Common, PriceType::Limit, std::nullopt), "Must Provide Price"},
      {order(1000, MarketType::Common, PriceType::Limit, "10,5"), "Price should be numbers, input is 10,5"},
      {order(1000, MarketType::Common, PriceType::Limit, "1e3"), "Price should be numbers, input is 1e3"},
      {order(1000, MarketType::Common, PriceType::Limit, "1.2.3"), "Price should be numbers, input is 1.2.3"},
      {order(1000, MarketType::Common, PriceType::Limit, "."), "Price should be numbers, input is ."},
      {order(1000, MarketType::Common, PriceType::Limit, ""), "Price should be numbers, input is "},
      {order(1000, MarketType::Common, PriceType::Limit, "-1"), "Price should be numbers, input is -1"},
      {order(1000, MarketType::Common, PriceType::Limit, "１0"), "Price should be numbers, input is １0"},
      {order(1000, MarketType::Common, PriceType::Limit, "12."), "ok"},
      {order(1000, MarketType::Common, PriceType::Limit, ".5"), "ok"},
      {order(1000, MarketType::Common, PriceType::Market, std::nullopt), "ok"},
      {order(1000, MarketType::Common, PriceType::Market, "10"), "Price should be empty"},
      {order(1000, MarketType::Common, PriceType::UnSupported, std::nullopt), "No UnSupported or UnDefined type"},
      {order(1000, MarketType::Common, PriceType::Limit, std::nullopt, BSAction::UnDefined), "Must Provide Price"},
      {order(1000, MarketType::Common, PriceType::Limit, "10", BSAction::UnDefined), "No UnSupported or UnDefined type"},
      {order(1000, MarketType::Common, PriceType::Limit, "10", BSAction::Buy, TimeInForce::UnSupported),
       "No UnSupported or UnDefined type"},
      {order(1000, MarketType::Common, PriceType::Limit, "10", BSAction::Buy, TimeInForce::ROD, OrderType::UnDefined),
       "No UnSupported or UnDefined type"},
  };
  // The order's debug text goes with each failure, so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.order.check()), c.result) << debug_text(c.order);
}

TEST(OrderRequest, Bodies) {
  // The baseline body in full: the quantity "txsh" goes out as a JSON number, the price "txpr" as
  // the given text, and every code as a string. There is no "clor", "sess" or "date" key.
  EXPECT_EQ(body_text(order(1000)),
            R"({"_json":1,"_oxtp":"0","comp":"B","domn":"1","lino":"0","losh":"1","sbdm":"0","sett":"A","symb":"S","txcn":"0","txpr":"10.5","txpt":"0","txsh":1000,"txtr":"0"})");
  struct Case {
    MarketType market;
    const char* lino;
    const char* sess;
  };
  // The expected "lino" code and "sess" value for each market. A null sess means the key must be
  // absent, which holds for every market but intraday odd ("0") and odd ("1").
  const Case markets[] = {{MarketType::IntradayOdd, "20", "0"}, {MarketType::Odd, "20", "1"},
                          {MarketType::EmgOdd, "20", nullptr},  {MarketType::Common, "0", nullptr},
                          {MarketType::Emg, "0", nullptr},      {MarketType::Fixing, "30", nullptr}};
  for (const auto& c : markets) {
    // Quantity 100 fails check() on the common market, yet a body is still expected, so
    // serialization does not apply the order checks.
    const auto body = *json::parse(body_text(order(100, c.market))).value();
    EXPECT_EQ(body["lino"], c.lino);
    EXPECT_EQ(body.contains("sess"), c.sess != nullptr);
    if (c.sess) EXPECT_EQ(body["sess"], c.sess);
    EXPECT_FALSE(body.contains("date")) << "the order day is never sent";
  }
  // A market order has no price, and its "txpr" is written as JSON null rather than left out.
  const auto market = *json::parse(body_text(order(1000, MarketType::Common, PriceType::Market, std::nullopt))).value();
  EXPECT_TRUE(market["txpr"].is_null());
  // Sell, IOC and day trade move "losh", "txcn" and "txtr" off their baseline values "1", "0" and
  // "0". The user text is sent as "clor", and the last line shows that key is absent when there is
  // no user text.
  const auto with_text = *json::parse(body_text(order(1000, MarketType::Common, PriceType::Limit, "1", BSAction::Sell,
                                                     TimeInForce::IOC, OrderType::DayTrade, "note"))).value();
  EXPECT_EQ(with_text["clor"], "note");
  EXPECT_EQ(with_text["losh"], "2");
  EXPECT_EQ(with_text["txcn"], "20");
  EXPECT_EQ(with_text["txtr"], "10");
  EXPECT_FALSE(json::parse(body_text(order(1000))).value()->contains("clor"));
}

TEST(OrderRequest, DebugText) {
  auto o = order(1000);
  // The date is set only so that it shows in the debug text; the bodies above never carry it.
  o.date = "20240308";
  // Debug text names the type, lists every field in declaration order, quotes strings and writes
  // optionals as None or Some(...).
  EXPECT_EQ(debug_text(o),
            R"(Order { oxtp: NewOrder, market_type: Common, sess: None, date: "20240308", buy_sell: Buy, stock_no: "S", price_type: Limit, price: Some("10.5"), quantity: 1000, time_in_force: ROD, order_type: Stock, user_def: None })");
}

TEST(OrderRequest, CutUserDef) {
  // cut_utf8 limits text to a byte count: ten ASCII bytes fit whole, and an eleventh is dropped.
  // Four three-byte characters make 12 bytes, and the cut at 10 falls inside the fourth. The first
  // three survive and the fourth becomes the replacement character U+FFFD (EF BF BD), so the
  // result holds 12 bytes rather than 10.
  EXPECT_EQ(cut_utf8("0123456789", 10), "0123456789");
  EXPECT_EQ(cut_utf8("0123456789A", 10), "0123456789");
  EXPECT_EQ(cut_utf8("一二三四", 10), "一二三\xEF\xBF\xBD");
}

TEST(ModifyRequests, BuildersAndBodies) {
  // A cancel body carries "_oxtp" "30", the order number as "comm", the seq number as "txse" and
  // the result's date. Here "date" is sent, unlike in a new order.
  auto cancel = CancelOrderRequest::from_order_result(working_order());
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(body_text(cancel.value()),
            R"({"_json":1,"_oxtp":"30","asty":"1","comm":"N","comp":"B","date":"D","domn":"1","sbdm":"0","sett":"A","symb":"S","txse":"Q"})");

  // Given only a new price, the new price type is taken to be Limit, which gives "ttpt" "0" with
  // the price in "ttra".
  auto price = ModifyPrice::from_order_result(working_order(), "10.5", std::nullopt);
  ASSERT_TRUE(price.ok());
  EXPECT_EQ(price->new_price_type, PriceType::Limit);
  EXPECT_EQ(body_text(price.value()),
            R"({"_json":1,"asty":"1","comm":"N","comp":"B","date":"D","domn":"1","sbdm":"0","sett":"A","symb":"S","ttpt":"0","ttra":"10.5","txse":"Q"})");
  // LimitUp takes no price: "ttpt" becomes "1" and "ttra" is left out.
  auto up = ModifyPrice::from_order_result(working_order(), std::nullopt, PriceType::LimitUp);
  const auto up_body = *json::parse(body_text(up.value())).value();
  EXPECT_EQ(up_body["ttpt"], "1");
  EXPECT_FALSE(up_body.contains("ttra"));

  auto qty = ModifyQuantity::from_order_result(working_order(), 2000);
  ASSERT_TRUE(qty.ok());
  // A quantity change sends the new quantity as the number "ttva" and, like the price change,
  // carries no "_oxtp".
  EXPECT_EQ(body_text(qty.value()),
            R"({"_json":1,"asty":"1","comm":"N","comp":"B","date":"D","domn":"1","sbdm":"0","sett":"A","symb":"S","ttva":2000,"txse":"Q"})");

  // Each builder refuses a result that lacks a field it needs, always with the same message. A
  // missing stock number stops all three builders; a missing price type stops only the price
  // change. A missing order number is not refused, and the cancel goes out with an empty "comm".
  OrderResult no_stock = working_order();
  no_stock.stock_no.reset();
  OrderResult no_price_type = working_order();
  no_price_type.price_type.reset();
  OrderResult no_order_no = working_order();
  no_order_no.order_no.reset();
  const char* cannot = "此單無法進行刪改，請使用委託查詢此單狀態";
  EXPECT_EQ(CancelOrderRequest::from_order_result(no_stock).error().display(), cannot);
  EXPECT_EQ(ModifyPrice::from_order_result(no_stock, "1", std::nullopt).error().display(), cannot);
  EXPECT_EQ(ModifyPrice::from_order_result(no_price_type, "1", std::nullopt).error().display(), cannot);
  EXPECT_TRUE(ModifyQuantity::from_order_result(no_price_type, 1000).ok());
  EXPECT_EQ(ModifyQuantity::from_order_result(no_stock, 1000).error().display(), cannot);
  EXPECT_EQ(CancelOrderRequest::from_order_result(no_order_no)->comm, "");
}

TEST(ModifyRequests, PriceValidation) {
  struct Case {
    std::optional<std::string> price;
    std::optional<PriceType> type;
    PriceType order_type;
    const char* result;
  };
  // The rows show the order of the rules. Giving neither price nor type is refused first, then an
  // undefined or unsupported type. Next comes a type that needs a price but has none, or one that
  // forbids a price but has one. A price with no type passes unchecked ("anything"), because the
  // number format is checked only under an explicit Limit. A market price can be changed neither
  // to nor from.
  const Case cases[] = {
      {std::nullopt, std::nullopt, PriceType::Limit, "Not enough parameter to modify price"},
      {std::nullopt, PriceType::UnDefined, PriceType::Limit, "No UnSupported or UnDefined type"},
      {std::nullopt, PriceType::Limit, PriceType::Limit, "Must Provide Price"},
      {std::nullopt, PriceType::Market, PriceType::Limit, "MarketPrice cannot change from others"},
      {std::nullopt, PriceType::LimitUp, PriceType::Limit, "ok"},
      {std::nullopt, PriceType::Reference, PriceType::Limit, "ok"},
      {"anything", std::nullopt, PriceType::Limit, "ok"},
      {"10", PriceType::UnSupported, PriceType::Limit, "No UnSupported or UnDefined type"},
      {"10", PriceType::Market, PriceType::Limit, "Price should be empty"},
      {"10", PriceType::LimitDown, PriceType::Limit, "Price should be empty"},
      {"10", PriceType::Limit, PriceType::Market, "MarketPrice cannot change to others"},
      {"12.5", PriceType::Limit, PriceType::Limit, "ok"},
      {"12,5", PriceType::Limit, PriceType::Limit, "Price should be numbers, input is 12,5"},
      {"1.2.3", PriceType::Limit, PriceType::Limit, "Price should be numbers, input is 1.2.3"},
      {"", PriceType::Limit, PriceType::Limit, "Price should be numbers, input is "},
  };
  for (const auto& c : cases) {
    // Only the three fields the validation reads are set; the rest keep their defaults.
    ModifyPrice m;
    m.new_price = c.price;
    m.new_price_type = c.type;
    m.price_type = c.order_type;
    EXPECT_EQ(verdict(validate_modify_price(m)), c.result) << c.price.value_or("none");
  }
}

TEST(ModifyRequests, QuantityValidation) {
  struct Case {
    MarketType market;
    std::int64_t q;
    const char* result;
  };
  // Odd-lot markets must stay below 1000. Emg accepts 999 and 2000 but refuses 1500 with the
  // below-1000 message. The common market and an undefined one want multiples of 1000, and no
  // lower bound applies here: 0 and -2000 are multiples, so both pass.
  const Case cases[] = {
      {MarketType::Odd, 1000, "Quantity must < 1000, input is 1000"},
      {MarketType::IntradayOdd, 999, "ok"},
      {MarketType::EmgOdd, 1000, "Quantity must < 1000, input is 1000"},
      {MarketType::Emg, 999, "ok"},
      {MarketType::Emg, 2000, "ok"},
      {MarketType::Emg, 1500, "Quantity must < 1000, input is 1500"},
      {MarketType::Common, 1500, "Quantity must be multiply of 1000, input is 1500"},
      {MarketType::Common, 0, "ok"},
      {MarketType::Common, -2000, "ok"},
      {MarketType::UnDefined, 10, "Quantity must be multiply of 1000, input is 10"},
  };
  for (const auto& c : cases) {
    ModifyQuantity m;
    m.market_type = c.market;
    m.new_quantity = c.q;
    EXPECT_EQ(verdict(check_modify_quantity(m)), c.result) << c.q;
  }
}
