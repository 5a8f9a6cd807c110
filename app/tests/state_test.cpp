#include "app/state.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"
#include "testing/build_maker.hpp"

namespace {

using namespace zelv_launcher_lib;
using namespace zelv_launcher_lib::testing;
using zelv_launcher_core::LauncherError;
using zelv_launcher_core::Realm;
namespace fs = std::filesystem;

Realm realm(std::uint16_t id, std::string slug, std::string build = "") {
    Realm r;
    r.id = id;
    r.slug = std::move(slug);
    r.name = "Realm " + r.slug;
    r.build = std::move(build);
    r.status = "online";
    return r;
}

void install(const fs::path& dir, const std::string& build, std::string platform, std::string exec) {
    zlv::testing::BuildSpec spec;
    spec.build = build;
    spec.files = {{"a.txt", "a"}};
    spec.binary = "#!/bin/sh\n";
    spec.platform = std::move(platform);
    spec.exec = std::move(exec);
    auto made = zlv::testing::make_build(spec);
    zelv_launcher_core::InstallDir idir(dir);
    ASSERT_TRUE(idir.write_state({build, std::nullopt, made.manifest}));
}

TEST(StateRealms, LookupIsExactAndFirstWinsAndNamesTheSlugQuoted) {
    TempHome home;
    auto state = make_state(home, test_config(home, "http://127.0.0.1:9"));
    EXPECT_EQ(realm_of(*state, "eu").error(), "no realm \"eu\" — refresh the realm list");
    // Without a slug the cache is not needed.
    EXPECT_EQ(target_build(*state, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(target_build(*state, "eu").error(), "no realm \"eu\" — refresh the realm list");

    state->realms.replace(std::vector{realm(1, "eu", "b7"), realm(2, "eu", "b8"), realm(3, "us")});
    EXPECT_EQ(realm_of(*state, "eu").value().id, 1);
    EXPECT_EQ(realm_of(*state, "EU").error(), "no realm \"EU\" — refresh the realm list");
    EXPECT_EQ(realm_of(*state, "a\"b\\c\n").error(), "no realm \"a\\\"b\\\\c\\n\" — refresh the realm list");
    EXPECT_EQ(target_build(*state, "eu").value(), std::optional<std::string>("b7"));
    EXPECT_EQ(target_build(*state, "us").value(), std::nullopt);

    // An empty listing is a present, empty cache.
    state->realms.replace(std::vector<Realm>{});
    EXPECT_EQ(realm_of(*state, "eu").error(), "no realm \"eu\" — refresh the realm list");
}

TEST(StateHelpers, ExecNameFollowsTheInstalledManifest) {
    TempHome home;
    const zelv_launcher_core::InstallDir dir(home.install_dir());
    EXPECT_EQ(exec_name(dir), "zelvane");
    install(home.install_dir(), "b1", "windows-x86_64", "other.exe");
    EXPECT_EQ(exec_name(dir), "zelvane");
    install(home.install_dir(), "b2", "linux-x86_64", "zelvane-2");
    EXPECT_EQ(exec_name(dir), "zelvane-2");
}

TEST(StateHelpers, ActiveProfileIsTheFirstWithTheExactName) {
    TempHome home;
    auto config = test_config(home, "http://127.0.0.1:9");
    auto state = make_state(home, config);
    EXPECT_FALSE(state->active());
    {
        auto cfg = state->config.lock();
        cfg->profiles = {{"Main", {{"a", "1"}}, {}, {}}, {"Main", {{"a", "2"}}, {}, {}}, {"", {{"e", "1"}}, {}, {}}};
    }
    EXPECT_EQ(state->active()->vars.at("e"), "1") << "an empty name matches an empty active_profile";
    state->config.lock()->active_profile = "Main";
    EXPECT_EQ(state->active()->vars.at("a"), "1");
    state->config.lock()->active_profile = "main";
    EXPECT_FALSE(state->active());
}

TEST(StateHelpers, ErrorTexts) {
    EXPECT_EQ(auth_err(LauncherError::network("error sending request"), "http://127.0.0.1:1/api/"),
              "Can't reach the account server at http://127.0.0.1:1/api/. Check your connection, or change the "
              "server in Settings.");
    EXPECT_EQ(auth_err(LauncherError::network("x"), "https://ada:secret@acc.example/api"),
              "Can't reach the account server at https://***@acc.example/api. Check your connection, or change "
              "the server in Settings.");
    EXPECT_EQ(auth_err(LauncherError::api(401, "bad credentials"), "u"), "bad credentials");
    EXPECT_EQ(auth_err(LauncherError::verify("hash mismatch"), "u"), LauncherError::verify("hash mismatch").display());
    const auto io = zlv::IoError::from_errno(ENOSPC);
    EXPECT_EQ(err_str(LauncherError::io(io)), "io: " + io.display());
    EXPECT_EQ(err_str(io), io.display());
}

TEST(StateHelpers, PlainHttpOnlyForThisComputer) {
    struct Case {
        std::string url;
        bool refused;
    } cases[] = {
        {"https://acc.example/api", false},
        {"https://user:pw@acc.example/api", false},
        {"http://127.0.0.1:8080/api", false},
        {"http://127.9.8.7/", false},
        {"http://localhost:1/api", false},
        {"HTTP://LOCALHOST./api", false},
        {"http://[::1]:8080/api", false},
        {"http://acc.example/api", true},
        {"HTTP://acc.example", true},
        {"http://128.0.0.1/", true},
        {"http://localhost.acc.example/", true},
        {"http://127.0.0.1@acc.example/", true},
        {"http://[::2]/", true},
        {"http://10.0.0.1:8080/", true},
    };
    for (const auto& c : cases) {
        auto refusal = server_url_refusal(c.url, "account server");
        EXPECT_EQ(refusal.has_value(), c.refused) << c.url;
    }
    EXPECT_EQ(*server_url_refusal("http://ada:pw@acc.example/api/", "content server"),
              "The content server at http://***@acc.example/api uses plain http: it must use https, so that "
              "passwords, sign-in tokens and the game's hashes do not cross the network in the clear (plain "
              "http is allowed only for this computer: localhost, 127.0.0.1 or ::1). Change the server in "
              "Settings.");

    TempHome home;
    auto state = make_state(home, test_config(home, "http://acc.example/api", "http://cdn.example/z"));
    EXPECT_NE(state->api().error().find("The account server at http://acc.example/api uses plain http"),
              std::string::npos);
    EXPECT_NE(state->remote().error().find("The content server at http://cdn.example/z uses plain http"),
              std::string::npos);
    state->config.lock()->api_url = "https://acc.example/api/";
    state->config.lock()->cdn_base = "http://127.0.0.1:9/z/";
    EXPECT_EQ(state->api().value().base(), "https://acc.example/api");
    EXPECT_EQ(state->remote().value().base(), "http://127.0.0.1:9/z");
}

TEST(StateStatus, SnapshotOfAuthInstallFlagsAndConfig) {
    TempHome home;
    auto state = make_state(home, test_config(home, "http://127.0.0.1:9"), Auth::checking());
    auto s = status(*state);
    EXPECT_EQ(s.auth, Auth::checking());
    EXPECT_EQ(s.installed_build, std::nullopt);
    EXPECT_FALSE(s.updating);
    EXPECT_EQ(s.config, state->config.copy());

    install(home.install_dir(), "b9", "linux-x86_64", "zelvane");
    state->updating = true;
    s = status(*state);
    EXPECT_EQ(s.installed_build, std::optional<std::string>("b9"));
    EXPECT_TRUE(s.updating);
    EXPECT_FALSE(s.game_running);

    // An unreadable install state counts as none.
    zlv::testing::TempDir scratch;
    ASSERT_TRUE(zlv::write_file_atomic(home.install_dir() / "install.json", "{"));
    EXPECT_EQ(status(*state).installed_build, std::nullopt);

    state->config.lock()->install_dir = std::string("/x/\xff");
    EXPECT_EQ(status_answer(*state).error(), "path contains invalid UTF-8 characters");
}

TEST(StateAuth, AnAnswerToAnOlderRequestDoesNotOverwriteALaterChange) {
    TempHome home;
    auto state = make_state(home, test_config(home, "http://127.0.0.1:9"), Auth::checking());
    const auto before = state->auth_generation();
    state->set_auth(Auth::signed_in("ada"));  // a sign-in lands while the check is out
    EXPECT_FALSE(state->set_auth_if(Auth::signed_out(), before));
    EXPECT_EQ(state->auth(), Auth::signed_in("ada"));
    const auto now = state->auth_generation();
    EXPECT_TRUE(state->set_auth_if(Auth::unreachable("network: x"), now));
    EXPECT_EQ(state->auth(), Auth::unreachable("network: x"));
    EXPECT_FALSE(state->set_auth_if(Auth::signed_out(), now)) << "each change counts";
}

TEST(StateAdopt, TakesTheSettingsFileIntoTheProfileItNames) {
    TempHome home;
    auto config = test_config(home, "http://127.0.0.1:9");
    config.profiles = {{"Main", {{"fov", "70"}}, {}, {}}, {"Main", {{"fov", "80"}}, {}, {}}};
    auto state = make_state(home, config);
    const auto settings = home.install_dir() / "settings.cfg";

    // No settings file, and a file naming no stored profile: false, nothing written.
    EXPECT_EQ(adopt_session(*state).value(), false);
    zlv::testing::TempDir scratch;
    ASSERT_TRUE(zlv::write_file_atomic(settings, "# profile: Other\nset fov 90\n"));
    EXPECT_EQ(adopt_session(*state).value(), false);
    EXPECT_FALSE(fs::exists(home.config_file()));

    ASSERT_TRUE(zlv::write_file_atomic(settings, "# profile: Main\nset fov 90\nbind w forward\nsay hi\n"));
    EXPECT_EQ(adopt_session(*state).value(), true);
    const auto held = state->config.copy();
    EXPECT_EQ(held.profiles[0].vars, (std::map<std::string, std::string>{{"bind.w", "forward"}, {"fov", "90"}}));
    EXPECT_EQ(held.profiles[0].leftovers, std::vector<std::string>{"say hi"});
    EXPECT_EQ(held.profiles[1].vars.at("fov"), "80") << "only the first of two equal names";
    EXPECT_EQ(parse_config(*zlv::read_file(home.config_file())).value(), held);

    // The file cannot be written: the error, with the profile adopted in memory all the same.
    fs::remove(home.config_file());
    fs::create_directories(home.config_file() / "x");
    ASSERT_TRUE(zlv::write_file_atomic(settings, "# profile: Main\nset fov 100\n"));
    auto failed = adopt_session(*state);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("(os error 21)"), std::string::npos) << failed.error();
    EXPECT_EQ(state->config.copy().profiles[0].vars.at("fov"), "100");
}

}  // namespace
