// The content-server client against the in-process server: object URLs, the retry
// schedule and its texts, whole-object downloads, and ranged downloads that resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "helpers.hpp"
#include "testing/log_capture.hpp"
#include "testing/build_maker.hpp"
#include "testing/content_server.hpp"
#include "testing/noise.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/remote.hpp"

using namespace std::chrono_literals;
using zlv::testing::client_options;
using zlv::testing::ContentServer;
using zlv::testing::Fault;
using zlv::testing::noise;
using zlv::testing::TempDir;
using namespace zlvpack_sync;

namespace {

constexpr auto kRetry = 20ms;

struct RemoteTest : ::testing::Test {
    ContentServer server;
    TempDir tmp;
    zlv::testing::LogCapture logs;
    Remote remote = Remote::with_client(server.base_url(), http_client(client_options())).with_retry_delay(kRetry);

    std::vector<std::string> attempt_warnings() const { return logs.messages("WARN", "zlvpack_sync::remote"); }
};

}  // namespace

TEST(Remote, BaseAndObjectUrls) {
    auto client = http_client();
    struct Case {
        std::string base, want;
    };
    for (const auto& c : {Case{"http://cdn.example/game//", "http://cdn.example/game"}, Case{"http://h", "http://h"},
                          Case{"http://h/", "http://h"}, Case{"///", ""}}) {
        auto r = Remote::with_client(c.base, client);
        EXPECT_EQ(r.base(), c.want);
        EXPECT_EQ(r.url("builds/b1/manifest.json"), c.want + "/builds/b1/manifest.json");
    }
    EXPECT_EQ(manifest_key("2024.05.1"), "builds/2024.05.1/manifest.json");
}

TEST_F(RemoteTest, LatestAndManifests) {
    zlv::testing::BuildSpec spec;
    spec.build = "b7";
    spec.files = {{"a", "1"}};
    auto build = zlv::testing::make_build(spec);
    server.put("latest.json", R"({"build":"b7","manifest":"builds/b7/manifest.json","extra":1})");
    server.put(build.manifest_key, build.manifest_json);

    auto latest = remote.latest();
    ASSERT_TRUE(latest) << latest.error().display();
    EXPECT_EQ(*latest, (Latest{"b7", "builds/b7/manifest.json"}));
    auto by_key = remote.manifest(latest->manifest);
    ASSERT_TRUE(by_key) << by_key.error().display();
    EXPECT_EQ(*by_key, build.manifest);
    auto by_build = remote.manifest_for_build("b7");
    ASSERT_TRUE(by_build);
    EXPECT_EQ(*by_build, build.manifest);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(attempt_warnings().empty()) << ::testing::PrintToString(attempt_warnings());
}

TEST_F(RemoteTest, RetryScheduleAndTexts) {
    const std::string key = "builds/b9/manifest.json";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<SyncResult<void>()> call;
        std::size_t requests;
        SyncError::Kind kind;
        std::string text;  // a regular expression
        std::size_t warnings;
    };
    auto as_void = [](auto r) -> SyncResult<void> {
        if (!r) return fail(std::move(r.error()));
        return {};
    };
    const std::string url = server.url(key);
    const std::string latest_url = server.url("latest.json");
    std::vector<Case> cases = {
        // An unpublished build is reported at once: one request, no warning.
        {"unpublished", [&] {}, [&] { return as_void(remote.manifest_for_build("b9")); }, 1, SyncError::Kind::Unusable,
         "no build b9 at " + server.base_url() + ": nothing is published under " + key, 0},
        // A busy server gets three tries; the last error is reported.
        {"busy", [&] { server.put(key, "{}"), server.always(key, Fault::with_status(503)); },
         [&] { return as_void(remote.manifest_for_build("b9")); }, 3, SyncError::Kind::Network,
         "network: HTTP status server error \\(503 Service Unavailable\\) for url \\(" + url + "\\)", 3},
        // A manifest pointer to nothing has no 404 rule.
        {"missing by key", [&] {}, [&] { return as_void(remote.manifest(key)); }, 3, SyncError::Kind::Network,
         "network: HTTP status client error \\(404 Not Found\\) for url \\(" + url + "\\)", 3},
        // A manifest that does not parse is a verification failure, tried three times.
        {"unparsable", [&] { server.put(key, R"({"manifest_version": 3,)"); },
         [&] { return as_void(remote.manifest(key)); }, 3, SyncError::Kind::Verify,
         "verification failed: manifest " + key + ": .* at line 1 column \\d+ \u2014 the download was discarded", 3},
        {"latest without manifest", [&] { server.put("latest.json", R"({"build":"b9"})"); },
         [&] { return as_void(remote.latest()); }, 3, SyncError::Kind::Network, "network: error decoding response body", 3},
        {"latest garbage", [&] { server.put("latest.json", "\x01\x02"); }, [&] { return as_void(remote.latest()); }, 3,
         SyncError::Kind::Network, "network: error decoding response body", 3},
    };
    for (auto& c : cases) {
        server.remove(key);
        server.remove("latest.json");
        server.clear_faults(key);
        server.clear_log();
        zlv::testing::LogCapture case_logs;
        c.setup();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.call();
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(std::regex_match(r.error().display(), std::regex(c.text))) << c.name << ": " << r.error().display();
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(case_logs.messages("WARN", "zlvpack_sync::remote").size(), c.warnings) << c.name;
        if (c.requests == 3) {
            EXPECT_GE(took, kRetry + 2 * kRetry) << c.name;  // 0.5 s then 1 s, scaled
        }
    }
}

TEST_F(RemoteTest, StatusSequenceRecovers) {
    server.put("latest.json", R"({"build":"b1","manifest":"m"})");
    server.script("latest.json", {Fault::with_status(503), Fault::with_status(503)});
    auto r = remote.latest();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->manifest, "m");
    EXPECT_EQ(server.requests().size(), 3u);
    const auto warnings = attempt_warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "latest.json: attempt 1 failed: network: HTTP status server error (503 Service Unavailable) "
                           "for url (" + server.url("latest.json") + ")");
    EXPECT_TRUE(warnings[1].starts_with("latest.json: attempt 2 failed: "));
}

TEST_F(RemoteTest, FetchToFileRestartsWholeAndKeepsTheCounterHonest) {
    const std::string data = noise(300000);
    server.put("bin/zelvane.zst", data);
    // The first attempt breaks after 100 kB: its bytes come off the counter again.
    server.script("bin/zelvane.zst", {Fault::close_after(100000)});
    std::atomic<std::uint64_t> counter{1000};  // someone else's bytes stay
    auto d = remote.fetch_to_file("bin/zelvane.zst", tmp / "bin.download", counter, data.size());
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(*d, zlv::blake3(data));
    EXPECT_EQ(tmp.read("bin.download"), data);
    EXPECT_EQ(counter.load(), 1000 + data.size());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].range);  // never resumed
    EXPECT_EQ(attempt_warnings().size(), 1u);
}

TEST_F(RemoteTest, FetchToFileFailures) {
    const std::string data = noise(5000);
    server.put("obj", data);
    std::atomic<std::uint64_t> counter{0};
    // An error status writes nothing.
    server.always("obj", Fault::with_status(500));
    auto st = remote.fetch_to_file("obj", tmp / "out", counter, data.size());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "network: HTTP status server error (500 Internal Server Error) for url (" + server.url("obj") + ")");
    EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
    // A server that sends more than the object's length cannot fill the disk.
    server.clear_faults("obj");
    server.always("obj", Fault::extra(1 << 20));
    auto longer = remote.fetch_to_file("obj", tmp / "out", counter, data.size());
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().display(), "network: obj: the object is longer than the expected 5000 bytes");
    EXPECT_LE(std::filesystem::file_size(tmp / "out"), data.size());
    EXPECT_LE(counter.load(), data.size());
    EXPECT_EQ(server.requests().size(), 6u);
    // A destination that cannot be created is an I/O error.
    server.clear_faults("obj");
    tmp.write("file", "x");
    auto io = remote.fetch_to_file("obj", tmp / "file" / "out", counter, data.size());
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), SyncError::Kind::Io);
}

namespace {

struct RangeFixture : RemoteTest {
    std::string volume = noise(800000, 7);
    zlv::File file;
    std::filesystem::path path;

    void SetUp() override {
        server.put("builds/b1/pack.000", volume);
        path = tmp / "game.zlvp.partial";
        file = std::move(zlv::File::open_rw(path).value());
        ASSERT_TRUE(file.set_len(1000000));
    }
    // A range of the volume placed at pack offset 1000 + its offset in the volume.
    RangeTask task(std::uint64_t in_volume, std::uint64_t len) const {
        return RangeTask{"builds/b1/pack.000", in_volume, 1000 + in_volume, len};
    }
    std::string written(std::uint64_t offset, std::uint64_t len) const {
        std::string out(len, '\0');
        EXPECT_TRUE(file.read_exact_at(std::as_writable_bytes(std::span(out)), offset));
        return out;
    }
    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.range.value_or("none"));
        return out;
    }
};

}  // namespace

TEST_F(RangeFixture, ResumesInsideTheRangeAfterAnEarlyClose) {
    // Closes after 300 kB of a 700 kB range: the next attempt asks from there.
    server.script("builds/b1/pack.000", {Fault::close_after(300000)});
    std::atomic<std::uint64_t> bytes{0};
    auto r = remote.read_range_into(task(50000, 700000), file, bytes);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=50000-749999", "bytes=350000-749999"}));
    EXPECT_EQ(bytes.load(), 700000u);  // nothing counted twice
    EXPECT_EQ(written(51000, 700000), volume.substr(50000, 700000));
    const auto warnings = attempt_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("builds/b1/pack.000: range 50000+700000: attempt 1 failed after 300000 bytes: "
                                        "network: request or response body error for url ("))
        << warnings[0];
}

TEST_F(RangeFixture, StalledBodyTimesOutAndResumes) {
    // The stall outlasts the time-out by far; the time-out is long enough that the resumed
    // attempt's slow but normal answer on a loaded machine does not time out as well.
    server.script("builds/b1/pack.000", {Fault::stall_body(1000, 60s)});
    auto impatient = Remote::with_client(server.base_url(), http_client(client_options(3s))).with_retry_delay(kRetry);
    std::atomic<std::uint64_t> bytes{0};
    auto r = impatient.read_range_into(task(0, 5000), file, bytes);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=0-4999", "bytes=1000-4999"}));
    EXPECT_EQ(written(1000, 5000), volume.substr(0, 5000));
}

TEST_F(RangeFixture, FailuresAfterThreeAttempts) {
    const std::string key = "builds/b1/pack.000";
    struct Case {
        const char* name;
        std::vector<Fault> script;
        std::string text;  // regular expression of the display text
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"whole object instead of a range", {Fault::ignore_range(), Fault::ignore_range(), Fault::ignore_range()},
         "network: " + key + ": expected 206 for a range request, got 200 OK",
         {"bytes=100-1099", "bytes=100-1099", "bytes=100-1099"}},
        {"error status", {Fault::with_status(503), Fault::with_status(503), Fault::with_status(503)},
         "network: " + key + ": expected 206 for a range request, got 503 Service Unavailable",
         {"bytes=100-1099", "bytes=100-1099", "bytes=100-1099"}},
        // Each short answer is kept; the next asks only for the rest.
        {"short bodies", {Fault::short_body(100), Fault::short_body(100), Fault::short_body(100)},
         "network: " + key + ": range 100\\+1000 returned 300 bytes",
         {"bytes=100-1099", "bytes=200-1099", "bytes=300-1099"}},
        // Extra bytes: the overrunning piece is not written, so nothing is kept.
        {"extra bytes", {Fault::extra(10), Fault::extra(10), Fault::extra(10)},
         "network: " + key + ": range 100\\+1000 overran by ([1-9]|10) bytes",
         {"bytes=100-1099", "bytes=100-1099", "bytes=100-1099"}},
    };
    for (const auto& c : cases) {
        server.clear_log();
        server.script(key, c.script);
        zlv::testing::LogCapture case_logs;
        ASSERT_TRUE(file.write_all_at(std::string(3000, '\0'), 1000));
        std::atomic<std::uint64_t> bytes{0};
        auto r = remote.read_range_into(task(100, 1000), file, bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(std::regex_match(r.error().display(), std::regex(c.text))) << c.name << ": " << r.error().display();
        EXPECT_EQ(ranges_asked(), c.asked) << c.name;
        EXPECT_EQ(case_logs.messages("WARN", "zlvpack_sync::remote").size(), 3u) << c.name;
        if (std::string(c.name) == "extra bytes") {
            EXPECT_EQ(written(1100, 1000), std::string(1000, '\0'));
        }
        if (std::string(c.name) == "short bodies") {
            EXPECT_EQ(written(1100, 300), volume.substr(100, 300));
        }
    }
}

TEST_F(RangeFixture, WrongRangeAndWriteFailures) {
    // A resumed attempt answered with the range's first bytes again would put them in the
    // wrong place.
    server.script("builds/b1/pack.000", {Fault::close_after(300), Fault::from_start(), Fault::from_start()});
    std::atomic<std::uint64_t> bytes{0};
    auto lying = remote.read_range_into(task(0, 1000), file, bytes);
    ASSERT_FALSE(lying);
    EXPECT_EQ(lying.error().display(),
              "network: builds/b1/pack.000: asked for bytes 300-999, got bytes 0-699/800000");
    EXPECT_EQ(bytes.load(), 300u);
    EXPECT_EQ(written(1000, 300), volume.substr(0, 300));
    // A file that cannot be written is not retried.
    auto ro = zlv::File::open_read(path);
    ASSERT_TRUE(ro);
    server.clear_log();
    auto r = remote.read_range_into(task(0, 100), *ro, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: Bad file descriptor (os error 9)");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RangeFixture, CancelledWhileWaiting) {
    server.always("builds/b1/pack.000", Fault::stall_head(60s));
    auto slow = Remote::with_client(server.base_url(), http_client()).with_retry_delay(5s);
    std::stop_source stop;
    std::jthread canceller([&] {
        // Cancels while the first attempt is in progress.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (server.requests_for("builds/b1/pack.000").empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        stop.request_stop();
    });
    std::atomic<std::uint64_t> bytes{0};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = slow.read_range_into(task(0, 100), file, bytes, stop.get_token());
    ASSERT_FALSE(r);
    // Well below the stall and the client's 30 s read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_TRUE(attempt_warnings().empty());
}

TEST_F(RemoteTest, OversizedDocumentsAreRefusedAtOnce) {
    zlv::testing::BuildSpec spec;
    spec.build = "b7";
    spec.files = {{"a", "1"}};
    const auto build = zlv::testing::make_build(spec);
    // Valid documents announcing one byte more than their caps (latest.json padded with
    // blanks; a manifest followed by extra bytes the server makes up as it sends them, so
    // that no test holds half a gigabyte): refused from the announced length, in one
    // request each, never read whole.
    const std::string latest = R"({"build":"b7","manifest":")" + build.manifest_key + R"("})";
    const auto manifest_over = Fault::extra(MAX_MANIFEST_LEN + 1 - build.manifest_json.size());
    struct Case {
        const char* name;
        std::string key;
        std::string body;
        std::optional<Fault> fault;
        std::function<SyncResult<void>()> call;
        std::uint64_t cap;
    };
    auto as_void = [](auto r) -> SyncResult<void> {
        if (!r) return fail(std::move(r.error()));
        return {};
    };
    const Case cases[] = {
        {"latest", "latest.json", latest + std::string(MAX_LATEST_LEN + 1 - latest.size(), ' '), std::nullopt,
         [&] { return as_void(remote.latest()); }, MAX_LATEST_LEN},
        {"manifest by key", build.manifest_key, build.manifest_json, manifest_over,
         [&] { return as_void(remote.manifest(build.manifest_key)); }, MAX_MANIFEST_LEN},
        {"manifest by build", build.manifest_key, build.manifest_json, manifest_over,
         [&] { return as_void(remote.manifest_for_build("b7")); }, MAX_MANIFEST_LEN},
    };
    for (const auto& c : cases) {
        server.put(c.key, c.body);
        server.clear_faults(c.key);
        if (c.fault) server.always(c.key, *c.fault);
        server.clear_log();
        auto r = c.call();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), SyncError::Kind::Unusable) << c.name;
        EXPECT_EQ(r.error().display(), fmt::format("{}: the document is larger than {} bytes; refusing it", c.key, c.cap))
            << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
    // At the cap itself "latest.json" is read.
    server.put("latest.json", latest + std::string(MAX_LATEST_LEN - latest.size(), ' '));
    EXPECT_TRUE(remote.latest());
}

// The manifest cap holds the largest builds with room to spare: 500,000 entries with
// 200-byte paths and wide numbers in the indented layout, twice over. Its size is worked
// out from two small manifests of that shape, since building it would take a quarter of a
// gigabyte. And a manifest of more than 8 MiB is read whole.
TEST_F(RemoteTest, ManifestCapHoldsHalfAMillionLongPaths) {
    const auto text_of = [](std::size_t entries) {
        zlvpack::Manifest m;
        m.build = "2031.12.24-release-candidate-7";
        m.pack = {999999999999, std::string(64, 'f'), 67108864, {}};
        for (std::size_t i = 0; i < entries; ++i) {
            std::string path = fmt::format("assets/zone-{:03}/props/", i / 2000);
            path += std::string(200 - path.size() - 12, 'p') + fmt::format("-{:07}.dds", i);
            m.entries.push_back({std::move(path), 999999999999, 4294967295, 4294967295, 1, std::string(64, 'f')});
        }
        return m.to_json().size();
    };
    const std::size_t small = text_of(1000);
    const std::size_t per_entry = (text_of(2000) - small) / 1000;
    const std::uint64_t half_million = small + 499000 * per_entry;
    EXPECT_GE(MAX_MANIFEST_LEN, 2 * half_million) << per_entry << " bytes per entry";

    zlv::testing::BuildSpec spec;
    spec.build = "b8";
    spec.files = {{"a", "1"}};
    const auto build = zlv::testing::make_build(spec);
    const std::size_t big = std::size_t{9} << 20;
    server.put(build.manifest_key, build.manifest_json + std::string(big - build.manifest_json.size(), '\n'));
    for (auto read : {std::function([&] { return remote.manifest(build.manifest_key); }),
                      std::function([&] { return remote.manifest_for_build("b8"); })}) {
        server.clear_log();
        auto m = read();
        ASSERT_TRUE(m) << m.error().display();
        EXPECT_EQ(*m, build.manifest);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}
