/*
 * Drives the fake game through files in its directory. It copies the executable there, writes the
 * "fake-game-plan" the game reads after recording its start, creates the file a waiting game polls
 * for, and parses the record it leaves. The plan and settings files are named relative to `dir`,
 * and the game opens them relative to its working directory, so the game must run with `dir` as
 * its working directory.
 */
#include "testing/fake_game.hpp"

#include <fstream>
#include <stdexcept>

namespace zlv::testing {

// ZLV_FAKE_GAME is a macro the build must define with the executable's path.
std::filesystem::path fake_game_path() { return ZLV_FAKE_GAME; }

std::filesystem::path install_fake_game(const std::filesystem::path& dir, std::string_view name) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const auto target = dir / name;
    // Overwriting lets a test install the game again into the same folder.
    fs::copy_file(fake_game_path(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
    return target;
}

static void write_plan(const std::filesystem::path& dir, const std::string& plan) {
    std::ofstream out(dir / "fake-game-plan", std::ios::trunc);
    out << plan << '\n';
    // Checked after the write, so failing to open the file and failing to write to it both throw.
    if (!out) throw std::runtime_error("cannot write the fake game's plan");
}

void plan_fake_game_exit(const std::filesystem::path& dir, int code) { write_plan(dir, "exit " + std::to_string(code)); }
void plan_fake_game_signal(const std::filesystem::path& dir, int signal) { write_plan(dir, "signal " + std::to_string(signal)); }

void plan_fake_game(const std::filesystem::path& dir, const FakeGamePlan& plan) {
    // A nonzero signal wins over the exit code: {exit_code = 3, signal = 9} gives "signal 9".
    // Without a signal, "exit N" is always written, so an earlier plan's code never lingers.
    std::string text = plan.signal ? "signal " + std::to_string(plan.signal) : "exit " + std::to_string(plan.exit_code);
    if (plan.wait_for) text += "\nwait " + *plan.wait_for;
    if (plan.settings) {
        std::ofstream out(dir / "fake-game-settings.cfg", std::ios::binary | std::ios::trunc);
        out << *plan.settings;
        if (!out) throw std::runtime_error("cannot write the fake game's settings");
        // The game copies this file over the path that follows "--settings" in its arguments just
        // before it ends.
        text += "\nsettings fake-game-settings.cfg";
    }
    write_plan(dir, text);
}

void release_fake_game(const std::filesystem::path& dir, std::string_view wait_for) {
    // An empty file is enough, because the waiting game only checks whether the name exists.
    std::ofstream out(dir / wait_for);
    if (!out) throw std::runtime_error("cannot release the fake game");
}

std::optional<FakeGameRecord> read_fake_game_record(const std::filesystem::path& dir) {
    std::ifstream in(dir / "fake-game-record.txt");
    if (!in) return std::nullopt;
    FakeGameRecord r;
    for (std::string line; std::getline(in, line);) {
        // Lines without '=' such as "session_unset" match no key, which is how an unset variable
        // stays none. A value may itself contain '=' because only the first one splits.
        const auto eq = line.find('=');
        const auto key = line.substr(0, eq);
        const auto value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (key == "argv0") r.argv0 = value;
        else if (key == "arg") r.args.push_back(value);
        else if (key == "cwd") r.cwd = value;
        else if (key == "session") r.session = value;
        else if (key == "zlv_log") r.zlv_log = value;
        else if (key == "stdin") r.stdin_state = value;
        else if (key == "fds") r.fds = value;
        else if (key == "sigpipe") r.sigpipe = value;
        else if (key == "sigmask") r.sigmask = value;
    }
    return r;
}

}  // namespace zlv::testing
