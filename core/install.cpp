#include "core/install.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"

namespace zelv_launcher_core {

bool is_plain_file_name(std::string_view name) {
    // A NUL would cut the path short at the system call, so it is refused like "/".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<void> check_exec_name(std::string_view name) {
    if (is_plain_file_name(name)) return {};
    return fail(LauncherError::install(
        fmt::format("the game executable name {} is not a plain file name", zlv::quoted(name))));
}

std::filesystem::path InstallDir::pack_path() const { return root_ / "game.zlvp"; }
std::filesystem::path InstallDir::settings_path() const { return root_ / "settings.cfg"; }
std::filesystem::path InstallDir::cef_download_path() const { return root_ / "cef.download"; }

Result<std::filesystem::path> InstallDir::exec_path(std::string_view name) const {
    if (auto ok = check_exec_name(name); !ok) return fail(ok.error());
    return root_ / name;
}

}  // namespace zelv_launcher_core
