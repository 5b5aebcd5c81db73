#pragma once
// The process-wide log files: every target but "notify" goes Base64-encoded to
// program.log, "client" also to client.log and "notify" only to notify.log,
// each file named by the local date at the moment of writing.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace orvik {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

struct LogSetup {
  // Relative paths are resolved against the working directory when
  // `init_logger` runs.
  std::filesystem::path directory{"./log"};
  // Empty means the system clock.
  LogClock clock;
};

class LoggerError final : public ErrorBase {
 public:
  enum class Kind { CreateDirectory, AlreadyInstalled };

  static LoggerError create_directory(std::error_code ec) { return {Kind::CreateDirectory, ec}; }
  static LoggerError already_installed() { return {Kind::AlreadyInstalled, {}}; }

  Kind kind() const { return kind_; }
  // The operating system's error of CreateDirectory.
  std::error_code code() const { return code_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  LoggerError(Kind kind, std::error_code ec) : kind_(kind), code_(ec) {}

  Kind kind_;
  std::error_code code_;
};

// A line up to this long, "\n" included, reaches its file in one write(2)
// on a descriptor opened to append, so that no other process writing the
// same file can cut into it; a longer one is written in pieces as it is made.
inline constexpr std::size_t kWholeLogLine = 16 * 1024 * 1024;

// Installs the log files once per process; `mode` chooses the levels: 0 INFO
// (WARN for "overly-verbose-target"), 1 DEBUG (INFO for it), 2 DEBUG, any
// other TRACE. A second call fails and keeps the first configuration.
Result<void> init_logger(unsigned mode);
Result<void> init_logger(unsigned mode, const LogSetup& setup);

// The logger `init_logger` installed, or null.
std::shared_ptr<spdlog::sinks::sink> installed_logger();

// The logger `init_logger` installs, built without installing it: hand it to
// `log::add_sink` to use it. `directory` must exist.
std::shared_ptr<spdlog::sinks::sink> make_logger(unsigned mode, const std::filesystem::path& directory, LogClock clock);

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] +HH:MM" in local time; the
// fraction only when there is one, in the fewest of 3, 6 or 9 digits.
std::string format_log_time(std::chrono::system_clock::time_point t);

}  // namespace orvik
