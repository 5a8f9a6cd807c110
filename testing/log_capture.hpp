#pragma once
// Collects the log records of one test: while alive it replaces the logging sink and
// keeps every record as "LEVEL target: message" (one entry per record, no line feed).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::testing {

class LogCapture {
public:
    // `filter` as ZLV_LOG takes it.
    explicit LogCapture(std::string_view filter = "info");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const;
    // The records whose text contains `part`.
    [[nodiscard]] std::vector<std::string> matching(std::string_view part) const;
    // The messages alone of the records at `level` ("WARN", "INFO") with exactly this target.
    [[nodiscard]] std::vector<std::string> messages(std::string_view level, std::string_view target) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zlv::testing
