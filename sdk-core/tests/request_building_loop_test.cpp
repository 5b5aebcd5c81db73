// Memory that runs out at one step of the way a request takes, from what the
// caller hands the library to the text handed to the connection, and never
// comes back: for N = 0, 1, 2, ... the N+1-th allocation of the caller's
// thread and every later one fail, until a run needs no more than N. At
// every N the process lives and the request ends with exactly the frame it
// makes with memory to spare, or with std::bad_alloc. Once memory is out,
// even freeing a container that asks for room fails, so a tree that is freed
// the JSON library's way ends the process here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "allocation_loop.hpp"
#include "cert/cert.hpp"
#include "orvik/base/settings.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/models/realtime.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "op_names.hpp"
#include "orvik/ws_connector.hpp"
#include "test_server.hpp"

using namespace orvik;
using namespace orvik::models;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

#if ORVIK_LIMITS_ALLOCATIONS

using loop::at_every_step;
using loop::EveryLine;

constexpr const char* kId = "A123456789";
constexpr const char* kPassword = "S3cret-pw";
constexpr const char* kVersion = "1.0.3";

using ops_names::kOps;
using ops_names::with_op;

// ---- realistic arguments --------------------------------------------------------------

const Account kAccount{"6460", "9809789", "stock", "\u6e2c\u8a66"};
// Past a string's small buffer, multi-byte UTF-8 and escapes too.
const std::string kLongText = std::string(300, 'x') + "\u6e2c\u8a66\"\\\n" + std::string(200, 'y');

// The session's common fields after a certificate login.
StockCommon session_common() {
  StockCommon common;
  common.clerk = std::string(settings::kCertLoginClerk);
  return common;
}

// The common fields of a single order, as the session makes them.
StockCommon order_common(bool is_async, std::optional<FunctionType> kind) {
  StockCommon common = session_common();
  if (is_async) common.async_flag = 2;
  if (kind) common.oxtp = kind;
  return common;
}

// Orders of every shape a batch holds: limit and market, odd lots with
// their session key, a user text, a long symbol.
std::vector<Order> orders() {
  return {Order::make(BSAction::Buy, "2330", "500", 1000, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                      OrderType::Stock, "mine"),
          Order::make(BSAction::Sell, "2603", std::nullopt, 500, MarketType::Odd, PriceType::Market, TimeInForce::IOC,
                      OrderType::DayTrade, std::nullopt),
          Order::make(BSAction::Buy, "1101", "41.35", 200, MarketType::IntradayOdd, PriceType::Limit,
                      TimeInForce::FOK, OrderType::Margin, "\u6e2c\u8a66\u4e00"),
          Order::make(BSAction::Sell, kLongText, "1085.5", 3000, MarketType::Common, PriceType::Limit,
                      TimeInForce::ROD, OrderType::Short, std::nullopt)};
}

OrderResult working_order(std::string seq_no, std::string stock_no) {
  OrderResult r;
  r.function_type = 0;
  r.date = "20261214";
  r.seq_no = std::move(seq_no);
  r.branch_no = "6460";
  r.account = "9809789";
  r.order_no = "A0001";
  r.asset_type = 1;
  r.stock_no = std::move(stock_no);
  r.price_type = PriceType::Limit;
  r.market_type = MarketType::Common;
  return r;
}

std::vector<OrderResult> working_orders() {
  return {working_order("00000001", "2330"), working_order("00000002", "2603"),
          working_order("00000003", kLongText)};
}

// The arguments of a query after the account, as a caller passes them.
template <class Op>
ops::args_t<Op> query_args() {
  if constexpr (std::is_same_v<Op, ops::OrderHistory>) {
    return {"20261201", "20261214"};
  } else if constexpr (std::is_same_v<Op, ops::FilledHistory>) {
    return {"20261201", std::nullopt};
  } else if constexpr (std::is_same_v<Op, ops::Settlement>) {
    return {"3d"};
  } else if constexpr (std::is_same_v<Op, ops::MarginQuota> || std::is_same_v<Op, ops::DayTradeInfo>) {
    return {kLongText};
  } else if constexpr (std::is_same_v<Op, ops::BatchDetail>) {
    return {BatchResult{10, "20261214", "6460", "9809789", "B0000001"}};
  } else {
    static_assert(std::tuple_size_v<ops::args_t<Op>> == 0, "arguments for every query that takes some");
    return {};
  }
}

// The request of a query, as `Sdk::run` makes it.
template <class Op>
Command<ops::payload_t<Op>> query_request() {
  auto payload = std::apply(
      [](auto&&... a) {
        if constexpr (ops::takes_account<Op>) {
          return Op::request(kAccount, std::move(a)...);
        } else if constexpr (ops::takes_trading_date<Op>) {
          return Op::request(ops::TradingDate{"20261214"}, std::move(a)...);
        } else {
          return Op::request(std::move(a)...);
        }
      },
      query_args<Op>());
  return {kAccount, session_common(), std::move(payload), 1};
}

ModifyPrice price_change(const OrderResult& order, std::optional<std::string> price, std::optional<PriceType> type) {
  return ModifyPrice::from_order_result(order, std::move(price), type).value();
}
ModifyQuantity quantity_change(const OrderResult& order, std::int64_t quantity) {
  return ModifyQuantity::from_order_result(order, quantity).value();
}

// The request of an order or batch, as its Sdk function makes it once its
// checks have passed.
template <class Op>
auto order_request() {
  const OrderResult order = working_order("00000001", "2330");
  if constexpr (std::is_same_v<Op, ops::PlaceOrder>) {
    return Command<Order>{kAccount, order_common(true, std::nullopt), orders().front(), 1};
  } else if constexpr (std::is_same_v<Op, ops::CancelOrder>) {
    return Command<CancelOrderRequest>{kAccount, order_common(false, std::nullopt),
                                       CancelOrderRequest::from_order_result(order).value(), 1};
  } else if constexpr (std::is_same_v<Op, ops::ModifyPrice>) {
    return Command<models::ModifyPrice>{kAccount, order_common(true, FunctionType::ModifyPrice),
                                        price_change(order, "501.5", std::nullopt), 1};
  } else if constexpr (std::is_same_v<Op, ops::ModifyQuantity>) {
    return Command<models::ModifyQuantity>{kAccount, order_common(false, FunctionType::ModifyQuantity),
                                           quantity_change(order, 2000), 1};
  } else if constexpr (std::is_same_v<Op, ops::BatchPlaceOrder>) {
    auto batch = orders();
    for (Order& o : batch) {
      if (o.user_def) o.user_def = cut_utf8(*o.user_def, 10);
    }
    return Command<BatchPlaceOrderRequest>{kAccount, session_common(), {std::move(batch)}, 1};
  } else if constexpr (std::is_same_v<Op, ops::BatchModifyQuantity>) {
    std::vector<models::ModifyQuantity> changes;
    for (const OrderResult& o : working_orders()) changes.push_back(quantity_change(o, 2000));
    return Command<BatchModifyQuantityRequest>{kAccount, session_common(), {std::move(changes)}, 1};
  } else if constexpr (std::is_same_v<Op, ops::BatchModifyPrice>) {
    std::vector<models::ModifyPrice> changes;
    for (const OrderResult& o : working_orders()) changes.push_back(price_change(o, "99.5", std::nullopt));
    changes.push_back(price_change(order, std::nullopt, PriceType::LimitUp));
    return Command<BatchModifyPriceRequest>{kAccount, session_common(), {std::move(changes)}, 1};
  } else if constexpr (std::is_same_v<Op, ops::BatchCancelOrder>) {
    return Command<BatchCancelOrderRequest>{kAccount, session_common(), {working_orders()}, 1};
  } else {
    static_assert(sizeof(Op) == 0, "a request for every order and batch");
  }
}

// ---- the signer ---------------------------------------------------------------------

struct UserCert {
  fs::path dir;
  Json files;
  std::shared_ptr<const cert::CertKeyPair> pair;
};

// A user's certificate and key, made once.
const UserCert& user_cert() {
  static const UserCert made = [] {
    UserCert c;
    c.dir = fs::temp_directory_path() / ("orvik-request-loop-" + std::to_string(::getpid()));
    c.files = TestServer::make_user_cert(kId, c.dir);
    auto pair = cert::load_certificate(c.files["p12"], c.files["password"]);
    if (pair) c.pair = pair.value();
    return c;
  }();
  return made;
}

class CertRemover : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("orvik-request-loop-" + std::to_string(::getpid())), ec);
  }
};
const auto* const kCertRemover = ::testing::AddGlobalTestEnvironment(new CertRemover);

// ---- the frame of a request under every budget --------------------------------------------

constexpr const char* kCallId = "4711";

// Makes the frame of `request`, signed by `signer` when one is given,
// under every budget: each run that ends makes the frame made with memory
// to spare.
template <class Req>
void frame_under_every_budget(const Req& request, const cert::CertKeyPair* signer) {
  const Result<std::string> whole = WsConnector::frame_of(request, kCallId, signer);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  at_every_step([&] { return request; },
                [signer](Req r) { return WsConnector::frame_of(r, kCallId, signer); },
                [&](const Result<std::string>& got, bool) {
                  ASSERT_TRUE(got.ok()) << got.error().display();
                  EXPECT_EQ(got.value(), whole.value());
                });
}

class RequestBuilding : public ::testing::TestWithParam<std::size_t> {};

// Every operation's request; an order or batch both signed, after a
// certificate login, and unsigned, after a login for direct market access.
TEST_P(RequestBuilding, UnderEveryBudget) {
  const EveryLine lines;
  with_op(GetParam(), [&]<class Op>() {
    if constexpr (requires { Op::send; }) {
      const auto& signer = user_cert().pair;
      ASSERT_NE(signer, nullptr);
      {
        SCOPED_TRACE("signed");
        frame_under_every_budget(order_request<Op>(), signer.get());
      }
      SCOPED_TRACE("unsigned");
      frame_under_every_budget(order_request<Op>(), nullptr);
    } else {
      frame_under_every_budget(query_request<Op>(), nullptr);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, RequestBuilding, ::testing::Range<std::size_t>(0, kOps),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return ops_names::name_at(info.param); });

// ---- the logins' and the market data's requests ---------------------------------------------

TEST(MemoryRunsOut, CertificateLoginRequests) {
  const EveryLine lines;
  const auto& pair = user_cert().pair;
  ASSERT_NE(pair, nullptr);
  {
    SCOPED_TRACE("first request");
    frame_under_every_budget(AuthenticatePhase1::make(kId, kLongText, kVersion), nullptr);
  }
  SCOPED_TRACE("second request");
  const auto signature = cert::sign_base64(*pair, kId);
  ASSERT_TRUE(signature.ok());
  frame_under_every_budget(AuthenticatePhase2::make(kId, kId, signature.value(), cert::serial_decimal(*pair)),
                           nullptr);
}

TEST(MemoryRunsOut, DmaLoginRequest) {
  const EveryLine lines;
  frame_under_every_budget(DMAAuthenticate::make(kId, kLongText, kVersion), nullptr);
}

TEST(MemoryRunsOut, EventRecoveryRequest) {
  const EveryLine lines;
  frame_under_every_budget(Command<RecoverEvent>{std::nullopt, session_common(), {}, 1}, nullptr);
}

// The token request to the trading server, then the body posted to the
// market-data service.
TEST(MemoryRunsOut, MarketDataKeyRequests) {
  const EveryLine lines;
  frame_under_every_budget(AuthEncrypt{"TAZEL", 1}, nullptr);
  const std::string token = "orvik-token-" + kLongText;
  const std::string whole = market_data::api_key_request_body(token);
  at_every_step([&] { return token; }, [](std::string t) { return market_data::api_key_request_body(t); },
                [&](const std::string& got, bool) { EXPECT_EQ(got, whole); });
}

// ---- the session's order functions, their checks and events included --------------------------

// The frame as the server got it, the call's number left out: each call
// has its own.
std::string unnumbered(std::string raw) {
  static constexpr std::string_view kKey = "\"_requestID\":\"";
  const auto at = raw.find(kKey);
  if (at == std::string::npos) return raw;
  const auto from = at + kKey.size();
  raw.erase(from, raw.find('"', from) - from);
  return raw;
}

// Whether the server answered the call, rejecting it or not.
bool answered(const Result<json::Tree>& reply) {
  return reply.ok() || !(reply.error().is<transport::ConnectionClosed>() || reply.error().is<transport::Timeout>());
}

// A session after a certificate login, against the test trading server:
// its orders are signed.
class SessionOrder : public ServerTest, public ::testing::WithParamInterface<std::size_t> {
 public:
  void SetUp() override {
    ServerTest::SetUp();
    const UserCert& cert = user_cert();
    ASSERT_NE(cert.pair, nullptr);
    server().control({{"cmd", "user"}, {"ptid", kId}, {"password", kPassword},
                      {"cert_pem", TestServer::read_file(cert.files["cert_pem"])}});
    auto [tx, rx] = util::channel<CallbackMsg>();
    callbacks_ = std::move(rx);
    auto sdk = Sdk::create(kVersion, server().wss_url(), std::move(tx));
    ASSERT_TRUE(sdk.ok()) << sdk.error().display();
    sdk_ = std::move(sdk.value());
    auto accounts = sdk_->login(kId, kPassword, cert.files["p12"], cert.files["password"]);
    ASSERT_TRUE(accounts.ok()) << accounts.error().display();
    ASSERT_FALSE(accounts.value().empty());
    account_ = accounts.value().front();
  }
  void TearDown() override {
    if (sdk_) (void)sdk_->logout();
    sdk_.reset();
  }

  // An order placed and working, as its reply tells it.
  OrderResult placed(std::string stock_no) {
    auto order = Order::make(BSAction::Buy, std::move(stock_no), "500", 1000, MarketType::Common, PriceType::Limit,
                             TimeInForce::ROD, OrderType::Stock, std::nullopt);
    auto call = sdk_->place_order(account_, std::move(order), false);
    EXPECT_TRUE(call.ok()) << call.error().display();
    if (!call) return {};
    auto reply = Sdk::await_reply(call.value());
    EXPECT_TRUE(reply.ok()) << reply.error().display();
    if (!reply) return {};
    auto read = readers::order(std::move(reply.value()));
    EXPECT_TRUE(read.ok()) << read.error().display();
    return read ? read.value() : OrderResult{};
  }

  // What the caller hands the operation's Sdk function after the session:
  // long user texts (each raising its event), working orders to change.
  template <class Op>
  auto args() {
    if constexpr (std::is_same_v<Op, ops::PlaceOrder>) {
      auto order = orders().front();
      order.user_def = kLongText;
      return std::make_tuple(account_, std::move(order), true);
    } else if constexpr (std::is_same_v<Op, ops::CancelOrder>) {
      return std::make_tuple(account_, placed("2330"), false);
    } else if constexpr (std::is_same_v<Op, ops::ModifyPrice>) {
      return std::make_tuple(account_, price_change(placed("2330"), "501.5", std::nullopt), true);
    } else if constexpr (std::is_same_v<Op, ops::ModifyQuantity>) {
      return std::make_tuple(account_, quantity_change(placed("2330"), 2000), false);
    } else if constexpr (std::is_same_v<Op, ops::BatchPlaceOrder>) {
      auto batch = orders();
      for (Order& o : batch) {
        if (o.user_def) *o.user_def += kLongText;
      }
      return std::make_tuple(account_, std::move(batch));
    } else if constexpr (std::is_same_v<Op, ops::BatchModifyQuantity>) {
      std::vector<models::ModifyQuantity> changes;
      for (const char* stock : {"2330", "2603", "1101"}) changes.push_back(quantity_change(placed(stock), 2000));
      return std::make_tuple(account_, std::move(changes));
    } else if constexpr (std::is_same_v<Op, ops::BatchModifyPrice>) {
      std::vector<models::ModifyPrice> changes;
      for (const char* stock : {"2330", "2603", "1101"}) changes.push_back(price_change(placed(stock), "99.5", {}));
      return std::make_tuple(account_, std::move(changes));
    } else if constexpr (std::is_same_v<Op, ops::BatchCancelOrder>) {
      std::vector<OrderResult> working;
      for (const char* stock : {"2330", "2603", "1101"}) working.push_back(placed(stock));
      return std::make_tuple(account_, std::move(working));
    } else {
      static_assert(sizeof(Op) == 0, "arguments for every order and batch");
    }
  }

  template <class Op, class Args>
  Result<PendingCall> send(Args a) {
    return std::apply([&](auto&&... v) { return (sdk_.get()->*Op::send)(std::move(v)...); }, std::move(a));
  }

  // The frames the server got from the `skip`-th on, unnumbered.
  std::vector<std::string> frames_from(std::size_t skip) {
    std::vector<std::string> out;
    const Json frames = server().control({{"cmd", "frames"}}).at("frames");
    for (std::size_t i = skip; i < frames.size(); ++i) out.push_back(unnumbered(frames[i].at("raw")));
    return out;
  }

  CallbackReceiver callbacks_;
  std::unique_ptr<Sdk> sdk_;
  Account account_;
};

// Each order and batch through its Sdk function under every budget: each
// run ends with a call whose reply comes, or with std::bad_alloc, and every
// frame the server got is the one sent with memory to spare.
TEST_P(SessionOrder, UnderEveryBudget) {
  with_op(GetParam(), [&]<class Op>() {
    if constexpr (requires { Op::send; }) {
      const auto args = this->args<Op>();
      if (HasFailure()) return;
      const std::size_t before = frames_from(0).size();
      auto whole_call = send<Op>(args);
      ASSERT_TRUE(whole_call.ok()) << whole_call.error().display();
      auto whole_reply = Sdk::await_reply(whole_call.value());
      ASSERT_TRUE(answered(whole_reply)) << whole_reply.error().display();
      const std::vector<std::string> whole = frames_from(before);
      ASSERT_EQ(whole.size(), 1u);
      const EveryLine lines;
      std::size_t calls = 0;
      at_every_step([&] { return args; }, [&](auto a) { return send<Op>(std::move(a)); },
                    [&](Result<PendingCall>& got, bool) {
                      ASSERT_TRUE(got.ok()) << got.error().display();
                      ++calls;
                      auto reply = Sdk::await_reply(got.value());
                      EXPECT_TRUE(answered(reply)) << reply.error().display();
                      while (callbacks_.try_recv().ok()) {
                      }
                    });
      const std::vector<std::string> sent = frames_from(before + 1);
      EXPECT_GE(sent.size(), calls);
      for (const std::string& frame : sent) ASSERT_EQ(frame, whole.front());
    } else {
      ADD_FAILURE() << "no Sdk function of its own sends it";
    }
  });
}

// Only the operations that an Sdk function of their own sends.
std::vector<std::size_t> sent_operations() {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kOps; ++i) {
    with_op(i, [&]<class Op>() {
      if constexpr (requires { Op::send; }) out.push_back(i);
    });
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(MemoryRunsOut, SessionOrder, ::testing::ValuesIn(sent_operations()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return ops_names::name_at(info.param); });

// ---- a received record sorted into parts, each made in place -------------------------------------

// An inventory line's entries move into the parts it is read as: a list
// where a text or a figure stands moves too, and is freed with its part.
TEST(MemoryRunsOut, InventoryLineSortedIntoItsParts) {
  const std::string reply =
      R"({"XBFTXACC":{"XBBACCFSS":{"XBBACCFSS":[{"date":[0,0,0],"ptid":"9809789","comp":6460,"symb":"2330",)"
      R"("fsno":0,"fsda":[0,0,0],"fsdo":1000}]}}})";
  const auto outcome = [](json::Tree body) {
    auto lines = readers::inventories(std::move(body));
    return lines ? std::string("ok") : lines.error().display();
  };
  const std::string whole = outcome(json::parse(reply).value());
  at_every_step([&] { return json::parse(reply).value(); }, outcome,
                [&](const std::string& got, bool) { EXPECT_EQ(got, whole); });
}

#else

TEST(MemoryRunsOutRequests, NeedsOurOperatorNew) { GTEST_SKIP() << "the sanitizers own operator new"; }

#endif

}  // namespace
