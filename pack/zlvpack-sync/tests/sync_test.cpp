// The pack synchronisation end to end: the real client against the in-process content
// server, the pack files in a temporary install folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "helpers.hpp"
#include "testing/log_capture.hpp"
#include "testing/build_maker.hpp"
#include "testing/content_server.hpp"
#include "testing/noise.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack-sync/sync.hpp"

using namespace std::chrono_literals;
using zlv::testing::BuildSpec;
using zlv::testing::client_options;
using zlv::testing::ContentServer;
using zlv::testing::Fault;
using zlv::testing::noise;
using zlv::testing::PackFile;
using zlv::testing::PublishedBuild;
using zlv::testing::TempDir;
using namespace zlvpack_sync;

// Declared so that posix_spawn can hand the child this process's environment, including the three
// variables set just before the spawn.
extern char** environ;

namespace {

// Mixed sizes, some compressed: about 330 kB of pack data.
std::vector<PackFile> game_files(unsigned seed = 1) {
    // Twelve entries. The first six go under assets and the rest under data. Indexes 1, 4, 7 and
    // 10 are compressed. For seed 1 the compressed entries draw noise from seeds 2, 5, 8 and 11
    // and the others from 100 to 111, so no two entries share a noise stream.
    std::vector<PackFile> files;
    const std::size_t sizes[] = {10, 150, 20000, 85000, 100000, 5, 95000, 175000, 600, 80000, 125000, 33};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Example: i = 4 is compressed, so it becomes "assets/file04.dat" holding 100000 bytes of
        // 'e' followed by 10000 noise bytes from seed + 4. That is 110000 bytes in all.
        const bool compressed = i % 3 == 1;
        // Compressible content for compressed entries, noise for the others.
        std::string bytes = compressed ? std::string(sizes[i], static_cast<char>('a' + i)) + noise(sizes[i] / 10, seed + i)
                                       : noise(sizes[i], seed * 100 + i);
        files.push_back({fmt::format("{}/file{:02}.dat", i < 6 ? "assets" : "data", i), std::move(bytes), compressed});
    }
    return files;
}

// The default volume size is 32 KiB (32768 bytes), so the game_files pack spreads over several
// volumes.
PublishedBuild make(std::string build, std::vector<PackFile> files, std::uint64_t volume_size = 32 * 1024) {
    BuildSpec spec;
    spec.build = std::move(build);
    spec.files = std::move(files);
    spec.volume_size = volume_size;
    return zlv::testing::make_build(spec);
}

// The tests expect the synchroniser's ranged requests to match the plan this call builds, using
// the library's own gap and length limits and the manifest's volume size.
std::vector<zlvpack::Range> plan_of(const std::vector<zlvpack::ManifestEntry>& fetch, const zlvpack::Manifest& m) {
    return zlvpack::coalesce(fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, m.pack.volume_size);
}

// The display text of a failure, or nothing.
std::string failure(const SyncResult<void>& r) { return r ? std::string() : r.error().display(); }

// The "Range" header that downloading `r` asks for first.
std::string range_header(const zlvpack::Range& r, const zlvpack::Manifest& m) {
    // Assumes the range lies inside a single volume, which coalesce is given the volume size to
    // keep.
    const auto* v = zlvpack::volume_of(m.pack.volumes, r.offset);
    // The end of an HTTP byte range is inclusive, hence len - 1. Example: a range at pack offset
    // 40000 with len 1000, in a volume starting at 32768 with key K, gives "K bytes=7232-8231".
    return fmt::format("{} bytes={}-{}", v->key, r.offset - v->offset, r.offset - v->offset + r.len - 1);
}

// Each test gets its own content server, temporary folder and log capture. The remote retries
// after 5 ms so that failing ranges are retried quickly.
struct SyncTest : ::testing::Test {
    ContentServer server;
    TempDir tmp;
    zlv::testing::LogCapture logs;
    std::shared_ptr<const Remote> remote = std::make_shared<const Remote>(
        Remote::with_client(server.base_url(), http_client(client_options())).with_retry_delay(5ms));
    // The install folder is not created here. Tests check whether the sync itself creates it.
    std::shared_ptr<const PackDir> dir = std::make_shared<const PackDir>(tmp / "install");
    // Not const, so a test can swap in a fresh sink and look only at a later run's reports.
    std::shared_ptr<sync_test::RecordingSink> sink = std::make_shared<sync_test::RecordingSink>();

    void publish(const PublishedBuild& b) {
        for (const auto& [key, bytes] : b.objects) server.put(key, bytes);
    }
    SyncResult<void> sync(const zlvpack::Manifest* installed, const zlvpack::Manifest& target, std::stop_token stop = {}) {
        // Reads the fixture's current sink at each call, so a replaced sink receives the next
        // run's reports.
        return sync_pack(remote, dir, installed, target, sink, stop);
    }
    // The "<missing>" value makes a comparison with pack bytes fail instead of throwing on an
    // absent file.
    std::string partial() const { return zlv::read_file(dir->partial_path()).value_or("<missing>"); }
    // "key bytes=a-b" for every ranged request, in the order they arrived.
    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            // Dropping the leading slash of the request path leaves the volume key, so the result
            // matches range_header's format.
            if (r.range) out.push_back(r.path.substr(1) + " " + *r.range);
        }
        return out;
    }
    // A multiset, because concurrent workers make the arrival order vary while duplicates such as
    // retries must still count.
    std::multiset<std::string> ranges_asked_set() const {
        auto v = ranges_asked();
        return {v.begin(), v.end()};
    }
    // skip holds plan indexes that are already done; their ranges must not appear among the
    // requests.
    std::multiset<std::string> headers_of(const std::vector<zlvpack::Range>& ranges, const zlvpack::Manifest& m,
                                          const std::set<std::uint64_t>& skip = {}) const {
        std::multiset<std::string> out;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (!skip.contains(i)) out.insert(range_header(ranges[i], m));
        }
        return out;
    }
    // Any report other than Verifying that follows the first Verifying report is an error. At
    // least one Verifying report is also required.
    void expect_phases_in_order() const {
        bool verifying = false;
        for (const auto& r : sink->reports()) {
            if (std::holds_alternative<SyncProgress::Verifying>(r.value)) verifying = true;
            else EXPECT_FALSE(verifying) << "a download report after verification started";
        }
        EXPECT_TRUE(verifying);
    }
};

}  // namespace

TEST_F(SyncTest, FreshSyncRebuildsThePublishedPack) {
    const auto b = make("b1", game_files());
    publish(b);
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack) << "the rebuilt pack differs from the published one";
    EXPECT_FALSE(std::filesystem::exists(dir->pack_path()));

    const auto ranges = plan_of(b.manifest.entries, b.manifest);
    // Roughly 330 kB over 32 KiB volumes needs more than five ranges.
    EXPECT_GT(ranges.size(), 5u);  // several volumes
    EXPECT_EQ(ranges_asked_set(), headers_of(ranges, b.manifest));
    auto state = dir->partial_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->build, "b1");
    EXPECT_EQ(state->plan, plan_key(ranges, b.manifest.pack.volume_size, b.manifest.pack.blake3));
    // A set, so repeated indexes do not count twice; every plan index must be listed as done.
    EXPECT_EQ(std::set<std::uint64_t>(state->done_ranges.begin(), state->done_ranges.end()).size(), ranges.size());

    std::uint64_t total = 0;
    for (const auto& r : ranges) total += r.len;
    auto down = sink->downloading();
    ASSERT_FALSE(down.empty());
    // The first report starts from zero bytes and zero ranges, out of the plan's totals.
    EXPECT_EQ(down.front(), (SyncProgress::Downloading{0, total, 0, ranges.size()}));
    for (const auto& d : down) EXPECT_LE(d.done_bytes, total);
    expect_phases_in_order();
    EXPECT_EQ(logs.messages("INFO", "zlvpack_sync::sync"),
              std::vector<std::string>{fmt::format("fetching {} of {} ranges, 6 at a time", ranges.size(), ranges.size())});

    // Run again with every range done: no request, index and header rewritten, verified.
    {
        // Zeroes the 64-byte header and the index tail. The second run treats every range as done,
        // so it must write these parts itself for the file to match again.
        auto f = zlv::File::open_rw(dir->partial_path());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all_at(std::string(64, '\0'), 0));
        ASSERT_TRUE(f->write_all_at(std::string(20, '\0'), b.pack.size() - 20));  // the index's tail
    }
    // Clearing the log leaves only the second run's requests to check.
    server.clear_log();
    auto again = std::make_shared<sync_test::RecordingSink>();
    sink = again;
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(partial() == b.pack);
    ASSERT_FALSE(again->downloading().empty());
    // With every range already listed as done, the first report already counts everything.
    EXPECT_EQ(again->downloading().front(), (SyncProgress::Downloading{total, total, ranges.size(), ranges.size()}));
    // The logs accumulate across both runs, so a size of one means the second run logged no INFO
    // message of its own.
    EXPECT_EQ(logs.messages("INFO", "zlvpack_sync::sync").size(), 1u);
}

TEST_F(SyncTest, UpdateSyncFetchesOnlyWhatChanged) {
    auto files = game_files();
    const auto b1 = make("b1", files);
    files[4].bytes = noise(100000, 99);                   // changed
    // The extra byte shifts every later entry's offset, so those entries must be reused from new
    // positions.
    files[9].bytes += "x";                                // changed, and every later entry moves
    files.erase(files.begin() + 1);                       // removed
    files.push_back({"data/new.bin", noise(40000, 7)});   // new
    const auto b2 = make("b2", files);
    publish(b2);
    // The installed pack of b1 sits at the pack path, while the sync writes only to the partial
    // file.
    tmp.write("install/game.zlvp", b1.pack);

    ASSERT_EQ(failure(sync(&b1.manifest, b2.manifest)), "");
    EXPECT_TRUE(partial() == b2.pack);
    EXPECT_EQ(tmp.read("install/game.zlvp"), b1.pack);  // never touched
    const auto delta = zlvpack::diff(&b1.manifest, b2.manifest);
    // Exactly three entries are fetched: the two changed ones and the new one. The removed and
    // moved entries need no download.
    EXPECT_EQ(delta.fetch.size(), 3u);
    EXPECT_EQ(ranges_asked_set(), headers_of(plan_of(delta.fetch, b2.manifest), b2.manifest));
    // No warning means every reused entry verified from the installed pack.
    EXPECT_TRUE(logs.messages("WARN", "zlvpack_sync::sync").empty());
}

TEST_F(SyncTest, ReusableEntriesThatDoNotVerifyAreRefetched) {
    auto files = game_files();
    const auto without = make("b0", files);
    files.push_back({"assets/zz.bin", noise(3000, 5)});
    const auto b = make("b2", files);
    publish(b);
    // The installed manifest claims every entry of the target; its pack lacks one and has
    // another damaged.
    std::string installed = without.pack;
    const auto& damaged = without.manifest.entries[3];
    // Flips one bit in the middle of entry 3's stored bytes so that its hash no longer matches.
    installed[damaged.offset + damaged.stored_len / 2] ^= 0x40;
    tmp.write("install/game.zlvp", installed);

    ASSERT_EQ(failure(sync(&b.manifest, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack);
    auto warnings = logs.messages("WARN", "zlvpack_sync::sync");
    // Sorted, because the order of the warnings is not fixed.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{damaged.path + ": reusable entry did not verify; refetching",
                                                  "assets/zz.bin: reusable entry did not verify; refetching"}));
    std::vector<zlvpack::ManifestEntry> refetched;
    for (const auto& e : b.manifest.entries) {
        if (e.path == damaged.path || e.path == "assets/zz.bin") refetched.push_back(e);
    }
    EXPECT_EQ(ranges_asked_set(), headers_of(plan_of(refetched, b.manifest), b.manifest));
}

TEST_F(SyncTest, WithoutAnInstalledPackEveryReusableEntryIsFetched) {
    const auto b = make("b1", game_files());
    publish(b);
    // The installed manifest names every entry, but no pack file exists, so each entry fails to
    // verify. Each one logs a warning and is downloaded.
    ASSERT_EQ(failure(sync(&b.manifest, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack);
    EXPECT_EQ(logs.messages("WARN", "zlvpack_sync::sync").size(), b.manifest.entries.size());
}

TEST_F(SyncTest, ResumeRequestsOnlyThePendingRanges) {
    const auto b = make("b1", game_files());
    publish(b);
    const auto& broken = b.manifest.pack.volumes[2].key;
    // This volume answers a range request with a full 200 reply, which the client rejects.
    server.always(broken, Fault::ignore_range());
    auto first = sync(nullptr, b.manifest);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "network: " + broken + ": expected 206 for a range request, got 200 OK");
    // The failing range was tried three times.
    std::map<std::string, int> tries;
    for (const auto& r : ranges_asked()) tries[r]++;
    // Exactly one distinct range was asked for three times: the one on the broken volume, given up
    // after its retries.
    EXPECT_EQ(std::count_if(tries.begin(), tries.end(), [](auto& kv) { return kv.second == 3; }), 1);

    auto state = dir->partial_state();
    ASSERT_TRUE(state);
    const auto ranges = plan_of(b.manifest.entries, b.manifest);
    std::set<std::uint64_t> done(state->done_ranges.begin(), state->done_ranges.end());
    ASSERT_FALSE(done.empty());
    // Ranges on other volumes were finished and recorded before the run failed, so the state lists
    // some ranges but not all.
    ASSERT_LT(done.size(), ranges.size());
    std::uint64_t done_bytes = 0, total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        total += ranges[i].len;
        if (done.contains(i)) done_bytes += ranges[i].len;
    }

    server.clear_faults(broken);
    server.clear_log();
    sink = std::make_shared<sync_test::RecordingSink>();
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack);
    // Only ranges missing from the stored state may be requested again.
    EXPECT_EQ(ranges_asked_set(), headers_of(ranges, b.manifest, done));
    // The first report already counts what the earlier run finished.
    auto down = sink->downloading();
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.front(), (SyncProgress::Downloading{done_bytes, total, done.size(), ranges.size()}));
}

TEST_F(SyncTest, DroppedResumeStates) {
    const auto b = make("b1", game_files());
    publish(b);
    const auto ranges = plan_of(b.manifest.entries, b.manifest);
    const auto key = plan_key(ranges, b.manifest.pack.volume_size, b.manifest.pack.blake3);
    // A state that claims every range is done, so the only way to check whether it is trusted is
    // to count the requests.
    std::vector<std::uint64_t> all(ranges.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    // The plan key with one range fewer no longer matches the plan the sync computes.
    PlanKey fewer = key;
    fewer.ranges -= 1;
    PlanKey same_count = key;  // as many ranges, other ones
    // The same range count with a different ranges hash. The state must be dropped even though the
    // counts agree.
    same_count.ranges_blake3 = std::string(64, '0');

    struct Case {
        const char* name;
        PartialState state;
        bool partial_file;
        bool plan_message;
        // plan_message says whether the "plan changed" INFO line is expected. Only a state from
        // this build with a different plan logs it.
        bool truncated;  // the partial file starts over empty
    };
    const Case cases[] = {
        {"other build", {"b0", all, key}, true, false, true},
        {"other plan", {"b1", all, fewer}, true, true, false},
        {"same count, other ranges", {"b1", all, same_count}, true, true, false},
        {"partial file gone", {"b1", all, key}, false, false, true},
    };
    for (const auto& c : cases) {
        dir->clear_partial();
        ASSERT_TRUE(dir->write_partial_state(c.state));
        // The leftover file is 1000 bytes longer than the pack and filled with 'J', so any bytes
        // kept from it stand out.
        if (c.partial_file) tmp.write("install/game.zlvp.partial", std::string(b.pack.size() + 1000, 'J'));
        server.clear_log();
        // A capture per case, so each case counts only its own messages.
        zlv::testing::LogCapture case_logs;
        ASSERT_EQ(failure(sync(nullptr, b.manifest)), "") << c.name;
        EXPECT_TRUE(partial() == b.pack) << c.name;
        // In every case the dropped state means all ranges are fetched again.
        EXPECT_EQ(ranges_asked().size(), ranges.size()) << c.name;
        const auto infos = case_logs.messages("INFO", "zlvpack_sync::sync");
        EXPECT_EQ(std::count(infos.begin(), infos.end(), "the download plan changed; refetching this build's ranges"),
                  c.plan_message ? 1 : 0)
            << c.name;
    }

    // What the dropped state leaves in the file shows when nothing can be downloaded: a
    // state of another build empties the file, one of another plan keeps its bytes.
    for (const auto& v : b.manifest.pack.volumes) server.always(v.key, Fault::with_status(404));
    for (const auto& c : cases) {
        dir->clear_partial();
        ASSERT_TRUE(dir->write_partial_state(c.state));
        if (c.partial_file) tmp.write("install/game.zlvp.partial", std::string(b.pack.size() + 1000, 'J'));
        ASSERT_NE(failure(sync(nullptr, b.manifest)), "") << c.name;
        // Either way the file ends up exactly the pack's length: zero-filled when it started over,
        // or still 'J' with the extra 1000 bytes cut off.
        EXPECT_TRUE(partial() == std::string(b.pack.size(), c.truncated ? '\0' : 'J')) << c.name;
    }
}

TEST_F(SyncTest, CorruptedServedByteFailsVerification) {
    const auto b = make("b1", game_files());
    publish(b);
    const auto& victim = b.manifest.entries[7];
    // The corrupted byte's pack offset is turned into an offset inside its volume, because faults
    // are set per volume key.
    const std::uint64_t at = victim.offset + 10;
    const auto* volume = zlvpack::volume_of(b.manifest.pack.volumes, at);
    server.always(volume->key, Fault::corrupt_at(at - volume->offset));
    auto r = sync(nullptr, b.manifest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "verification failed: " + victim.path + ": hash mismatch \u2014 the download was discarded");
    // The mismatch is reported only after the downloads finish and verification starts.
    expect_phases_in_order();
}

TEST_F(SyncTest, InconsistentManifestFailsAfterTheDownloads) {
    const auto b = make("b1", game_files());
    publish(b);
    auto m = b.manifest;
    // The pack length stays the same, so the data end plus the re-encoded index of the remaining
    // entries no longer adds up to it.
    m.entries.pop_back();  // the pack still has room for it
    std::vector<zlvpack::Entry> entries;
    std::uint64_t data_end = 0;
    for (const auto& e : m.entries) {
        entries.push_back(to_entry(e).value());
        // The data end is the furthest end of any remaining entry, whatever the entry order.
        data_end = std::max(data_end, e.offset + e.stored_len);
    }
    auto r = sync(nullptr, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("verification failed: manifest inconsistent: data ends at {} + index {} != pack len {} "
                          "\u2014 the download was discarded",
                          data_end, zlvpack::encode_index(entries).size(), m.pack.len));
    // The check comes after downloading, so requests were made before the failure.
    EXPECT_FALSE(ranges_asked().empty());
}

TEST_F(SyncTest, EmptyBuildGivesTheSmallestPack) {
    const auto b = make("empty", {});
    // 68 bytes: a 64-byte header plus a 4-byte index, which the next checks show is all zero.
    ASSERT_EQ(b.manifest.pack.len, 68u);
    publish(b);
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_EQ(partial(), b.pack);
    EXPECT_EQ(partial().substr(64), std::string(4, '\0'));
    // Nothing needs fetching, so the sync makes no request. It still verifies all 68 bytes.
    EXPECT_TRUE(server.requests().empty());
    ASSERT_FALSE(sink->verifying().empty());
    EXPECT_EQ(sink->verifying().front().total_bytes, 68u);
}

TEST_F(SyncTest, NeverMoreThanSixRangesAtOnce) {
    // 12 KiB volumes give many small ranges.
    const auto b = make("b1", game_files(), 12 * 1024);  // many volumes, many ranges
    publish(b);
    // The delay keeps requests open long enough to overlap, so the measured concurrency reflects
    // the worker limit.
    server.set_answer_delay(30ms);
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack);
    EXPECT_GT(ranges_asked().size(), 20u);
    EXPECT_LE(server.max_concurrent(), FETCH_CONCURRENCY);
    // At least two at once shows that ranges really are fetched in parallel.
    EXPECT_GE(server.max_concurrent(), 2u);
}

TEST_F(SyncTest, HostileManifestIsRefusedBeforeAnythingIsWritten) {
    const auto b = make("b1", game_files());
    publish(b);
    struct Case {
        const char* name;
        void (*change)(zlvpack::Manifest&);
        std::string text;
    };
    const Case cases[] = {
        {"escaping path", [](zlvpack::Manifest& m) { m.entries[0].path = "../../.bashrc"; },
         "build b1: entry path \"../../.bashrc\" has a dot or empty component"},
        {"entry outside the pack", [](zlvpack::Manifest& m) { m.entries[2].offset = m.pack.len; },
         "build b1: entry \"" + b.manifest.entries[2].path + "\" lies outside the " + std::to_string(b.pack.size()) + "-byte pack"},
        {"bad hash", [](zlvpack::Manifest& m) { m.entries[1].blake3 = "xyz"; },
         "verification failed: " + b.manifest.entries[1].path + ": bad hash in manifest \u2014 the download was discarded"},
        {"volume table", [](zlvpack::Manifest& m) { m.pack.volumes.pop_back(); },
         fmt::format("build b1: volume table: volumes cover {} of {} bytes", b.manifest.pack.volumes.back().offset, b.pack.size())},
    };
    for (const auto& c : cases) {
        auto m = b.manifest;
        c.change(m);
        auto r = sync(nullptr, m);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir->root())) << c.name;
    }
    // Across all four cases, not one request reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncTest, StopEndsEveryWorkerBeforeReturning) {
    const auto b = make("b1", game_files(), 12 * 1024);
    publish(b);
    // Ranges keep landing, 100 ms each, but the last volume's are answered only after 90 s:
    // however slow the machine, the call can end soon only through the stop, which comes once a
    // worker waits on that volume while others are still downloading. A worker that let the
    // request run instead of cutting it short would end 90 s later.
    const auto& last = b.manifest.pack.volumes.back().key;
    server.always(last, Fault::stall_head(90s));
    server.set_answer_delay(100ms);
    // This client waits up to 90 s, so its own timeout cannot end the stalled request before the
    // stop does.
    const auto patient = std::make_shared<const Remote>(
        Remote::with_client(server.base_url(), http_client(client_options(90s))).with_retry_delay(5ms));
    std::stop_source stop;
    bool waiting_seen = false;
    std::chrono::steady_clock::time_point stopped_at;
    // Polls until the last volume's request appears, or 60 s pass, then stops. The results are
    // read only after join, which orders these writes before the reads.
    std::jthread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The assignment inside the condition records whether the request was seen when the loop
        // ended.
        while (!(waiting_seen = !server.requests_for(last).empty()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    auto r = sync_pack(patient, dir, nullptr, b.manifest, sink, stop.get_token());
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_TRUE(waiting_seen) << "no request for the last volume";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), cancelled().display());
    // Anything under 30 s shows that the stalled 90 s request was cut short.
    EXPECT_LT(returned - stopped_at, 30s) << "the stop did not cut the unanswered request short";
    // Nothing lands after the call has returned: a worker still running would write its range
    // within about the 100 ms the server takes; give it ten times that.
    const auto after = partial();
    const auto state = tmp.read("install/partial.json");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(partial() == after);
    EXPECT_EQ(tmp.read("install/partial.json"), state);
}

// The child half of KilledSyncLeavesAnHonestState: a synchronisation that its parent kills
// part-way. Skipped when run on its own.
TEST(SyncChild, SyncsUntilKilled) {
    // The parent test sets these three variables. Without them this test is skipped, so a normal
    // run never starts a sync here.
    const char* base = std::getenv("ZLV_SYNC_CHILD_BASE");
    const char* install = std::getenv("ZLV_SYNC_CHILD_DIR");
    const char* manifest = std::getenv("ZLV_SYNC_CHILD_MANIFEST");
    if (!base || !install || !manifest) GTEST_SKIP() << "the child of SyncTest.KilledSyncLeavesAnHonestState";
    auto m = zlvpack::Manifest::from_json(zlv::read_file(manifest).value());
    ASSERT_TRUE(m);
    auto remote = std::make_shared<const Remote>(Remote::with_client(base, http_client(client_options())));
    auto dir = std::make_shared<const PackDir>(install);
    // No stop token is passed; only the parent's kill ends this sync.
    auto r = sync_pack(remote, dir, nullptr, *m, std::make_shared<sync_test::RecordingSink>());
    EXPECT_TRUE(r);
}

TEST_F(SyncTest, KilledSyncLeavesAnHonestState) {
    // Many ranges, each answered slowly, so the kill lands while ranges are in flight; the last
    // volume's are never answered, so the child cannot finish first however slow this side is.
    std::vector<PackFile> files = game_files();
    // An entry of three write blocks plus 777 bytes, so its range is written in several pieces
    // that a kill can split.
    files.push_back({"data/big.bin", noise(3 * WRITE_BLOCK + 777, 8)});
    const auto b = make("b1", files, 40 * 1024);
    publish(b);
    const auto& last = b.manifest.pack.volumes.back().key;
    // The last volume never answers within the test, so the child is still running when it is
    // killed.
    server.always(last, Fault::stall_head(10min));
    server.set_answer_delay(60ms);
    const auto manifest = tmp.write("manifest.json", b.manifest.to_json());
    const auto ranges = plan_of(b.manifest.entries, b.manifest);
    // More than twelve ranges leave plenty still in flight after three are done.
    ASSERT_GT(ranges.size(), 12u);

    ::setenv("ZLV_SYNC_CHILD_BASE", server.base_url().c_str(), 1);
    ::setenv("ZLV_SYNC_CHILD_DIR", dir->root().c_str(), 1);
    ::setenv("ZLV_SYNC_CHILD_MANIFEST", manifest.c_str(), 1);
    // Re-runs this same test binary, filtered to the child test. Reading /proc/self/exe works on
    // Linux only.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SyncChild.SyncsUntilKilled";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    ::unsetenv("ZLV_SYNC_CHILD_BASE");
    ::unsetenv("ZLV_SYNC_CHILD_DIR");
    ::unsetenv("ZLV_SYNC_CHILD_MANIFEST");
    // The variables are unset before this check, so neither a failed spawn nor a later test
    // inherits them.
    ASSERT_EQ(spawned, 0);
    // Killed once a few ranges are listed, which is while others are still downloading.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto state = dir->partial_state();
        // At least three recorded ranges means the kill lands mid-download.
        if (state && state->done_ranges.size() >= 3) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never finished a range";
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checks that the child was killed rather than ending on its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill";

    // Every range the state lists is on the file.
    const auto state = dir->partial_state();
    std::set<std::uint64_t> done;
    if (state) {  // a state torn by the kill counts as none
        const std::string bytes = partial();
        for (const auto i : state->done_ranges) {
            ASSERT_LT(i, ranges.size());
            done.insert(i);
            // Each range listed as done must hold the published bytes at its pack offsets, since
            // the partial file has the pack's layout.
            EXPECT_TRUE(bytes.compare(ranges[i].offset, ranges[i].len, b.pack, ranges[i].offset, ranges[i].len) == 0)
                << "range " << i << " is listed but not on the file";
        }
        EXPECT_LT(done.size(), ranges.size());
    }

    // The next run asks only for the rest and ends with the published pack.
    server.set_answer_delay(0ms);
    server.clear_faults(last);
    server.clear_log();
    ASSERT_EQ(failure(sync(nullptr, b.manifest)), "");
    EXPECT_TRUE(partial() == b.pack);
    // The rerun asks only for ranges the surviving state does not list. If the state was
    // unreadable, that means all of them.
    EXPECT_EQ(ranges_asked_set(), headers_of(ranges, b.manifest, done));
}

TEST_F(SyncTest, UpdateCopiesLargeEntriesInPieces) {
    // Reused entries larger than a copy piece and a write block, beside changed ones, also
    // when the run resumes with the copies made again.
    auto files = game_files();
    // 8 MiB plus 4321 bytes needs more than one 8 MiB copy step.
    files.push_back({"data/huge.bin", noise((8 << 20) + 4321, 21)});  // the kernel copies 8 MiB at a time
    files.push_back({"data/large.bin", noise(WRITE_BLOCK + 1, 22)});
    // 4 MiB volumes.
    const auto b1 = make("b1", files, 4 * 1024 * 1024);
    files[2].bytes = noise(20000, 77);
    files[10].bytes += "changed";
    const auto b2 = make("b2", files, 4 * 1024 * 1024);
    publish(b2);
    tmp.write("install/game.zlvp", b1.pack);
    const auto delta = zlvpack::diff(&b1.manifest, b2.manifest);
    // Only the two changed entries are downloaded; the huge and large entries are copied from the
    // installed pack.
    ASSERT_EQ(delta.fetch.size(), 2u);
    for (int run = 0; run < 2; ++run) {
        server.clear_log();
        ASSERT_EQ(failure(sync(&b1.manifest, b2.manifest)), "") << "run " << run;
        EXPECT_TRUE(partial() == b2.pack) << "run " << run;
        if (run == 0) EXPECT_EQ(ranges_asked_set(), headers_of(plan_of(delta.fetch, b2.manifest), b2.manifest));
        else EXPECT_TRUE(ranges_asked().empty());
        // Spoil the copied entries' places: the second run must copy them again.
        for (const auto& e : b2.manifest.entries) {
            if (e.path == "data/huge.bin") {
                auto f = zlv::File::open_rw(dir->partial_path());
                // Overwrites 5000 bytes 6 MiB into huge.bin's place. The next run must copy the
                // entry again rather than trust the partial file.
                ASSERT_TRUE(f->write_all_at(std::string(5000, 'Z'), e.offset + (6 << 20)));
            }
        }
    }
    EXPECT_TRUE(logs.messages("WARN", "zlvpack_sync::sync").empty());
}

TEST_F(SyncTest, ARepublishedBuildNeverReusesTheRangesOfItsOldBytes) {
    // The same name and the same layout (stored entries of the same sizes), other bytes.
    auto files = game_files();
    // Storing everything uncompressed keeps each entry's size, so the XOR below changes the bytes
    // but not the layout.
    for (auto& f : files) f.compressed = false;
    const auto old = make("b1", files);
    for (auto& f : files) {
        for (auto& c : f.bytes) c = static_cast<char>(c ^ 0x5a);
    }
    const auto now = make("b1", files);
    ASSERT_NE(old.manifest.pack.blake3, now.manifest.pack.blake3);
    // The same number of ranges, so only the pack hash inside the plan key tells the two plans
    // apart.
    ASSERT_EQ(plan_of(old.manifest.entries, old.manifest).size(), plan_of(now.manifest.entries, now.manifest).size());

    publish(old);
    const auto& broken = old.manifest.pack.volumes[2].key;
    server.always(broken, Fault::with_status(503));
    // Volume 2 keeps failing with 503, so this run stops after recording some of the old build's
    // ranges.
    ASSERT_FALSE(sync(nullptr, old.manifest));
    ASSERT_TRUE(dir->partial_state());
    ASSERT_FALSE(dir->partial_state()->done_ranges.empty());

    server.clear_faults(broken);
    publish(now);
    server.clear_log();
    ASSERT_EQ(failure(sync(nullptr, now.manifest)), "");
    EXPECT_TRUE(partial() == now.pack);
    // Every range is requested again; none of the old build's finished ranges is reused.
    EXPECT_EQ(ranges_asked().size(), plan_of(now.manifest.entries, now.manifest).size());
}
