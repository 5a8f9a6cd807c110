#include "zlvpack-sync/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack/reader.hpp"

namespace zlvpack_sync {

namespace {

constexpr std::string_view kSync = "zlvpack_sync::sync";

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// What one synchronisation shares with its range workers.
struct Shared {
    std::shared_ptr<const Remote> remote;
    std::shared_ptr<const PackDir> dir;
    std::mutex state_mutex;
    PartialState state;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> ranges_done{0};
};

struct Pending {
    std::uint64_t index = 0;
    RangeTask task;
};

SyncResult<void> run_range(Shared& shared, const Pending& p, std::string& buffer, std::stop_token stop) {
    auto file = zlv::File::open(shared.dir->partial_path(), O_WRONLY | O_NOFOLLOW);
    if (!file) return fail(SyncError::io(file.error()));
    // Returns only once every byte of the range is on the file, so the state below never
    // lists a range whose bytes are still in the buffer.
    if (auto r = shared.remote->read_range_into(p.task, *file, shared.bytes, stop, &buffer); !r) return r;
    std::lock_guard lock(shared.state_mutex);
    shared.state.done_ranges.push_back(p.index);
    if (auto w = shared.dir->write_partial_state(shared.state); !w) {
        shared.state.done_ranges.pop_back();
        return w;
    }
    shared.ranges_done.fetch_add(1);
    return {};
}

SyncResult<void> fetch_ranges(Shared& shared, const zlvpack::Manifest& target, std::span<const zlvpack::Range> ranges,
                              std::stop_token outer) {
    std::vector<std::uint64_t> pending_index;
    {
        std::lock_guard lock(shared.state_mutex);
        std::unordered_set<std::uint64_t> done(shared.state.done_ranges.begin(), shared.state.done_ranges.end());
        for (std::uint64_t i = 0; i < ranges.size(); ++i) {
            if (!done.contains(i)) pending_index.push_back(i);
        }
    }
    if (pending_index.empty()) return {};
    zlv::log::info(kSync, "fetching {} of {} ranges, {} at a time", pending_index.size(), ranges.size(),
                   FETCH_CONCURRENCY);

    std::vector<Pending> pending;
    pending.reserve(pending_index.size());
    for (auto i : pending_index) {
        const auto& range = ranges[i];
        const auto* volume = zlvpack::volume_of(target.pack.volumes, range.offset);
        if (!volume) return fail(SyncError::unusable(fmt::format("no volume holds pack offset {}", range.offset)));
        pending.push_back(Pending{i, RangeTask{volume->key, range.offset - volume->offset, range.offset, range.len}});
    }

    std::stop_source abort;
    std::stop_callback forward(outer, [&abort] { abort.request_stop(); });
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::optional<SyncError> first_error;
    auto record = [&](SyncError e) {
        std::lock_guard lock(error_mutex);
        if (!first_error && !abort.stop_requested()) first_error = std::move(e);
        abort.request_stop();
    };
    auto worker = [&] {
        const auto stop = abort.get_token();
        std::string buffer;  // the worker's write block, reused for every range it takes
        for (;;) {
            if (stop.stop_requested()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= pending.size()) return;
            SyncResult<void> r;
            try {
                r = run_range(shared, pending[i], buffer, stop);
            } catch (...) {
                r = fail(SyncError::network(fmt::format("download task: {}", exception_text(std::current_exception()))));
            }
            if (!r) {
                if (!stop.stop_requested()) record(std::move(r.error()));
                return;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        const std::size_t n = std::min(FETCH_CONCURRENCY, pending.size());
        workers.reserve(n);
        try {
            for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
        } catch (...) {
            record(SyncError::network(fmt::format("download task: {}", exception_text(std::current_exception()))));
        }
    }  // every worker has ended here
    if (first_error) return fail(std::move(*first_error));
    if (outer.stop_requested()) return fail(cancelled());
    return {};
}

// The reusable entries of an update. check() proves each one's stored bytes in the installed
// pack against the target's digest, on up to VERIFY_THREADS threads, and starts the copier,
// which copies every entry that passed into the partial file as soon as it has passed, in
// the order of their places in the new pack, while the ranges download. A copied entry is
// proved once more with the whole pack at the end.
class Reuse {
public:
    Reuse() = default;
    Reuse(const Reuse&) = delete;
    Reuse& operator=(const Reuse&) = delete;
    ~Reuse() {
        if (copier_.joinable()) {
            if (abort_) abort_->request_stop();
            copier_.join();
        }
    }

    // An entry's hash text that does not decode ends the call before anything is read
    // (SyncError::Verify). A stop request or a failed copy ends it with that error.
    SyncResult<void> check(const PackDir& dir, std::span<const zlvpack::ManifestEntry> reuse,
                           const zlv::File& partial, std::stop_source& abort) {
        abort_ = &abort;
        items_.resize(reuse.size());
        for (std::size_t i = 0; i < reuse.size(); ++i) {
            auto expected = unhex32(reuse[i].blake3, reuse[i].path);
            if (!expected) return fail(std::move(expected.error()));
            items_[i].expected = *expected;
            items_[i].to = reuse[i].offset;
            items_[i].len = reuse[i].stored_len;
        }
        states_ = std::make_unique<std::atomic<std::uint8_t>[]>(reuse.size());

        // Failing to open the installed pack means that no entry can be copied.
        std::optional<zlvpack::PackReader> reader;
        if (auto r = zlvpack::PackReader::open(dir.pack_path())) reader = std::move(*r);
        if (reader) {
            if (auto f = zlv::File::open_read(dir.pack_path())) installed_ = std::move(*f);
        }
        for (std::size_t i = 0; i < reuse.size(); ++i) {
            if (!installed_.is_open()) break;
            const auto& have = reader->entries();
            auto it = std::lower_bound(have.begin(), have.end(), reuse[i].path,
                                       [](const zlvpack::Entry& x, const std::string& p) { return x.path < p; });
            if (it != have.end() && it->path == reuse[i].path && it->stored_len == reuse[i].stored_len) {
                items_[i].from = it->offset;
                items_[i].found = true;
            }
        }
        // Checked and copied in the order of their places in the new pack, so the copier
        // writes the file front to back and waits on the checks in the order they finish.
        order_.resize(reuse.size());
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(),
                         [this](std::size_t a, std::size_t b) { return items_[a].to < items_[b].to; });

        const auto stop = abort.get_token();
        try {
            copier_ = std::jthread([this, &partial, stop] { copy_all(partial, stop); });
        } catch (...) {
            return fail(SyncError::network(fmt::format("download task: {}", exception_text(std::current_exception()))));
        }
        std::atomic<std::size_t> next{0};
        auto checker = [&] {
            std::string buffer;
            for (;;) {
                const std::size_t k = next.fetch_add(1);
                if (k >= order_.size()) return;
                const std::size_t i = order_[k];
                bool ok = false;
                if (items_[i].found && !stop.stop_requested()) {
                    auto digest = hash_range(installed_, items_[i].from, items_[i].len, buffer, nullptr, stop);
                    ok = digest && *digest == items_[i].expected;
                }
                settle(i, ok ? kUsable : kRefetch);
            }
        };
        {
            std::vector<std::jthread> pool;
            const std::size_t n = std::min(reuse.size(), VERIFY_THREADS);
            try {
                for (std::size_t t = 0; t < n; ++t) pool.emplace_back(checker);
            } catch (...) {
                abort.request_stop();
            }
        }
        // Whatever stopped the checks, the copier must not wait on an entry forever.
        for (std::size_t i = 0; i < reuse.size(); ++i) {
            if (states_[i].load() == kPending) settle(i, kRefetch);
        }
        if (stop.stop_requested()) {
            if (auto c = finish(); !c) return c;
            return fail(cancelled());
        }
        return {};
    }

    [[nodiscard]] bool usable(std::size_t i) const { return states_[i].load() == kUsable; }

    // Waits for the copier; its failure, if any.
    SyncResult<void> finish() {
        if (copier_.joinable()) copier_.join();
        if (error_) return fail(std::move(*error_));
        return {};
    }

private:
    static constexpr std::uint8_t kPending = 0;
    static constexpr std::uint8_t kUsable = 1;
    static constexpr std::uint8_t kRefetch = 2;

    struct Item {
        zlv::Digest expected{};
        std::uint64_t from = 0;  // offset in the installed pack
        std::uint64_t to = 0;    // offset in the new pack
        std::uint64_t len = 0;
        bool found = false;
    };

    void settle(std::size_t i, std::uint8_t state) {
        states_[i].store(state);
        states_[i].notify_all();
    }

    void copy_all(const zlv::File& partial, std::stop_token stop) {
        try {
            std::string buffer;  // only for file systems that refuse kernel copies
            for (const std::size_t i : order_) {
                states_[i].wait(kPending);
                if (stop.stop_requested()) return;
                if (states_[i].load() != kUsable) continue;
                const auto& item = items_[i];
                auto r = copy_range(installed_, item.from, partial, item.to, item.len, buffer, stop);
                if (!r) {
                    if (!stop.stop_requested()) {
                        error_ = std::move(r.error());
                        abort_->request_stop();
                    }
                    return;
                }
            }
        } catch (...) {
            error_ = SyncError::network(fmt::format("download task: {}", exception_text(std::current_exception())));
            abort_->request_stop();
        }
    }

    std::vector<Item> items_;
    std::vector<std::size_t> order_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
    zlv::File installed_;
    std::stop_source* abort_ = nullptr;
    std::optional<SyncError> error_;
    std::jthread copier_;
};

}  // namespace

SyncResult<zlv::Digest> unhex32(std::string_view hex, std::string_view label) {
    auto bytes = zlvpack::unhex(hex);
    if (!bytes || bytes->size() != 32) return fail(SyncError::verify(fmt::format("{}: bad hash in manifest", label)));
    zlv::Digest d;
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

SyncResult<zlvpack::Entry> to_entry(const zlvpack::ManifestEntry& e) {
    auto digest = unhex32(e.blake3, e.path);
    if (!digest) return fail(std::move(digest.error()));
    return zlvpack::Entry{e.path, e.offset, e.stored_len, e.raw_len, *digest, e.flags};
}

PlanKey plan_key(std::span<const zlvpack::Range> ranges, std::uint64_t volume_size, std::string_view pack_blake3) {
    std::string bytes;
    bytes.reserve(ranges.size() * 16);
    for (const auto& r : ranges) {
        put_u64(bytes, r.offset);
        put_u64(bytes, r.len);
    }
    return PlanKey{zlvpack::MAX_GAP, zlvpack::MAX_RANGE, volume_size, ranges.size(), zlv::to_hex(zlv::blake3(bytes)),
                   std::string(pack_blake3)};
}

SyncResult<void> sync_pack(std::shared_ptr<const Remote> remote, std::shared_ptr<const PackDir> dir,
                           const zlvpack::Manifest* installed, const zlvpack::Manifest& target,
                           std::shared_ptr<ProgressSink> sink, std::stop_token stop) {
    // 1. The index entries; then the checks that keep a hostile manifest from writing
    // anywhere but inside the partial pack.
    std::vector<zlvpack::Entry> entries;
    entries.reserve(target.entries.size());
    for (const auto& e : target.entries) {
        auto entry = to_entry(e);
        if (!entry) return fail(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
    if (auto c = check_layout(target); !c) return c;

    // 2-3.
    const zlvpack::Delta delta = zlvpack::diff(installed, target);
    if (auto r = zlv::create_dirs(dir->root()); !r) return fail(SyncError::io(r.error()));

    // 4. A resume state counts only for this build and with the partial file still there.
    std::optional<PartialState> kept = dir->partial_state();
    if (kept) {
        struct stat st {};
        const bool regular = ::lstat(dir->partial_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (kept->build != target.build || !regular) kept.reset();
    }

    // 5.
    auto partial = dir->open_partial(kept.has_value());
    if (!partial) return fail(std::move(partial.error()));
    if (!kept) {
        if (auto t = partial->set_len(0); !t) return fail(SyncError::io(t.error()));
    }
    if (auto t = partial->set_len(target.pack.len); !t) return fail(SyncError::io(t.error()));

    // 6. Check the reusable entries in the installed pack; the ones that do not verify are
    // fetched instead. The checked ones are copied while the ranges download (below); the
    // copier starts on them as soon as they are checked.
    std::stop_source abort;  // the user's stop, or a failure of the copier or of a download
    std::stop_callback forward(stop, [&abort] { abort.request_stop(); });
    std::vector<zlvpack::ManifestEntry> fetch = delta.fetch;
    Reuse reuse;
    if (!delta.reuse.empty()) {
        if (auto r = reuse.check(*dir, delta.reuse, *partial, abort); !r) return r;
        for (std::size_t i = 0; i < delta.reuse.size(); ++i) {
            if (!reuse.usable(i)) {
                zlv::log::warn(kSync, "{}: reusable entry did not verify; refetching", delta.reuse[i].path);
                fetch.push_back(delta.reuse[i]);
            }
        }
    }

    // 7-8. Plan, and what of it is done already.
    const std::vector<zlvpack::Range> ranges =
        zlvpack::coalesce(fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, target.pack.volume_size);
    const PlanKey key = plan_key(ranges, target.pack.volume_size, target.pack.blake3);
    std::vector<std::uint64_t> done;
    if (kept) {
        if (kept->matches(target.build, key)) {
            std::unordered_set<std::uint64_t> seen;
            for (auto i : kept->done_ranges) {
                if (i < ranges.size() && seen.insert(i).second) done.push_back(i);
            }
        } else {
            zlv::log::info(kSync, "the download plan changed; refetching this build's ranges");
        }
    }

    // 9-11.
    std::uint64_t total_bytes = 0;
    for (const auto& r : ranges) total_bytes += r.len;
    std::uint64_t done_bytes = 0;
    for (auto i : done) done_bytes += ranges[i].len;

    Shared shared;
    shared.remote = std::move(remote);
    shared.dir = dir;
    {
        std::lock_guard lock(shared.state_mutex);
        shared.state = PartialState{target.build, done, key};
        if (auto w = dir->write_partial_state(shared.state); !w) return w;
    }
    shared.bytes = done_bytes;
    shared.ranges_done = done.size();

    // 12-14.
    const std::uint64_t ranges_total = ranges.size();
    auto reporter = start_ticker(std::chrono::milliseconds(200), [&shared, sink, total_bytes, ranges_total] {
        if (sink) {
            sink->report(SyncProgress{SyncProgress::Downloading{shared.bytes.load(), total_bytes,
                                                                shared.ranges_done.load(), ranges_total}});
        }
    });
    // The copies run beside the downloads; a failure of either stops the other.
    auto fetched = fetch_ranges(shared, target, ranges, abort.get_token());
    if (!fetched) abort.request_stop();
    auto copied = reuse.finish();
    zlvpack_sync::stop(reporter);
    if (!copied) return copied;
    if (!fetched) return fetched;

    // 15-16. Index and header.
    const std::string index = zlvpack::encode_index(entries);
    std::uint64_t data_end = zlvpack::HEADER_LEN;
    if (!entries.empty()) {
        data_end = 0;
        for (const auto& e : entries) data_end = std::max(data_end, e.offset + e.stored_len);
    }
    if (data_end + index.size() != target.pack.len) {
        return fail(SyncError::verify(fmt::format("manifest inconsistent: data ends at {} + index {} != pack len {}",
                                                  data_end, index.size(), target.pack.len)));
    }
    if (auto w = write_at(*partial, index, data_end); !w) return w;
    zlvpack::Header header;
    header.version = zlvpack::PACK_FORMAT_VERSION;
    header.reserved = 0;
    header.index_offset = data_end;
    header.index_len = index.size();
    header.pack_len = target.pack.len;
    header.index_blake3 = zlv::blake3(index);
    if (auto w = write_at(*partial, header.encode(), 0); !w) return w;
    if (auto s = partial->sync(); !s) return fail(SyncError::io(s.error()));
    *partial = zlv::File();

    // 17-18.
    auto expected = unhex32(target.pack.blake3, "pack");
    if (!expected) return fail(std::move(expected.error()));
    return verify_pack(dir->partial_path(), entries, *expected, target.pack.len, sink);
}

}  // namespace zlvpack_sync
