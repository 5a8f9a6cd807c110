#include "core/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "core/preflight.hpp"

extern char** environ;

namespace zelv_launcher_core {

namespace {

// A path as text for the argument list and messages: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p) { return zlv::utf8::lossy(p.native()); }

bool regular_file_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Owns a descriptor only for the duration of a spawn.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct FileActions {
    posix_spawn_file_actions_t fa{};
    FileActions() { ::posix_spawn_file_actions_init(&fa); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr{};
    SpawnAttr() { ::posix_spawnattr_init(&attr); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

LauncherError spawn_error(int err) { return LauncherError::io(zlv::IoError::from_errno(err)); }

}  // namespace

std::string LaunchSpec::display() const {
    std::string line = path_text(program);
    for (const auto& arg : args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::optional<int> Child::wait() {
    if (waited_ || pid_ < 0) return code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    waited_ = true;
    if (r == pid_ && WIFEXITED(status)) code_ = WEXITSTATUS(status);
    return code_;
}

namespace launch {

Result<LaunchSpec> spec(const InstallDir& install, std::string_view exec_name, std::string_view address,
                        std::optional<std::string_view> session_token) {
    if (auto ok = check_exec_name(exec_name); !ok) return fail(ok.error());

    // The game runs with the install folder as its working directory, where a relative
    // path would point somewhere else. So the folder is made absolute before it is joined to any
    // path, and an empty one names the current folder.
    std::error_code ec;
    const auto root = install.root().empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(install.root(), ec);
    if (ec) return fail(LauncherError::io(zlv::io_error(ec)));
    const InstallDir dir(root);

    LaunchSpec spec;
    spec.program = root / exec_name;
    if (!regular_file_at(spec.program))
        return fail(LauncherError::install(fmt::format("{} is not installed \u2014 update first", path_text(spec.program))));
    const auto pack = dir.pack_path();
    if (!regular_file_at(pack)) return fail(LauncherError::install("no game.zlvp in the install"));

    const auto missing = preflight::missing_libraries(root);
    if (auto message = preflight::describe_missing(missing)) return fail(LauncherError::install(std::move(*message)));

    if (session_token) spec.env.emplace_back("ZELV_SESSION", std::string(*session_token));
    if (std::getenv(log_filter_var) == nullptr) spec.env.emplace_back(log_filter_var, "info");

    spec.args = {"--pack", path_text(pack), "--settings", path_text(dir.settings_path()), "--connect", std::string(address)};
    return spec;
}

Result<Child> run(const LaunchSpec& spec, const zlv::File* session_log) {
    std::error_code ec;
    const auto program = std::filesystem::absolute(spec.program, ec);
    if (ec) return fail(LauncherError::io(zlv::io_error(ec)));
    const auto cwd = program.parent_path();

    FileActions actions;
    auto* fa = &actions.fa;
    Fd log_dup;
    if (session_log != nullptr) {
        // Duplicated above the standard descriptors, so the child's dup2 onto 1 and 2 never
        // meets the source descriptor itself.
        log_dup.fd = ::fcntl(session_log->fd(), F_DUPFD_CLOEXEC, 3);
        if (log_dup.fd < 0) return fail(LauncherError::io(zlv::IoError::last()));
        if (int rc = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0); rc != 0) return fail(spawn_error(rc));
        if (int rc = ::posix_spawn_file_actions_adddup2(fa, log_dup.fd, 1); rc != 0) return fail(spawn_error(rc));
        if (int rc = ::posix_spawn_file_actions_adddup2(fa, log_dup.fd, 2); rc != 0) return fail(spawn_error(rc));
    }
    // Everything the launcher opens is close-on-exec; this also keeps out descriptors that
    // libraries may have opened without that flag.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0) return fail(spawn_error(rc));
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa, cwd.c_str()); rc != 0) return fail(spawn_error(rc));

    // The launcher ignores SIGPIPE; the game gets the default back, and no blocked signals.
    SpawnAttr attr;
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    ::sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr.attr, &mask);
    ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : spec.env) replaced = replaced || n == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [n, v] : spec.env) env.push_back(n + "=" + v);

    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string argv0 = program.native();
    std::vector<std::string> args = spec.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(argv0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, program.c_str(), fa, &attr.attr, argv.data(), envp.data()); rc != 0)
        return fail(spawn_error(rc));
    return Child(pid);
}

}  // namespace launch

}  // namespace zelv_launcher_core
