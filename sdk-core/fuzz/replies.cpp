#include "replies.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "orvik/events.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/orvik_sdk/operations.hpp"
#include "orvik/orvik_sdk/readers.hpp"
#include "orvik/orvik_sdk/sdk.hpp"
#include "orvik/ws_connector.hpp"
#include "util/log.hpp"

namespace orvik::fuzz {
namespace {

using json::Value;

// What the caller (and a log line) makes of an outcome: its debug text or
// its error's words. Writing them out is part of what a reply can reach.
template <models::Described R>
void shown(const Result<R>& r) {
  if (r) {
    (void)models::debug_text(r.value());
  } else {
    (void)r.error().display();
    (void)r.error().debug();
  }
}

template <models::Described R>
void shown(const Result<std::vector<R>>& r) {
  if (r) {
    std::string out;
    models::ListOf<R>::debug(out, r.value());
  } else {
    (void)r.error().display();
    (void)r.error().debug();
  }
}

void shown(const Result<std::string>& r) {
  if (!r) (void)r.error().display();
}

}  // namespace

namespace {

// What reaches a sink is one line of text: UTF-8 with no C0 control, DEL,
// C1 control or Unicode line break. Read here on its own, byte by byte.
bool one_line_of_text(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = b[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (c < 0xc2 || c > 0xf4 || i + len > n) return false;
    std::uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3f);
    }
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) return false;
    i += len;
  }
  return true;
}

class OneLineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!one_line_of_text(std::string_view(msg.payload.data(), msg.payload.size()))) __builtin_trap();
  }
  void flush_() override {}
};

}  // namespace

void log_every_line() {
  auto sink = std::make_shared<OneLineSink>();
  sink->set_level(spdlog::level::trace);
  log::add_sink(std::move(sink));
}

namespace {

// The account a reader that takes one reads for.
const models::Account kAccount{"6460", "9809789", "stock", "n"};

// The trading date the day-trade query would tell from this body.
std::string trading_date(const Value& body) {
  auto info = ops::DayTradeInfo::read(Value(body));
  return info ? std::move(info.value().date) : std::string("20260102");
}

// One operation's reader on a copy of the body, with what it takes after it.
template <class Op>
void read_as(const Value& body) {
  if constexpr (std::is_invocable_v<decltype(Op::read), Value, const models::Account&>) {
    shown(Op::read(Value(body), kAccount));
  } else if constexpr (std::is_invocable_v<decltype(Op::read), Value>) {
    shown(Op::read(Value(body)));
  } else {
    // It reads for the day its request asked about.
    static_assert(ops::takes_trading_date<Op>);
    shown(Op::read(Value(body), Op::request(ops::TradingDate{trading_date(body)})));
  }
}

// Whether operation I of the list is the first of its family to read with
// its reader: operations that share one are read once.
template <std::size_t I>
constexpr bool first_reader() {
  using Op = std::tuple_element_t<I, ops::All>;
  return []<std::size_t... J>(std::index_sequence<J...>) {
    const auto same = []<class Other>() {
      if constexpr (std::is_same_v<decltype(Other::read), decltype(Op::read)>) {
        return Other::family == Op::family && Other::read == Op::read;
      } else {
        return false;
      }
    };
    return !(same.template operator()<std::tuple_element_t<J, ops::All>>() || ...);
  }(std::make_index_sequence<I>{});
}

// Every reader of the operations of family F.
template <ops::Family F>
void read_family(const Value& body) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&]<std::size_t K>() {
      using Op = std::tuple_element_t<K, ops::All>;
      if constexpr (Op::family == F && first_reader<K>()) read_as<Op>(body);
    };
    (one.template operator()<I>(), ...);
  }(std::make_index_sequence<std::tuple_size_v<ops::All>>{});
}

}  // namespace

void orders(const Value& body) {
  read_family<ops::Family::Orders>(body);
  shown(models::deserialize_order_result(Value(body)));  // a notice's record
}

void fills(const Value& body) {
  read_family<ops::Family::Fills>(body);
  shown(models::read_record<models::FilledData>(Value(body)));  // a notice's record
}

void batches(const Value& body) { read_family<ops::Family::Batches>(body); }

// The logins keep their own code; their replies are read as they read them.
void accounts(const Value& body) {
  auto response = readers::login(Value(body));
  shown(response);
  if (response) {
    // The password notice goes out as an event.
    if (auto notice = password_notice(response.value().xpsauthn)) {
      (void)EventCode(EventCode::Kind::ChangePass, std::move(*notice)).debug();
    }
    shown(readers::cert_accounts(std::move(response.value())));
    // Each login reads a reply of its own.
    if (auto again = readers::login(Value(body))) shown(models::account_list_from_dma_reply(std::move(again.value())));
  }
  shown(market_data::token_from_reply(body));
  // The market-data service's answer to that token is read the same way.
  shown(market_data::api_key_from_reply(json::compact(body)));
}

void settlements(const Value& body) { read_family<ops::Family::Settlements>(body); }

void inventories(const Value& body) { read_family<ops::Family::Inventories>(body); }

void gains(const Value& body) { read_family<ops::Family::Gains>(body); }

void maintenance(const Value& body) { read_family<ops::Family::Maintenance>(body); }

void bank_balance(const Value& body) { read_family<ops::Family::BankBalance>(body); }

void quotas(const Value& body) { read_family<ops::Family::Quotas>(body); }

ReplyReader reader_of_call(std::string_view request_id) {
  static constexpr ReplyReader kFamilies[] = {orders,      fills, batches,     accounts,     settlements,
                                              inventories, gains, maintenance, bank_balance, quotas};
  const unsigned digit = request_id.empty() ? 0u : static_cast<unsigned char>(request_id.back()) - '0';
  return kFamilies[digit % std::size(kFamilies)];
}

void checked_reply(const Value& body, ReplyReader read) {
  auto checked = check_response(Value(body));
  if (!checked) {
    (void)checked.error().display();
    return;
  }
  read(*checked.value());
}

void notice(const IncomingMessage& msg) {
  if (msg.unreadable) return;  // it goes on with why, and nothing to read
  (void)json::compact(*msg.body);
  if (auto error = detail::notice_error(*msg.body)) return;
  if (msg.kind == IncomingMessage::Kind::Filled) {
    shown(models::read_record<models::FilledData>(Value(*msg.body)));
  } else {
    shown(models::deserialize_order_result(Value(*msg.body)));
  }
}

void reply_text(std::string_view text, ReplyReader read) {
  auto body = json::parse(text);
  if (!body) {
    (void)body.error().display();
    return;
  }
  checked_reply(*body.value(), read);
}

}  // namespace orvik::fuzz
