#pragma once
// What the shell's tests share: a temporary home (HOME and the XDG folders point into it for the
// fixture's lifetime), a LauncherState over it, and calls through the dispatcher as the page makes
// them.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "testing/content_server.hpp"
#include "testing/tempdir.hpp"
#include "zlvpack-sync/lib.hpp"

namespace zelv_launcher_lib::testing {

// Sets environment variables and puts the old values back when it ends.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into it.
struct TempHome {
    zlv::testing::TempDir dir;
    EnvGuard env;

    TempHome() {
        env.set("HOME", (dir / "home").c_str());
        env.set("XDG_CONFIG_HOME", (dir / "config").c_str());
        env.set("XDG_DATA_HOME", (dir / "data").c_str());
        env.set("XDG_RUNTIME_DIR", (dir / "run").c_str());
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
    }
    std::filesystem::path config_file() const { return dir / "config" / "zelvane-launcher" / "config.json"; }
    std::filesystem::path token_file() const { return dir / "data" / "zelvane-launcher" / "refresh.token"; }
    std::filesystem::path install_dir() const { return dir / "data" / "zelvane"; }
};

// A configuration over the temporary home whose servers are given.
inline Config test_config(const TempHome& home, std::string api_url,
                          std::string cdn_base = "http://127.0.0.1:9/zelvane") {
    Config c = Config::defaults();
    c.api_url = std::move(api_url);
    c.cdn_base = std::move(cdn_base);
    c.install_dir = home.install_dir();
    return c;
}

inline StatePtr make_state(const TempHome& home, Config config, Auth auth = Auth::signed_out()) {
    auto client = zlvpack_sync::http_client(zlv::testing::client_options());
    return std::make_shared<LauncherState>(zelv_launcher_core::FileStore(home.token_file()), std::move(client),
                                           std::move(config), std::move(auth), zelv_launcher_core::Presence{});
}

// One settled call: its kind and text.
struct Answer {
    bool ok = false;
    std::string text;  // JSON text of the answer, or the rejection text
};

// Calls commands as the bridge does and collects their answers (the events sent meanwhile are
// kept in `events`).
class Caller {
public:
    explicit Caller(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

    // Starts a call without waiting for it; returns its id.
    std::uint64_t start(std::string name, std::string args = "{}") {
        webview::invoke_command(dispatcher_, std::move(name), std::move(args),
                                webview::Responder(dispatcher_.queue(), 1, ++id_));
        return id_;
    }
    // Waits for the answer of one call (others may still run).
    Answer finish(std::uint64_t id) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto found = answers_.find(id);
        while (found == answers_.end() && std::chrono::steady_clock::now() < give_up) {
            for (auto& m : dispatcher_.queue()->take_all()) {
                if (m.kind == webview::PageMessage::Kind::event) {
                    events.push_back(std::move(m));
                } else {
                    answers_[m.call] = Answer{m.kind == webview::PageMessage::Kind::resolve, std::move(m.text)};
                }
            }
            found = answers_.find(id);
            if (found == answers_.end()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_NE(found, answers_.end()) << "no answer";
        if (found == answers_.end()) return {};
        auto answer = std::move(found->second);
        answers_.erase(found);
        return answer;
    }
    // Calls and waits for the answer.
    Answer call(std::string name, std::string args = "{}") { return finish(start(std::move(name), std::move(args))); }

    std::deque<webview::PageMessage> events;

private:
    Dispatcher& dispatcher_;
    std::uint64_t id_ = 0;
    std::map<std::uint64_t, Answer> answers_;
};

// Reads a child's output from `fd` into `out` until it holds `text`; false when the output ends
// or the deadline passes first.
inline bool read_until(int fd, std::string_view text, std::string& out,
                       std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    while (out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The wait status of a child process once it has ended, or none when it still runs at the
// deadline.
inline std::optional<int> wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zelv_launcher_lib::testing
