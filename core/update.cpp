#include "core/update.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/io.hpp"
#include "common/log.hpp"
#include "common/quoted.hpp"
#include "zlvpack-sync/fileio.hpp"
#include "zlvpack-sync/sync.hpp"
#include "zlvpack/format.hpp"
#include "zlvpack/reader.hpp"

namespace zelv_launcher_core {

namespace {

constexpr std::string_view LOG_TARGET = "zelv_launcher_core::update";
constexpr std::string_view ASSETS = "assets/";

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Metadata following symbolic links: a regular file of exactly `len` bytes.
bool regular_file_of(const std::filesystem::path& path, std::uint64_t len) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == len;
}

// The same for a path below the install folder, resolved without following any link: a link
// is never taken for an installed file.
bool regular_file_below(const zlv::IoResult<zlv::Beneath>& root, std::string_view rel, std::uint64_t len) {
    if (!root) return false;
    auto st = root->lstat(rel);
    return st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == len;
}

// Why the game executable below the install folder, looked at without following a link,
// is not the record's: none when it is a regular file of the record's raw length with an
// execute bit. Anything else cannot be started (an emptied file keeps its mode) and is
// fetched again. The text speaks of the executable as "it", for a player to read.
std::optional<std::string> executable_fault(const zlv::IoResult<zlv::Beneath>& root, const zlvpack::BinaryInfo& bin) {
    if (!root) return root.error().display();
    auto st = root->lstat(bin.exec);
    if (!st) return st.error().not_found() ? std::string("it is missing") : st.error().display();
    if (!S_ISREG(st->st_mode)) return std::string("it is not a regular file");
    if (static_cast<std::uint64_t>(st->st_size) != bin.raw_len) {
        return fmt::format("it holds {} bytes where the build lists {}", st->st_size, bin.raw_len);
    }
    if ((st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return std::string("it has no permission to run (does the install folder's drive keep execute permissions?)");
    }
    return std::nullopt;
}

// Deletes one stale file below the install folder; a missing file is silent, and nothing is
// deleted through a link.
void remove_stale(const zlv::IoResult<zlv::Beneath>& root, std::string_view rel, std::string_view done_message) {
    if (!root) {
        zlv::log::warn(LOG_TARGET, "could not remove stale {}: {}", rel, root.error().display());
        return;
    }
    auto gone = root->unlink(rel);
    if (gone) {
        zlv::log::info(LOG_TARGET, "{}{}", done_message, rel);
    } else if (!gone.error().not_found()) {
        zlv::log::warn(LOG_TARGET, "could not remove stale {}: {}", rel,
                       gone.error().code == ELOOP ? gone.error().display() : zlv::os_error_text(gone.error().code));
    }
}

// Decompresses the executable into at most `raw_len` bytes. The buffer grows with the
// output actually produced, so a manifest that claims a huge raw_len cannot make the
// launcher allocate it up front; output beyond raw_len fails as zstd's own "too small".
std::expected<std::string, std::string> decompress_at_most(std::string_view src, std::uint64_t raw_len) {
    // An empty object holds no frame and decodes to nothing, as a one-shot decompression
    // says; the raw hash then decides.
    if (src.empty()) return std::string();
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) return std::unexpected(std::string(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
    const auto truncated = [] { return std::unexpected(std::string(ZSTD_getErrorString(ZSTD_error_srcSize_wrong))); };
    std::string out;
    std::size_t produced = 0;
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    std::size_t ret = 1;
    while (!(in.pos == in.size && ret == 0)) {
        if (produced == out.size() && out.size() >= raw_len) {
            // No room left: whatever the frames still hold must decode to nothing.
            char probe = 0;
            ZSTD_outBuffer o{&probe, 1, 0};
            ret = ZSTD_decompressStream(dctx.get(), &o, &in);
            if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
            if (o.pos != 0) return std::unexpected(std::string(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
            if (in.pos == in.size && ret != 0) return truncated();
            continue;
        }
        if (produced == out.size()) {
            const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, ZSTD_DStreamOutSize());
            out.resize(static_cast<std::size_t>(std::min(grown, raw_len)));
        }
        ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
        ret = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
        produced += o.pos;
        if (in.pos == in.size && ret != 0 && o.pos < o.size) return truncated();
    }
    out.resize(produced);
    return out;
}

// A path from the stored install state that is about to be deleted: it must be a sound
// entry path and none of the launcher's own files.
bool removable(std::string_view path) {
    if (zlvpack::check_path(path) && !is_launcher_path(path)) return true;
    zlv::log::warn(LOG_TARGET, "not removing {}: it is not a game file inside the install folder", path);
    return false;
}

}  // namespace

// ---- Progress ------------------------------------------------------------------------------

std::string_view Progress::state() const {
    static constexpr std::string_view names[] = {"idle",      "checking",   "downloading", "fetching_binary",
                                                 "fetching_runtime", "verifying", "installing", "ready",
                                                 "up_to_date", "failed"};
    return names[value.index()];
}

void ProgressOut::send(Progress p) const {
    if (observer) observer(p);
    tx.send(std::move(p));
}

RateMeter::Rate RateMeter::sample(std::uint64_t done, std::uint64_t total) {
    using namespace std::chrono;
    const auto now = now_();
    samples_.emplace_back(now, done);
    while (samples_.size() > 2 && now - samples_.front().first > seconds(3)) samples_.pop_front();
    const auto [base_at, base_done] = samples_.front();
    const auto span = now > base_at ? now - base_at : Clock::duration::zero();
    const auto whole = duration_cast<seconds>(span);
    const double elapsed =
            static_cast<double>(whole.count()) + static_cast<double>(duration_cast<nanoseconds>(span - whole).count()) / 1e9;
    if (done <= base_done || elapsed < 0.5) return {};
    const double r = static_cast<double>(done - base_done) / elapsed;
    std::uint64_t rate = 0;
    if (r >= 18446744073709551616.0) {
        rate = std::numeric_limits<std::uint64_t>::max();
    } else if (r > 0) {  // also false for NaN
        rate = static_cast<std::uint64_t>(r);
    }
    Rate out{rate, std::nullopt};
    if (done < total && rate > 0) out.eta_secs = std::max<std::uint64_t>((total - done) / rate, 1);
    return out;
}

void PackProgress::report(const zlvpack_sync::SyncProgress& progress) {
    using zlvpack_sync::SyncProgress;
    if (const auto* v = std::get_if<SyncProgress::Verifying>(&progress.value)) {
        out_.send(Progress{Progress::Verifying{v->done_bytes, v->total_bytes}});
        return;
    }
    const auto& d = std::get<SyncProgress::Downloading>(progress.value);
    RateMeter::Rate rate;
    {
        std::lock_guard lock(mutex_);
        rate = meter_.sample(d.done_bytes, d.total_bytes);
    }
    out_.send(Progress{Progress::Downloading{d.done_bytes, d.total_bytes, rate.bytes_per_sec, rate.eta_secs,
                                             d.ranges_done, d.ranges_total}});
}

// ---- Updater: channel and tickers ----------------------------------------------------------

std::pair<Updater, ProgressReceiver> Updater::create(zlvpack_sync::Remote remote, InstallDir install,
                                                     ProgressObserver observer) {
    auto [tx, rx] = zlv::watch_channel<Progress>(Progress{Progress::Idle{}});
    Updater updater(std::make_shared<const zlvpack_sync::Remote>(std::move(remote)),
                    std::make_shared<const InstallDir>(std::move(install)), ProgressOut{std::move(tx), std::move(observer)});
    return {std::move(updater), std::move(rx)};
}

std::jthread Updater::spawn_object_ticker(std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                                          std::uint64_t total,
                                          std::function<Progress(std::uint64_t, std::uint64_t, std::uint64_t)> make) const {
    auto tick = [out = out_, counter = std::move(counter), total, make = std::move(make),
                 meter = std::make_shared<RateMeter>()] {
        const std::uint64_t done = counter->load(std::memory_order_relaxed);
        out.send(make(done, total, meter->sample(done, total).bytes_per_sec));
    };
    // The first tick runs at once, so even a download that ends at once has been shown.
    return zlvpack_sync::start_ticker(TICK, std::move(tick));
}

std::jthread Updater::spawn_runtime_ticker(std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                                           std::uint64_t total) const {
    return spawn_object_ticker(std::move(counter), total, [](std::uint64_t done, std::uint64_t all, std::uint64_t rate) {
        return Progress{Progress::FetchingRuntime{done, all, rate}};
    });
}

// ---- Planning ------------------------------------------------------------------------------

std::optional<zlv::Digest> hash_if_present(const std::filesystem::path& path, std::uint64_t expected_len) {
    if (!regular_file_of(path, expected_len)) return std::nullopt;
    auto file = zlv::File::open_read(path);
    if (!file) return std::nullopt;
    auto digest = zlvpack_sync::hash_file(*file);
    if (!digest) return std::nullopt;
    return *digest;
}

Result<zlvpack::Manifest> Updater::target_manifest(const std::optional<std::string>& build,
                                                   std::stop_token stop) const {
    zlvpack_sync::SyncResult<zlvpack::Manifest> manifest = [&]() -> zlvpack_sync::SyncResult<zlvpack::Manifest> {
        if (build) return remote_->manifest_for_build(*build, stop);
        auto latest = remote_->latest(stop);
        if (!latest) return std::unexpected(std::move(latest.error()));
        return remote_->manifest(latest->manifest, stop);
    }();
    if (!manifest) return fail(LauncherError::from(std::move(manifest.error())));
    if (auto ok = zlvpack_sync::ensure_readable(*manifest, READER_NAME); !ok) return fail(LauncherError::from(std::move(ok.error())));
    return std::move(*manifest);
}

std::optional<CefPlan> Updater::plan_cef(const zlvpack::Manifest& target, const zlvpack::Manifest* installed) const {
    const auto found = target.cef.find(std::string(PLATFORM));
    if (found == target.cef.end()) {
        zlv::log::warn(LOG_TARGET, "build {} carries no {} CEF runtime (manifest v{}); the game will run without its GUI layer",
                       target.build, PLATFORM, target.manifest_version);
        return std::nullopt;
    }
    const zlvpack::CefInfo& want = found->second;
    const zlvpack::CefInfo* have = nullptr;
    if (installed) {
        const auto it = installed->cef.find(std::string(PLATFORM));
        if (it != installed->cef.end()) have = &it->second;
    }
    auto diff = zlvpack::cef_diff(have, want);
    CefPlan plan{want.key, want.blake3, want.len, {}, std::move(diff.removed)};
    std::set<std::string_view> changed;
    for (const auto* e : diff.changed) {
        plan.extract.push_back(*e);
        changed.insert(e->path);
    }
    std::size_t repaired = 0;
    const auto root = zlv::Beneath::open(install_->root());
    for (const auto& e : want.entries) {
        if (changed.contains(e.path)) continue;
        if (!regular_file_below(root, e.path, e.raw_len)) {
            plan.extract.push_back(e);
            ++repaired;
        }
    }
    if (repaired > 0) zlv::log::info(LOG_TARGET, "{} installed runtime files are missing or wrong", repaired);
    return plan;
}

bool Updater::is_current(const std::optional<InstallState>& state, const zlvpack::Manifest& target) const {
    if (!state || state->build != target.build) return false;
    auto len = zlv::file_len(install_->pack_path());
    return len && *len == state->manifest.pack.len;
}

InstallRepair Updater::plan_repair(const zlvpack::Manifest& installed) const {
    InstallRepair out;
    const auto root = zlv::Beneath::open(install_->root());
    // The launch starts the installed record's executable; a name that may not be joined to the
    // folder is left to the launch, which refuses it with its own text.
    if (const auto bin = installed.binaries.find(std::string(PLATFORM));
        bin != installed.binaries.end() && check_exec_name(bin->second.exec)) {
        if (const auto why = executable_fault(root, bin->second)) {
            out.binary = bin->second;
            zlv::log::info(LOG_TARGET, "the game executable {} is fetched again: {}", bin->second.exec,
                           *why);
        }
    }
    // The test materialize_assets makes, so that what is found here is what it writes.
    for (const auto& e : installed.entries) {
        if (e.path.size() <= ASSETS.size() || !e.path.starts_with(ASSETS) || !zlvpack::check_path(e.path)) continue;
        if (!regular_file_below(root, e.path, e.raw_len)) out.assets.push_back(e);
    }
    if (!out.assets.empty()) zlv::log::info(LOG_TARGET, "{} loose asset files are missing or wrong", out.assets.size());
    return out;
}

std::uint64_t Updater::space_needed(std::uint64_t pack_len, const CefPlan* plan, const zlvpack::BinaryInfo* bin) const {
    std::uint64_t need = zlvpack_sync::required_bytes(*install_->pack(), pack_len);
    // The downloaded object and the decompressed executable both exist for a moment.
    if (bin) need = add_saturating(need, add_saturating(bin->stored_len, bin->raw_len));
    if (plan && !plan->extract.empty()) {
        need = add_saturating(need, plan->len);
        for (const auto& e : plan->extract) need = add_saturating(need, e.raw_len);
    }
    return need;
}

Result<void> Updater::check_space(std::uint64_t pack_len, const CefPlan* plan, const zlvpack::BinaryInfo* bin) const {
    return check_space(pack_len, plan, bin, install_->pack()->available_space());
}

Result<void> Updater::check_space(std::uint64_t pack_len, const CefPlan* plan, const zlvpack::BinaryInfo* bin,
                                  std::optional<std::uint64_t> free) const {
    const std::uint64_t need = space_needed(pack_len, plan, bin);
    if (auto ok = zlvpack_sync::check_space(free, need, install_->root()); !ok) return fail(LauncherError::from(std::move(ok.error())));
    return {};
}

Result<UpdateCheck> Updater::check(const std::optional<std::string>& build, std::stop_token stop) const {
    emit(Progress{Progress::Checking{}});
    auto target = target_manifest(build, stop);
    if (!target) return fail(std::move(target.error()));
    const auto state = install_->state();
    const zlvpack::Manifest* installed = state ? &state->manifest : nullptr;
    UpdateCheck out;
    out.installed = state ? std::optional(state->build) : std::nullopt;
    out.target = target->build;
    out.delta = zlvpack::diff(installed, *target);
    out.ranges = zlvpack::coalesce(out.delta.fetch, zlvpack::MAX_GAP, zlvpack::MAX_RANGE, target->pack.volume_size);
    out.plan = plan_cef(*target, installed);
    if (is_current(state, *target)) out.repair = plan_repair(state->manifest);
    return out;
}

// ---- The run -------------------------------------------------------------------------------

namespace {

// Everything about the target that can be refused without a download, checked before the
// first one starts: a malformed hash text found after the pack download would otherwise cost
// that download, and a name or path that would land on the launcher's own files must never
// be written.
Result<void> precheck(const zlvpack::Manifest* target, const zlvpack::BinaryInfo* bin, const CefPlan* plan) {
    // Refused before anything is downloaded or discarded: an install error, whose text does
    // not claim that a download was thrown away.
    const auto verify = [](zlvpack_sync::SyncError e) { return fail(LauncherError::install(std::move(e).text())); };
    if (target) {
        for (const auto& e : target->entries) {
            if (auto ok = zlvpack_sync::to_entry(e); !ok) return verify(std::move(ok.error()));
        }
        if (auto ok = zlvpack_sync::unhex32(target->pack.blake3, "pack"); !ok) return verify(std::move(ok.error()));
    }
    if (bin) {
        if (auto ok = check_exec_name(bin->exec); !ok) return ok;
        if (auto ok = zlvpack_sync::unhex32(bin->blake3_stored, bin->key); !ok) return verify(std::move(ok.error()));
        if (auto ok = zlvpack_sync::unhex32(bin->blake3_raw, bin->key); !ok) return verify(std::move(ok.error()));
    }
    if (plan && !plan->extract.empty()) {
        if (auto ok = zlvpack_sync::unhex32(plan->blake3, plan->key); !ok) return verify(std::move(ok.error()));
        for (const auto& e : plan->extract) {
            if (auto ok = check_runtime_path(e.path); !ok) return ok;
        }
    }
    // The executable and the runtime files share the install folder's top level: a runtime
    // file (or folder) of the executable's name would replace the game, or the game one of
    // its runtime files. Loose assets cannot clash: they all lie below "assets/", which is
    // neither a runtime path nor an executable name.
    if (target && bin) {
        if (const auto cef = target->cef.find(std::string(PLATFORM)); cef != target->cef.end()) {
            for (const auto& e : cef->second.entries) {
                if (std::string_view(e.path).substr(0, e.path.find('/')) == bin->exec) {
                    return fail(LauncherError::install(
                            fmt::format("the game executable {} is also a runtime file", zlv::quoted(bin->exec))));
                }
            }
        }
    }
    return {};
}

// Why the installed pack cannot give back these loose assets (it does not open, or one of
// them is not in it or does not decode), or none when it can.
std::optional<std::string> unrestorable(const std::filesystem::path& pack_path,
                                        const std::vector<zlvpack::ManifestEntry>& assets) {
    auto pack = zlvpack::PackReader::open(pack_path);
    if (!pack) return pack.error().display();
    for (const auto& e : assets) {
        auto bytes = pack->read(e.path);
        if (!bytes) return bytes.error().display();
        if (!*bytes) return fmt::format("{}: not in the pack", e.path);
    }
    return std::nullopt;
}

// The assets under "assets/" of `pack` that materialize_assets writes out: the changed ones,
// and those whose installed file is missing or of another size.
std::vector<const zlvpack::Entry*> assets_to_write(const zlvpack::PackReader& pack, const zlvpack::Delta& delta,
                                                   const zlv::IoResult<zlv::Beneath>& root) {
    std::set<std::string_view> changed;
    for (const auto& e : delta.fetch) {
        if (std::string_view(e.path).starts_with(ASSETS)) changed.insert(e.path);
    }
    std::vector<const zlvpack::Entry*> out;
    for (const auto& e : pack.entries_under(ASSETS)) {
        if (changed.contains(e.path) || !regular_file_below(root, e.path, e.raw_len)) out.push_back(&e);
    }
    return out;
}

// Replaces the executable and looks at it again as the next check will. A file system that
// drops execute bits, or a record whose raw length is not the executable's (the raw hash
// alone passed it), would otherwise end this run in success and have every later check plan
// the same repair while the game cannot start.
Result<void> commit_executable(const InstallDir& install, const FetchedBinary& binary, const zlvpack::BinaryInfo& bin,
                               bool repair) {
    // A record whose length is not the executable's is known before anything is replaced: the
    // executable in place, which the installed build still starts, stays.
    if (binary.bytes.size() != bin.raw_len) {
        return fail(LauncherError::install(fmt::format("the game executable {} cannot be installed: it holds {} bytes "
                                                       "where the build lists {}",
                                                       zlv::quoted(bin.exec), binary.bytes.size(), bin.raw_len)));
    }
    if (auto ok = install.commit_binary(binary.exec, binary.bytes); !ok) return ok;
    if (const auto why = executable_fault(zlv::Beneath::open(install.root()), bin)) {
        return fail(LauncherError::install(fmt::format("the game executable {} is {}: {}", zlv::quoted(bin.exec),
                                                       repair ? "still not usable after the repair"
                                                              : "not usable after the update",
                                                       *why)));
    }
    return {};
}

}  // namespace

Result<std::string> Updater::apply(const std::optional<std::string>& build, std::stop_token stop) const {
    bool discard_partial = false;
    auto result = apply_inner(build, stop, discard_partial);
    if (result) {
        emit(Progress{Progress::Ready{*result}});
        return result;
    }
    // Only a rebuilt pack that failed its verification is thrown away; other verification
    // errors (a manifest that does not parse, a malformed hash text) keep what was downloaded.
    if (discard_partial && result.error().kind() == LauncherError::Kind::Verify) install_->clear_partial();
    emit(Progress{Progress::Failed{result.error().display()}});
    return result;
}

Result<std::string> Updater::apply_inner(const std::optional<std::string>& build, std::stop_token stop,
                                         bool& discard_partial) const {
    emit(Progress{Progress::Checking{}});
    auto target_result = target_manifest(build, stop);
    if (!target_result) return fail(std::move(target_result.error()));
    const zlvpack::Manifest& target = *target_result;
    const auto state = install_->state();
    const zlvpack::Manifest* installed = state ? &state->manifest : nullptr;
    const auto delta = zlvpack::diff(installed, target);
    auto plan = plan_cef(target, installed);
    const CefPlan* plan_ptr = plan ? &*plan : nullptr;

    bool up_to_date = is_current(state, target);
    InstallRepair repair;
    if (up_to_date) {
        repair = plan_repair(state->manifest);
        // A pack of the right length that cannot give the assets back is not the installed
        // build's pack after all: the full update rebuilds it, reusing what still verifies.
        if (const auto why = repair.assets.empty() ? std::nullopt : unrestorable(install_->pack_path(), repair.assets)) {
            zlv::log::warn(LOG_TARGET, "the installed game.zlvp cannot restore the loose assets ({}); updating in full",
                           *why);
            up_to_date = false;
            repair = {};
        }
    }
    if (up_to_date && (!plan || plan->empty()) && repair.empty()) {
        emit(Progress{Progress::UpToDate{target.build}});
        return target.build;
    }
    if (up_to_date) {
        // A repair: the pack and the install state stay as they are.
        if (plan && !plan->empty()) {
            zlv::log::info(LOG_TARGET, "runtime repair: {} files to write, {} to remove", plan->extract.size(),
                           plan->remove.size());
        }
        const zlvpack::BinaryInfo* bin = repair.binary ? &*repair.binary : nullptr;
        if (auto ok = precheck(nullptr, bin, plan_ptr); !ok) return fail(std::move(ok.error()));
        if (auto ok = check_space(0, plan_ptr, bin); !ok) return fail(std::move(ok.error()));
        std::optional<FetchedBinary> binary;
        if (bin) {
            auto fetched = fetch_binary(*bin, stop);
            if (!fetched) return fail(std::move(fetched.error()));
            binary = std::move(*fetched);
        }
        std::optional<std::filesystem::path> bundle;
        if (plan) {
            auto fetched = fetch_cef(*plan, stop);
            if (!fetched) return fail(std::move(fetched.error()));
            bundle = std::move(*fetched);
            if (auto ok = check_bundle(*plan, bundle); !ok) return fail(std::move(ok.error()));
        }
        emit(Progress{Progress::Installing{}});
        if (binary) {
            if (auto ok = commit_executable(*install_, *binary, *bin, true); !ok) return fail(std::move(ok.error()));
            binary.reset();
        }
        // With nothing changed, only the missing and wrong-size assets are written.
        if (!repair.assets.empty()) {
            if (auto ok = materialize_assets(zlvpack::Delta{}); !ok) return fail(std::move(ok.error()));
        }
        if (plan) {
            if (auto ok = apply_cef(*plan, bundle); !ok) return fail(std::move(ok.error()));
        }
        emit(Progress{Progress::UpToDate{target.build}});
        return target.build;
    }

    const auto bin_it = target.binaries.find(std::string(PLATFORM));
    const zlvpack::BinaryInfo* bin = bin_it != target.binaries.end() ? &bin_it->second : nullptr;
    if (auto ok = precheck(&target, bin, plan_ptr); !ok) return fail(std::move(ok.error()));
    // A runtime file of the old build that the new executable replaces is not stale.
    if (plan && bin) std::erase(plan->remove, bin->exec);
    if (auto ok = check_space(target.pack.len, plan_ptr, bin); !ok) return fail(std::move(ok.error()));

    auto sink = std::make_shared<PackProgress>(out_);
    if (auto synced = zlvpack_sync::sync_pack(remote_, install_->pack(), installed, target, sink, stop); !synced) {
        discard_partial = synced.error().kind() == zlvpack_sync::SyncError::Kind::Verify;
        return fail(LauncherError::from(std::move(synced.error())));
    }
    sink.reset();

    std::optional<FetchedBinary> binary;
    if (!bin) {
        zlv::log::warn(LOG_TARGET, "build {} ships no {} binary; pack only", target.build, PLATFORM);
    } else {
        auto fetched = fetch_binary(*bin, stop);
        if (!fetched) return fail(std::move(fetched.error()));
        binary = std::move(*fetched);
    }
    std::optional<std::filesystem::path> bundle;
    if (plan) {
        auto fetched = fetch_cef(*plan, stop);
        if (!fetched) return fail(std::move(fetched.error()));
        bundle = std::move(*fetched);
    }

    if (auto ok = precommit(delta, plan_ptr, bundle, discard_partial); !ok) return fail(std::move(ok.error()));

    emit(Progress{Progress::Installing{}});
    if (binary) {
        // Before the pack: a failure here keeps the verified rebuilt pack for the next run.
        if (auto ok = commit_executable(*install_, *binary, *bin, false); !ok) return fail(std::move(ok.error()));
        binary.reset();
    }
    if (auto ok = install_->commit_pack(); !ok) return fail(std::move(ok.error()));
    if (auto ok = materialize_assets(delta); !ok) return fail(std::move(ok.error()));
    if (plan) {
        if (auto ok = apply_cef(*plan, bundle); !ok) return fail(std::move(ok.error()));
    }
    // The manifest moves into the state: a large build's manifest is not copied once more.
    InstallState next{target.build, state ? std::optional(state->build) : std::nullopt, std::move(*target_result)};
    if (auto ok = install_->write_state(next); !ok) return fail(std::move(ok.error()));
    return std::move(next.build);
}

Result<FetchedBinary> Updater::fetch_binary(const zlvpack::BinaryInfo& bin, std::stop_token stop) const {
    const auto dest = install_->bin_download_path();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ticker = spawn_object_ticker(counter, bin.stored_len, [](std::uint64_t done, std::uint64_t all, std::uint64_t rate) {
        return Progress{Progress::FetchingBinary{done, all, rate}};
    });
    auto digest = remote_->fetch_to_file(bin.key, dest, *counter, bin.stored_len, stop);
    zlvpack_sync::stop(ticker);
    if (!digest) return fail(LauncherError::from(std::move(digest.error())));

    auto expected = zlvpack_sync::unhex32(bin.blake3_stored, bin.key);
    if (!expected) return fail(LauncherError::from(std::move(expected.error())));
    if (*digest != *expected) {
        ::unlink(dest.c_str());
        return fail(LauncherError::bad_object(fmt::format("{}: stored hash", bin.key)));
    }
    auto stored = zlv::read_file(dest);
    if (!stored) return fail(LauncherError::io(std::move(stored.error())));
    ::unlink(dest.c_str());

    auto raw = decompress_at_most(*stored, bin.raw_len);
    stored->clear();
    stored->shrink_to_fit();
    if (!raw) return fail(LauncherError::bad_object(fmt::format("{}: zstd: {}", bin.key, raw.error())));
    auto expected_raw = zlvpack_sync::unhex32(bin.blake3_raw, bin.key);
    if (!expected_raw) return fail(LauncherError::from(std::move(expected_raw.error())));
    // The decompressed length is not compared on its own: the raw hash decides.
    if (zlv::blake3(*raw) != *expected_raw) return fail(LauncherError::bad_object(fmt::format("{}: raw hash", bin.key)));
    return FetchedBinary{bin.exec, std::move(*raw)};
}

Result<std::optional<std::filesystem::path>> Updater::fetch_cef(const CefPlan& plan, std::stop_token stop) const {
    if (plan.extract.empty()) return std::optional<std::filesystem::path>();
    const auto dest = install_->cef_download_path();
    auto expected = zlvpack_sync::unhex32(plan.blake3, plan.key);
    if (!expected) return fail(LauncherError::from(std::move(expected.error())));
    if (hash_if_present(dest, plan.len) == *expected) {
        zlv::log::info(LOG_TARGET, "reusing the runtime bundle already downloaded");
        return std::optional(dest);
    }
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ticker = spawn_runtime_ticker(counter, plan.len);
    auto digest = remote_->fetch_to_file(plan.key, dest, *counter, plan.len, stop);
    zlvpack_sync::stop(ticker);
    if (!digest) return fail(LauncherError::from(std::move(digest.error())));
    if (*digest != *expected) {
        ::unlink(dest.c_str());
        return fail(LauncherError::bad_object(fmt::format("{}: hash", plan.key)));
    }
    return std::optional(dest);
}

Result<void> Updater::apply_cef(const CefPlan& plan, const std::optional<std::filesystem::path>& bundle) const {
    const auto& root = install_->root();
    const auto below = zlv::Beneath::open(root);
    for (const auto& p : plan.remove) {
        if (!removable(p)) continue;
        remove_stale(below, p, "removed stale runtime file ");
        // A sound relative path has its parent inside the root exactly when it holds a "/";
        // only that immediate parent is tried, and only an empty one goes.
        if (const auto slash = p.rfind('/'); slash != std::string::npos && below) {
            (void)below->rmdir(std::string_view(p).substr(0, slash));
        }
    }
    if (!bundle) return {};

    auto reader = zlvpack::PackReader::open(*bundle);
    if (!reader) return fail(LauncherError::bad_object(fmt::format("{}: {}", plan.key, reader.error().display())));
    for (const auto& e : plan.extract) {
        // Written only when they name game files inside the folder (checked again here for
        // callers that did not plan through apply).
        if (auto ok = check_runtime_path(e.path); !ok) return ok;
        auto bytes = reader->read(e.path);
        if (!bytes) return fail(LauncherError::bad_object(fmt::format("{}: {}", e.path, bytes.error().display())));
        if (!*bytes) return fail(LauncherError::bad_object(fmt::format("{}: not in the bundle", e.path)));
        if (auto w = replace_file(root, e.path, **bytes); !w) return fail(LauncherError::io(std::move(w.error())));
    }
    ::unlink(bundle->c_str());
    zlv::log::info(LOG_TARGET, "runtime installed: {} files, {} removed", plan.extract.size(), plan.remove.size());
    return {};
}

Result<void> Updater::materialize_assets(const zlvpack::Delta& delta) const {
    const auto& root = install_->root();
    const auto below = zlv::Beneath::open(root);
    for (const auto& p : delta.removed) {
        if (p.size() <= ASSETS.size() || !p.starts_with(ASSETS)) continue;
        if (!zlvpack::check_path(p)) {
            zlv::log::warn(LOG_TARGET, "not removing {}: it is not a game file inside the install folder", p);
            continue;
        }
        remove_stale(below, p, "removed stale ");
    }
    // The pack was opened and these entries decoded before it was committed; failing here
    // means the disk changed under the launcher. The text says what is in place.
    auto reader = zlvpack::PackReader::open(install_->pack_path());
    if (!reader) {
        return fail(LauncherError::install(
                fmt::format("the new game.zlvp is in place but does not open: {}", reader.error().display())));
    }
    for (const auto* e : assets_to_write(*reader, delta, below)) {
        auto bytes = reader->read(e->path);
        if (!bytes || !*bytes) {
            return fail(LauncherError::install(fmt::format("{}: {} (the new game.zlvp is in place)", e->path,
                                                           bytes ? std::string("not in the pack") : bytes.error().display())));
        }
        if (auto w = replace_file(root, e->path, **bytes); !w) return fail(LauncherError::io(std::move(w.error())));
    }
    return {};
}

Result<void> Updater::precommit(const zlvpack::Delta& delta, const CefPlan* plan,
                                const std::optional<std::filesystem::path>& bundle, bool& discard_partial) const {
    // The rebuilt pack opens with the pack reader, and every asset it will write out decodes
    // to its length; otherwise it is no use and goes.
    auto pack = zlvpack::PackReader::open(install_->pack()->partial_path());
    if (!pack) {
        discard_partial = true;
        return fail(LauncherError::verify(fmt::format("the rebuilt pack does not open: {}", pack.error().display())));
    }
    for (const auto* e : assets_to_write(*pack, delta, zlv::Beneath::open(install_->root()))) {
        auto bytes = pack->read(e->path);
        if (!bytes) {
            discard_partial = true;
            return fail(LauncherError::verify(bytes.error().display()));
        }
    }
    if (plan) return check_bundle(*plan, bundle);
    return {};
}

Result<void> Updater::check_bundle(const CefPlan& plan, const std::optional<std::filesystem::path>& bundle) const {
    if (!bundle) return {};
    auto reader = zlvpack::PackReader::open(*bundle);
    if (!reader) return fail(LauncherError::bad_object(fmt::format("{}: {}", plan.key, reader.error().display())));
    for (const auto& e : plan.extract) {
        auto bytes = reader->read(e.path);
        if (!bytes) return fail(LauncherError::bad_object(fmt::format("{}: {}", e.path, bytes.error().display())));
        if (!*bytes) return fail(LauncherError::bad_object(fmt::format("{}: not in the bundle", e.path)));
    }
    return {};
}

}  // namespace zelv_launcher_core
