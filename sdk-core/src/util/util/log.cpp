#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "util/utf8.hpp"

namespace orvik::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::off;
}

struct Registry {
  std::mutex m;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  // Lowest level any sink takes; Error + 1 when there is none.
  std::atomic<int> threshold{static_cast<int>(Level::Error) + 1};

  void recompute() {
    int t = static_cast<int>(Level::Error) + 1;
    for (auto& s : sinks) t = std::min(t, static_cast<int>(s->level()));
    threshold.store(t);
  }
};

// Detached transport threads may log during process exit: never destroy this.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

bool enabled(Level level) { return static_cast<int>(level) >= registry().threshold.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  // Every line passes here: a peer's bytes (a frame, a text in it) never
  // begin a line of their own or reach a file as control bytes.
  const std::optional<std::string> one_line = util::one_line(message);
  if (one_line) message = *one_line;
  auto& r = registry();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  {
    std::lock_guard lk(r.m);
    sinks = r.sinks;
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (auto& s : sinks) {
    if (!s->should_log(msg.level)) continue;
    try {
      s->log(msg);
    } catch (const std::exception&) {
      // A failing sink must never fail the operation that logs.
    }
  }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.sinks.push_back(std::move(sink));
  r.recompute();
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
  r.recompute();
}

}  // namespace orvik::log
