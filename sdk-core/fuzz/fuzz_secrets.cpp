// Secret values planted in arbitrary text must never reach a log line.
//
// The input is a text (its front) and the plants (its last bytes): members
// under each secret key, spelled with escapes or not, as strings, in arrays
// and objects, unterminated, bare, twice, anywhere in the text (headers,
// bodies, inside strings of their own). The text then goes the ways a
// received frame goes (the transport's line, the incoming-message thread's
// work with a waiting call and a callback channel, the reply and notice
// lines), and the ways a sent frame goes; a sink takes every line at Trace.
// The texts of reading errors are checked too: the reader's message for the
// text, a call's unreadable reply as its caller is told of it, and the
// market-data reply's error. Any line, log text or error text holding a
// planted value traps.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "orvik/base/error.hpp"
#include "orvik/methods.hpp"
#include "orvik/models/auth.hpp"
#include "orvik/orvik_sdk/market_data.hpp"
#include "orvik/ws_connector.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace {

using orvik::json::SecretKeys;

// The values no text may show right now.
std::vector<std::string> g_forbidden;

void check(std::string_view text, const char* where) {
  for (const auto& value : g_forbidden) {
    if (text.find(value) != std::string_view::npos) {
      std::fprintf(stderr, "secret %s shown in %s: %.*s\n", value.c_str(), where, static_cast<int>(text.size()),
                   text.data());
      __builtin_trap();
    }
  }
}

class Oracle final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    check(std::string_view(msg.payload.data(), msg.payload.size()), "a log line");
  }
  void flush_() override {}
};

// A value the text cannot hold by chance or by the fuzzer's hand: it depends
// on a hash of the whole input, so the input would have to hold its own hash.
std::string secret_value(std::uint64_t hash, unsigned n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t h = hash ^ (0x9E3779B97F4A7C15ull * (n + 1));
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  std::string out = "SECRET";
  for (int i = 0; i < 10; ++i, h /= 62) out += kDigits[h % 62];
  return out;
}

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

// A key as a JSON string, with the characters `escapes` picks written as \uXXXX.
std::string spelled(std::string_view key, std::uint8_t escapes, bool upper) {
  std::string out = "\"";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((escapes >> (i % 8)) & 1) {
      out += upper ? fmt::format("\\u{:04X}", static_cast<unsigned char>(key[i]))
                   : fmt::format("\\u{:04x}", static_cast<unsigned char>(key[i]));
    } else {
      out += key[i];
    }
  }
  return out + "\"";
}

struct Plant {
  std::size_t at;  // in the text before any plant (modulo its length + 1)
  std::string text;
  std::string_view key;
  std::vector<std::string> values;
};

Plant make_plant(FuzzedDataProvider& in, std::uint64_t hash, unsigned n) {
  static constexpr const char* kPrefix[] = {"", ",", "{", "[", "\\", " ", "\""};
  static constexpr const char* kSuffix[] = {"", ",", "}", "]", "\"", "}}"};
  static constexpr const char* kSpace[] = {"", " ", "\n\t", "\r "};
  Plant p;
  p.at = in.ConsumeIntegral<std::uint32_t>();
  p.key = *(orvik::kReceivedSecrets.begin() + in.ConsumeIntegralInRange<std::size_t>(0, orvik::kReceivedSecrets.size() - 1));
  const std::uint8_t escapes = in.ConsumeIntegral<std::uint8_t>();
  const bool upper = in.ConsumeBool();
  const std::string key = spelled(p.key, escapes, upper);
  const std::string before = kSpace[in.ConsumeIntegralInRange(0, 3)];
  const std::string after = kSpace[in.ConsumeIntegralInRange(0, 3)];
  const std::string v = secret_value(hash, 2 * n), w = secret_value(hash, 2 * n + 1);
  std::string value;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: value = "\"" + v + "\""; break;
    case 1: value = "[\"x\",\"" + v + "\"]"; break;
    case 2: value = "{\"a\":[\"" + v + "\"]}"; break;
    case 3: value = "\"" + v; break;  // runs into what follows
    case 4: value = "[{\"" + v; break;
    case 5: value = v; break;  // bare
    case 6:  // the key twice, the second time spelled otherwise
      value = "\"" + v + "\"," + spelled(p.key, static_cast<std::uint8_t>(~escapes), !upper) + ":\"" + w + "\"";
      p.values.push_back(w);
      break;
    default: value = "[[\"" + v + "\"],{\"" + std::string(p.key) + "\":\"" + w + "\"}]"; p.values.push_back(w); break;
  }
  p.values.push_back(v);
  p.text = std::string(kPrefix[in.ConsumeIntegralInRange(0, 6)]) + key + before + ":" + after + value +
           kSuffix[in.ConsumeIntegralInRange(0, 5)];
  return p;
}

struct SentKind {
  const SecretKeys* keys;
  bool signed_body;
};

constexpr SecretKeys kPhase1 = orvik::models::secret_keys<orvik::models::AuthenticatePhase1>();
constexpr SecretKeys kPhase2 = orvik::models::secret_keys<orvik::models::AuthenticatePhase2>();
constexpr SecretKeys kDma = orvik::models::secret_keys<orvik::models::DMAAuthenticate>();
constexpr SecretKeys kSignature = orvik::models::secret_keys<orvik::RequestSignature>();

// The sent-frame line of a real request carrying planted secrets, its other
// members taken from the input.
void sent_request(FuzzedDataProvider& in, std::uint64_t hash) {
  using namespace orvik;
  const std::string id = in.ConsumeRandomLengthString(12);
  const std::string text = in.ConsumeRandomLengthString(64);
  const std::string secret = secret_value(hash, 100), sign1 = secret_value(hash, 101),
                    sign2 = secret_value(hash, 102), sign3 = secret_value(hash, 103);
  json::Value body = json::Value::object();
  const SecretKeys* keys = nullptr;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      models::write_record(models::AuthenticatePhase1::make(text, secret, id), body);
      keys = &kPhase1;
      break;
    case 1:
      models::write_record(models::AuthenticatePhase2::make(text, text, secret, id), body);
      keys = &kPhase2;
      break;
    case 2:
      models::write_record(models::DMAAuthenticate::make(text, secret, id), body);
      keys = &kDma;
      break;
    default:
      models::write_record(models::AuthEncrypt{text, 1}, body);
      break;
  }
  const bool signed_body = in.ConsumeBool();
  g_forbidden.clear();
  if (keys != nullptr) g_forbidden.push_back(secret);
  if (signed_body) {
    models::write_record(RequestSignature{sign1, sign2, sign3}, body);
    g_forbidden.insert(g_forbidden.end(), {sign1, sign2, sign3});
  }
  const std::string frame = frame_text(build_request_header(MethodCall{id, json::Value::object(), "AthMFAAUTHN", "", false}), body);
  detail::log_method_call(frame, keys, signed_body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto sink = std::make_shared<Oracle>();
  sink->set_level(spdlog::level::trace);
  orvik::log::add_sink(std::move(sink));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvik;
  FuzzedDataProvider in(data, size);
  const std::uint64_t hash = fnv1a(data, size);
  const unsigned count = in.ConsumeIntegralInRange(1, 6);
  std::vector<Plant> plants;
  for (unsigned n = 0; n < count; ++n) plants.push_back(make_plant(in, hash, n));
  const std::size_t sent_kind = in.ConsumeIntegralInRange(0, 4);
  const std::string base = in.ConsumeRemainingBytesAsString();
  // The sent request's own members come from the text's first bytes.
  FuzzedDataProvider request(reinterpret_cast<const std::uint8_t*>(base.data()), std::min<std::size_t>(base.size(), 64));

  // Planted from the back, so that each plant's place stays where it was.
  for (auto& p : plants) p.at %= base.size() + 1;
  std::stable_sort(plants.begin(), plants.end(), [](const Plant& a, const Plant& b) { return a.at > b.at; });
  std::string planted = base;
  for (const auto& p : plants) planted.insert(p.at, p.text);
  // The connector sees what the transport hands on: valid UTF-8.
  const std::string text = util::utf8_lossy(planted);

  // Received: every plant is a secret.
  g_forbidden.clear();
  for (const auto& p : plants) g_forbidden.insert(g_forbidden.end(), p.values.begin(), p.values.end());
  const std::string shown = redacted_frame(text);
  check(shown, "the received text's log text");
  log::trace("sdk_core::transport::websocket_connection", "received message = Ok({}({:?}))", "Text",
             std::string_view(shown));
  transport::WaitingCallRegistry registry{kReceivedBodyLines};
  std::string id = "0";
  if (auto header = json::parse_first(text)) {
    const json::Value& h = *header->value;
    if (h.is_object() && h.contains("_requestID") && h["_requestID"].is_string()) id = h["_requestID"].get<std::string>();
    if (auto body = json::parse_first(header->rest)) {
      check(json::ReceivedBody(std::move(body->value)).shown_freed(kReceivedBodyLines), "a received body's log text");
    } else {
      check(body.error().display(), "a reading error's text");
    }
  } else {
    check(header.error().display(), "a reading error's text");
  }
  auto waiting = registry.register_call(id);
  auto [callbacks, delivered] = util::channel<CallbackMsg>();
  detail::handle_inbound_text(text, registry, callbacks);
  // An unreadable reply reaches its caller as a ResponseParseError.
  if (auto got = waiting.try_recv(); got.ok() && !got.value->ok()) {
    check(SdkError::response_parse_error(got.value->error().display()).display(), "a call's error text");
  }
  if (auto whole = json::parse(text)) {
    check(json::ReceivedBody(std::move(whole.value())).shown_freed(kReceivedBodyLines), "a received body's log text");
  } else {
    check(whole.error().display(), "a reading error's text");
  }
  if (auto key = market_data::api_key_from_reply(text); !key) {
    check(key.error().display(), "a market-data error's text");
  }

  // Sent: the plants under the request's own secret keys are secrets.
  static constexpr SentKind kSent[] = {
      {nullptr, false}, {nullptr, true}, {&kPhase1, false}, {&kPhase2, false}, {&kDma, true}};
  const SentKind& sent = kSent[sent_kind];
  SecretKeys hidden;
  if (sent.keys != nullptr) hidden.add(*sent.keys);
  if (sent.signed_body) hidden.add(kSignature);
  g_forbidden.clear();
  for (const auto& p : plants) {
    if (hidden.contains(p.key)) g_forbidden.insert(g_forbidden.end(), p.values.begin(), p.values.end());
  }
  detail::log_method_call(text, sent.keys, sent.signed_body);

  sent_request(request, hash);
  g_forbidden.clear();
  return 0;
}
