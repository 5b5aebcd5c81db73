// The date-named log files: routing by target, line formats, rotation, levels
// per mode, write failures and the one-time installation.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/orvik_sdk/logger.hpp"
#include "util/log.hpp"

using namespace orvik;
namespace fs = std::filesystem;
using namespace std::chrono;
using std::chrono::system_clock;

namespace {

// Sets TZ for one test and puts the previous value back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// POSIX form, so no time-zone database is needed: UTC+08:00 all year.
constexpr const char* kTaipei = "TPE-8";

// The instant of a wall-clock time at a fixed UTC offset.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {},
                            minutes offset = hours(8)) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) + frac - offset;
}

class ManualClock {
 public:
  explicit ManualClock(system_clock::time_point t) : now_(std::make_shared<std::atomic<system_clock::rep>>()) { set(t); }
  void set(system_clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  LogClock fn() const {
    return [now = now_] { return system_clock::time_point(system_clock::duration(now->load())); };
  }

 private:
  std::shared_ptr<std::atomic<system_clock::rep>> now_;
};

// Puts a logger behind the facade for the lifetime of the object.
class Attached {
 public:
  explicit Attached(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) { log::add_sink(sink_); }
  ~Attached() { log::remove_sink(sink_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string decode_base64(const std::string& s) {
  if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos ||
      s.size() % 4 != 0) {
    return "<not standard base64: " + s + ">";
  }
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "<undecodable: " + s + ">";
  const auto pad = static_cast<std::size_t>(std::count(s.end() - std::min<std::size_t>(2, s.size()), s.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<std::string> program_lines(const fs::path& p) {
  auto lines = lines_of(p);
  for (auto& l : lines) l = decode_base64(l);
  return lines;
}

// Other tests' leftover threads may log too; only lines carrying the marker
// belong to the test.
std::vector<std::string> with_marker(const std::vector<std::string>& lines, const std::string& marker) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(marker) != std::string::npos; });
  return out;
}

class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orvik-logger-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path fresh_dir(const std::string& name) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  fs::path dir_;
  TimeZone tz_{kTaipei};
  ManualClock clock_{at(2024, 1, 5, 9, 30, 1, milliseconds(250))};
};

TEST_F(LoggerFiles, EachTargetReachesExactlyItsFiles) {
  struct Case {
    std::string target;
    bool program, client, notify;
  };
  const std::vector<Case> cases = {
      {"client", true, true, false},
      {"notify", false, false, true},
      {"sdk_core::transport::websocket_connection", true, false, false},
      {"Client", true, false, false},
      {"NOTIFY", true, false, false},
      {"clients", true, false, false},
      {"notify ", true, false, false},
      {"notif", true, false, false},
      {"", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = fresh_dir("case" + std::to_string(n++));
    {
      Attached a(make_logger(2, d, clock_.fn()));
      log::info(c.target, "routed {}", "marker-r1");
    }
    const auto count = [&](const std::string& prefix, bool encoded) {
      const fs::path p = d / (prefix + "20240105");
      return with_marker(encoded ? program_lines(p) : lines_of(p), "marker-r1").size();
    };
    EXPECT_EQ(count("program.log.", true), c.program ? 1u : 0u) << "target '" << c.target << "'";
    EXPECT_EQ(count("client.log.", false), c.client ? 1u : 0u) << "target '" << c.target << "'";
    EXPECT_EQ(count("notify.log.", false), c.notify ? 1u : 0u) << "target '" << c.target << "'";
  }
}

TEST_F(LoggerFiles, PlainLinesAndTheDecodedProgramLineAtEveryLevel) {
  struct Case {
    log::Level level;
    std::string name;
  };
  const std::vector<Case> cases = {
      {log::Level::Error, "ERROR"}, {log::Level::Warn, "WARN"},   {log::Level::Info, "INFO"},
      {log::Level::Debug, "DEBUG"}, {log::Level::Trace, "TRACE"},
  };
  const std::string time = "2024-01-05 09:30:01.250 +08:00";
  for (const auto& c : cases) {
    const fs::path d = fresh_dir(c.name);
    {
      Attached a(make_logger(9, d, clock_.fn()));
      log::emit(c.level, "client", "[place_order] account={} qty={}", "A-1", 1000);
      log::emit(c.level, "notify", "[notify] body={}", "{\"a\":1}");
    }
    EXPECT_EQ(read_all(d / "client.log.20240105"), "[" + time + " " + c.name + "] [place_order] account=A-1 qty=1000\n");
    EXPECT_EQ(read_all(d / "notify.log.20240105"), "[" + time + " " + c.name + "] [notify] body={\"a\":1}\n");
    const std::string raw = read_all(d / "program.log.20240105");
    ASSERT_FALSE(raw.empty()) << c.name;
    EXPECT_EQ(raw.back(), '\n');
    EXPECT_EQ(raw.find('\n'), raw.size() - 1) << "one record, one line: " << raw;
    EXPECT_EQ(decode_base64(raw.substr(0, raw.size() - 1)),
              "[" + time + " " + c.name + " client] [place_order] account=A-1 qty=1000");
  }
}

TEST_F(LoggerFiles, ProgramLineIsStandardPaddedBase64OfUtf8) {
  // Independent encodings of the expected text, covering "/", "+" and both paddings.
  struct Case {
    std::string message;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"價格 >?~ ok",
       "WzIwMjQtMDEtMDUgMDk6MzA6MDEuMjUwICswODowMCBXQVJOIHNka19jb3JlOjpvcnZpa10g5YO55qC8ID4/fiBvaw=="},
      {"價格 >>?~ ok",
       "WzIwMjQtMDEtMDUgMDk6MzA6MDEuMjUwICswODowMCBXQVJOIHNka19jb3JlOjpvcnZpa10g5YO55qC8ID4+P34gb2s="},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = fresh_dir("b" + std::to_string(n++));
    {
      Attached a(make_logger(2, d, clock_.fn()));
      log::warn("sdk_core::orvik", "{}", c.message);
    }
    EXPECT_EQ(read_all(d / "program.log.20240105"), c.encoded + "\n");
  }
}

// A peer's bytes reach every file as one line of visible text: controls as
// \u escapes (JSON's own, inside a JSON string), bytes of no UTF-8 sequence
// as \xNN, other UTF-8 as it is.
TEST_F(LoggerFiles, EachRecordIsOneLineWithNoControlByteInEveryFile) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\nb\r\nc", R"(a\u000ab\u000d\u000ac)"},
      {"\tx\x0b\x0c", R"(\u0009x\u000b\u000c)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"\x1b[31mEVIL\x07\r\n2026-01-01 00:00:00 [notify] FORGED",
       R"(\u001b[31mEVIL\u0007\u000d\u000a2026-01-01 00:00:00 [notify] FORGED)"},
      {"a\x7f" "b", R"(a\u007fb)"},
      // C1 controls: U+0080, U+0085 (a line break to some readers), U+009B, U+009F.
      {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", R"(\u0080 \u0085 \u009b \u009f)"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u2028b\u2029)"},
      // Text that is no control stays as it is.
      {"價格 \xc2\xa0 \xc3\xbc \xe2\x80\xa7 \xf0\x9f\x98\x80 \\u001b", "價格 \xc2\xa0 \xc3\xbc \xe2\x80\xa7 \xf0\x9f\x98\x80 \\u001b"},
      // Bytes of no UTF-8 sequence, each on its own.
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xe5\x83" "A", R"(\xe5\x83A)"},
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", R"(\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80)"},
      {"end\xe5", R"(end\xe5)"},
      {"\xc2", R"(\xc2)"},
  };
  const std::string time = "2024-01-05 09:30:01.250 +08:00";
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = fresh_dir("ctl" + std::to_string(n++));
    {
      Attached a(make_logger(2, d, clock_.fn()));
      log::info("client", "{}", c.message);
      log::warn("notify", "[notify] body={}", c.message);
    }
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(read_all(d / "client.log.20240105"), "[" + time + " INFO] " + c.shown + "\n");
    EXPECT_EQ(read_all(d / "notify.log.20240105"), "[" + time + " WARN] [notify] body=" + c.shown + "\n");
    const auto program = program_lines(d / "program.log.20240105");
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0], "[" + time + " INFO client] " + c.shown);
  }
}

// Inside a JSON text the escapes are JSON's own: the line reads as the same
// JSON as the text that was logged.
TEST_F(LoggerFiles, AJsonTextStaysTheSameJson) {
  const std::string frame = "{\"clor\":\"a\x7f" "b\xc2\x85" "c\xe2\x80\xa8\",\"價\":[\"\\u001b\",\"\xc2\x9b\"]}";
  {
    Attached a(make_logger(2, dir_, clock_.fn()));
    log::info("notify", "{}", frame);
  }
  const auto lines = lines_of(dir_ / "notify.log.20240105");
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[2024-01-05 09:30:01.250 +08:00 INFO] ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string shown = lines[0].substr(prefix.size());
  EXPECT_EQ(shown, R"({"clor":"a\u007fb\u0085c\u2028","價":["\u001b","\u009b"]})");
  EXPECT_EQ(nlohmann::json::parse(shown), nlohmann::json::parse(frame));
}

TEST_F(LoggerFiles, AppendsToAFileThatAlreadyExists) {
  std::ofstream(dir_ / "client.log.20240105", std::ios::binary) << "earlier line\n";
  {
    Attached a(make_logger(2, dir_, clock_.fn()));
    log::info("client", "marker-app");
  }
  EXPECT_EQ(read_all(dir_ / "client.log.20240105"), "earlier line\n[2024-01-05 09:30:01.250 +08:00 INFO] marker-app\n");
}

TEST(LoggerTime, FractionOnlyWhenPresentInThreeSixOrNineDigits) {
  TimeZone tz(kTaipei);
  struct Case {
    nanoseconds frac;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "2024-01-05 09:30:01 +08:00"},
      {milliseconds(250), "2024-01-05 09:30:01.250 +08:00"},
      {milliseconds(500), "2024-01-05 09:30:01.500 +08:00"},
      {milliseconds(1), "2024-01-05 09:30:01.001 +08:00"},
      {microseconds(1500), "2024-01-05 09:30:01.001500 +08:00"},
      {microseconds(1), "2024-01-05 09:30:01.000001 +08:00"},
      {nanoseconds(123456789), "2024-01-05 09:30:01.123456789 +08:00"},
      {nanoseconds(100), "2024-01-05 09:30:01.000000100 +08:00"},
      {nanoseconds(999999999), "2024-01-05 09:30:01.999999999 +08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_time(at(2024, 1, 5, 9, 30, 1, c.frac)), c.expected) << c.frac.count() << " ns";
  }
}

TEST(LoggerTime, LocalTimeAndOffsetOfTheZoneInForceAtThatInstant) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string expected;
  };
  const auto instant = at(2024, 1, 5, 1, 30, 1, {}, minutes(0));
  const std::vector<Case> cases = {
      {"UTC0", instant, "2024-01-05 01:30:01 +00:00"},
      {kTaipei, instant, "2024-01-05 09:30:01 +08:00"},
      {"IST-5:30", instant, "2024-01-05 07:00:01 +05:30"},
      {"NST3:30", instant, "2024-01-04 22:00:01 -03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", instant, "2024-01-04 20:30:01 -05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 7, 1, 12, 0, 0, {}, minutes(0)), "2024-07-01 08:00:00 -04:00"},
      // Before 1970 the fraction still counts up from the second before.
      {"UTC0", system_clock::time_point{} - milliseconds(500), "1969-12-31 23:59:59.500 +00:00"},
  };
  for (const auto& c : cases) {
    TimeZone tz(c.tz);
    EXPECT_EQ(format_log_time(c.t), c.expected) << c.tz;
  }
}

TEST_F(LoggerFiles, ARecordAfterLocalMidnightStartsTheNextDatesFiles) {
  struct Case {
    system_clock::time_point before, after;
    std::string day1, day2;
    std::string before_time, after_time;
  };
  const std::vector<Case> cases = {
      {at(2024, 1, 5, 23, 59, 59, milliseconds(900)), at(2024, 1, 6, 0, 0, 0, milliseconds(100)), "20240105",
       "20240106", "2024-01-05 23:59:59.900 +08:00", "2024-01-06 00:00:00.100 +08:00"},
      {at(2024, 12, 31, 23, 59, 59, milliseconds(900)), at(2025, 1, 1, 0, 0, 0, milliseconds(100)), "20241231",
       "20250101", "2024-12-31 23:59:59.900 +08:00", "2025-01-01 00:00:00.100 +08:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = fresh_dir("m" + std::to_string(n++));
    {
      Attached a(make_logger(2, d, clock_.fn()));
      clock_.set(c.before);
      log::info("client", "marker-before");
      clock_.set(c.after);
      log::info("client", "marker-after");
    }
    EXPECT_EQ(with_marker(program_lines(d / ("program.log." + c.day1)), "marker-"),
              std::vector<std::string>{"[" + c.before_time + " INFO client] marker-before"});
    EXPECT_EQ(with_marker(program_lines(d / ("program.log." + c.day2)), "marker-"),
              std::vector<std::string>{"[" + c.after_time + " INFO client] marker-after"});
    EXPECT_EQ(lines_of(d / ("client.log." + c.day1)), std::vector<std::string>{"[" + c.before_time + " INFO] marker-before"});
    EXPECT_EQ(lines_of(d / ("client.log." + c.day2)), std::vector<std::string>{"[" + c.after_time + " INFO] marker-after"});
  }
}

TEST_F(LoggerFiles, LevelsOfEachMode) {
  struct Case {
    unsigned mode;
    log::Level level;
    std::string target;
    bool written;
  };
  using L = log::Level;
  const std::string verbose = "overly-verbose-target";
  const std::vector<Case> cases = {
      {2, L::Trace, "client", false},
      {2, L::Debug, "client", true},
      {2, L::Debug, verbose, true},
      {0, L::Debug, "client", false},
      {0, L::Info, "client", true},
      {0, L::Info, verbose, false},
      {0, L::Warn, verbose, true},
      {0, L::Info, verbose + "::inner", false},
      {0, L::Info, verbose + "s", true},
      {1, L::Trace, "client", false},
      {1, L::Debug, "client", true},
      {1, L::Debug, verbose, false},
      {1, L::Info, verbose, true},
      {3, L::Trace, "client", true},
      {3, L::Trace, verbose, true},
      {1000, L::Trace, "x", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = fresh_dir("l" + std::to_string(n++));
    {
      Attached a(make_logger(c.mode, d, clock_.fn()));
      log::emit(c.level, c.target, "marker-lvl");
    }
    const auto in_program = with_marker(program_lines(d / "program.log.20240105"), "marker-lvl").size();
    EXPECT_EQ(in_program, c.written ? 1u : 0u)
        << "mode " << c.mode << " " << log::level_name(c.level) << " '" << c.target << "'";
    if (c.target == "client") {
      EXPECT_EQ(with_marker(lines_of(d / "client.log.20240105"), "marker-lvl").size(), c.written ? 1u : 0u)
          << "mode " << c.mode << " " << log::level_name(c.level);
    }
  }
}

TEST_F(LoggerFiles, FacadeThresholdIsTheMostVerboseLevelOfTheMode) {
  struct Case {
    unsigned mode;
    log::Level most_verbose;
  };
  const std::vector<Case> cases = {
      {0, log::Level::Info}, {1, log::Level::Debug}, {2, log::Level::Debug}, {5, log::Level::Trace}};
  for (const auto& c : cases) {
    Attached a(make_logger(c.mode, dir_, clock_.fn()));
    EXPECT_TRUE(log::enabled(c.most_verbose)) << "mode " << c.mode;
    if (c.most_verbose != log::Level::Trace) {
      EXPECT_FALSE(log::enabled(static_cast<log::Level>(static_cast<int>(c.most_verbose) - 1))) << "mode " << c.mode;
    }
  }
}

TEST_F(LoggerFiles, AFailedWriteIsReportedOnStderrAndOtherFilesStillGetTheRecord) {
  // A directory where the client file should be makes its open fail.
  fs::create_directories(dir_ / "client.log.20240105");
  auto logger = make_logger(2, dir_, clock_.fn());
  const spdlog::details::log_msg direct("client", spdlog::level::info, "marker-direct");
  std::string reported;
  {
    Attached a(logger);
    ::testing::internal::CaptureStderr();
    log::info("client", "marker-fail");
    EXPECT_NO_THROW(logger->log(direct));
    reported = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(reported.rfind("Error performing logging.", 0), 0u) << reported;
  EXPECT_NE(reported.find("marker-fail"), std::string::npos) << reported;
  EXPECT_NE(reported.find("marker-direct"), std::string::npos) << reported;
  EXPECT_EQ(with_marker(program_lines(dir_ / "program.log.20240105"), "marker-").size(), 2u);

  // Once the path is usable again the next record gets through.
  fs::remove(dir_ / "client.log.20240105");
  {
    Attached a(logger);
    log::info("client", "marker-later");
  }
  EXPECT_EQ(lines_of(dir_ / "client.log.20240105"),
            std::vector<std::string>{"[2024-01-05 09:30:01.250 +08:00 INFO] marker-later"});
}

// The write(2) and writev(2) calls this thread has made, -1 where the
// kernel keeps no count. A sanitizer's runtime makes some of its own, so
// that there the count tells nothing.
#ifdef ORVIK_SANITIZED
constexpr bool kWritesCounted = false;
#else
constexpr bool kWritesCounted = true;
#endif
long writes_of_this_thread() {
  std::ifstream in("/proc/thread-self/io");
  for (std::string key; in >> key;) {
    long value = 0;
    in >> value;
    if (key == "syscw:") return value;
  }
  return -1;
}

// What a record of `size` bytes of text after the header makes program.log's
// line: header and text in one Base64 text, then "\n".
std::size_t program_line_size(std::size_t header, std::size_t size) { return (header + size + 2) / 3 * 4 + 1; }

// A record reaches each of its files in one write, up to the bound, however
// long; longer, program.log's line goes in pieces. Either way each line is
// one Base64 text, padded only at its end.
TEST_F(LoggerFiles, EachRecordIsOneWriteToEachFileUpToItsBound) {
  // Without a count (a kernel without I/O accounting) the lines are still checked.
  const bool counted = kWritesCounted && writes_of_this_thread() >= 0;
  const std::string header = "[2024-01-05 09:30:01.250 +08:00 INFO client] ";
  // The longest text whose line is within the bound.
  std::size_t longest = (kWholeLogLine - 1) / 4 * 3 - header.size();
  while (program_line_size(header.size(), longest) > kWholeLogLine) --longest;
  // Past it, one whose last piece is whole (its line's end goes alone) and one whose is not.
  ASSERT_EQ((header.size() + longest + 3) % 3072, 0u);
  const std::size_t sizes[] = {0, 1, 2, 3, 1000, 3071, 3072, 3073, 100 * 1000, 1024 * 1024, longest, longest + 3,
                               longest + 100};
  for (const std::size_t size : sizes) {
    const bool whole = program_line_size(header.size(), size) <= kWholeLogLine;
    SCOPED_TRACE(std::to_string(size) + (whole ? " bytes, whole" : " bytes, past the bound"));
    const fs::path d = fresh_dir("w" + std::to_string(size));
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('A' + i % 26);
    long writes = 0;
    {
      Attached a(make_logger(2, d, clock_.fn()));
      const long before = writes_of_this_thread();
      log::info("client", "{}", text);
      writes = writes_of_this_thread() - before;
    }
    if (counted && whole) EXPECT_EQ(writes, 2);  // program.log and client.log
    // Past it, a write for each piece of 4,096 characters, the last with the
    // line's end (where one is left), and client.log's.
    const std::size_t encoded = program_line_size(header.size(), size) - 1;
    if (counted && !whole) {
      EXPECT_EQ(writes, static_cast<long>((encoded + 4095) / 4096 + (encoded % 4096 == 0 ? 1 : 0) + 1));
    }
    const auto program = lines_of(d / "program.log.20240105");
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0].size() + 1, program_line_size(header.size(), size));
    EXPECT_TRUE(decode_base64(program[0]) == header + text) << decode_base64(program[0]).substr(0, 200);
    EXPECT_TRUE(read_all(d / "client.log.20240105") == "[2024-01-05 09:30:01.250 +08:00 INFO] " + text + "\n");
  }
}

// A record whose write fails part way (the file may grow no more) is
// reported; what of it reached the file stays, and the next record of this
// process to that file closes its line first, and only that one. One that
// wrote nothing leaves nothing to close. A record of the next day goes to a
// file of its own, which no line of the day before leaves open.
TEST_F(LoggerFiles, ARecordThatFailsPartWayIsReportedAndClosedByTheNextRecord) {
  struct Case {
    std::string label;
    std::string target;
    std::string file;
    std::size_t size;  // of the record that fails
    std::uint64_t room;  // left in the file for it
    bool next_day = false;  // the records after it come just past midnight
  };
  const std::size_t past_bound = kWholeLogLine / 4 * 3 + 10;
  const std::vector<Case> cases = {
      {"program.log, half way", "sdk_core::orvik", "program.log.20240105", 100000, 10000},
      {"program.log, in pieces, half way", "sdk_core::orvik", "program.log.20240105", past_bound, 100000},
      {"client.log, half way", "client", "client.log.20240105", 100000, 10000},
      {"program.log, nothing written", "sdk_core::orvik", "program.log.20240105", 100000, 0},
      {"client.log, nothing written", "client", "client.log.20240105", 100000, 0},
      {"program.log, half way, then the next day", "sdk_core::orvik", "program.log.20240105", 100000, 10000, true},
      {"client.log, half way, then the next day", "client", "client.log.20240105", 100000, 10000, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clock_.set(at(2024, 1, 5, 23, 59, 59, milliseconds(900)));
    const fs::path d = fresh_dir("fail" + std::to_string(n++));
    const fs::path file = d / c.file;
    const bool program = c.file.starts_with("program");
    const auto shown = [&](const std::string& line) { return program ? decode_base64(line) : line; };
    Attached a(make_logger(2, d, clock_.fn()));
    // Long enough for the report to fit within the limit too.
    const std::string first = "first " + std::string(200, 'f');
    log::info(c.target, "{}", first);
    const auto start = fs::file_size(file);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write instead
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = start + c.room;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ::testing::internal::CaptureStderr();
    log::info(c.target, "{}", std::string(c.size, 'a'));
    const std::string reported = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    // The report is cut short by the same limit: its start alone is read.
    EXPECT_EQ(reported.rfind("Error performing logging.\n  record: INFO " + c.target + ": aaa", 0), 0u)
        << reported.substr(0, 200);
    const auto cut = fs::file_size(file);
    ASSERT_EQ(cut, start + c.room);

    if (c.next_day) clock_.set(at(2024, 1, 6, 0, 0, 0, milliseconds(100)));
    log::info(c.target, "after");
    log::info(c.target, "again");
    const auto header = [&](const char* time) {
      return program ? "[" + std::string(time) + " INFO " + c.target + "] " : "[" + std::string(time) + " INFO] ";
    };
    if (c.next_day) {
      const fs::path next = d / (c.file.substr(0, c.file.size() - 8) + "20240106");
      EXPECT_EQ(fs::file_size(file), cut);
      const auto lines = lines_of(next);
      ASSERT_EQ(lines.size(), 2u) << read_all(next).substr(0, 200);
      EXPECT_EQ(shown(lines[0]), header("2024-01-06 00:00:00.100 +08:00") + "after");
      EXPECT_EQ(shown(lines[1]), header("2024-01-06 00:00:00.100 +08:00") + "again");
      continue;
    }
    const std::string after = read_all(file).substr(cut);
    const auto lines = lines_of(file);
    if (c.room == 0) {
      EXPECT_EQ(after.front(), program ? 'W' : '[');
      ASSERT_EQ(lines.size(), 3u);
    } else {
      EXPECT_EQ(after.front(), '\n');
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[1].size(), c.room);
    }
    const char* time = "2024-01-05 23:59:59.900 +08:00";
    EXPECT_EQ(shown(lines.front()), header(time) + first);
    EXPECT_EQ(shown(lines[lines.size() - 2]), header(time) + "after");
    EXPECT_EQ(shown(lines.back()), header(time) + "again");
  }
}

// Another process may be writing the file: nothing of it is read, and a
// file that another writer left inside a line is appended to as it is.
TEST_F(LoggerFiles, AFileLeftInsideALineByAnotherWriterIsAppendedToAsItIs) {
  for (const std::string left : {"WzIwMjQtMDEtMDUg", "WzIwMjQtMDEtMDUg\n", ""}) {
    SCOPED_TRACE(left);
    const fs::path d = fresh_dir("left" + std::to_string(left.size()));
    {
      std::ofstream(d / "program.log.20240105", std::ios::binary) << left;
      std::ofstream(d / "client.log.20240105", std::ios::binary) << left;
    }
    {
      Attached a(make_logger(2, d, clock_.fn()));
      log::info("client", "first");
    }
    const std::string program = read_all(d / "program.log.20240105");
    ASSERT_EQ(program.substr(0, left.size()), left);
    EXPECT_EQ(decode_base64(program.substr(left.size(), program.size() - left.size() - 1)),
              "[2024-01-05 09:30:01.250 +08:00 INFO client] first");
    EXPECT_EQ(read_all(d / "client.log.20240105"), left + "[2024-01-05 09:30:01.250 +08:00 INFO] first\n");
  }
}

// Forked writers that start together once `go` is closed.
class Writers {
 public:
  Writers() { EXPECT_EQ(::pipe(go_), 0); }
  ~Writers() {
    start();
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // `run` in a child of its own, which ends with its result: 0 for success.
  void add(const std::function<int()>& run) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(120);
      ::close(go_[1]);
      char c;
      while (::read(go_[0], &c, 1) < 0 && errno == EINTR) {
      }
      int result = 1;
      try {
        result = run();
      } catch (...) {
      }
      ::_exit(result);
    }
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);
  }
  void start() {
    if (go_[1] >= 0) ::close(go_[1]);
    go_[1] = -1;
  }
  // Whether every writer ended with success.
  bool succeeded() {
    start();
    bool all = true;
    for (const pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pids_.clear();
    return all;
  }

 private:
  int go_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// A record of a writer: "marker-<writer>-<index>:" and its text, whose
// length and letters tell it from every other.
std::string shared_record(int writer, int index, std::size_t size) {
  std::string text = "marker-" + std::to_string(writer) + "-" + std::to_string(index) + ":";
  text.append(size, static_cast<char>('a' + (writer * 7 + index) % 26));
  return text;
}

// Each line of a file, decoded where it is encoded: the texts of whole
// records, and any line that is none.
struct SharedLines {
  std::multiset<std::string> records;
  std::vector<std::string> broken;
};

SharedLines shared_lines(const fs::path& d, bool program) {
  SharedLines out;
  const std::string header = program ? "[2024-01-05 09:30:01.250 +08:00 INFO client] "
                                     : "[2024-01-05 09:30:01.250 +08:00 INFO] ";
  for (const auto& line : lines_of(d / ((program ? "program.log." : "client.log.") + std::string("20240105")))) {
    const std::string text = program ? decode_base64(line) : line;
    // header, "marker-", writer, "-", index, ":", then the text.
    int writer = -1, index = -1, used = 0;
    const bool read = text.starts_with(header) &&
                      std::sscanf(text.c_str() + header.size(), "marker-%d-%d:%n", &writer, &index, &used) == 2 &&
                      used > 0;
    const std::string rest = read ? text.substr(header.size()) : std::string();
    if (read && rest == shared_record(writer, index, rest.size() - static_cast<std::size_t>(used))) {
      out.records.insert(rest);
    } else {
      out.broken.push_back(text.substr(0, 80) + " (" + std::to_string(text.size()) + " bytes)");
    }
  }
  return out;
}

// Every line of program.log and client.log is one of the records, and each
// record is there.
void expect_whole_records(const fs::path& d, const std::multiset<std::string>& expected) {
  for (const bool program : {true, false}) {
    SCOPED_TRACE(program ? "program.log" : "client.log");
    const SharedLines got = shared_lines(d, program);
    EXPECT_EQ(got.broken, std::vector<std::string>{});
    EXPECT_TRUE(got.records == expected) << got.records.size() << " whole records of " << expected.size();
  }
}

// Processes that log to one directory at once: every line of every file is
// one whole record, of 1 KB, 100 KB or 1 MiB alike.
TEST_F(LoggerFiles, ProcessesLoggingToOneDirectoryBreakNoRecord) {
  const std::size_t sizes[] = {1000, 100 * 1000, 1024 * 1024};
  constexpr int kWriters = 3;
  constexpr int kRecords = 90;  // a writer's, the sizes in turn
  std::multiset<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) expected.insert(shared_record(w, i, sizes[i % 3]));
  }
  {
    Writers writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.add([&, w] {
        auto logger = make_logger(2, dir_, clock_.fn());
        for (int i = 0; i < kRecords; ++i) {
          const std::string text = shared_record(w, i, sizes[i % 3]);
          logger->log(spdlog::details::log_msg("client", spdlog::level::info, text));
        }
        return 0;
      });
    }
    ASSERT_TRUE(writers.succeeded());
  }
  expect_whole_records(dir_, expected);
}

// A process that opens the files while another appends whole lines writes
// no line of its own that is no record, and breaks none of the other's.
TEST_F(LoggerFiles, OpeningTheFilesWhileAnotherProcessAppendsAddsNoLine) {
  std::multiset<std::string> expected;
  constexpr int kAppended = 3000;
  constexpr int kOpens = 100;
  for (int i = 0; i < kAppended; ++i) expected.insert(shared_record(0, i, 2000));
  for (int i = 0; i < kOpens; ++i) expected.insert(shared_record(1, i, 10));
  Writers writers;
  writers.add([&] {
    auto logger = make_logger(2, dir_, clock_.fn());
    for (int i = 0; i < kAppended; ++i) {
      logger->log(spdlog::details::log_msg("client", spdlog::level::info, shared_record(0, i, 2000)));
    }
    return 0;
  });
  writers.add([&] {
    for (int i = 0; i < kOpens; ++i) {
      // A new logger each time: its files are opened at its first record.
      make_logger(2, dir_, clock_.fn())->log(spdlog::details::log_msg("client", spdlog::level::info,
                                                                      shared_record(1, i, 10)));
    }
    return 0;
  });
  ASSERT_TRUE(writers.succeeded());
  expect_whole_records(dir_, expected);
}

TEST_F(LoggerFiles, AFileThatIsNotRegularDropsTheRecordWithoutWaiting) {
  // Writing to a FIFO that nobody reads would wait for a reader in the open,
  // and every logging thread behind the file's lock with it.
  struct Kind {
    std::string name;
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Kind> kinds = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }},
  };
  const auto day1 = at(2024, 1, 5, 9, 30, 1);
  const auto day2 = at(2024, 1, 6, 9, 30, 1);
  for (const auto& kind : kinds) {
    // The first file, or the one of the next date.
    for (const bool later : {false, true}) {
      const std::string label = kind.name + (later ? " of the next date" : "");
      const fs::path d = fresh_dir(kind.name + (later ? "-later" : ""));
      const std::string bad_date = later ? "20240106" : "20240105";
      ASSERT_TRUE(kind.make(d / ("program.log." + bad_date))) << label;
      clock_.set(day1);
      int reader = -1;  // opened only to end a wait; closed after the logger
      std::string reported;
      {
        Attached a(make_logger(2, d, clock_.fn()));
        if (later) {
          log::info("client", "marker-first");
          clock_.set(day2);
        }
        ::testing::internal::CaptureStderr();
        auto pending = std::async(std::launch::async, [] { log::info("client", "marker-dropped"); });
        if (pending.wait_for(30s) != std::future_status::ready) {
          ADD_FAILURE() << label << ": logging waited on the file";
          reader = ::open((d / ("program.log." + bad_date)).c_str(), O_RDONLY | O_NONBLOCK);
          pending.wait();
        }
        reported = ::testing::internal::GetCapturedStderr();
      }
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(reported.rfind("Error performing logging.", 0), 0u) << label << ": " << reported;
      EXPECT_NE(reported.find("marker-dropped"), std::string::npos) << label << ": " << reported;
      EXPECT_EQ(with_marker(lines_of(d / ("client.log." + bad_date)), "marker-dropped").size(), 1u) << label;
      if (later) {
        EXPECT_EQ(with_marker(program_lines(d / "program.log.20240105"), "marker-first").size(), 1u) << label;
      }
    }
  }
}

// Changes the working directory for one scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path old_;
};

TEST_F(LoggerFiles, InitLoggerInstallsOncePerProcess) {
  if (installed_logger()) GTEST_SKIP() << "a logger was installed earlier in this process";

  // "./log" cannot be created: a plain file has that name.
  std::ofstream(dir_ / "log") << "not a directory";
  {
    WorkingDirectory wd(dir_);
    auto r = init_logger(2);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<LoggerError>()) << r.error().debug();
    EXPECT_EQ(r.error().as<LoggerError>()->kind(), LoggerError::Kind::CreateDirectory);
    EXPECT_TRUE(r.error().as<LoggerError>()->code()) << r.error().debug();
  }
  EXPECT_EQ(installed_logger(), nullptr);
  EXPECT_FALSE(log::enabled(log::Level::Error));
  fs::remove(dir_ / "log");

  // The relative directory is taken from the working directory at set-up time.
  {
    WorkingDirectory wd(dir_);
    auto r = init_logger(2, LogSetup{"./log", clock_.fn()});
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  auto first = installed_logger();
  ASSERT_NE(first, nullptr);
  log::debug("client", "marker-init debug");
  log::trace("client", "marker-init trace");

  auto again = init_logger(0, LogSetup{dir_ / "second", clock_.fn()});
  ASSERT_FALSE(again.ok());
  ASSERT_TRUE(again.error().is<LoggerError>()) << again.error().debug();
  EXPECT_EQ(again.error().as<LoggerError>()->kind(), LoggerError::Kind::AlreadyInstalled);
  EXPECT_EQ(installed_logger(), first);
  // Still mode 2: DEBUG is written, into the first directory.
  log::debug("client", "marker-init kept");

  log::remove_sink(first);

  EXPECT_EQ(with_marker(lines_of(dir_ / "log" / "client.log.20240105"), "marker-init"),
            (std::vector<std::string>{"[2024-01-05 09:30:01.250 +08:00 DEBUG] marker-init debug",
                                      "[2024-01-05 09:30:01.250 +08:00 DEBUG] marker-init kept"}));
  EXPECT_FALSE(fs::exists(dir_ / "second" / "client.log.20240105"));
  EXPECT_FALSE(fs::exists(dir_ / "second" / "program.log.20240105"));
}

}  // namespace
