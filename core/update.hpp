#pragma once
// The updater: brings the install folder to a target build (pack, game executable, runtime
// bundle, loose asset files, install state last) and publishes where it stands as one
// Progress value on a single-value channel that the shell reads.
//
//   auto [updater, progress] = Updater::create(remote, InstallDir(root));
//   // shell: a forwarder thread loops `while (progress.changed()) emit(progress.borrow_and_update());`
//   auto build = updater.apply(std::nullopt);   // blocking; publishes Ready or Failed last
//   // dropping `updater` closes the channel: the forwarder sees the last value, then ends.
//
// Every operation blocks its calling thread; the pack synchronisation and the object
// downloads add their own threads (range workers, reporters, tickers) and join them before
// returning.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/hash.hpp"
#include "common/watch.hpp"
#include "core/error.hpp"
#include "core/install.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack-sync/remote.hpp"
#include "zlvpack/manifest.hpp"

namespace zelv_launcher_core {

// The key of every per-platform lookup in a manifest.
inline constexpr std::string_view PLATFORM = "linux-x86_64";
// The name the manifest version gate speaks of.
inline constexpr std::string_view READER_NAME = "launcher";
// Progress tickers sample this often; the first sample is taken at once.
inline constexpr std::chrono::milliseconds TICK{200};

// Where an update stands.
struct Progress {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct Downloading {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t bytes_per_sec = 0;
        std::optional<std::uint64_t> eta_secs;
        std::uint64_t ranges_done = 0;
        std::uint64_t ranges_total = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct FetchingBinary {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t bytes_per_sec = 0;
        bool operator==(const FetchingBinary&) const = default;
    };
    struct FetchingRuntime {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t bytes_per_sec = 0;
        bool operator==(const FetchingRuntime&) const = default;
    };
    struct Verifying {
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        bool operator==(const Verifying&) const = default;
    };
    struct Installing {
        bool operator==(const Installing&) const = default;
    };
    struct Ready {
        std::string build;
        bool operator==(const Ready&) const = default;
    };
    struct UpToDate {
        std::string build;
        bool operator==(const UpToDate&) const = default;
    };
    struct Failed {
        std::string error;  // the error's display text
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Idle, Checking, Downloading, FetchingBinary, FetchingRuntime, Verifying, Installing,
                               Ready, UpToDate, Failed>;
    Value value;

    // "idle", "checking", "downloading", "fetching_binary", "fetching_runtime", "verifying",
    // "installing", "ready", "up_to_date" or "failed".
    [[nodiscard]] std::string_view state() const;

    bool operator==(const Progress&) const = default;
};

using ProgressSender = zlv::WatchSender<Progress>;
using ProgressReceiver = zlv::WatchReceiver<Progress>;
// Sees every value published, in order, from whichever thread publishes it. For tests and
// diagnostics; the channel itself keeps only the newest value.
using ProgressObserver = std::function<void(const Progress&)>;

// The publishing end shared by the updater, the pack sink and the tickers: the channel's
// sender, and an optional observer.
struct ProgressOut {
    ProgressSender tx;
    ProgressObserver observer;

    // Replaces the channel's value; dropped silently when no receiver is left.
    void send(Progress p) const;
};

// Transfer rate over a window of about the last 3 seconds of samples.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Rate {
        std::uint64_t bytes_per_sec = 0;
        std::optional<std::uint64_t> eta_secs;
        bool operator==(const Rate&) const = default;
    };

    explicit RateMeter(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

    // Records (now, done) and returns the rate since the oldest kept sample, with an estimate
    // of the seconds left when there is one. Rate 0 until half a second has passed or while
    // `done` is not above the oldest kept sample.
    Rate sample(std::uint64_t done, std::uint64_t total);

private:
    Now now_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// The pack synchroniser's progress sink: Downloading with rate and estimate, Verifying as is.
class PackProgress final : public zlvpack_sync::ProgressSink {
public:
    explicit PackProgress(ProgressOut out, RateMeter::Now now = [] { return RateMeter::Clock::now(); })
        : out_(std::move(out)), meter_(std::move(now)) {}

    void report(const zlvpack_sync::SyncProgress& progress) override;

private:
    ProgressOut out_;
    std::mutex mutex_;
    RateMeter meter_;
};

// The runtime-bundle plan of one update.
struct CefPlan {
    std::string key;                              // object key of the bundle
    std::string blake3;                           // hash text of the whole bundle object
    std::uint64_t len = 0;                        // size of the bundle object
    std::vector<zlvpack::ManifestEntry> extract;  // bundle files to write
    std::vector<std::string> remove;              // installed runtime files to delete, sorted

    // Nothing to write and nothing to delete: the installed runtime is complete and current.
    [[nodiscard]] bool empty() const { return extract.empty() && remove.empty(); }
    bool operator==(const CefPlan&) const = default;
};

// Files of the installed build that are gone or unusable, found with one stat per file: the
// game executable (missing, not a regular file of the record's raw length, or without any
// execute bit) and the loose asset files (missing, or not a regular file of the entry's raw
// length). An update to the same build puts them back: the executable is fetched again, the
// assets are written from the installed pack. Without this the launch refuses a missing or
// emptied executable while every update says the build is up to date.
struct InstallRepair {
    std::optional<zlvpack::BinaryInfo> binary;   // the installed executable's record, when it is damaged
    std::vector<zlvpack::ManifestEntry> assets;  // loose assets to write again

    [[nodiscard]] bool empty() const { return !binary && assets.empty(); }
    // How many files are put back.
    [[nodiscard]] std::uint64_t files() const { return (binary ? 1 : 0) + assets.size(); }
    // What putting them back downloads: the executable object, when it is fetched again.
    [[nodiscard]] std::uint64_t download_bytes() const { return binary ? binary->stored_len : 0; }
    bool operator==(const InstallRepair&) const = default;
};

// What the dry run found.
struct UpdateCheck {
    std::optional<std::string> installed;  // the installed build, none when nothing is installed
    std::string target;                    // the target manifest's build
    zlvpack::Delta delta;
    std::vector<zlvpack::Range> ranges;  // planned as the synchroniser plans a fresh download
    std::optional<CefPlan> plan;
    // When the target build is installed with its whole pack: the files the update repairs.
    // Empty for an update to another build, which writes the executable and the assets anyway.
    InstallRepair repair;
};

// The decompressed executable, ready for the commit.
struct FetchedBinary {
    std::string exec;
    std::string bytes;
};

// The digest of the file when it is a regular file of exactly `expected_len` bytes; none on
// any failure (missing, other type or size, unreadable).
std::optional<zlv::Digest> hash_if_present(const std::filesystem::path& path, std::uint64_t expected_len);

class Updater {
public:
    // A new updater and the receiving end of its progress channel, which starts at Idle.
    static std::pair<Updater, ProgressReceiver> create(zlvpack_sync::Remote remote, InstallDir install,
                                                       ProgressObserver observer = {});

    [[nodiscard]] const zlvpack_sync::Remote& remote() const { return *remote_; }
    [[nodiscard]] const InstallDir& install() const { return *install_; }

    // Publishes a value; never fails (with no receiver left the value is dropped).
    void emit(Progress p) const { out_.send(std::move(p)); }

    // Starts a ticker that publishes make(done, total, bytes_per_sec) from `counter` now and
    // then every TICK until it is stopped with zlvpack_sync::stop.
    [[nodiscard]] std::jthread spawn_object_ticker(
            std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::uint64_t total,
            std::function<Progress(std::uint64_t, std::uint64_t, std::uint64_t)> make) const;
    // The object ticker publishing FetchingRuntime.
    [[nodiscard]] std::jthread spawn_runtime_ticker(std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                                                    std::uint64_t total) const;

    // ---- Planning ----

    // The manifest of `build`, or of the latest build; refused when this launcher cannot use it.
    [[nodiscard]] Result<zlvpack::Manifest> target_manifest(const std::optional<std::string>& build,
                                                            std::stop_token stop = {}) const;
    // Which runtime files to write and delete; none when the target ships no runtime here.
    [[nodiscard]] std::optional<CefPlan> plan_cef(const zlvpack::Manifest& target,
                                                  const zlvpack::Manifest* installed) const;
    // Whether the target build is installed with a pack of its full length: then an update
    // only repairs (runtime files, the executable, loose assets) and never touches the pack.
    [[nodiscard]] bool is_current(const std::optional<InstallState>& state, const zlvpack::Manifest& target) const;
    // The damaged files of the installed build (see InstallRepair); one stat per file, nothing
    // is opened or hashed.
    [[nodiscard]] InstallRepair plan_repair(const zlvpack::Manifest& installed) const;
    // The bytes an update writes: the pack still to be written, the executable object and its
    // decompressed form, the runtime bundle and what is extracted from it.
    [[nodiscard]] std::uint64_t space_needed(std::uint64_t pack_len, const CefPlan* plan,
                                             const zlvpack::BinaryInfo* bin) const;
    // Whether the install folder's file system holds space_needed plus the headroom.
    [[nodiscard]] Result<void> check_space(std::uint64_t pack_len, const CefPlan* plan,
                                           const zlvpack::BinaryInfo* bin) const;
    // The same decision for a known amount of free space (none: unknown, which passes).
    [[nodiscard]] Result<void> check_space(std::uint64_t pack_len, const CefPlan* plan, const zlvpack::BinaryInfo* bin,
                                           std::optional<std::uint64_t> free) const;
    // The dry run: publishes Checking and writes nothing.
    [[nodiscard]] Result<UpdateCheck> check(const std::optional<std::string>& build, std::stop_token stop = {}) const;

    // ---- The run ----

    // Brings the install to the target build and publishes Ready or Failed last. After a
    // failed verification of the rebuilt pack the partial pack and its resume state go.
    Result<std::string> apply(const std::optional<std::string>& build, std::stop_token stop = {}) const;

    [[nodiscard]] Result<FetchedBinary> fetch_binary(const zlvpack::BinaryInfo& bin, std::stop_token stop = {}) const;
    // The path of a verified bundle object ("cef.download"), none when nothing is to be extracted.
    [[nodiscard]] Result<std::optional<std::filesystem::path>> fetch_cef(const CefPlan& plan,
                                                                         std::stop_token stop = {}) const;
    [[nodiscard]] Result<void> apply_cef(const CefPlan& plan, const std::optional<std::filesystem::path>& bundle) const;
    [[nodiscard]] Result<void> materialize_assets(const zlvpack::Delta& delta) const;
    // Before anything installed is replaced: the rebuilt pack opens with the pack reader and
    // the assets it will write out decode (else `discard_partial` is set: the pack is no
    // use), and every runtime file to extract is in the bundle and decodes.
    [[nodiscard]] Result<void> precommit(const zlvpack::Delta& delta, const CefPlan* plan,
                                         const std::optional<std::filesystem::path>& bundle, bool& discard_partial) const;
    // Every runtime file to extract is in the downloaded bundle and decodes.
    [[nodiscard]] Result<void> check_bundle(const CefPlan& plan, const std::optional<std::filesystem::path>& bundle) const;

private:
    Updater(std::shared_ptr<const zlvpack_sync::Remote> remote, std::shared_ptr<const InstallDir> install,
            ProgressOut out)
        : remote_(std::move(remote)), install_(std::move(install)), out_(std::move(out)) {}

    Result<std::string> apply_inner(const std::optional<std::string>& build, std::stop_token stop,
                                    bool& discard_partial) const;

    std::shared_ptr<const zlvpack_sync::Remote> remote_;
    std::shared_ptr<const InstallDir> install_;
    ProgressOut out_;
};

}  // namespace zelv_launcher_core
