/*
 * Captures log output for tests through two spdlog sinks. LogCapture adds a CaptureSink to the
 * logging facade when built and removes it when destroyed, so only lines written during its
 * lifetime are kept. lines() returns a copy taken under the sink's mutex. HoldAtLine blocks the
 * first thread whose message starts with a prefix until release() is called, so a test can freeze
 * a writer in the middle of logging.
 */
#pragma once
// Records every log line written while it lives; holds a thread at a line.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

struct CapturedLine {
  orvik::log::Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lk(mutex_);
    // A copy is returned so callers scan it without the lock; base_sink calls sink_it_ with mutex_
    // held, so the two never race.
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({static_cast<orvik::log::Level>(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    // Trace lets this sink itself drop none of the messages it receives.
    sink_->set_level(spdlog::level::trace);
    orvik::log::add_sink(sink_);
  }
  ~LogCapture() { orvik::log::remove_sink(sink_); }
  std::vector<CapturedLine> lines() const { return sink_->lines(); }
  bool contains(orvik::log::Level level, const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const CapturedLine& l) { return l.level == level && l.message == text; });
  }
  bool contains_prefix(orvik::log::Level level, const std::string& prefix) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const CapturedLine& l) { return l.level == level && l.message.rfind(prefix, 0) == 0; });
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// Holds the thread that writes a line beginning with `prefix`, once, until
// `release`; it holds no lock of the logger meanwhile.
class HoldAtLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit HoldAtLine(std::string prefix) : prefix_(std::move(prefix)) { set_level(spdlog::level::trace); }
  bool wait_held() {
    std::unique_lock lk(m_);
    // False when no matching line arrived within 20 seconds.
    return cv_.wait_for(lk, std::chrono::seconds(20), [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lk(m_);
      go_ = true;
    }
    // Notified after unlocking, so the woken writer can take m_ at once.
    cv_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).rfind(prefix_, 0) != 0) return;
    std::unique_lock lk(m_);
    // Only the first matching line is held; later matches from any thread pass straight through,
    // even after release.
    if (held_) return;
    held_ = true;
    cv_.notify_all();
    // The wait releases m_, letting release() set go_; the null_mutex base means other threads can
    // still enter sink_it_ meanwhile.
    cv_.wait(lk, [this] { return go_; });
  }
  void flush_() override {}

 private:
  const std::string prefix_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool go_ = false;
};
