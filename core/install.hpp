#pragma once
// The install folder: the one directory the game is installed into, and its fixed file names.
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace zelv_launcher_core {

// True when `name` is one plain file-name component: not empty, neither "." nor "..",
// without "/" (or NUL). Only such names may be joined to the install folder, so that a name taken
// from a downloaded manifest can never reach outside it.
bool is_plain_file_name(std::string_view name);

// Refuses, with an install error naming it, an executable name that is not a plain file name.
Result<void> check_exec_name(std::string_view name);

class InstallDir {
public:
    // Keeps the path as given: neither made absolute nor tested for existence.
    explicit InstallDir(std::filesystem::path root) : root_(std::move(root)) {}

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // root/"game.zlvp"
    [[nodiscard]] std::filesystem::path pack_path() const;
    // root/"settings.cfg"
    [[nodiscard]] std::filesystem::path settings_path() const;
    // root/"cef.download"
    [[nodiscard]] std::filesystem::path cef_download_path() const;
    // root/name, after check_exec_name.
    [[nodiscard]] Result<std::filesystem::path> exec_path(std::string_view name) const;

private:
    std::filesystem::path root_;
};

}  // namespace zelv_launcher_core
