#pragma once
// Small fixtures shared by the synchronisation tests.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "zlvpack-sync/lib.hpp"

namespace sync_test {

// Collects the log records of one test (the message after "] ").
class LogCapture {
public:
    LogCapture() {
        zlv::log::set_sink([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(record);
        });
    }
    ~LogCapture() { zlv::log::reset_sink(); }

    // The messages of records at `level` ("WARN", "INFO") with exactly this target.
    std::vector<std::string> messages(std::string_view level, std::string_view target) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) {
            auto close = r.find("] ");
            if (close == std::string::npos) continue;
            auto head = std::string_view(r).substr(0, close);
            auto sp = head.find(' ');
            if (sp == std::string_view::npos) continue;
            auto rest = head.substr(sp + 1);  // "WARN  target"
            auto lvl = rest.substr(0, 5);
            while (!lvl.empty() && lvl.back() == ' ') lvl.remove_suffix(1);
            auto tgt = rest.substr(std::min<std::size_t>(6, rest.size()));
            if (lvl != level || tgt != target) continue;
            std::string msg = r.substr(close + 2);
            if (!msg.empty() && msg.back() == '\n') msg.pop_back();
            out.push_back(std::move(msg));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

// Keeps every report.
class RecordingSink : public zlvpack_sync::ProgressSink {
public:
    void report(const zlvpack_sync::SyncProgress& p) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(p);
    }
    std::vector<zlvpack_sync::SyncProgress> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<zlvpack_sync::SyncProgress::Downloading> downloading() const {
        std::vector<zlvpack_sync::SyncProgress::Downloading> out;
        for (const auto& r : reports()) {
            if (auto* d = std::get_if<zlvpack_sync::SyncProgress::Downloading>(&r.value)) out.push_back(*d);
        }
        return out;
    }
    std::vector<zlvpack_sync::SyncProgress::Verifying> verifying() const {
        std::vector<zlvpack_sync::SyncProgress::Verifying> out;
        for (const auto& r : reports()) {
            if (auto* v = std::get_if<zlvpack_sync::SyncProgress::Verifying>(&r.value)) out.push_back(*v);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<zlvpack_sync::SyncProgress> reports_;
};

}  // namespace sync_test
