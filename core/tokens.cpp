/*
 * Keeps one token string in a file and works out where that file lives. default_path reads the
 * environment, falls back to the account database when HOME is unset or empty, and hands both
 * values to path_for, which picks the folder. load, save and clear each act only on the stored
 * path_, so they need no particular order; save creates missing parent folders first.
 */
#include "core/tokens.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/io.hpp"
#include "common/utf8.hpp"

namespace zelv_launcher_core {

std::filesystem::path FileStore::path_for(std::string_view xdg_data_home, std::string_view home) {
    std::filesystem::path data;
    // A relative XDG_DATA_HOME is ignored: "data" with HOME "/home/u" gives
    // /home/u/.local/share/zelvane-launcher/refresh.token.
    if (!xdg_data_home.empty() && xdg_data_home.front() == '/') {
        data = xdg_data_home;
    } else if (!home.empty()) {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        data = ".";
    }
    return data / "zelvane-launcher" / "refresh.token";
}

std::filesystem::path FileStore::default_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string from_passwd;
    if (!home || !*home) {
        // No HOME: the account database's home folder, as other programs would use.
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
            from_passwd = found->pw_dir;
        }
        // When the lookup fails, from_passwd stays empty, so path_for falls back to "."; home
        // points into from_passwd, which lives until the return.
        home = from_passwd.c_str();
    }
    return path_for(xdg ? xdg : "", home);
}

std::optional<std::string> FileStore::load() const {
    auto text = zlv::read_file(path_);
    // Text that is not valid UTF-8 counts as no token, the same as an unreadable file.
    if (!text || !zlv::utf8::valid(*text)) return std::nullopt;
    auto token = zlv::utf8::trim(*text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

Result<void> FileStore::save(std::string_view token) const {
    if (path_.has_parent_path()) {
        if (auto made = zlv::create_dirs(path_.parent_path()); !made) return fail(LauncherError::io(made.error()));
    }
    // Never through a link planted at the path, and never blocking on a FIFO; the mode is
    // narrowed before the secret goes in, and only then is the old content dropped.
    auto opened = zlv::File::open(path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!opened) return fail(LauncherError::io(opened.error()));
    const zlv::File file = std::move(*opened);
    const int fd = file.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(LauncherError::io(zlv::IoError::last()));
    // A directory or other non-regular file at the path is refused with EINVAL before anything is
    // changed.
    if (!S_ISREG(st.st_mode)) return fail(LauncherError::io(zlv::IoError::from_errno(EINVAL)));
    if (::fchmod(fd, 0600) != 0) return fail(LauncherError::io(zlv::IoError::last()));
    if (auto cut = file.set_len(0); !cut) return fail(LauncherError::io(cut.error()));
    // Writing at offset 0 into the emptied file leaves exactly the token's bytes.
    if (auto w = file.write_all_at(token, 0); !w) return fail(LauncherError::io(w.error()));
    return {};
}

Result<void> FileStore::clear() const {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(LauncherError::io(zlv::IoError::last()));
    return {};
}

}  // namespace zelv_launcher_core
