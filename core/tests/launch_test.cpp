/*
 * Tests building a launch spec from an install folder and running the game from it. launch::spec
 * checks the executable name, that the executable and game.zlvp exist as files, and that libraries
 * named as needed by a libcef.so in the folder are found on the system or in the install. It then
 * gives absolute paths, arguments and the environment pairs to add. launch::run starts the program
 * in the install folder with its output appended to a log file the caller owns. The fake game
 * leaves a record that the tests read back, and ScopedEnv restores any variable a test changes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/launch.hpp"
#include "testing/elf_maker.hpp"
#include "testing/fake_game.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using zlv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for one test and restores it after. Only used while
// the test's own thread is the one running.
class ScopedEnv {
public:
    // The old value is copied before any change because the pointer getenv returns may be
    // invalidated by the setenv or unsetenv that follows. An empty optional unsets the variable.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable if it was unset at construction. Nested
    // instances on one variable unwind in reverse order, so the outermost saved value is the one
    // left at the end.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Held as the pointer given, not copied, so the name must outlive this object.
    const char* name_;
    std::optional<std::string> old_;
};

// An install folder with the fake game as "zelvane" and a pack.
struct Install {
    TempDir tmp;
    // Declared after tmp so it is initialised from the already-constructed temporary folder;
    // swapping the two members would read an unbuilt tmp.
    fs::path root = tmp.path();
    Install() {
        zlv::testing::install_fake_game(root);
        tmp.write("game.zlvp", "pack");
    }
};

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// With the log filter unset, the spec names the executable under the root and passes the pack,
// settings and connect address as arguments. It adds the session token and a default log level of
// "info" as environment pairs. display() is the program and its arguments joined by single spaces,
// without the token.
TEST(LaunchSpec, CommandLineAndEnvironment) {
    Install inst;
    ScopedEnv log_unset(launch::log_filter_var, std::nullopt);
    auto spec = launch::spec(InstallDir(inst.root), "zelvane", "play.orvik.example:7000", "s3cret-token");
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_EQ(spec->program, inst.root / "zelvane");
    const std::vector<std::string> args = {"--pack", (inst.root / "game.zlvp").string(), "--settings",
                                           (inst.root / "settings.cfg").string(), "--connect", "play.orvik.example:7000"};
    EXPECT_EQ(spec->args, args);
    const std::vector<std::pair<std::string, std::string>> env = {{"ZELV_SESSION", "s3cret-token"}, {"ZLV_LOG", "info"}};
    EXPECT_EQ(spec->env, env);
    // The token stays out of the launcher's own environment and out of the one-line form.
    EXPECT_EQ(std::getenv("ZELV_SESSION"), nullptr);
    EXPECT_EQ(spec->display().find("s3cret"), std::string::npos);
    EXPECT_EQ(spec->display(), (inst.root / "zelvane").string() + " --pack " + args[1] + " --settings " + args[3] +
                                   " --connect play.orvik.example:7000");
}

// A log filter set in the launcher is left alone, so no ZLV_LOG pair is added even when the filter
// is empty. A null session adds no ZELV_SESSION pair, while an empty token still adds one.
TEST(LaunchSpec, EnvironmentPairs) {
    Install inst;
    const InstallDir dir(inst.root);
    using Env = std::vector<std::pair<std::string, std::string>>;
    {
        // A set log filter, even an empty one, is inherited as it is.
        ScopedEnv log_empty(launch::log_filter_var, "");
        EXPECT_EQ(launch::spec(dir, "zelvane", "a:1", "").value().env, (Env{{"ZELV_SESSION", ""}}));
        // Shadows the empty value for the rest of the block; both instances restore in reverse
        // order when it ends.
        ScopedEnv log_debug(launch::log_filter_var, "debug");
        EXPECT_EQ(launch::spec(dir, "zelvane", "a:1", std::nullopt).value().env, Env{});
    }
    ScopedEnv log_unset(launch::log_filter_var, std::nullopt);
    EXPECT_EQ(launch::spec(dir, "zelvane", "a:1", std::nullopt).value().env, (Env{{"ZLV_LOG", "info"}}));
}

// Paths in the spec are absolute even for a relative root. The game runs with the install folder
// as its working directory, where a relative root would be resolved a second time.
TEST(LaunchSpec, RelativeInstallFolderIsMadeAbsolute) {
    Install inst;
    const auto relative = fs::relative(inst.root, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    auto spec = launch::spec(InstallDir(relative), "zelvane", "a:1", "t");
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_TRUE(spec->program.is_absolute());
    EXPECT_TRUE(fs::equivalent(spec->program, inst.root / "zelvane"));
    EXPECT_TRUE(fs::path(spec->args[1]).is_absolute());
    EXPECT_TRUE(fs::path(spec->args[3]).is_absolute());
}

// display() joins with plain spaces and adds no quotes, so a root containing a blank is shown as
// it is. The argument itself stays one element with the blank inside.
TEST(LaunchSpec, DisplayLeavesBlanksUnquoted) {
    TempDir tmp;
    const auto root = tmp / "My Games";
    zlv::testing::install_fake_game(root);
    std::ofstream(root / "game.zlvp") << "pack";
    auto spec = launch::spec(InstallDir(root), "zelvane", "a:1", "t");
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_EQ(spec->display().rfind((root / "zelvane").string() + " --pack " + (root / "game.zlvp").string(), 0), 0u);
    EXPECT_EQ(spec->args[1], (root / "game.zlvp").string());
}

TEST(LaunchSpec, Refusals) {
    TempDir tmp;
    const auto root = tmp.path();
    const InstallDir dir(root);
    // Returns the refusal's display text, or an empty string when a spec was built, so the
    // comparison that follows fails visibly.
    const auto refuse = [&](std::string_view exec) {
        auto r = launch::spec(dir, exec, "a:1", "t");
        EXPECT_FALSE(r) << exec;
        if (r) return std::string();
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Install);
        return r.error().display();
    };
    const std::string not_installed = "install: " + (root / "zelvane").string() + " is not installed \u2014 update first";

    // Names are refused before any path is looked at.
    for (const char* bad : {"", ".", "..", "bin/game"}) EXPECT_EQ(refuse(bad), check_exec_name(bad).error().display());

    tmp.write("game.zlvp", "pack");
    EXPECT_EQ(refuse("zelvane"), not_installed);  // even with the pack present
    fs::create_directory(root / "zelvane");
    EXPECT_EQ(refuse("zelvane"), not_installed);  // a folder in the executable's place
    fs::remove(root / "zelvane");
    fs::create_symlink(root / "elsewhere", root / "zelvane");
    EXPECT_EQ(refuse("zelvane"), not_installed);  // a dangling link

    fs::remove(root / "zelvane");
    fs::remove(root / "game.zlvp");
    zlv::testing::install_fake_game(root);
    EXPECT_EQ(refuse("zelvane"), "install: no game.zlvp in the install");
    fs::create_directory(root / "game.zlvp");
    EXPECT_EQ(refuse("zelvane"), "install: no game.zlvp in the install");
    fs::remove(root / "game.zlvp");
    tmp.write("game.zlvp", "pack");

    // An ELF file written as libcef.so, declaring one needed library that is not expected on the
    // system, triggers the missing-library refusal.
    zlv::testing::ElfMaker cef;
    cef.needed = {"libzlv-not-on-this-system.so.3"};
    tmp.write("libcef.so", cef.build());
    EXPECT_EQ(refuse("zelvane"),
              "install: this system is missing a library the game needs: libzlv-not-on-this-system.so.3. They belong to "
              "your distribution's desktop packages \u2014 the embedded browser (CEF) links them. Install the packages "
              "that provide them and launch again.");
    tmp.write("libzlv-not-on-this-system.so.3", "");  // provided by the install itself
    EXPECT_TRUE(launch::spec(dir, "zelvane", "a:1", "t"));
}

// The child must get exactly its spec: argv0, arguments, working directory, environment, stdin at
// end of file, only descriptors 0 to 2, default SIGPIPE and an empty signal mask. This holds even
// though the launcher has SIGPIPE ignored, SIGUSR2 blocked and a stray inheritable descriptor open
// when run is called.
TEST(LaunchRun, TheGameSeesExactlyItsSpec) {
    Install inst;
    ScopedEnv log_unset(launch::log_filter_var, std::nullopt);
    auto spec = launch::spec(InstallDir(inst.root), "zelvane", "play.example:7000", "tok-123");
    ASSERT_TRUE(spec) << spec.error().display();

    // The launcher ignores SIGPIPE and may block signals on its threads; a descriptor that
    // someone opened without close-on-exec must not reach the game either.
    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable

    const auto log_path = inst.root / "logs" / "game-1.log";
    fs::create_directories(log_path.parent_path());
    auto log = zlv::File::open_append(log_path);
    ASSERT_TRUE(log);
    // The header is written before run so that it comes ahead of the game's output, which is
    // appended to the same file.
    const std::string header = "=== banner ===\n" + spec->display() + "\n=== output follows ===\n";
    ASSERT_TRUE(log->write_all(header));

    // The stray descriptor, the mask and the SIGPIPE action are restored right after starting,
    // before any assertion, so that later tests see the process as it was.
    auto child = launch::run(*spec, &*log);
    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(log->is_open());  // still the caller's

    auto record = zlv::testing::read_fake_game_record(inst.root);
    ASSERT_TRUE(record) << "the game did not run in the install folder";
    EXPECT_EQ(record->argv0, spec->program.string());
    EXPECT_EQ(record->args, spec->args);
    EXPECT_EQ(fs::path(record->cwd), fs::canonical(inst.root));
    EXPECT_EQ(record->session, "tok-123");
    EXPECT_EQ(record->zlv_log, "info");
    EXPECT_EQ(record->stdin_state, "eof");
    EXPECT_EQ(record->fds, "0,1,2");
    EXPECT_EQ(record->sigpipe, "default");
    EXPECT_EQ(record->sigmask, "empty");
    EXPECT_EQ(std::getenv("ZELV_SESSION"), nullptr);

    // Launcher lines first, then the game's standard output and standard error.
    EXPECT_EQ(read_all(log_path), header + std::string(zlv::testing::fake_game_stdout_line) +
                                      std::string(zlv::testing::fake_game_stderr_line));
}

// A ZELV_SESSION already present in the launcher's environment is replaced by the spec's token
// rather than appearing twice, and a set log filter reaches the game unchanged.
TEST(LaunchRun, InheritedVariableIsReplacedNotDoubled) {
    Install inst;
    ScopedEnv inherited("ZELV_SESSION", "stale-from-parent");
    ScopedEnv log_set(launch::log_filter_var, "warn");
    auto spec = launch::spec(InstallDir(inst.root), "zelvane", "a:1", "fresh");
    ASSERT_TRUE(spec);
    auto log = zlv::File::open_append(inst.root / "session.log");
    ASSERT_TRUE(log);
    auto child = launch::run(*spec, &*log);
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(child->wait(), 0);
    auto record = zlv::testing::read_fake_game_record(inst.root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session, "fresh");
    EXPECT_EQ(record->zlv_log, "warn");
}

// A normal exit gives its status and a death by signal gives no value; a second wait returns the
// result already stored.
TEST(LaunchRun, ExitIsClassified) {
    struct Case {
        const char* what;
        std::optional<int> exit_code;
        int signal;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"normal", 0, 0, 0},
        {"status 3", 3, 0, 3},
        {"killed", std::nullopt, SIGKILL, std::nullopt},
        {"terminated", std::nullopt, SIGTERM, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install inst;
        // The fake game is told beforehand how to end, by an exit status or by a signal.
        if (c.exit_code) zlv::testing::plan_fake_game_exit(inst.root, *c.exit_code);
        else zlv::testing::plan_fake_game_signal(inst.root, c.signal);
        auto spec = launch::spec(InstallDir(inst.root), "zelvane", "a:1", "t");
        ASSERT_TRUE(spec);
        auto log = zlv::File::open_append(inst.root / "session.log");
        ASSERT_TRUE(log);
        auto child = launch::run(*spec, &*log);
        ASSERT_TRUE(child) << child.error().display();
        EXPECT_EQ(child->wait(), c.expected);
        EXPECT_EQ(child->wait(), c.expected);  // asked again: same answer, no second wait
    }
}

// Each failure is reported as an Io error with the OS text: a text file marked executable gives
// ENOEXEC, a missing file ENOENT and a log with no descriptor EBADF. With that log no game record
// appears, so nothing ran.
TEST(LaunchRun, FailuresStartNothing) {
    TempDir tmp;
    auto log = zlv::File::open_append(tmp / "session.log");
    ASSERT_TRUE(log);
    // The spec is built directly, bypassing launch::spec's checks, so that run's own failures are
    // reached.
    LaunchSpec spec{tmp / "zelvane", {"--pack", "p", "--settings", "s", "--connect", "a"}, {}};

    // Not an executable format.
    tmp.write("zelvane", "just text\n");
    fs::permissions(tmp / "zelvane", fs::perms(0755));
    auto r = launch::run(spec, &*log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: Exec format error (os error 8)");

    // Missing.
    fs::remove(tmp / "zelvane");
    r = launch::run(spec, &*log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");

    // A log that cannot be duplicated.
    zlv::testing::install_fake_game(tmp.path());
    // A default-constructed File stands in as a log with no open descriptor to duplicate.
    const zlv::File closed;
    r = launch::run(spec, &closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: Bad file descriptor (os error 9)");
    EXPECT_FALSE(zlv::testing::read_fake_game_record(tmp.path()));
}
