#pragma once
// What the tests of the update, launch and file commands share: a launcher state in a temporary
// home, the commands in a dispatcher, a loopback account server and content server, builds from
// the build maker, an install folder with the fake game, and the page's events as they arrive.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/files.hpp"
#include "app/commands/launch.hpp"
#include "app/commands/table.hpp"
#include "app/commands/update.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "app/tests/shell_fixture.hpp"
#include "common/json.hpp"
#include "core/install.hpp"
#include "testing/account_server.hpp"
#include "testing/build_maker.hpp"
#include "testing/content_server.hpp"
#include "testing/fake_game.hpp"

namespace zelv_launcher_lib::testing {

namespace fs = std::filesystem;

// One event as the page receives it.
struct Event {
    std::string name;
    std::string payload;
};

class Shell {
public:
    Shell() : state(make_state(home, test_config(home, account.url(), content.base_url()))) {
        add_commands(dispatcher, state);
    }
    // Every update and game watch has ended before the servers and folders go.
    ~Shell() { wait_tasks(); }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    fs::path root() const { return home.install_dir(); }

    Answer call(std::string name, std::string args = "{}") {
        auto answer = caller.call(std::move(name), std::move(args));
        drain();
        return answer;
    }

    // Moves the events that arrived so far into `events`.
    void drain() {
        for (auto& m : caller.events) events.push_back({m.name, m.text});
        caller.events.clear();
        for (auto& m : dispatcher.queue()->take_all()) {
            if (m.kind == webview::PageMessage::Kind::event) events.push_back({m.name, m.text});
        }
    }

    // Drains until `done` holds (checked after each drain), for at most 30 seconds.
    bool wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The payloads of one event, in arrival order.
    std::vector<std::string> payloads(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }

    // Publishes a build on the content server; with `latest` it becomes "latest.json".
    zlv::testing::PublishedBuild publish(const zlv::testing::BuildSpec& spec, bool latest = true) {
        auto b = zlv::testing::make_build(spec);
        for (const auto& [key, bytes] : b.objects) content.put(key, bytes);
        if (latest) content.put("latest.json", b.latest_json);
        return b;
    }

    // An installed build without an update: the fake game as "zelvane", a pack file and the
    // install state naming `build`.
    void install_by_hand(const std::string& build) {
        zlv::testing::install_fake_game(root());
        zlv::testing::BuildSpec spec;
        spec.build = build;
        spec.files = {{"data/a.txt", "alpha"}};
        const auto made = zlv::testing::make_build(spec);
        std::ofstream(root() / "game.zlvp", std::ios::binary) << made.pack;
        ASSERT_TRUE(zelv_launcher_core::InstallDir(root()).write_state({build, std::nullopt, made.manifest}));
    }

    void set_realms(std::vector<zelv_launcher_core::Realm> realms) { state->realms.replace(std::move(realms)); }

    void store_token(std::string_view token) {
        ASSERT_TRUE(state->tokens.save(token)) << "token not stored";
    }

    TempHome home;
    zlv::testing::AccountServer account;
    zlv::testing::ContentServer content;
    StatePtr state;
    Dispatcher dispatcher;
    Caller caller{dispatcher};
    std::vector<Event> events;
};

// A realm as the account server lists it.
inline zelv_launcher_core::Realm realm(std::string slug, std::string name, std::string build,
                                       std::string status = "online", std::string gateway = "realm.gw:7000") {
    zelv_launcher_core::Realm r;
    r.id = 1;
    r.slug = std::move(slug);
    r.name = std::move(name);
    r.gateway = std::move(gateway);
    r.build = std::move(build);
    r.status = std::move(status);
    return r;
}

// What the fake game does: exit with a code (or die by `signal` when it is not 0), after waiting
// for a file and leaving a settings file behind when asked.
inline zlv::testing::FakeGamePlan game_plan(int exit_code, std::optional<std::string> wait_for = std::nullopt,
                                            std::optional<std::string> settings = std::nullopt, int signal = 0) {
    zlv::testing::FakeGamePlan plan;
    plan.exit_code = exit_code;
    plan.signal = signal;
    plan.wait_for = std::move(wait_for);
    plan.settings = std::move(settings);
    return plan;
}

// A JSON string as the page receives it.
inline std::string json_text(std::string_view text) { return zlv::json::to_json(std::string(text), zlv::json::Style::Compact); }

}  // namespace zelv_launcher_lib::testing
