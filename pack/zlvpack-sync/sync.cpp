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

SyncResult<void> run_range(Shared& shared, const Pending& p, std::stop_token stop) {
    auto file = zlv::File::open(shared.dir->partial_path(), O_WRONLY);
    if (!file) return fail(SyncError::io(file.error()));
    if (auto r = shared.remote->read_range_into(p.task, *file, shared.bytes, stop); !r) return r;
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
        for (;;) {
            if (stop.stop_requested()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= pending.size()) return;
            SyncResult<void> r;
            try {
                r = run_range(shared, pending[i], stop);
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

PlanKey plan_key(std::span<const zlvpack::Range> ranges, std::uint64_t volume_size) {
    std::string bytes;
    bytes.reserve(ranges.size() * 16);
    for (const auto& r : ranges) {
        put_u64(bytes, r.offset);
        put_u64(bytes, r.len);
    }
    return PlanKey{zlvpack::MAX_GAP, zlvpack::MAX_RANGE, volume_size, ranges.size(), zlv::to_hex(zlv::blake3(bytes))};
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
        const bool regular = ::stat(dir->partial_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (kept->build != target.build || !regular) kept.reset();
    }

    // 5.
    auto partial = zlv::File::open(dir->partial_path(), O_RDWR | O_CREAT, 0666);
    if (!partial) return fail(SyncError::io(partial.error()));
    if (!kept) {
        if (auto t = partial->set_len(0); !t) return fail(SyncError::io(t.error()));
    }
    if (auto t = partial->set_len(target.pack.len); !t) return fail(SyncError::io(t.error()));

    // 6. Copy the reusable entries that still verify; fetch the others.
    std::vector<zlvpack::ManifestEntry> fetch = delta.fetch;
    if (!delta.reuse.empty()) {
        std::optional<zlvpack::PackReader> reader;
        if (auto r = zlvpack::PackReader::open(dir->pack_path())) reader = std::move(*r);
        for (const auto& e : delta.reuse) {
            auto expected = unhex32(e.blake3, e.path);
            if (!expected) return fail(std::move(expected.error()));
            bool copied = false;
            if (reader) {
                const auto& have = reader->entries();
                auto it = std::lower_bound(have.begin(), have.end(), e.path,
                                           [](const zlvpack::Entry& x, const std::string& p) { return x.path < p; });
                if (it != have.end() && it->path == e.path) {
                    auto bytes = reader->read_stored(*it);
                    if (bytes && bytes->size() == e.stored_len && zlv::blake3(*bytes) == *expected) {
                        if (auto w = write_at(*partial, *bytes, e.offset); !w) return w;
                        copied = true;
                    }
                }
            }
            if (!copied) {
                zlv::log::warn(kSync, "{}: reusable entry did not verify; refetching", e.path);
                fetch.push_back(e);
            }
        }
    }

    // 7-8. Plan, and what of it is done already.
    const std::vector<zlvpack::Range> ranges =
        zlvpack::coalesce(fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, target.pack.volume_size);
    const PlanKey key = plan_key(ranges, target.pack.volume_size);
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
    auto fetched = fetch_ranges(shared, target, ranges, stop);
    zlvpack_sync::stop(reporter);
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
