#pragma once
// The fake game: a tiny compiled program that records how it was started (arguments, working
// directory, ZELV_SESSION and ZLV_LOG, standard input, open descriptors, SIGPIPE disposition,
// blocked signals) into "fake-game-record.txt" in its working directory, prints one line to
// standard output and one to standard error, and then does what "fake-game-plan" says: wait
// for a file, leave a settings file behind, and exit with a code or die by a signal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::testing {

// The built fake game executable.
std::filesystem::path fake_game_path();

// Copies the fake game into `dir` as `name`, mode 0755, and returns its path.
std::filesystem::path install_fake_game(const std::filesystem::path& dir, std::string_view name = "zelvane");

// Makes the game in `dir` exit with `code`, or, with a signal, be killed by it.
void plan_fake_game_exit(const std::filesystem::path& dir, int code);
void plan_fake_game_signal(const std::filesystem::path& dir, int signal);

// The whole plan of the game in `dir`, replacing any earlier one.
struct FakeGamePlan {
    int exit_code = 0;
    int signal = 0;  // when not 0, the game dies by this signal instead of exiting
    // The game keeps running until this file appears in `dir` (see release_fake_game).
    std::optional<std::string> wait_for;
    // Written over the settings file (the path after "--settings") just before the game ends.
    std::optional<std::string> settings;
};
void plan_fake_game(const std::filesystem::path& dir, const FakeGamePlan& plan);
// Creates the file that a waiting game in `dir` waits for.
void release_fake_game(const std::filesystem::path& dir, std::string_view wait_for);

// The lines the fake game writes to its standard output and standard error.
inline constexpr std::string_view fake_game_stdout_line = "fake game: standard output\n";
inline constexpr std::string_view fake_game_stderr_line = "fake game: standard error\n";

struct FakeGameRecord {
    std::string argv0;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::string> session;  // ZELV_SESSION, none when unset
    std::optional<std::string> zlv_log;  // ZLV_LOG, none when unset
    std::string stdin_state;             // "eof", "data", "not-ready" or "error"
    std::string fds;                     // open descriptors, e.g. "0,1,2"
    std::string sigpipe;                 // "default", "ignore" or "handler"
    std::string sigmask;                 // "empty" or "blocked"
};

// The record the fake game left in `dir`, or none when it did not run there. The record appears
// whole, once the game has started.
std::optional<FakeGameRecord> read_fake_game_record(const std::filesystem::path& dir);

}  // namespace zlv::testing
