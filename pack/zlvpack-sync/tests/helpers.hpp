#pragma once
// Small fixtures shared by the synchronisation tests.
#include <mutex>
#include <vector>

#include "zlvpack-sync/lib.hpp"

namespace sync_test {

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
