#include "orvik/orvik_sdk/sdk.hpp"

#include <cstdio>
#include <future>
#include <thread>

#include <boost/url/parse.hpp>

#include "cert/cert.hpp"
#include "orvik/base/error.hpp"
#include "transport/base_websocket_client.hpp"
#include "util/memory.hpp"
#include "util/steps.hpp"
#include "util/thread_start.hpp"
#include "util/utf8.hpp"
#include "util/wait.hpp"

namespace orvik {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(100'000'000);
// The forwarder ends as soon as the last event sender is gone.
constexpr auto kForwarderEnd = std::chrono::seconds(5);

// One thread per session hands events on to the callback channel; it ends
// once every event sender is gone. An event that memory cannot queue is held
// until it can, later ones waiting behind it: the disconnect event above all
// must reach the application, which logs in again on it. Once the session is
// released nobody waits for them: the one held and those behind it are
// dropped, and the thread ends.
void forward_events_loop(CallbackSender callbacks, std::shared_ptr<EventReceiver> events,
                         std::shared_ptr<std::atomic<bool>> logged_in, std::shared_ptr<util::Told<bool>> released,
                         std::promise<void> done) {
  for (;;) {
    auto got = events->recv();
    if (!got.ok()) break;
    util::step(util::Step::EventForward);
    EventCode& e = *got.value;
    if (e.kind() == EventCode::Kind::GeneralError) continue;
    if (e.kind() == EventCode::Kind::Disconnect) logged_in->store(false);
    CallbackMsg msg{CallbackMsg::Kind::Event, std::nullopt, std::nullopt, std::nullopt, std::move(e)};
    bool gone = false;
    for (util::MemoryWait wait; !gone;) {
      try {
        (void)callbacks.send_keeping(msg);
        break;
      } catch (const std::bad_alloc&) {
      }
      gone = released->wait_for(wait.next());
    }
    if (gone) break;
  }
  done.set_value();
}

std::string trim_zeros(std::string digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  auto form = [](unsigned long long whole, unsigned long long frac, int width, const char* unit) {
    std::string f = trim_zeros(fmt::format("{:0{}}", frac, width));
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000ULL) return form(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return form(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return form(ns / 1'000ULL, ns % 1'000ULL, 3, "\xC2\xB5s");
  return fmt::format("{}ns", ns);
}

Error Sdk::not_logged_in() { return SdkError::not_login(); }

Result<json::Tree> Sdk::await_reply(PendingCall& call) {
  auto reply = WsConnector::wait_reply(call, kCallTimeout);
  if (!reply) {
    if (const auto* unread = reply.error().as<transport::UnreadableReply>()) {
      return SdkError::response_parse_error(unread->display());
    }
  }
  return reply;
}

Result<std::unique_ptr<Sdk>> Sdk::create(std::string version, std::string_view url, CallbackSender callbacks) {
  auto [event_tx, event_rx] = event_channel();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return SdkError::config_url_error(parsed.error().message());

  if (!transport::prepare_connects()) throw std::bad_alloc();
  // A first certificate login need not make it then; made at that login if not here.
  (void)cert::prepare_library_context();
  std::unique_ptr<Sdk> sdk(new Sdk());
  sdk->released_ = std::make_shared<util::Told<bool>>();
  sdk->connector_ = std::make_unique<WsConnector>(*parsed, nullptr, std::nullopt, kCallTimeout, callbacks, event_tx,
                                                  sdk->logged_in_);
  auto receiver = std::make_shared<EventReceiver>(std::move(event_rx));
  if (auto connected = sdk->connector_->connect(); !connected) return connected.error();
  try {
    std::promise<void> done;
    sdk->forwarder_done_ = done.get_future();
    sdk->forwarder_ = util::start_thread([callbacks = std::move(callbacks), receiver = std::move(receiver),
                                          logged_in = sdk->logged_in_, released = sdk->released_,
                                          done = std::move(done)]() mutable {
      forward_events_loop(std::move(callbacks), std::move(receiver), std::move(logged_in), std::move(released),
                          std::move(done));
    });
  } catch (const std::system_error& e) {
    return Error::message(e.what());
  }
  sdk->events_ = std::move(event_tx);
  sdk->version_ = std::move(version);
  return sdk;
}

Sdk::~Sdk() {
  {
    // The connector goes first: its release closes the connection and ends its threads.
    std::lock_guard lk(connector_m_);
    connector_.reset();
  }
  // With the last event sender gone the forwarder hands on what is queued and
  // ends; what memory cannot hand on is dropped rather than waited for.
  events_.reset();
  if (released_) released_->tell(true);
  if (!forwarder_.joinable()) return;
  if (forwarder_done_.wait_for(kForwarderEnd) == std::future_status::ready) {
    forwarder_.join();
  } else {
    forwarder_.detach();  // it holds its own shares and ends with the last sender
  }
}

Error Sdk::login_call_error(const Error& e) {
  if (e.is<util::Interrupted>()) return e;
  return SdkError::login_error2(e.display());
}

bool Sdk::login_kept() noexcept {
  std::lock_guard lk(connector_m_);
  return connector_ && connector_->usable();
}

Result<bool> Sdk::ensure_connected(std::unique_lock<std::mutex>& held) {
  if (connector_->usable()) return true;
  return connector_->connect(&held);
}

std::optional<std::string> password_notice(const models::AccountInfo& info) {
  if (!info.auec) return std::nullopt;
  return *info.auec + "\xEF\xBC\x8C" + info.auea.value_or("");
}

void Sdk::pass_notice(const models::AccountInfo& info, std::string_view target) {
  const std::optional<std::string> notice = password_notice(info);
  if (!notice) return;
  // The server's text, on the user's terminal: one line, no control
  // sequence; the event keeps it whole.
  const std::optional<std::string> one_line = util::one_line(*notice);
  const std::string_view shown = one_line ? *one_line : *notice;
  if (!events_.send(EventCode(EventCode::Kind::ChangePass, *notice))) {
    log::error(target, "ChangePass event send error");
  }
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<std::vector<models::Account>> Sdk::take_on(Result<std::vector<models::Account>> accounts, const LoginStep& made,
                                                   WsConnector::Signer signer, std::string personal_id,
                                                   std::string_view clerk, std::string_view target) {
  if (!accounts) return accounts;
  // What can fail comes first: until the login is taken on, a failure leaves
  // the session as it was.
  std::optional<std::string> clerk_code(std::in_place, clerk);
  EventSender::Prepared logged_in(EventCode::Kind::LoggedIn);
  Error connection_gone = login_call_error(transport::ConnectionClosed());
  if (made) {
    if (auto result = made(accounts.value()); !result) return result.error();
  }
  const bool kept = [&]() noexcept {
    logged_in_->store(true);
    // The connection may have ended since the reply came, and its end, told
    // before the login was known, told no lost login. Either that end saw
    // the login, or this sees the end: then the login fails as on a closed
    // connection.
    if (!login_kept()) {
      logged_in_->store(false);
      return false;
    }
    if (signer) connector_->set_signer(std::move(signer));
    personal_id_ = std::move(personal_id);
    stock_common_.clerk = std::move(clerk_code);
    if (!events_.send_prepared(logged_in)) {
      util::if_memory_allows([&] { log::error(target, "send ws connected info error"); });
    }
    return true;
  }();
  if (!kept) return connection_gone;
  return accounts;
}

Result<void> Sdk::LoginTurn::take() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lk(m_);
  if (!taken_) {
    taken_ = true;
    holder_ = me;
    return {};
  }
  if (holder_ == me) return SdkError::login_error2("a login of this session is under way on this thread");
  const std::uint64_t interrupts = interrupts_;
  lk.unlock();
  log::info("client", "[login] waits for the login under way");
  bool ended = false;
  const auto outcome = util::wait_hosted(std::chrono::nanoseconds::max(), [&](std::chrono::nanoseconds slice) {
    if (slice > std::chrono::hours(24)) slice = std::chrono::hours(24);
    std::unique_lock relk(m_);
    cv_.wait_for(relk, slice, [&] { return !taken_ || interrupts_ != interrupts; });
    if (interrupts_ != interrupts) {
      ended = true;
      return true;
    }
    if (taken_) return false;
    taken_ = true;
    holder_ = me;
    return true;
  });
  if (outcome == util::WaitOutcome::Interrupted) return util::Interrupted();
  if (ended) return login_call_error(transport::ConnectionClosed());
  return {};
}

void Sdk::LoginTurn::give_back() {
  {
    std::lock_guard lk(m_);
    taken_ = false;
  }
  cv_.notify_all();
}

void Sdk::LoginTurn::interrupt() {
  {
    std::lock_guard lk(m_);
    ++interrupts_;
  }
  cv_.notify_all();
}

void Sdk::close_connection() {
  logins_.interrupt();
  exchanges_.stop();
  std::lock_guard lk(connector_m_);
  if (connector_) connector_->close();
}

bool Sdk::logout() {
  // A line that memory cannot hold does not keep the logout from its work.
  util::if_memory_allows([] {
    if (log::enabled(log::Level::Info)) log::info("client", "[logout] user manually logout");
  });
  logged_in_->store(false);
  close_connection();
  return true;
}

}  // namespace orvik
