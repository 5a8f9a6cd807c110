#pragma once
// Starting the game: the exact program, arguments and extra environment it is started with
// (the launcher's whole interface to the game process), and the start itself.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "core/error.hpp"
#include "core/install.hpp"

namespace zelv_launcher_core {

struct LaunchSpec {
    // The game executable: the (absolute) install folder joined with the executable name.
    std::filesystem::path program;
    // Always six: "--pack", the pack path, "--settings", the settings path, "--connect", the address.
    std::vector<std::string> args;
    // Added to the inherited environment, each replacing an inherited variable of the same
    // name. Holds the session token: never log or show it.
    std::vector<std::pair<std::string, std::string>> env;

    // The program and its arguments joined by single blanks, unquoted; the environment is
    // left out so the session token never reaches a log.
    [[nodiscard]] std::string display() const;
};

// A started game process. Dropping it neither kills nor reaps the process.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), waited_(other.waited_), code_(other.code_) {}
    Child& operator=(Child&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        waited_ = other.waited_;
        code_ = other.code_;
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Blocks until the process has ended and reaps it. The exit code when it exited
    // normally (0 included); none when a signal ended it or waiting failed. Later calls
    // give the same answer without waiting again.
    std::optional<int> wait();

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::optional<int> code_;
};

namespace launch {

// The log-filter variable of the launcher's own logging, which the game reads too.
inline constexpr const char* log_filter_var = "ZLV_LOG";

// Checks that the game can be started (a plain executable name, the executable and the pack
// installed as regular files, no missing shared library) and builds its spec. A relative
// install folder is made absolute first, since the game runs inside that folder. Writes and
// starts nothing.
Result<LaunchSpec> spec(const InstallDir& install, std::string_view exec_name, std::string_view address,
                        std::optional<std::string_view> session_token);

// Starts the game from its spec in the install folder. With a session log, standard input is
// the null device and standard output and error both append to the log; without one, the three
// streams are inherited. Only those three descriptors reach the game, SIGPIPE is back to its
// default and no signal is blocked. The log file stays open and owned by the caller.
Result<Child> run(const LaunchSpec& spec, const zlv::File* session_log);

}  // namespace launch

}  // namespace zelv_launcher_core
