#pragma once
// The install folder: the one directory the game is installed into, its fixed file names,
// the install state "install.json", the game executable and the pack (through the pack
// directory on the same folder). Every operation is a short, self-contained file-system
// action; an InstallDir holds no open file and no lock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "common/json.hpp"
#include "core/error.hpp"
#include "zlvpack-sync/dir.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack/manifest.hpp"

namespace zelv_launcher_core {

// What is installed: the content of "install.json".
struct InstallState {
    std::string build;                          // the installed build, as its manifest names it
    std::optional<std::string> previous_build;  // the one before the last update; null after the first
    zlvpack::Manifest manifest;                 // the installed build's whole manifest

    bool operator==(const InstallState&) const = default;
};
ZLV_JSON_RECORD(InstallState, ZLV_FIELD(build), ZLV_FIELD(previous_build), ZLV_FIELD(manifest));

// True when `name` is one plain file-name component: not empty, neither "." nor "..",
// without "/" (or NUL). Only such names may be joined to the install folder, so that a name taken
// from a downloaded manifest can never reach outside it.
bool is_plain_file_name(std::string_view name);

// True when a relative path inside the install folder is, or lies below, one of the
// launcher's own files and folders ("install.json", the pack files, "settings.cfg", the
// download files, "logs", "assets"). Such paths must never come from a server.
bool is_launcher_path(std::string_view path);

// Refuses, with an install error naming it, an executable name that is not a plain file name
// or that would land on one of the launcher's own files.
Result<void> check_exec_name(std::string_view name);

// Refuses, with an install error naming it, a runtime-bundle path that is not a sound entry
// path (relative, no "." or ".." step) or that would land on one of the launcher's own files.
Result<void> check_runtime_path(std::string_view path);

class InstallDir {
public:
    // Keeps the path as given: neither made absolute nor tested for existence.
    explicit InstallDir(std::filesystem::path root)
        : root_(root), pack_(std::make_shared<const zlvpack_sync::PackDir>(std::move(root))) {}

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // The pack directory on the same folder, shared with the synchronisation.
    [[nodiscard]] const std::shared_ptr<const zlvpack_sync::PackDir>& pack() const { return pack_; }
    // root/"game.zlvp"
    [[nodiscard]] std::filesystem::path pack_path() const;
    // root/"settings.cfg"
    [[nodiscard]] std::filesystem::path settings_path() const;
    // root/"cef.download"
    [[nodiscard]] std::filesystem::path cef_download_path() const;
    // root/"bin.download"
    [[nodiscard]] std::filesystem::path bin_download_path() const;
    // root/"install.json"
    [[nodiscard]] std::filesystem::path state_path() const;
    // root/name, after check_exec_name.
    [[nodiscard]] Result<std::filesystem::path> exec_path(std::string_view name) const;

    // The install state, or none when nothing (readable) is installed. A file that is there
    // but does not parse is logged once as unreadable and counts as a fresh install.
    [[nodiscard]] std::optional<InstallState> state() const;
    // Replaces "install.json" through "install.json.tmp", flushed before the rename, so
    // readers see the old or the new state whole, also after a power cut.
    [[nodiscard]] Result<void> write_state(const InstallState& state) const;
    // Replaces the executable through "<name>.new" (mode 0755, flushed before the rename).
    // A name that check_exec_name refuses writes nothing.
    [[nodiscard]] Result<void> commit_binary(std::string_view name, std::string_view bytes) const;
    // The partial pack becomes the installed one; "partial.json" goes.
    [[nodiscard]] Result<void> commit_pack() const;
    // Removes the partial pack and its resume state, ignoring failures.
    void clear_partial() const;

private:
    std::filesystem::path root_;
    std::shared_ptr<const zlvpack_sync::PackDir> pack_;
};

// Writes `data` to a sibling of root/`rel` and renames it over it, creating missing parent
// folders, so that a reader (a running game) never sees a half-written file. The path is
// resolved below the root without following links (a link where a folder belongs is
// replaced by a folder); an empty folder left where the file belongs is replaced; the
// sibling is removed again on failure. Errors name `rel`.
zlv::IoResult<void> replace_file(const std::filesystem::path& root, std::string_view rel, std::string_view data);

}  // namespace zelv_launcher_core
