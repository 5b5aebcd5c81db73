#pragma once
// The session object: one connector, the login state and the session's
// common request fields. Every operation runs on the caller's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvik/base/error.hpp"
#include "orvik/events.hpp"
#include "orvik/models/account.hpp"
#include "orvik/models/batch.hpp"
#include "orvik/models/command.hpp"
#include "orvik/models/modify.hpp"
#include "orvik/models/order.hpp"
#include "orvik/models/order_result.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/ws_connector.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/told.hpp"

namespace orvik {

// "2s", "1.5s", "12.345678ms", "850µs", "999ns".
std::string duration_text(std::chrono::nanoseconds d);

// The password notice of a login reply: its expiry date and advice joined
// by a full-width comma; none when the reply names no expiry date.
std::optional<std::string> password_notice(const models::AccountInfo& info);

// `read()`, which reads a reply that has come: memory running out meanwhile
// fails the call as an unreadable reply does, and leaves the session as it
// was for the calls after it.
template <class Read>
auto read_within_memory(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return SdkError::response_parse_error(std::string(util::kOutOfMemory));
  }
}

class Sdk {
 public:
  // Connects at once; fails with ConfigUrlError for a bad URL, or the
  // connector's error.
  static Result<std::unique_ptr<Sdk>> create(std::string version, std::string_view url, CallbackSender callbacks);
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;
  ~Sdk();

  // Makes the caller's result of a login from its accounts before the
  // session takes the login on: a failure there (or std::bad_alloc) fails
  // the login and leaves the session as it was.
  using LoginStep = std::function<Result<void>(const std::vector<models::Account>&)>;

  // A login that fails, for any reason, leaves the session as it was: it is
  // taken on, and its LoggedIn event told, once its accounts are read and
  // `made` has made the caller's result.
  Result<std::vector<models::Account>> login(std::string personal_id, std::string password, std::string cert_path,
                                             std::string cert_pass, const LoginStep& made = {});
  Result<std::vector<models::Account>> dma_login(std::string personal_id, std::string password,
                                                 const LoginStep& made = {});
  // Starts closing the connection and returns at once; the release that
  // follows then waits only for what is left of the closing handshake.
  void close_connection();
  bool logout();

  // Asks the trading server for a session token and trades it, by one HTTPS
  // request to the market-data service, for a market-data API key. Needs no
  // login; the connector is held for the token request only. A logout or
  // `close_connection` ends it in either part, as a closed connection.
  Result<std::string> exchange_realtime_token();
  // Asks the trading server to send the session's events again.
  Result<void> recover_event_data();

  // Order operations return at once; the reply is awaited (`await_reply`)
  // with no lock held.
  Result<PendingCall> place_order(models::Account account, models::Order order, bool is_async);
  Result<PendingCall> cancel_order(models::Account account, const models::OrderResult& order, bool is_async);
  Result<PendingCall> modify_price(models::Account account, const models::ModifyPrice& m, bool is_async);
  Result<PendingCall> modify_quantity(models::Account account, const models::ModifyQuantity& m, bool is_async);

  // A query declared in orvik/orvik_sdk/operations.hpp, for `account` with
  // what its request takes: its line, the login check, one call that waits
  // for the reply with no lock held, its elapsed-time line and its reader.
  template <class Op, class... A>
  auto run(models::Account account, A&&... args);
  // Batches: the four changes send one request for the whole list and return
  // at once, like single orders; every item is checked before anything is sent.
  Result<PendingCall> batch_place_order(models::Account account, std::vector<models::Order> orders);
  Result<PendingCall> batch_modify_quantity(models::Account account, std::vector<models::ModifyQuantity> orders);
  Result<PendingCall> batch_modify_price(models::Account account, std::vector<models::ModifyPrice> orders);
  Result<PendingCall> batch_cancel_order(models::Account account, std::vector<models::OrderResult> orders);

  bool logged_in() const { return logged_in_->load(); }
  const std::optional<std::string>& personal_id() const { return personal_id_; }
  const models::StockCommon& stock_common() const { return stock_common_; }
  const std::string& version() const { return version_; }

  // Sends `req` holding the connector lock, then waits for its reply without
  // it: a logout or another operation need not wait for the server.
  template <class Req>
  Result<json::Tree> call(const Req& req) {
    Result<PendingCall> sent = [&] {
      std::lock_guard lk(connector_m_);
      return connector_->start_call(req);
    }();
    if (!sent) return sent.error();
    return await_reply(sent.value());
  }

  // Waits for a call's reply (status checked). A reply that came but could
  // not be read is a ResponseParseError with the reason.
  static Result<json::Tree> await_reply(PendingCall& call);

  // What follows an order or batch declared in orvik/orvik_sdk/operations.hpp
  // once `Op::send` has sent it (at `start` or after): its reply awaited with
  // no lock held, "[label]: elapsed" once it has come, and its records read
  // (read_within_memory). Defined beside `run`.
  template <class Op>
  static auto await_sent(PendingCall& call, std::chrono::steady_clock::time_point start);

 private:
  Sdk() = default;
  static Error not_logged_in();
  // The service's trading date, which the day-trade query for "0000" tells.
  Result<std::string> trading_date(const models::Account& account);
  // `call`, then "[label]: elapsed" unless the label is empty.
  template <class Req>
  Result<json::Tree> timed_call(std::string_view result_label, const Req& req) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call(req);
    if (!result_label.empty() && log::enabled(log::Level::Info)) {
      log::info("client", "[{}]: {}", result_label, duration_text(std::chrono::steady_clock::now() - start));
    }
    return r;
  }
  // Sends a signed order or batch request and returns at once.
  template <class P>
  Result<PendingCall> send_order(const models::Command<P>& cmd) {
    std::lock_guard lk(connector_m_);
    return connector_->call_method_no_wait(cmd);
  }
  models::StockCommon order_common(bool is_async, std::optional<FunctionType> kind) const;

  // Connects when the connector has no usable connection, letting go of
  // `held` (on the connector lock) while it waits.
  Result<bool> ensure_connected(std::unique_lock<std::mutex>& held);
  // Whether the connection a login has just set logged_in_ for still stands.
  bool login_kept() noexcept;
  // A request of a login: connects first when needed (a failed connect is
  // its own error) and fails as login_call_error.
  template <class Req>
  Result<json::Tree> login_call(const Req& req) {
    std::optional<Error> unconnected;
    Result<PendingCall> sent = [&]() -> Result<PendingCall> {
      std::unique_lock lk(connector_m_);
      if (auto c = ensure_connected(lk); !c) {
        unconnected = c.error();
        return c.error();
      }
      return connector_->start_call(req);
    }();
    if (unconnected) return *unconnected;
    auto reply = sent ? await_reply(sent.value()) : Result<json::Tree>(sent.error());
    if (!reply) return login_call_error(reply.error());
    return reply;
  }
  // Logins of one session run one after the other, so that each judges and
  // signs with its own certificate and none joins another's connect. Waiting
  // for the turn stands beside the thread's host; a logout or
  // `close_connection` ends it as a closed connection. A login from the
  // thread whose login holds the turn (from a signal handler run while that
  // one waits) fails at once: the turn could never come back to it.
  class LoginTurn {
   public:
    // The turn, or why it was not had.
    Result<void> take();
    void give_back();
    // Ends the waits under way.
    void interrupt();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool taken_ = false;
    std::thread::id holder_;  // while taken
    std::uint64_t interrupts_ = 0;
  };
  // Holds the turn until the login returns.
  class LoginTurnHeld {
   public:
    explicit LoginTurnHeld(LoginTurn& turn) : turn_(turn) {}
    LoginTurnHeld(const LoginTurnHeld&) = delete;
    LoginTurnHeld& operator=(const LoginTurnHeld&) = delete;
    ~LoginTurnHeld() { turn_.give_back(); }

   private:
    LoginTurn& turn_;
  };

  // A failed login-side call is a LoginError2 with its text; an interrupted
  // wait stays what it is, for the caller to raise.
  static Error login_call_error(const Error& e);
  // Sends the password notice of a login reply as an event, whole, and on
  // stdout as one line with no control character.
  void pass_notice(const models::AccountInfo& info, std::string_view target);
  // The end of a login the server let in, once its `accounts` are read:
  // `made` makes the caller's result, then the login is taken on whole and
  // its LoggedIn event told, asking for no memory. A `signer` signs the
  // session's orders from then on; none leaves the signing as it was.
  Result<std::vector<models::Account>> take_on(Result<std::vector<models::Account>> accounts, const LoginStep& made,
                                               WsConnector::Signer signer, std::string personal_id,
                                               std::string_view clerk, std::string_view target);

  std::unique_ptr<WsConnector> connector_;
  std::mutex connector_m_;
  market_data::Stopper exchanges_;  // the market-data requests a logout ends
  models::StockCommon stock_common_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> logged_in_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> personal_id_;
  LoginTurn logins_;
  std::string version_;
  std::thread forwarder_;  // the event-forwarding thread
  std::future<void> forwarder_done_;
  std::shared_ptr<util::Told<bool>> released_;  // told as the session is released, to its forwarder
};

}  // namespace orvik
