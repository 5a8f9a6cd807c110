#pragma once
// Programs under a screen of their own, for the tests that run the real window: an Xvfb display
// with openbox as its window manager, and child processes started with a changed environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelv_launcher_lib::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The current environment with some variables replaced.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
    }
    for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
    return out;
}

// An argument or environment array for exec over the strings' own buffers, ending in a null pointer.
inline std::vector<char*> exec_array(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts a program; `output`, when given, receives its standard output through a pipe.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* output = nullptr,
            int keep_fd = -1) {
    auto argv = exec_array(args);
    auto envp = exec_array(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (output) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!output) posix_spawn_file_actions_adddup2(&actions, devnull, STDOUT_FILENO);
    if (keep_fd < 0) posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (output) {
        close(pipe_fds[1]);
        *output = pipe_fds[0];
    }
    return error == 0 ? pid : -1;
}

// Reads a descriptor to its end, or until the deadline; true when the end was reached.
inline bool read_all(int fd, std::string& out, Clock::time_point deadline) {
    char buf[65536];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// An X server of its own (Xvfb picks a free display) with openbox managing its windows.
class Screen {
public:
    explicit Screen(const fs::path& scratch) {
        int fds[2];
        if (pipe(fds) != 0) return;  // the write end stays open across exec for -displayfd
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        xvfb_ = spawn(
            {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
            environment({}), nullptr, fds[1]);
        close(fds[1]);
        std::string number;
        // The limits only matter when a server cannot start at all.
        read_line(fds[0], number, Clock::now() + std::chrono::seconds(60));
        close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        const fs::path ready = scratch / "wm-ready";
        wm_ = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                    environment({{"DISPLAY", display_}}));
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(ready) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wm_ready_ = fs::exists(ready);
    }
    ~Screen() {
        stop(wm_);
        stop(xvfb_);
    }
    const std::string& display() const { return display_; }
    bool ready() const { return !display_.empty() && wm_ready_; }

private:
    static void read_line(int fd, std::string& out, Clock::time_point deadline) {
        char c;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(fd, &c, 1) != 1 || c == '\n') return;
            out += c;
        }
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
    bool wm_ready_ = false;
};

// The environment of a program the player of the temporary home `home` starts on `screen`: that
// home's HOME and XDG folders, no accessibility bus, no leak report (GTK keeps memory until exit);
// `extra` adds variables.
inline std::vector<std::string> home_environment(const Screen& screen, const fs::path& home,
                                                 std::map<std::string, std::string> extra = {}) {
    extra.merge(std::map<std::string, std::string>{{"DISPLAY", screen.display()},
                                                   {"HOME", home.string()},
                                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                                   {"XDG_DATA_HOME", (home / "data").string()},
                                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                                   {"XDG_RUNTIME_DIR", home.string()},
                                                   {"NO_AT_BRIDGE", "1"},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}});
    return environment(extra);
}

}  // namespace zelv_launcher_lib::testing
