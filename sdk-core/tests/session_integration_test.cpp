// The session against the test trading server: logins, logout, events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <sstream>

#include "allocation_loop.hpp"
#include "log_capture.hpp"
#include "orvik/base/error.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "test_server.hpp"
#include "weak_key.hpp"

using namespace orvik;
using namespace orvik::models;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "A123456789";
constexpr const char* kPassword = "S3cret-pw";

class Session : public ServerTest {
 public:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    dir_ = fs::temp_directory_path() / ("orvik-session-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    start_.run([] {
      certs_["good"] = TestServer::make_user_cert(kId, dir_ / "good");
      certs_["legacy"] = TestServer::make_user_cert(kId, dir_ / "legacy", "--legacy");
      certs_["expired"] = TestServer::make_user_cert(kId, dir_ / "expired", "--expired");
      // Its own serial, which tells in a frame which certificate signed.
      certs_["other"] = TestServer::make_user_cert("B987654321", dir_ / "other", "--serial 43");
    });
  }
  static void TearDownTestSuite() {
    ServerTest::TearDownTestSuite();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ServerTest::SetUp();
    add_user({});
    auto [tx, rx] = util::channel<CallbackMsg>();
    callbacks_ = std::move(rx);
    auto sdk = Sdk::create("1.0.3", server().wss_url(), std::move(tx));
    ASSERT_TRUE(sdk.ok()) << sdk.error().display();
    sdk_ = std::move(sdk.value());
    EXPECT_EQ(next_event(), "100");
    work_ = fs::current_path();
  }

  void TearDown() override {
    sdk_.reset();
    if (!work_.empty()) fs::current_path(work_);  // not where the suite's peers did not start
  }

  // Registers the test user; `extra` replaces defaults.
  void add_user(const Json& extra) {
    Json cmd = {{"cmd", "user"}, {"ptid", kId}, {"password", kPassword},
                {"cert_pem", TestServer::read_file(certs_["good"]["cert_pem"])}};
    for (auto it = extra.begin(); it != extra.end(); ++it) cmd[it.key()] = it.value();
    server().control(cmd);
  }

  Result<std::vector<Account>> cert_login(const std::string& which = "good", const std::string& password = kPassword) {
    const Json& c = certs_[which];
    return sdk_->login(kId, password, c["p12"], c["password"]);
  }

  // Runs in a directory holding the settings file of the DMA login.
  void in_dma_dir(const std::string& settings = "{}") {
    const fs::path d = dir_ / ("dma-" + std::to_string(++dma_dirs_));
    fs::create_directories(d);
    std::ofstream(d / "dma_setting.json") << settings;
    fs::current_path(d);
  }

  // The code of the next session event, with its message after a blank.
  std::string next_event(bool with_message = false) {
    for (;;) {
      auto m = callbacks_.recv_for(std::chrono::seconds(20));
      if (!m.ok()) return "none";
      if (m.value->kind != CallbackMsg::Kind::Event) continue;
      return with_message ? m.value->event->code() + " " + m.value->event->message() : m.value->event->code();
    }
  }

  static inline fs::path dir_;
  static inline std::map<std::string, Json> certs_;
  static inline int dma_dirs_ = 0;
  fs::path work_;
  CallbackReceiver callbacks_;
  std::unique_ptr<Sdk> sdk_;
};

std::string outcome(const Result<std::vector<Account>>& r) {
  if (!r) return r.error().display();
  std::string out;
  for (const auto& a : r.value()) out += a.branch_no + "/" + a.account + "/" + a.account_type + ";";
  return out;
}

const Json kUntradable = Json::array({{{"comp", 6460}, {"ptid", "1"}, {"domn", 2}, {"mode", 0}, {"chst_25", 0}, {"name", "n"}}});
const Json kOtherIp = Json::array(
    {{{"comp", 6460}, {"ptid", "1"}, {"domn", 1}, {"mode", 0}, {"chst_25", 0}, {"chmm_21", "10.9.9.9"}, {"name", "n"}}});

TEST_F(Session, CertificateLoginWithEachEncryption) {
  for (const char* which : {"good", "legacy"}) {
    SCOPED_TRACE(which);
    add_user({{"cert_pem", TestServer::read_file(certs_[which]["cert_pem"])}});
    EXPECT_EQ(outcome(cert_login(which)), "6460/9809789/stock;");
    EXPECT_TRUE(sdk_->logged_in());
    EXPECT_EQ(next_event(), "200");
    EXPECT_EQ(sdk_->stock_common().clerk, std::string(settings::kCertLoginClerk));
    EXPECT_EQ(sdk_->personal_id(), kId);
  }
  auto sessions = server().control({{"cmd", "sessions"}}).at("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("via"), "cert");
}

TEST_F(Session, PasswordNoticeComesBeforeLoggedIn) {
  add_user({{"auec", "密碼即將到期"}, {"auea", "請變更"}});
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(true), "201 密碼即將到期，請變更");
  EXPECT_EQ(next_event(true), "200 logged in");
}

TEST_F(Session, LoginFailures) {
  struct Case {
    const char* name;
    Json user;
    std::function<Result<std::vector<Account>>(Session&)> login;
    std::string message;
  };
  const Case cases[] = {
      {"wrong password", {}, [](Session& s) { return s.cert_login("good", "wrong"); }, "Login Error, 帳號或密碼錯誤"},
      {"wrong certificate password", {},
       [](Session& s) { return s.sdk_->login(kId, kPassword, s.certs_["good"]["p12"], "nope"); },
       "Certifivate Password wrong"},
      {"missing certificate", {},
       [](Session& s) { return s.sdk_->login(kId, kPassword, (s.dir_ / "none.p12").string(), "x"); },
       "The cert file location my be wrong No such file or directory"},
      {"expired certificate", {}, [](Session& s) { return s.cert_login("expired"); }, "Cert Expired"},
      {"certificate of another person", {}, [](Session& s) { return s.cert_login("other"); },
       "Cert Subject and ID error"},
      {"no tradable account", {{"accounts", kUntradable}}, [](Session& s) { return s.cert_login(); },
       "無簽署完成API使用風險暨聲明書帳號，請與營業員聯絡"},
      {"no settings file", {}, [](Session& s) {
         s.in_dma_dir();
         fs::remove("dma_setting.json");
         return s.sdk_->dma_login(kId, kPassword);
       },
       "The DMA settint file location my be wrong ./dma_setting.json"},
      {"settings file not JSON", {}, [](Session& s) {
         s.in_dma_dir("{not json");
         return s.sdk_->dma_login(kId, kPassword);
       },
       "parse_error"},
      {"DMA from another address", {{"accounts", kOtherIp}}, [](Session& s) {
         s.in_dma_dir();
         return s.sdk_->dma_login(kId, kPassword);
       },
       "您無申請DMA權限或與申請IP不符，請與營業員聯絡"},
      {"DMA wrong password", {}, [](Session& s) {
         s.in_dma_dir();
         return s.sdk_->dma_login(kId, "wrong");
       },
       "Login Error, 帳號或密碼錯誤"},
      {"the caller's result not made", {}, [](Session& s) {
         const Json& c = s.certs_["good"];
         return s.sdk_->login(kId, kPassword, c["p12"], c["password"],
                              [](const std::vector<Account>&) -> Result<void> { return Error::message("no result"); });
       },
       "no result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk_->logout();
    add_user(c.user);
    const std::size_t frames_before = server().control({{"cmd", "frames"}}).at("frames").size();
    auto r = c.login(*this);
    ASSERT_FALSE(r.ok());
    const std::string shown = r.error().display();
    if (c.message == "parse_error") {
      EXPECT_NE(shown.find("parse_error"), std::string::npos) << shown;
    } else {
      EXPECT_EQ(shown, c.message);
    }
    // As it was: logged out, whatever the server said.
    EXPECT_FALSE(sdk_->logged_in());
    const bool sent = server().control({{"cmd", "frames"}}).at("frames").size() > frames_before;
    if (c.message.rfind("The ", 0) == 0 || c.message == "Certifivate Password wrong" || c.message == "parse_error") {
      EXPECT_FALSE(sent) << "a local failure sends nothing";
    }
    fs::current_path(work_);
  }
}

TEST_F(Session, CertificateThatCannotSignStopsBeforeTheSecondRequest) {
  const std::string p12 = (dir_ / "weak.p12").string();
  ASSERT_TRUE(weak_key::write_p12(certs_["good"]["cert_pem"], p12, "weak-pw"));
  auto r = sdk_->login(kId, kPassword, p12, "weak-pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Private Key Error");
  EXPECT_FALSE(sdk_->logged_in());
  const Json frames = server().control({{"cmd", "frames"}, {"oprn", "AthMFAAUTHN"}}).at("frames");
  ASSERT_EQ(frames.size(), 1u) << "only the first request goes out";
  EXPECT_EQ(frames[0].at("body").at("auca"), 0);
}

// The body of the order frame the server got last, once an order has been
// placed and its reply has come.
Json placed_order_frame(Sdk& sdk, std::optional<std::string> user_def = std::nullopt) {
  auto order = Order::make(BSAction::Buy, "2330", "500", 1000, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                           OrderType::Stock, std::move(user_def));
  auto pending = sdk.place_order(Account{"6460", "9809789", "stock", "n"}, order, false);
  if (!pending.ok()) {
    ADD_FAILURE() << pending.error().display();
    return Json::object();
  }
  (void)Sdk::await_reply(pending.value());  // the frame has reached the server
  return ServerTest::server().control({{"cmd", "frames"}, {"oprn", "SetXBFTXOrd"}}).at("frames").back().at("body");
}

// A certificate login refused before its second request (not the user's
// certificate) or by it (not the certificate the server knows) never signs
// the orders of the session's next login.
TEST_F(Session, RejectedCertificateNeverSigns) {
  struct Case {
    const char* name;
    const char* known;  // by the server
    const char* used;
  };
  const Case cases[] = {{"not the user's certificate", "good", "other"},
                        {"not the certificate the server knows", "legacy", "good"}};
  in_dma_dir();
  server().control({{"cmd", "rule"}, {"oprn", "SetXBFTXOrd"}, {"action", {{"body", Json::object()}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_user({{"cert_pem", TestServer::read_file(certs_[c.known]["cert_pem"])}});
    ASSERT_FALSE(cert_login(c.used).ok());
    ASSERT_TRUE(sdk_->dma_login(kId, kPassword).ok());
    const Json body = placed_order_frame(*sdk_);
    EXPECT_FALSE(body.contains("_sign")) << body;
    EXPECT_EQ(body.value("clerk", ""), std::string(settings::kDmaLoginClerk));
  }
}

TEST_F(Session, NothingBeforeLogin) {
  auto order = Order::make(BSAction::Buy, "2330", "500", 0, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                           OrderType::Stock, std::nullopt);
  auto r = sdk_->place_order(Account{"6460", "1", "stock", "n"}, order, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Not Login Error");
  EXPECT_TRUE(server().control({{"cmd", "frames"}}).at("frames").empty());
}

TEST_F(Session, OperationFrame) {
  LogCapture logs;
  auto query = [this] { return sdk_->run<ops::Inventories>(Account{"6460", "9809789", "stock", "n"}); };
  auto refused = query();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Not Login Error");
  EXPECT_TRUE(server().control({{"cmd", "frames"}}).at("frames").empty()) << "nothing sent before login";

  ASSERT_TRUE(cert_login().ok());
  auto reply = query();
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto frames = server().control({{"cmd", "frames"}, {"oprn", "WktXBFTXAcc"}}).at("frames");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("body").at("clerk"), std::string(settings::kCertLoginClerk)) << "the session's common block";
  EXPECT_TRUE(logs.contains_prefix(log::Level::Info, "[inventory_result]: "));
}

// A reply read on the caller's thread that memory cannot hold fails its
// call as an unreadable reply does; the session goes on.
TEST_F(Session, ReadingThatRunsOutOfMemoryFailsItsCallAlone) {
#if ORVIK_LIMITS_ALLOCATIONS
  ASSERT_TRUE(cert_login().ok());
  const Account account{"6460", "9809789", "stock", "n"};
  // Some 35 MiB of records, in a list of more elements than a megabyte
  // holds values: freeing it as the reader does by itself would ask for as
  // much again.
  Json orders = Json::array();
  for (int i = 0; i < 70'000; ++i) {
    orders.push_back({{"domn", 0}, {"date", ""}, {"lino", 0}, {"sess", 0}, {"txse", std::to_string(i)}, {"comp", 0},
                      {"sett", ""}});
  }
  const Json status = {{"date", "20260102"}, {"time", "093005"}, {"code", 0},
                       {"count", 1},           {"cause", ""},         {"erro", "0"}};
  const Json body = {{"TAStatus", status}, {"XBFTXORDS", {{"XBFTXORDS", orders}}}};
  server().control({{"cmd", "rule"}, {"oprn", "GetXBFTXOrd"}, {"once", true}, {"action", {{"body", body}}}});
  auto starved = [&] {
    AllocationLimit limit(1 << 20);
    return sdk_->run<ops::OrderResults>(account);
  }();
  ASSERT_FALSE(starved.ok());
  ASSERT_TRUE(starved.error().is<SdkError>()) << starved.error().debug();
  EXPECT_EQ(starved.error().as<SdkError>()->kind(), SdkError::Kind::ResponseParseError);
  EXPECT_NE(starved.error().display().find(util::kOutOfMemory), std::string::npos) << starved.error().display();

  auto next = sdk_->run<ops::OrderResults>(account);
  EXPECT_TRUE(next.ok()) << next.error().display();
  EXPECT_TRUE(sdk_->logout());
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// Runs `call`, which shows the order records of a reply, with memory
// running out at each step of the reply in turn, from where the caller
// starts to wait for it on, and never coming back: each run ends with the
// whole records, the reading error or std::bad_alloc, and the session goes
// on.
void reply_at_every_step(const std::function<std::string()>& call) {
  const std::string whole = call();
  ASSERT_EQ(whole.rfind("OrderResult", 0), 0u) << whole;
  // Every line is written, so that the lines on the reply's way count too.
  const loop::EveryLine lines;
  loop::until_through([&](std::size_t n, bool& ran_out) {
    std::optional<std::string> got;
    {
      // Set on the caller's thread as it starts to wait for its reply:
      // from there on, only what the reply costs the caller counts.
      StepBudget budget(util::Step::CallerWaits, n);
      try {
        got = call();
      } catch (const std::bad_alloc&) {
      }
      EXPECT_TRUE(budget.reached()) << "the call never waited for its reply";
      ran_out = budget.ran_out();
    }
    EXPECT_TRUE(ran_out || got == whole) << "std::bad_alloc with memory to spare";
    if (got && *got != whole) {
      EXPECT_NE(got->find(util::kOutOfMemory), std::string::npos) << *got;
    }
  });
  EXPECT_EQ(call(), whole);
}

std::string shown(const OrderResult& o) { return debug_text(o) + "\n"; }
std::string shown(const std::vector<OrderResult>& orders) {
  std::string out;
  for (const auto& o : orders) out += shown(o);
  return out;
}
template <class T>
std::string shown(const Result<T>& r) {
  return r ? shown(r.value()) : "error: " + r.error().display();
}

// An order record as the server writes it, with a member no reader reads.
Json order_record(const char* txse) {
  return {{"domn", 1}, {"date", "20261214"}, {"lino", 0}, {"sess", 0}, {"txse", txse}, {"comp", 6460},
          {"sett", "9809789"}, {"symb", "2330"}, {"junk", {0, 0, 0}}};
}

const Json kOkStatus = {{"date", "20260102"}, {"time", "093005"}, {"code", 0},
                        {"count", 1},           {"cause", ""},         {"erro", "0"}};

// The reply of a query, of an order and of a batch of several, an order or
// batch sent as the Python order worker sends it and its reply awaited as
// the worker awaits it (Sdk::await_sent): the status check, the elapsed-time
// line and the reading.
TEST_F(Session, ReplyWhereverMemoryRunsOut) {
#if ORVIK_LIMITS_ALLOCATIONS
  ASSERT_TRUE(cert_login().ok());
  const Account account{"6460", "9809789", "stock", "n"};
  const Json placed = {{"TAStatus", kOkStatus}, {"XBFTXORD", order_record("00000001")}, {"junk", {0, 0, 0}}};
  const Json listed = {{"TAStatus", kOkStatus},
                       {"XBFTXORDS", {{"XBFTXORDS", {order_record("00000002"), order_record("00000003")}}}},
                       {"junk", {0, 0, 0}}};
  const std::pair<const char*, const Json&> replies[] = {
      {"GetXBFTXOrd", listed}, {"SetXBFTXOrd", placed}, {"BatXBFTXOrd", listed}};
  for (const auto& [oprn, body] : replies) {
    server().control({{"cmd", "rule"}, {"oprn", oprn}, {"action", {{"body", body}}}});
  }
  auto order = [](const char* symbol) {
    return Order::make(BSAction::Buy, symbol, "500", 1000, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                       OrderType::Stock, std::nullopt);
  };
  // Sent with memory to spare; what follows is the worker's.
  auto sent = [](Result<PendingCall> pending, auto await) -> std::string {
    if (!pending) return "error: " + pending.error().display();
    return shown(await(pending.value()));
  };
  struct Case {
    const char* name;
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {"query", [&] { return shown(sdk_->run<ops::OrderResults>(account)); }},
      {"order",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         return sent(sdk_->place_order(account, order("2330"), false),
                     [&](PendingCall& call) { return Sdk::await_sent<ops::PlaceOrder>(call, start); });
       }},
      {"batch",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         return sent(sdk_->batch_place_order(account, {order("2330"), order("2317"), order("2454")}),
                     [&](PendingCall& call) { return Sdk::await_sent<ops::BatchPlaceOrder>(call, start); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_at_every_step(c.call);
  }
  EXPECT_TRUE(sdk_->logout());
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// A login's last reply, memory running out at each step of it in turn and
// never coming back: the status check, the reading of the accounts, the
// caller's result made of them, the login taken on and its event. The login
// ends with the accounts, the reading error or std::bad_alloc. One that
// failed leaves the session as the other user's login left it, with no 200
// told: its clerk, personal ID, logged-in flag and the certificate that
// signs orders. One that came through has them all of its own and tells its
// 200 once. A new login and a query then work.
TEST_F(Session, LoginWhereverMemoryRunsOut) {
#if ORVIK_LIMITS_ALLOCATIONS
  in_dma_dir();
  const std::string other_id = certs_["other"]["ptid"];
  add_user({{"ptid", other_id}, {"cert_pem", TestServer::read_file(certs_["other"]["cert_pem"])}});
  const Account account{"6460", "9809789", "stock", "n"};
  using Login = std::function<Result<std::vector<Account>>()>;
  // The caller's result: a copy of the accounts, as the Python module makes its own.
  std::vector<Account> result;
  const Sdk::LoginStep made = [&](const std::vector<Account>& accounts) {
    result = accounts;
    return Result<void>();
  };
  const Login cert = [&] {
    const Json& c = certs_["good"];
    return sdk_->login(kId, kPassword, c["p12"], c["password"], made);
  };
  const Login dma = [&] { return sdk_->dma_login(kId, kPassword, made); };
  const Login other_cert = [&] {
    return sdk_->login(other_id, kPassword, certs_["other"]["p12"], certs_["other"]["password"]);
  };
  // After one with the certificate, which then signs its orders.
  const Login other_dma = [&] {
    auto signing = other_cert();
    return signing ? sdk_->dma_login(other_id, kPassword) : signing;
  };
  struct Case {
    const char* name;
    Login login;
    std::size_t replies_before;  // those before its last
    std::string_view clerk;
    std::optional<std::string> signs;  // the serial of its certificate; none: signing stays as it was
    Login other;  // the other user's, first, with the other clerk
    std::string_view other_clerk;
  };
  const Case cases[] = {
      {"certificate login", cert, 1, settings::kCertLoginClerk, certs_["good"]["serial"].get<std::string>(), other_dma,
       settings::kDmaLoginClerk},
      {"DMA login", dma, 0, settings::kDmaLoginClerk, std::nullopt, other_cert, settings::kCertLoginClerk},
  };
  server().control({{"cmd", "rule"}, {"oprn", "SetXBFTXOrd"}, {"action", {{"body", Json::object()}}}});
  // The serial of the certificate that signs the session's orders ("" for none).
  const auto signer = [&] { return placed_order_frame(*sdk_).value("_sigs", std::string()); };
  // The LoggedIn events told since it was last asked: an order with too long
  // a user text puts its own event behind them.
  const auto logged_in_told = [&] {
    (void)placed_order_frame(*sdk_, std::string(11, 'u'));
    int told = 0;
    for (std::string e = next_event(); e != "400"; e = next_event()) {
      if (e == "none") {
        ADD_FAILURE() << "the order's event never came";
        break;
      }
      told += e == "200";
    }
    return told;
  };
  const loop::EveryLine lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop::until_through([&](std::size_t n, bool& ran_out) {
      ASSERT_TRUE(c.other().ok());
      const std::string signer_before = signer();
      (void)logged_in_told();
      std::optional<Result<std::vector<Account>>> got;
      result.clear();
      {
        StepBudget budget(util::Step::CallerWaits, n, c.replies_before);
        try {
          got.emplace(c.login());
        } catch (const std::bad_alloc&) {
        }
        EXPECT_TRUE(budget.reached()) << "the login never waited for its last reply";
        ran_out = budget.ran_out();
      }
      const bool through = got && got->ok();
      if (through) {
        EXPECT_EQ(outcome(*got), outcome(result)) << "the caller's result";
      } else if (got) {
        EXPECT_NE(got->error().display().find(util::kOutOfMemory), std::string::npos) << got->error().display();
      }
      EXPECT_TRUE(ran_out || through) << "the login failed with memory to spare";
      EXPECT_TRUE(sdk_->logged_in());
      EXPECT_EQ(sdk_->stock_common().clerk, through ? c.clerk : c.other_clerk);
      EXPECT_EQ(sdk_->personal_id(), through ? kId : other_id);
      EXPECT_EQ(signer(), through && c.signs ? *c.signs : signer_before) << "signed by a login not taken on";
      EXPECT_EQ(logged_in_told(), through ? 1 : 0);
    });
    if (HasFailure()) return;
    ASSERT_TRUE(c.login().ok());
    EXPECT_EQ(sdk_->stock_common().clerk, c.clerk);
    EXPECT_EQ(logged_in_told(), 1);
    EXPECT_TRUE(sdk_->run<ops::Inventories>(account).ok());
  }
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// The connection ends between a login's reply and its taking on, its end
// told meanwhile, when no login was known (302): the login does not leave
// the session logged in on a connection that is gone, every call failing
// with nothing told. It fails, or the end is told as a lost one (300).
TEST_F(Session, ConnectionEndingAsALoginIsTakenOn) {
  in_dma_dir();
  auto hold = std::make_shared<HoldAtLine>("received response for");
  log::add_sink(hold);
  struct Removed {
    std::shared_ptr<HoldAtLine> sink;
    ~Removed() {
      sink->release();
      log::remove_sink(sink);
    }
  } removed{hold};
  auto login = std::async(std::launch::async, [&] { return sdk_->dma_login(kId, kPassword); });
  ASSERT_TRUE(hold->wait_held()) << "the login's reply never came";
  server().control({{"cmd", "close"}, {"wait", true}});
  EXPECT_EQ(next_event(), "302");
  hold->release();
  const auto done = login.get();
  if (done.ok()) {
    EXPECT_EQ(next_event(), "200");
    EXPECT_EQ(next_event(), "300") << "logged in on a connection that is gone, and nothing told";
  } else {
    EXPECT_EQ(done.error().display(), "Login Error, Unable to make method calls because underlying connection is closed");
  }
  EXPECT_FALSE(sdk_->logged_in());
  auto again = sdk_->dma_login(kId, kPassword);
  EXPECT_TRUE(again.ok()) << again.error().display();
}

TEST_F(Session, LogoutThenLoginAtOnce) {
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(), "200");
  // A server that never answers the logout's close keeps the old connection
  // from ending by itself for a while.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "close answered" : "close unanswered");
    server().control({{"cmd", "set"}, {"ignore_close", !answered}});
    EXPECT_TRUE(sdk_->logout());
    EXPECT_FALSE(sdk_->logged_in());
    auto again = cert_login();
    ASSERT_TRUE(again.ok()) << again.error().display();
    // The events tell what happened, in order: the old connection's end first.
    std::vector<std::string> events{next_event(), next_event(), next_event()};
    EXPECT_EQ(events, (std::vector<std::string>{"302", "100", "200"}));
    EXPECT_TRUE(sdk_->logged_in());
  }
}

// Polls `done` until it holds; false when it never did within the guard.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  for (auto i = guard / std::chrono::milliseconds(10); i > 0; --i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

constexpr const char* kLoginOprn = "AthMFAAUTHN";
constexpr const char* kTurnWait = "[login] waits for the login under way";

std::size_t login_frames(const char* oprn = kLoginOprn) {
  return ServerTest::server().control({{"cmd", "frames"}, {"oprn", oprn}}).at("frames").size();
}

// Two logins at once on one session, the first one's reply held back until
// the second either waits for its turn or has sent its own first request
// (which it does only once it has loaded its certificate).
TEST_F(Session, OverlappingLoginsEachUseTheirOwnCertificate) {
  struct Case {
    const char* first;
    const char* second;
    std::string first_outcome;  // empty: logged in
    std::string second_outcome;
  };
  const Case cases[] = {
      {"good", "expired", "", "Cert Expired"},
      {"expired", "good", "Cert Expired", ""},
      {"good", "other", "", "Cert Subject and ID error"},
      {"other", "good", "Cert Subject and ID error", ""},
  };
  auto shown = [](const Result<std::vector<Account>>& r) { return r.ok() ? std::string() : r.error().display(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    sdk_->logout();
    server().control({{"cmd", "reset"}});
    add_user({});
    LogCapture logs;
    server().control({{"cmd", "hold"}, {"oprn", kLoginOprn}});
    auto first = std::async(std::launch::async, [&] { return cert_login(c.first); });
    ASSERT_TRUE(eventually([] { return login_frames() == 1; }));
    auto second = std::async(std::launch::async, [&] { return cert_login(c.second); });
    ASSERT_TRUE(eventually([&] { return logs.contains(log::Level::Info, kTurnWait) || login_frames() > 1; }));
    server().control({{"cmd", "release"}});
    EXPECT_EQ(shown(first.get()), c.first_outcome);
    EXPECT_EQ(shown(second.get()), c.second_outcome);
    EXPECT_TRUE(sdk_->logged_in());
  }
}

// A login that comes while another is connecting does not share that
// connection: when it ends before the first login is through, the second
// connects afresh.
TEST_F(Session, ALoginNeverSharesTheConnectOfAnother) {
  for (const bool dma : {false, true}) {
    SCOPED_TRACE(dma ? "DMA login second" : "certificate login second");
    sdk_->logout();
    server().control({{"cmd", "close"}, {"wait", true}});
    if (dma) in_dma_dir();
    LogCapture logs;
    // The second login's first request, once sent, tells that it shares the connection.
    const char* second_oprn = dma ? "AthPWDAUTHN" : kLoginOprn;
    const std::size_t shared = login_frames(second_oprn) + (dma ? 1 : 2);
    for (const char* oprn : {kLoginOprn, "AthPWDAUTHN"}) {
      server().control({{"cmd", "rule"}, {"oprn", oprn}, {"action", {{"none", true}}}});
    }
    auto first = std::async(std::launch::async, [&] { return cert_login(); });
    newest_connection();
    auto second = std::async(std::launch::async, [&] { return dma ? sdk_->dma_login(kId, kPassword) : cert_login(); });
    ASSERT_TRUE(eventually(
        [&] { return logs.contains(log::Level::Info, kTurnWait) || login_frames(second_oprn) >= shared; }));
    server().control({{"cmd", "unrule"}});
    server().control({{"cmd", "close"}, {"frame", false}});
    EXPECT_EQ(outcome(first.get()), "Login Error, Unable to make method calls because underlying connection is closed");
    auto later = second.get();
    EXPECT_TRUE(later.ok()) << later.error().display();
    EXPECT_TRUE(sdk_->logged_in());
    fs::current_path(work_);
  }
}

// The same while the first login's connect still waits for its upgrade: the
// second does not join that connect, whose connection then ends in the pause
// after it.
TEST_F(Session, ALoginNeverJoinsTheConnectOfAnother) {
  server().control({{"cmd", "close"}, {"wait", true}});
  LogCapture logs;
  const std::size_t handshakes = server().control({{"cmd", "handshakes"}}).at("handshakes").size();
  server().control({{"cmd", "hold"}, {"upgrade", true}});
  server().control({{"cmd", "hold"}, {"oprn", kLoginOprn}});
  auto first = std::async(std::launch::async, [&] { return cert_login(); });
  server().control({{"cmd", "wait_handshakes"}, {"count", handshakes + 1}});
  auto second = std::async(std::launch::async, [&] { return cert_login(); });
  // Nothing tells that a login joined the connect: one that does is given a
  // moment to join it, well within the handshake's time-outs.
  (void)eventually([&] { return logs.contains(log::Level::Info, kTurnWait); }, std::chrono::seconds(2));
  server().control({{"cmd", "release"}, {"upgrade", true}});
  server().control({{"cmd", "close"}, {"conn", newest_connection()}, {"frame", false}});
  EXPECT_FALSE(first.get().ok());
  server().control({{"cmd", "release"}});
  auto later = second.get();
  EXPECT_TRUE(later.ok()) << later.error().display();
  EXPECT_TRUE(sdk_->logged_in());
}

// A logout ends a login that waits for its turn at once, as it ends the
// login under way.
TEST_F(Session, LogoutEndsALoginWaitingForItsTurn) {
  LogCapture logs;
  server().control({{"cmd", "hold"}, {"oprn", kLoginOprn}});
  auto first = std::async(std::launch::async, [&] { return cert_login(); });
  auto second = std::future<Result<std::vector<Account>>>();
  // However the test ends, the logins end before their futures wait for
  // them: what is held goes out, and the session's connection closes.
  struct LoginsEnded {
    Sdk& sdk;
    ~LoginsEnded() {
      server().control({{"cmd", "release"}});
      sdk.close_connection();
    }
  } ended{*sdk_};
  ASSERT_TRUE(eventually([] { return login_frames() == 1; }));
  second = std::async(std::launch::async, [&] { return cert_login(); });
  ASSERT_TRUE(eventually([&] { return logs.contains(log::Level::Info, kTurnWait); }));
  sdk_->logout();
  const std::string closed = "Login Error, Unable to make method calls because underlying connection is closed";
  ASSERT_TRUE(eventually([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the waiting login goes on waiting";
  EXPECT_EQ(outcome(second.get()), closed);
  ASSERT_TRUE(eventually([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the login under way goes on waiting";
  EXPECT_EQ(outcome(first.get()), closed);
  EXPECT_FALSE(sdk_->logged_in());
  server().control({{"cmd", "release"}});
  // The turn is free again.
  auto again = cert_login();
  EXPECT_TRUE(again.ok()) << again.error().display();
}

// A logout that memory runs out in while a login's connect waits for its
// upgrade ends that connect all the same, and the next login connects
// afresh.
TEST_F(Session, LogoutOutOfMemoryDuringAConnect) {
#if ORVIK_LIMITS_ALLOCATIONS
  // Its lines are written: they ask for memory.
  const loop::EveryLine lines;
  server().control({{"cmd", "close"}, {"wait", true}});
  const std::size_t handshakes = server().control({{"cmd", "handshakes"}}).at("handshakes").size();
  server().control({{"cmd", "hold"}, {"upgrade", true}});
  auto first = std::async(std::launch::async, [&] { return cert_login(); });
  server().control({{"cmd", "wait_handshakes"}, {"count", handshakes + 1}});
  bool ran_out = false;
  {
    AllocationBudget budget(0);
    try {
      sdk_->logout();
    } catch (const std::bad_alloc&) {
    }
    ran_out = budget.ran_out();
  }
  EXPECT_TRUE(ran_out) << "the logout asked for no memory";
  EXPECT_EQ(outcome(first.get()), "Unable to make method calls because underlying connection is closed");
  server().control({{"cmd", "release"}, {"upgrade", true}});
  auto again = cert_login();
  EXPECT_TRUE(again.ok()) << again.error().display();
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

// Memory that runs out for every thread at once, from the N-th allocation
// of the process on, while a call waits for its reply: once it is back, the
// session either answers the next call, is not logged in, or has told the
// connection's end (300); it is never left closed with nothing told.
TEST_F(Session, EveryThreadOutOfMemoryAtOnce) {
#if ORVIK_LIMITS_ALLOCATIONS
  const Account account{"6460", "9809789", "stock", "n"};
  loop::until_through([&](std::size_t n, bool& ran_out) {
    if (!sdk_->logged_in()) {
      ASSERT_TRUE(cert_login().ok());
      for (std::string e; e != "200";) {
        e = next_event();
        ASSERT_NE(e, "none");
      }
    }
    {
      ProcessBudget budget(n);
      try {
        (void)sdk_->run<ops::OrderResults>(account);
      } catch (const std::bad_alloc&) {
      }
      ran_out = budget.ran_out();
    }
    auto next = sdk_->run<ops::OrderResults>(account);
    if (next.ok() || !sdk_->logged_in()) return;
    const std::string closed = transport::ConnectionClosed().display();
    ASSERT_EQ(next.error().display(), closed);
    // A connection that is gone has told so, or will.
    for (std::string e; e != "300";) {
      e = next_event();
      ASSERT_NE(e, "none") << "calls fail with \"" << closed << "\" and nothing was told";
    }
  });
#else
  GTEST_SKIP() << "the sanitizers' runtimes own operator new";
#endif
}

std::size_t entries(const char* dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The process's threads that are not on their way out. The kernel wakes a
// thread's joiner before it stops listing the thread, and on a busy machine
// a joined thread stays listed a while; it is flagged as exiting by then.
// A thread left behind has not begun to exit: it is counted.
std::size_t running_threads() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone since the listing
    // The fields after the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    unsigned long flags = 0;
    EXPECT_TRUE(fields >> flags) << stat;
    n += (flags & kExiting) == 0;
  }
  return n;
}

TEST_F(Session, LogoutGivesBackWhatItsLoginTook) {
  LogCapture logs;
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(), "200");
  sdk_->logout();
  ASSERT_TRUE(cert_login().ok());
  // Logged in on a connection that replaced an earlier one: each state below
  // is compared with this one.
  const std::size_t threads = running_threads(), fds = entries("/proc/self/fd");
  sdk_->logout();
  EXPECT_EQ(next_event(), "302");  // of the first connection
  EXPECT_EQ(next_event(), "100");
  EXPECT_EQ(next_event(), "200");
  EXPECT_EQ(next_event(), "302");
  // The 302 comes once the connection's socket and thread are gone.
  const std::size_t fds_logged_out = entries("/proc/self/fd");

  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(cert_login().ok());
    ASSERT_EQ(next_event(), "100");
    ASSERT_EQ(next_event(), "200");
    sdk_->logout();
    ASSERT_EQ(next_event(), "302");
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds_logged_out);
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(running_threads(), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_FALSE(logs.contains_prefix(log::Level::Warn, "Couldn't send message to transport loop"));
}

TEST_F(Session, ReleasedSessionLeavesNoThreadOrDescriptor) {
  const std::size_t threads = running_threads(), fds = entries("/proc/self/fd");
  {
    auto [tx, rx] = util::channel<CallbackMsg>();
    auto other = Sdk::create("1.0.3", server().wss_url(), std::move(tx));
    ASSERT_TRUE(other.ok()) << other.error().display();
    const Json& c = certs_["good"];
    ASSERT_TRUE(other.value()->login(kId, kPassword, c["p12"], c["password"]).ok());
  }
  EXPECT_EQ(running_threads(), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

TEST_F(Session, EventsOfAConnectionsLife) {
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(true), "200 logged in");
  const int conn = server().control({{"cmd", "sessions"}}).at("sessions").at(0).at("conn");
  server().control({{"cmd", "close"}, {"conn", conn}, {"frame", true}});
  EXPECT_EQ(next_event(true), "300 disconnect");
  EXPECT_FALSE(sdk_->logged_in());
  auto order = Order::make(BSAction::Buy, "2330", "500", 1000, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                           OrderType::Stock, std::nullopt);
  EXPECT_EQ(sdk_->place_order(Account{"6460", "1", "stock", "n"}, order, false).error().display(), "Not Login Error");

  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(true), "100 connected");
  EXPECT_EQ(next_event(true), "200 logged in");
  sdk_->logout();
  EXPECT_EQ(next_event(true), "302 manual disconnect");

  server().control({{"cmd", "set"}, {"no_pong", true}});
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(), "100");
  EXPECT_EQ(next_event(), "200");
  EXPECT_EQ(next_event(true), "301 pong missed");
}

}  // namespace

#include <openssl/evp.h>

#include "orvik/orvik_sdk/logger.hpp"

namespace {

std::string base64_decode(const std::string& line) {
  std::string out(line.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
  return out;
}

// The text of every log file in `logs` (program.log decoded); `kinds`
// gets the file kinds found.
std::string log_text(const fs::path& logs, std::set<std::string>& kinds) {
  std::string all_text;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    kinds.insert(name.substr(0, name.find(".log.") + 4));
    const std::string content = TestServer::read_file(entry.path().string());
    if (name.rfind("program.log.", 0) == 0) {
      std::istringstream lines(content);
      for (std::string line; std::getline(lines, line);) all_text += base64_decode(line) + "\n";
    } else {
      all_text += content;
    }
  }
  return all_text;
}

// Every credential the session handles, searched in every log file written
// at Trace: both passwords, the login signature and each order signature.
TEST_F(Session, NoSecretReachesTheLogFiles) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  auto sink = make_logger(3, logs, {});
  log::add_sink(sink);
  ASSERT_TRUE(cert_login().ok());
  EXPECT_EQ(next_event(), "200");
  auto order = Order::make(BSAction::Buy, "2330", "500", 1000, MarketType::Common, PriceType::Limit, TimeInForce::ROD,
                           OrderType::Stock, std::nullopt);
  for (int i = 0; i < 2; ++i) {
    auto pending = sdk_->place_order(Account{"6460", "9809789", "stock", "n"}, order, false);
    ASSERT_TRUE(pending.ok()) << pending.error().display();
  }
  const Json orders =
      server().control({{"cmd", "wait_frames"}, {"oprn", "SetXBFTXOrd"}, {"count", 2}, {"timeout", 10}}).at("frames");
  // The pushed notice of the first order reaches notify.log.
  bool noticed = false;
  for (auto m = callbacks_.recv_for(std::chrono::seconds(20)); m.ok() && !noticed;
       m = callbacks_.recv_for(std::chrono::seconds(20))) {
    noticed = m.value->kind == CallbackMsg::Kind::Order;
  }
  EXPECT_TRUE(noticed);
  std::vector<std::string> secrets = {kPassword, certs_["good"]["password"]};
  const Json logins = server().control({{"cmd", "frames"}, {"oprn", "AthMFAAUTHN"}});
  for (const auto& f : logins.at("frames")) {
    if (f.at("body").contains("auth")) secrets.push_back(f.at("body").at("auth"));
  }
  for (const auto& f : orders) secrets.push_back(f.at("body").at("_sign"));
  ASSERT_EQ(secrets.size(), 5u);
  sdk_->logout();
  log::remove_sink(sink);

  std::set<std::string> kinds;
  const std::string all_text = log_text(logs, kinds);
  EXPECT_EQ(kinds, (std::set<std::string>{"client.log", "notify.log", "program.log"}));
  EXPECT_NE(all_text.find("[login] personal_id=A123456789"), std::string::npos);
  EXPECT_NE(all_text.find("waiting for response from call registry: "), std::string::npos) << "Trace lines written";
  EXPECT_NE(all_text.find(R"("auca":100,"auin":"A123456789","auno":0,"ause":")"), std::string::npos)
      << "the login's personal ID is logged readable";
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all_text.find(secret), std::string::npos) << secret;
  }
}

// The key exchange and the event recovery each announce themselves on a
// target of their own; a recovery refused before login says nothing.
TEST_F(Session, KeyExchangeAndRecoveryLogLines) {
  LogCapture logs;
  auto seen = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.message == text) out.push_back(std::string(log::level_name(l.level)) + " " + l.target);
    }
    return out;
  };
  EXPECT_EQ(sdk_->recover_event_data().error().display(), "Not Login Error");
  EXPECT_EQ(seen("[recover_event_data]"), std::vector<std::string>{});

  ASSERT_TRUE(cert_login().ok());
  // No market-data service answers there: the exchange fails after its line.
  const std::string market = "https://localhost:" + std::to_string(server().port("ws_port"));
  ::setenv("ORVIK_MARKET_DATA_URL", market.c_str(), 1);
  EXPECT_FALSE(sdk_->exchange_realtime_token().ok());
  ::unsetenv("ORVIK_MARKET_DATA_URL");
  EXPECT_TRUE(sdk_->recover_event_data().ok());
  EXPECT_EQ(seen("[login] exchange_realtime_token"), std::vector<std::string>{"INFO sdk_core::orvik::orvik_sdk::auth"});
  EXPECT_EQ(seen("[recover_event_data]"), std::vector<std::string>{"DEBUG sdk_core::orvik::orvik_sdk::event"});
}

// A logout, or the session's end, from another thread ends an exchange
// whose market-data service never answers (the hang port takes the
// connection and never speaks TLS) at once, as it ends the token request:
// not by the request's time-out.
TEST_F(Session, LogoutEndsTheMarketDataExchangeAtOnce) {
  const std::string market = "https://localhost:" + std::to_string(server().port("hang_port"));
  const std::pair<const char*, std::function<void(Sdk&)>> ends[] = {
      {"logout", [](Sdk& s) { (void)s.logout(); }},
      {"close_connection", [](Sdk& s) { s.close_connection(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cert_login().ok());
    LogCapture logs;
    ::setenv("ORVIK_MARKET_DATA_URL", market.c_str(), 1);
    auto exchange = std::async(std::launch::async, [this] { return sdk_->exchange_realtime_token(); });
    // Its HTTPS request is on its way.
    for (int i = 0; i < 3000 && !logs.contains_prefix(log::Level::Debug, "[exchange_realtime_token] POST "); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end(*sdk_);
    auto key = exchange.get();
    ::unsetenv("ORVIK_MARKET_DATA_URL");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().display(), "Login Error, Unable to make method calls because underlying connection is closed");
  }
}

// The market-data token arrives in a reply frame, which the session logs at
// Debug, the level CoreSDK writes; the exchange itself fails fast here
// (nothing speaks TLS at that port).
TEST_F(Session, MarketDataTokenIsNotLogged) {
  const fs::path logs = dir_ / "token-logs";
  fs::create_directories(logs);
  // At Trace every layer logs what it receives: the transport and the registry too.
  auto sink = make_logger(3, logs, {});
  log::add_sink(sink);
  const std::string token = "cpp-market-token-3e8d1";
  add_user({{"token", token}});
  ASSERT_TRUE(cert_login().ok());
  const std::string market = "https://localhost:" + std::to_string(server().port("ws_port"));
  ::setenv("ORVIK_MARKET_DATA_URL", market.c_str(), 1);
  auto key = sdk_->exchange_realtime_token();
  ::unsetenv("ORVIK_MARKET_DATA_URL");
  log::remove_sink(sink);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display().rfind("Realtime Token error, ", 0), 0u) << key.error().display();

  std::set<std::string> kinds;
  const std::string all_text = log_text(logs, kinds);
  EXPECT_NE(all_text.find("[ws response body]"), std::string::npos) << "frames logged";
  EXPECT_NE(all_text.find(R"("XPSAUTHN":{"auth":"***"})"), std::string::npos);
  EXPECT_EQ(all_text.find(token), std::string::npos);
}

}  // namespace
