// One launcher per user: the lock in the launcher's folder and the socket through which a later
// start reaches the running launcher, with real files, sockets and child processes.
#include "app/instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/io.hpp"
#include "testing/tempdir.hpp"

namespace {

using namespace zelv_launcher_lib;
namespace fs = std::filesystem;
using State = InstanceLock::State;

// As long as any test may take: only a broken listener makes a call wait that long.
constexpr auto patience = std::chrono::seconds(60);

// A child process that runs until it is ended, started without closing any descriptor of ours.
class Child {
public:
    Child() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(InstanceLock, OneHolderAtATimeUntilItEnds) {
    zlv::testing::TempDir dir;
    const fs::path folder = dir / "config" / "zelvane-launcher";
    auto first = std::make_unique<InstanceLock>(folder);
    EXPECT_EQ(first->state(), State::held) << first->error();
    EXPECT_TRUE(fs::is_regular_file(folder / "launcher.lock")) << "the missing folder was not made";
    EXPECT_EQ(InstanceLock(folder).state(), State::taken_elsewhere);
    first.reset();
    EXPECT_EQ(InstanceLock(folder).state(), State::held);
}

// The game is started while the launcher holds the lock and may outlive it (the launcher killed,
// or closed): it must not keep the next launcher from starting.
TEST(InstanceLock, AChildThatOutlivesTheHolderDoesNotKeepIt) {
    zlv::testing::TempDir dir;
    auto held = std::make_unique<InstanceLock>(dir.path());
    ASSERT_EQ(held->state(), State::held);
    Child child;
    ASSERT_GT(child.pid(), 0);
    // The system resumes us before the child's exec has closed its descriptors; it names the
    // child after the program only once it has.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (zlv::read_file(fs::path("/proc") / std::to_string(child.pid()) / "comm").value_or("") != "sleep\n" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held.reset();
    EXPECT_EQ(InstanceLock(dir.path()).state(), State::held) << "the child inherited the lock";
}

TEST(InstanceLock, WhatCannotBeLockedIsAnErrorNotAnotherLauncher) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> arrange;
        std::string error;  // the start of the error's text
    } cases[] = {
        {"a file where the folder belongs",
         [](const fs::path& folder, const fs::path&) { ASSERT_TRUE(zlv::write_file_atomic(folder, "x")); },
         "cannot create "},
        {"the lock file is a link",
         [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directories(folder);
             ASSERT_TRUE(zlv::write_file_atomic(elsewhere, "keep"));
             fs::create_symlink(elsewhere, folder / "launcher.lock");
         },
         "cannot open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zlv::testing::TempDir dir;
        const fs::path folder = dir / "launcher";
        c.arrange(folder, dir / "elsewhere");
        const InstanceLock lock(folder);
        EXPECT_EQ(lock.state(), State::failed);
        EXPECT_TRUE(lock.error().starts_with(c.error)) << lock.error();
        if (fs::exists(dir / "elsewhere")) {
            EXPECT_EQ(zlv::read_file(dir / "elsewhere").value_or(""), "keep");
        }
    }
}

// A connection to the socket in `folder`, made by hand; -1 when refused.
int connect_to(const fs::path& folder) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "launcher.sock").c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener that answers `reply` and counts the requests that reached it.
struct Served {
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    void serve(InstanceListener listener, std::optional<std::string> reply) {
        std::move(listener).serve([asked = asked, reply] {
            ++*asked;
            return reply;
        });
    }
};

TEST(InstanceListener, ALaterStartGetsTheRunningLaunchersAnswer) {
    struct Case {
        std::string name;
        std::optional<std::string> reply;
    } cases[] = {
        {"shown", std::string(answer_shown)},
        {"ending", std::string(answer_ending)},
        {"no answer: the connection closes", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zlv::testing::TempDir dir;
        auto listener = InstanceListener::bind(dir.path());
        ASSERT_TRUE(listener) << listener.error();
        Served served;
        served.serve(std::move(*listener), c.reply);
        EXPECT_EQ(ask_running_launcher(dir.path(), patience), c.reply);
        EXPECT_EQ(served.asked->load(), 1);
    }
}

// A launcher killed while it listened leaves its socket file behind; the next one listens anyway,
// and until it does, a later start is refused at once instead of waiting.
TEST(InstanceListener, ASocketFileLeftByAKilledLauncherIsReplaced) {
    zlv::testing::TempDir dir;
    const fs::path path = dir / "launcher.sock";
    {
        const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(stale, 1), 0);
        close(stale);
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(ask_running_launcher(dir.path(), patience), std::nullopt);

    auto listener = InstanceListener::bind(dir.path());
    ASSERT_TRUE(listener) << listener.error();
    Served served;
    served.serve(std::move(*listener), std::string(answer_shown));
    EXPECT_EQ(ask_running_launcher(dir.path(), patience), answer_shown);
}

// The running launcher listens from the start and answers once its window exists: a start in
// between is answered then.
TEST(InstanceListener, ARequestMadeBeforeServingIsAnsweredOnceItServes) {
    zlv::testing::TempDir dir;
    auto listener = InstanceListener::bind(dir.path());
    ASSERT_TRUE(listener) << listener.error();
    const int early = connect_to(dir.path());
    ASSERT_GE(early, 0);
    ASSERT_EQ(send(early, "show\n", 5, MSG_NOSIGNAL), 5);
    Served served;
    served.serve(std::move(*listener), std::string(answer_shown));
    std::string reply;
    char c = 0;
    while (recv(early, &c, 1, 0) == 1 && c != '\n') reply += c;
    EXPECT_EQ(reply, answer_shown);
    close(early);
}

// A peer that connects and says nothing, or asks for something else, must not keep the player's
// later start from an answer.
TEST(InstanceListener, ASilentPeerDoesNotBlockTheNextRequest) {
    zlv::testing::TempDir dir;
    auto listener = InstanceListener::bind(dir.path());
    ASSERT_TRUE(listener) << listener.error();
    Served served;
    served.serve(std::move(*listener), std::string(answer_shown));

    const int silent = connect_to(dir.path());
    ASSERT_GE(silent, 0);
    const int other = connect_to(dir.path());
    ASSERT_GE(other, 0);
    const std::string junk = "open everything\n";
    ASSERT_EQ(send(other, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));

    EXPECT_EQ(ask_running_launcher(dir.path(), patience), answer_shown);
    EXPECT_EQ(served.asked->load(), 1) << "only the real request is answered";
    close(silent);
    close(other);
}

TEST(InstanceListener, APathTooLongForASocketMeansNoListenerAndNoAnswer) {
    zlv::testing::TempDir dir;
    const fs::path folder = dir / std::string(120, 'f');
    fs::create_directories(folder);
    const auto listener = InstanceListener::bind(folder);
    ASSERT_FALSE(listener);
    EXPECT_NE(listener.error().find("too long"), std::string::npos) << listener.error();
    EXPECT_FALSE(fs::exists(folder / "launcher.sock"));
    EXPECT_EQ(ask_running_launcher(folder, patience), std::nullopt);
}

}  // namespace
