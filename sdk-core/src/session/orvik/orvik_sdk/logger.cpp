#include "orvik/orvik_sdk/logger.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kClient = "client";
constexpr std::string_view kNotify = "notify";
constexpr std::string_view kVerboseTarget = "overly-verbose-target";

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime to_local(system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime lt;
  lt.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  if (::localtime_r(&tt, &lt.tm) == nullptr) throw std::system_error(errno, std::generic_category(), "localtime_r");
  return lt;
}

// Written straight into the line being built: a record is formatted on the
// path of the call that logs it.
void append_time(std::string& out, const LocalTime& lt) {
  const std::tm& tm = lt.tm;
  auto to = std::back_inserter(out);
  fmt::format_to(to, FMT_COMPILE("{:04}-{:02}-{:02} {:02}:{:02}:{:02}"), tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (lt.nanos != 0) {
    if (lt.nanos % 1'000'000 == 0) {
      fmt::format_to(to, FMT_COMPILE(".{:03}"), lt.nanos / 1'000'000);
    } else if (lt.nanos % 1'000 == 0) {
      fmt::format_to(to, FMT_COMPILE(".{:06}"), lt.nanos / 1'000);
    } else {
      fmt::format_to(to, FMT_COMPILE(".{:09}"), lt.nanos);
    }
  }
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  fmt::format_to(to, FMT_COMPILE(" {}{:02}:{:02}"), offset < 0 ? '-' : '+', abs_offset / 3600,
                 abs_offset % 3600 / 60);
}

std::string time_text(const LocalTime& lt) {
  std::string out;
  append_time(out, lt);
  return out;
}

std::string date_text(const LocalTime& lt) {
  return fmt::format(FMT_COMPILE("{:04}{:02}{:02}"), lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
}

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// Base64 handed on as it is made, in whole 3-byte groups, so that the pieces
// of one record join into one Base64 text: the message is encoded where it
// lies, never copied first. Its buffers are the sink's, made with it: none
// on the stack of the thread that logs.
class Base64Stream {
 public:
  template <class Write>
  void add(std::string_view in, const Write& write) {
    while (!in.empty()) {
      const std::size_t n = std::min(kPending - held_, in.size());
      std::copy_n(in.data(), n, pending_ + held_);
      held_ += n;
      in.remove_prefix(n);
      if (held_ == kPending) encode(write);
    }
  }

  // Encodes what is left, padded.
  template <class Write>
  void finish(const Write& write) {
    if (held_ != 0) encode(write);
  }

  // What a text of `size` bytes encodes to.
  static std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

 private:
  static constexpr std::size_t kPending = 3 * 1024;

  template <class Write>
  void encode(const Write& write) {
    const int written = EVP_EncodeBlock(out_, reinterpret_cast<const unsigned char*>(pending_), static_cast<int>(held_));
    held_ = 0;  // before the write, which may throw: the next record starts empty
    write(std::string_view(reinterpret_cast<const char*>(out_), static_cast<std::size_t>(written)));
  }

  char pending_[kPending];
  unsigned char out_[kPending / 3 * 4 + 1];  // with EVP_EncodeBlock's NUL
  std::size_t held_ = 0;
};

// What the line's buffer keeps between records.
constexpr std::size_t kKeptLine = 64 * 1024;

std::string_view target_of(const spdlog::details::log_msg& msg) {
  return {msg.logger_name.data(), msg.logger_name.size()};
}

enum class Route { AllButNotify, Client, Notify };

// One date-named file; base_sink's lock covers choosing the file and writing
// the line, so lines never interleave and rotation is race-free. Other
// processes may append to the same file: each record is one write on a
// descriptor opened to append, and nothing of the file is ever read.
class DatedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DatedFileSink(fs::path directory, std::string prefix, Route route, LogClock clock)
      : directory_(std::move(directory)), prefix_(std::move(prefix)), route_(route), clock_(std::move(clock)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target = target_of(msg);
    if (!accepts(target)) return;
    try {
      const LocalTime now = to_local(clock_());
      std::string header;
      header.reserve(64 + target.size());
      header += '[';
      append_time(header, now);
      header += ' ';
      header += level_text(msg.level);
      if (route_ == Route::AllButNotify) {
        header += ' ';
        header += target;
      }
      header += "] ";
      const std::string_view payload(msg.payload.data(), msg.payload.size());
      const int fd = file_for(now);
      // A line this process left open in the file, its write cut short, is
      // closed by the record that follows.
      const std::string_view close_line = !left_open_.empty() && left_open_ == date_ ? "\n" : "";
      if (route_ == Route::AllButNotify) {
        write_encoded(fd, close_line, header, payload);
      } else {
        const std::string_view parts[] = {close_line, header, payload, "\n"};
        write_once(fd, parts);
      }
    } catch (const std::exception& e) {
      report(msg, e.what());
    } catch (...) {
      report(msg, "unknown error");
    }
  }

  void flush_() override {}  // nothing is held: each record is written as it comes

 private:
  // Only a regular file can be a log file: a FIFO that nobody reads would
  // keep the open, and every logging thread behind our lock, waiting.
  static util::UniqueFd open_for_append(const fs::path& path) {
    util::RegularFile file = util::open_regular_file(path.string(), O_WRONLY | O_APPEND | O_CREAT);
    if (file.status == util::RegularFile::Status::OpenFailed) {
      throw std::system_error(file.error, std::generic_category(), "cannot open " + path.string());
    }
    if (file.status == util::RegularFile::Status::NotRegular) {
      throw std::runtime_error("cannot open " + path.string() + ": not a regular file");
    }
    return std::move(file.fd);
  }

  bool accepts(std::string_view target) const {
    switch (route_) {
      case Route::AllButNotify: return target != kNotify;
      case Route::Client: return target == kClient;
      case Route::Notify: return target == kNotify;
    }
    return false;
  }

  // The file of the record's date; the open one while the date stays the same.
  int file_for(const LocalTime& now) {
    std::string date = date_text(now);
    if (!file_ || date != date_) {
      file_ = util::UniqueFd();
      date_.clear();
      file_ = open_for_append(directory_ / (prefix_ + date));
      date_ = std::move(date);
    }
    return file_.get();
  }

  // program.log's line: Base64 of the header and the message, then "\n";
  // made whole and written once, or, past kWholeLogLine or where memory cannot
  // hold it whole, written in pieces as it is encoded.
  void write_encoded(int fd, std::string_view close_line, std::string_view header, std::string_view payload) {
    const std::size_t size = close_line.size() + Base64Stream::encoded_size(header.size() + payload.size()) + 1;
    bool whole = size <= kWholeLogLine;
    if (whole) {
      try {
        line_.clear();
        line_.reserve(size);
      } catch (const std::bad_alloc&) {
        whole = false;
      }
    }
    struct Kept {
      std::string& line;
      ~Kept() {
        if (line.capacity() > kKeptLine) line = std::string();
      }
    } const kept{line_};
    if (whole) {
      line_ += close_line;
      const auto append = [this](std::string_view bytes) { line_ += bytes; };
      base64_.add(header, append);
      base64_.add(payload, append);
      base64_.finish(append);
      line_ += '\n';
      const std::string_view parts[] = {line_};
      write_once(fd, parts);
      return;
    }
    const auto piece = [&](std::string_view bytes) {
      const std::string_view parts[] = {bytes};
      write_once(fd, parts);
    };
    if (!close_line.empty()) piece(close_line);
    base64_.add(header, piece);
    base64_.add(payload, piece);
    // The last piece and the line's end go in one write: no other process's
    // record comes between them and leaves the `\n` an empty line.
    bool ended = false;
    base64_.finish([&](std::string_view bytes) {
      const std::string_view parts[] = {bytes, "\n"};
      ended = true;
      write_once(fd, parts);
    });
    if (!ended) piece("\n");
  }

  // One write(2) of the parts joined; a write that takes less than all of
  // them (a full disk) fails the record, and the line it leaves open is
  // remembered, to be closed by the next record.
  template <std::size_t N>
  void write_once(int fd, const std::string_view (&parts)[N]) {
    iovec io[N];
    int count = 0;
    std::size_t total = 0;
    char last = '\0';
    for (const std::string_view& p : parts) {
      if (p.empty()) continue;
      io[count++] = iovec{const_cast<char*>(p.data()), p.size()};
      total += p.size();
      last = p.back();
    }
    if (count == 0) return;
    ssize_t n;
    do {
      n = ::writev(fd, io, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      failed(std::system_error(err, std::generic_category(), "cannot write " + file_name()));
    }
    const auto written = static_cast<std::size_t>(n);
    if (written == 0) {
      failed(std::runtime_error("cannot write " + file_name() + ": nothing written"));
    }
    // The byte the file now ends with, as far as this process wrote it.
    char end = last;
    if (written < total) {
      std::size_t at = written;
      for (int i = 0; i < count; ++i) {
        if (at <= io[i].iov_len) {
          end = static_cast<const char*>(io[i].iov_base)[at - 1];
          break;
        }
        at -= io[i].iov_len;
      }
    }
    if (end == '\n') {
      if (left_open_ == date_) left_open_.clear();
    } else {
      left_open_ = date_;
    }
    if (written < total) {
      failed(std::runtime_error("cannot write " + file_name() + ": " + std::to_string(written) + " of " +
                                std::to_string(total) + " bytes written"));
    }
  }

  std::string file_name() const { return (directory_ / (prefix_ + date_)).string(); }

  // Reopens on the next record rather than keep a descriptor that failed.
  template <class Error>
  [[noreturn]] void failed(const Error& error) {
    file_ = util::UniqueFd();
    throw error;
  }

  static void report(const spdlog::details::log_msg& msg, const char* error) noexcept {
    try {
      const std::string text =
          fmt::format("Error performing logging.\n  record: {} {}: {}\n  error: {}\n", level_text(msg.level),
                      target_of(msg), std::string_view(msg.payload.data(), msg.payload.size()), error);
      std::fwrite(text.data(), 1, text.size(), stderr);
    } catch (...) {
      std::fputs("Error performing logging.\n", stderr);
    }
  }

  const fs::path directory_;
  const std::string prefix_;
  const Route route_;
  const LogClock clock_;
  util::UniqueFd file_;
  std::string date_;       // of the open file, or the one last opened
  std::string left_open_;  // the date of the file this sink left inside a line, if any
  std::string line_;       // program.log's line being made
  Base64Stream base64_;    // program.log's, under base_sink's lock
};

// Applies the levels of the mode and offers each record to the three files.
// Its own level is the most verbose level in force, which the facade takes as
// its threshold.
class RootLogger final : public spdlog::sinks::sink {
 public:
  RootLogger(spdlog::level::level_enum level, std::optional<spdlog::level::level_enum> verbose_target_level,
             std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs)
      : verbose_target_level_(verbose_target_level), outputs_(std::move(outputs)) {
    set_level(level);
  }

  void log(const spdlog::details::log_msg& msg) override {
    if (!should_log(msg.level)) return;
    if (verbose_target_level_ && msg.level < *verbose_target_level_ && is_verbose_target(target_of(msg))) return;
    for (auto& out : outputs_) out->log(msg);
  }
  void flush() override {
    for (auto& out : outputs_) out->flush();
  }
  // The files have fixed formats.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Sub-targets count too, as targets are module paths.
  static bool is_verbose_target(std::string_view target) {
    if (target.substr(0, kVerboseTarget.size()) != kVerboseTarget) return false;
    const std::string_view rest = target.substr(kVerboseTarget.size());
    return rest.empty() || rest.substr(0, 2) == "::";
  }

  const std::optional<spdlog::level::level_enum> verbose_target_level_;
  const std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;
};

struct Installation {
  std::mutex m;
  std::shared_ptr<spdlog::sinks::sink> logger;
};

// Detached threads may log during process exit: never destroy this.
Installation& installation() {
  static auto* i = new Installation;
  return *i;
}

}  // namespace

std::string LoggerError::display() const {
  switch (kind_) {
    case Kind::CreateDirectory: return fmt::format("{} (os error {})", code_.message(), code_.value());
    case Kind::AlreadyInstalled: return "a logger is already installed";
  }
  return {};
}

std::string LoggerError::debug() const {
  switch (kind_) {
    case Kind::CreateDirectory:
      return fmt::format("CreateDirectory {{ code: {}, message: \"{}\" }}", code_.value(), code_.message());
    case Kind::AlreadyInstalled: return "AlreadyInstalled";
  }
  return {};
}

std::string format_log_time(system_clock::time_point t) { return time_text(to_local(t)); }

std::shared_ptr<spdlog::sinks::sink> make_logger(unsigned mode, const fs::path& directory, LogClock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs = {
      std::make_shared<DatedFileSink>(directory, "program.log.", Route::AllButNotify, clock),
      std::make_shared<DatedFileSink>(directory, "client.log.", Route::Client, clock),
      std::make_shared<DatedFileSink>(directory, "notify.log.", Route::Notify, clock),
  };
  using spdlog::level::level_enum;
  switch (mode) {
    case 0: return std::make_shared<RootLogger>(level_enum::info, level_enum::warn, std::move(outputs));
    case 1: return std::make_shared<RootLogger>(level_enum::debug, level_enum::info, std::move(outputs));
    case 2: return std::make_shared<RootLogger>(level_enum::debug, std::nullopt, std::move(outputs));
    default: return std::make_shared<RootLogger>(level_enum::trace, std::nullopt, std::move(outputs));
  }
}

Result<void> init_logger(unsigned mode) { return init_logger(mode, LogSetup{}); }

Result<void> init_logger(unsigned mode, const LogSetup& setup) {
  std::error_code ec;
  // Resolved now: a later change of working directory must not move the files.
  const fs::path directory = fs::absolute(setup.directory, ec);
  if (ec) return LoggerError::create_directory(ec);
  fs::create_directories(directory, ec);
  if (!ec && !fs::is_directory(directory, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return LoggerError::create_directory(ec);

  auto logger = make_logger(mode, directory, setup.clock);
  auto& inst = installation();
  std::lock_guard lk(inst.m);
  if (inst.logger) return LoggerError::already_installed();
  inst.logger = logger;
  log::add_sink(std::move(logger));
  return {};
}

std::shared_ptr<spdlog::sinks::sink> installed_logger() {
  auto& inst = installation();
  std::lock_guard lk(inst.m);
  return inst.logger;
}

}  // namespace orvik
