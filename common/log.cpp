/*
 * Filters and writes log records from any thread. Callers ask enabled with a level and a module
 * target, and the answer comes from a list of directives. set_filter or init_from_env parses that
 * list and swaps it in under a reader-writer lock. write formats one record with format_record and
 * hands it to the installed sink or to standard error, holding a second mutex so that whole
 * records do not interleave. All of this lives in one State object, created on first use and
 * shared by every function here.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zlv::log {
namespace {

// One filter entry: records from any target this entry covers are logged up to and including
// level.
struct Directive {
    std::string target;  // empty: the default
    Level level;
};

// set_filter and init_from_env change directives and colour_stderr under mutex; set_sink and write
// hold write_mutex.
struct State {
    std::shared_mutex mutex;
    // Before any filter is set, every target logs at Info and above.
    std::vector<Directive> directives{{"", Level::Info}};
    Sink sink;  // empty: standard error
    bool colour_stderr = false;
    std::mutex write_mutex;  // one record at a time reaches the sink
};

// Never destroyed: detached threads (the chat-presence worker, background tasks) may still log
// while the process ends, after static objects are gone.
State& state() {
    static auto* s = new State;
    return *s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches without regard to case by setting the ASCII lower-case bit of each input byte, so "WARN"
// and "Warn" both give Warn. When nothing matches, out is left untouched and false is returned.
bool parse_level(std::string_view s, Level& out) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (auto [name, level] : names) {
        if (s.size() == name.size() &&
            std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
            out = level;
            return true;
        }
    }
    return false;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    // The empty target is the default directive and covers every module.
    if (directive.empty()) return true;
    if (target.substr(0, directive.size()) != directive) return false;
    // Example: the directive "a::b" against the target "a::bc" passes the prefix test, but the
    // next bytes are "c", not "::", so it does not cover it.
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Each name is five bytes wide so the target column lines up across levels.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "     ";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[36m";
        case Level::Off: break;
    }
    return "";
}

}  // namespace

// Builds the new list locally and swaps it in under the exclusive lock only at the end, so enabled
// never sees a half-parsed filter. Example: "warn,a=trace" gives [{"a",Trace},{"",Warn}], and
// "a=debug" gives [{"a",Debug},{"",Off}].
void set_filter(std::string_view spec) {
    std::vector<Directive> directives;
    Level fallback = Level::Info;
    bool has_default = false;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto part = trim(spec.substr(0, comma));
        // When no comma is left, this part is the last one and the loop ends after it.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        Level level;
        if (eq == std::string_view::npos) {
            if (parse_level(part, level)) {
                fallback = level;
                has_default = true;
            } else {
                directives.push_back({std::string(part), Level::Trace});  // a bare target: everything
            }
        } else if (parse_level(trim(part.substr(eq + 1)), level)) {
            directives.push_back({std::string(trim(part.substr(0, eq))), level});
        }
    }
    // Without a bare level, only the named targets log (as other loggers of this kind do),
    // unless nothing was named at all.
    if (has_default || directives.empty()) directives.push_back({"", fallback});
    else directives.push_back({"", Level::Off});
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.directives = std::move(directives);
}

void init_from_env() {
    const char* spec = std::getenv("ZLV_LOG");
    // An unset or empty ZLV_LOG behaves as "info".
    set_filter(spec && *spec ? spec : "info");
    const char* style = std::getenv("ZLV_LOG_STYLE");
    std::string_view st = style ? style : "auto";
    auto& s = state();
    std::unique_lock lock(s.mutex);
    // Any style other than "always" or "never" falls back to checking whether standard error is a
    // terminal.
    s.colour_stderr = st == "always" || (st != "never" && ::isatty(STDERR_FILENO) == 1);
}

void set_sink(Sink sink) {
    auto& s = state();
    // Because this takes write_mutex, a sink is not replaced while write is delivering a record to
    // it.
    std::scoped_lock lock(s.write_mutex);
    s.sink = std::move(sink);
}

void reset_sink() { set_sink({}); }

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    const Directive* best = nullptr;
    for (const auto& d : s.directives) {
        // The longest covering target wins. Between two directives of equal length the one listed
        // first stays, since only a strictly longer target replaces it. Example:
        // "a::b=error,debug" with Warn on "a::b" picks Error, and Warn ranks above Error, so the
        // result is false.
        if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    // Off is never enabled, whatever the directive says.
    return best && level != Level::Off && level <= best->level;
}

std::string format_record(std::int64_t unix_secs, Level level, std::string_view target,
                          std::string_view message, bool colour) {
    // gmtime_r gives UTC, which matches the Z suffix written below.
    std::time_t t = unix_secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out;
    // The 40 extra bytes roughly cover the timestamp, level name, brackets and blanks.
    out.reserve(message.size() + target.size() + 40);
    out += fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (colour) out += level_colour(level);
    out += level_name(level);
    if (colour) out += "\x1b[0m";
    out += ' ';
    out += target;
    out += "] ";
    // Each line feed inside the message is followed by four blanks, so "a\nb" becomes "a\n    b"
    // and continuation lines stay indented under the record.
    for (char c : message) {
        out.push_back(c);
        if (c == '\n') out += "    ";
    }
    out.push_back('\n');
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    std::scoped_lock lock(s.write_mutex);
    // Colour codes are added only for standard error, never for a sink.
    bool colour = !s.sink && s.colour_stderr;
    auto record = format_record(static_cast<std::int64_t>(std::time(nullptr)), level, target, message, colour);
    if (s.sink) {
        s.sink(record);
        return;
    }
    std::string_view rest = record;
    // ::write may accept only part of the record, so the loop resumes where it stopped. EINTR
    // retries, while any other failure or a zero-byte write drops the rest of the record.
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace zlv::log
