#include "core/install.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "zlvpack/format.hpp"

namespace zelv_launcher_core {

namespace {

constexpr std::string_view LOG_TARGET = "zelv_launcher_core::install";

// The launcher's own files in the install folder, and the folders it owns whole.
// "session.json" is the shell's record of a game session whose settings are not yet taken back.
constexpr std::array<std::string_view, 10> OWN_FILES{
        "install.json", "install.json.tmp", "game.zlvp",    "game.zlvp.partial", "partial.json",
        "partial.json.tmp", "settings.cfg", "cef.download", "bin.download", "session.json",
};
constexpr std::array<std::string_view, 2> OWN_FOLDERS{"logs", "assets"};

// A folder at `path` that holds nothing is in the way of a file that now takes its place
// (a folder of an earlier build became a file): remove it. Anything else is left for the
// rename to report.
void clear_empty_folder(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(path.c_str());
}

// Writes the sibling whole, with `mode` for a new file, optionally setting the mode exactly
// and flushing the data to disk. The sibling is made afresh: a stale one, or a link planted
// under its name, goes first and is never written through.
zlv::IoResult<void> write_sibling(const std::filesystem::path& sibling, std::string_view data, unsigned mode,
                                  bool exact_mode, bool flush) {
    auto file = zlv::File::create_fresh(sibling, mode);
    if (!file) {
        auto e = file.error();
        e.context = sibling.filename().string();
        return std::unexpected(std::move(e));
    }
    if (auto w = file->write_all(data); !w) return w;
    if (exact_mode && ::fchmod(file->fd(), mode) != 0) return std::unexpected(zlv::IoError::last());
    if (flush) {
        if (auto s = file->sync(); !s) return s;
    }
    return {};
}

zlv::IoResult<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    clear_empty_folder(to);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(zlv::IoError::last());
    return {};
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    // A NUL would cut the path short at the system call, so it is refused like "/".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_launcher_path(std::string_view path) {
    // The first component decides: a path that is one of these names, or lies below one.
    const std::string_view first = path.substr(0, path.find('/'));
    for (auto folder : OWN_FOLDERS) {
        if (first == folder) return true;
    }
    for (auto file : OWN_FILES) {
        if (first == file) return true;
    }
    return false;
}

Result<void> check_exec_name(std::string_view name) {
    if (!is_plain_file_name(name)) {
        return fail(LauncherError::install(
                fmt::format("the game executable name {} is not a plain file name", zlv::quoted(name))));
    }
    if (is_launcher_path(name)) {
        return fail(LauncherError::install(
                fmt::format("the game executable name {} is one of the launcher's own files", zlv::quoted(name))));
    }
    return {};
}

Result<void> check_runtime_path(std::string_view path) {
    if (auto ok = zlvpack::check_path(path); !ok) {
        return fail(LauncherError::install(
                fmt::format("the runtime file {} is not a path inside the install folder", zlv::quoted(path))));
    }
    if (is_launcher_path(path)) {
        return fail(LauncherError::install(
                fmt::format("the runtime file {} would replace one of the launcher's own files", zlv::quoted(path))));
    }
    return {};
}

zlv::IoResult<void> replace_file(const std::filesystem::path& root, std::string_view rel, std::string_view data) {
    auto dir = zlv::Beneath::open(root);
    if (!dir) return std::unexpected(dir.error());
    static std::atomic<unsigned> counter{0};
    return dir->replace(rel, data, fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1)));
}

std::filesystem::path InstallDir::pack_path() const { return pack_->pack_path(); }
std::filesystem::path InstallDir::settings_path() const { return root_ / "settings.cfg"; }
std::filesystem::path InstallDir::cef_download_path() const { return root_ / "cef.download"; }
std::filesystem::path InstallDir::bin_download_path() const { return root_ / "bin.download"; }
std::filesystem::path InstallDir::state_path() const { return root_ / "install.json"; }

Result<std::filesystem::path> InstallDir::exec_path(std::string_view name) const {
    if (auto ok = check_exec_name(name); !ok) return fail(ok.error());
    return root_ / name;
}

std::optional<InstallState> InstallDir::state() const {
    auto text = zlv::read_file(state_path());
    if (!text || !zlv::utf8::valid(*text)) return std::nullopt;
    auto parsed = zlv::json::from_json<InstallState>(*text);
    if (!parsed) {
        zlv::log::warn(LOG_TARGET, "install.json is unreadable ({}); treating as fresh install", parsed.error());
        return std::nullopt;
    }
    return std::move(*parsed);
}

Result<void> InstallDir::write_state(const InstallState& state) const {
    if (auto r = zlv::create_dirs(root_); !r) return fail(LauncherError::io(r.error()));
    // Texts that are not UTF-8 cannot come from the JSON reader, so this cannot fail.
    const std::string text = zlv::json::to_json(state, zlv::json::Style::Pretty);
    const auto tmp = root_ / "install.json.tmp";
    // Flushed before the rename: an empty "install.json" after a power cut would make the
    // next update download everything again.
    auto done = write_sibling(tmp, text, 0666, false, true);
    if (done) done = rename_over(tmp, state_path());
    if (!done) return fail(LauncherError::io(done.error()));
    return {};
}

Result<void> InstallDir::commit_binary(std::string_view name, std::string_view bytes) const {
    auto path = exec_path(name);
    if (!path) return fail(path.error());
    auto sibling = *path;
    sibling += ".new";
    if (auto w = write_sibling(sibling, bytes, 0755, true, true); !w) return fail(LauncherError::io(w.error()));
    if (auto r = rename_over(sibling, *path); !r) {
        return fail(LauncherError::install(
                fmt::format("replacing {}: {} (is the game running?)", name, r.error().display())));
    }
    return {};
}

Result<void> InstallDir::commit_pack() const {
    if (auto r = pack_->commit_pack(); !r) return fail(LauncherError::from(std::move(r.error())));
    return {};
}

void InstallDir::clear_partial() const { pack_->clear_partial(); }

}  // namespace zelv_launcher_core
