/*
 * Routes the logging facade into memory for one test. The constructor sets the filter and installs
 * a sink that rewrites each record and appends it under `mutex_`, since records can arrive from
 * other threads. The sink captures `this`, so the destructor must reset the sink before the object
 * goes away. The accessors copy or filter the lines under the same lock.
 */
#include "testing/log_capture.hpp"

#include "common/log.hpp"

namespace zlv::testing {

LogCapture::LogCapture(std::string_view filter) {
    zlv::log::set_filter(filter);
    zlv::log::set_sink([this](std::string_view record) {
        // "[time LEVEL target] message\n" → "LEVEL target: message"
        std::string_view rest = record;
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        std::string line;
        if (rest.starts_with('[')) {
            const auto close = rest.find("] ");
            // For "[12:00:00 WARN  net.http] timeout\n", `head` is "12:00:00 WARN  net.http" and
            // `level_target` is "WARN  net.http". The padding spaces are skipped by taking the
            // level up to the first space and the target after the last, which gives "WARN
            // net.http: timeout".
            const auto head = rest.substr(1, close - 1);
            const auto level_at = head.find(' ');
            auto level_target = head.substr(level_at + 1);
            // The level is padded to five characters.
            const auto space = level_target.find(' ');
            std::string level(level_target.substr(0, space));
            auto target = level_target.substr(level_target.find_last_of(' ') + 1);
            line = level + " " + std::string(target) + ": " + std::string(rest.substr(close + 2));
        } else {
            // Records without the bracketed prefix are kept as they are, minus the line feed.
            line = std::string(rest);
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    });
}

LogCapture::~LogCapture() {
    zlv::log::reset_sink();
    zlv::log::set_filter("info");  // the facade's default, which later tests expect
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level, std::string_view target) const {
    // The head ends in ": ", so target "net" does not pick up records of target "net.http".
    const std::string head = std::string(level) + " " + std::string(target) + ": ";
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.starts_with(head)) out.push_back(l.substr(head.size()));
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace zlv::testing
