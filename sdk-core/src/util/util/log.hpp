#pragma once
// Logging facade: a level, a target (the module that logs) and a message.
// Lines go to the sinks installed here; with none installed nothing is written.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace orvik::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

// True when some sink would take a line of this level.
bool enabled(Level level);
// The message reaches the sinks as util::one_line writes it: one line, no
// control byte, no byte that is not UTF-8.
void write(Level level, std::string_view target, std::string_view message);

// Sinks see the target as the spdlog logger name of each line.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  try {
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
  } catch (const fmt::format_error&) {
    // A bad line must never fail the operation that logs it.
    const fmt::string_view text = f;
    write(level, target, std::string_view(text.data(), text.size()));
  }
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace orvik::log
