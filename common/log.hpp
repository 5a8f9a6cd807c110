#pragma once
// The logging facade: per-module targets (the module's path, e.g. "zlvpack_sync::sync"),
// five levels, a filter read once from ZLV_LOG (default "info"), and one record format:
//   [2026-01-02T03:04:05Z INFO  zlvpack_sync::sync] message
//       further lines of the message indented by four blanks
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zlv::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives one whole record, line feed included.
using Sink = std::function<void(std::string_view record)>;

// Reads the filter from ZLV_LOG and the colour style from ZLV_LOG_STYLE ("auto", "always",
// "never"). Filter syntax: comma-separated directives, each "level" (the default) or
// "target=level" (for that target and the modules below it); the longest matching target wins.
void init_from_env();
void set_filter(std::string_view spec);
// Replaces where records go (standard error by default). Sinks other than standard error
// get records without colour.
void set_sink(Sink sink);
void reset_sink();

bool enabled(Level level, std::string_view target);
// Formats the record text for a given time; exposed for tests.
std::string format_record(std::int64_t unix_secs, Level level, std::string_view target,
                          std::string_view message, bool colour = false);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, t, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, t, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, t, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, t, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Trace, t, f, std::forward<Args>(a)...); }

}  // namespace zlv::log
