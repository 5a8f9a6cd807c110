/*
 * Checks the realm helpers: compat, which ranks an installed build against a realm's build; views,
 * which pairs each realm with that verdict and a playable flag; and pick, which chooses a realm
 * from preferred and fallback slugs. The realm helper builds test realms with only id, slug,
 * status and build set.
 */
#include <gtest/gtest.h>

#include "core/realms.hpp"

using namespace zelv_launcher_core;
using C = BuildCompat;

namespace {
// The remaining fields keep their defaults, for example an empty name and geo in the JSON below.
// The build defaults to empty.
Realm realm(std::uint16_t id, std::string slug, std::string status, std::string build = "") {
    Realm r;
    r.id = id;
    r.slug = std::move(slug);
    r.status = std::move(status);
    r.build = std::move(build);
    return r;
}
}  // namespace

// Builds compare as raw unsigned bytes. "100" against "99" is older because '1' < '9', and 0xC3
// after "b" sorts above 'z'. An absent or empty installed build is always NotInstalled, even when
// the realm build is empty too.
TEST(Realms, Compat) {
    struct Case { std::optional<std::string> installed; std::string realm; BuildCompat want; };
    const Case cases[] = {
        {"42", "42", C::Match},
        {"41", "42", C::InstalledOlder},
        {"100", "99", C::InstalledOlder},  // bytes, not numbers
        {"1.10", "1.9", C::InstalledOlder},
        {"42", "4", C::InstalledNewer},    // the longer sorts after its prefix
        {"4", "42", C::InstalledOlder},
        {"42", "", C::InstalledNewer},
        {"b\xc3\xa9", "bz", C::InstalledNewer},  // unsigned byte order
        {std::nullopt, "42", C::NotInstalled},
        {"", "42", C::NotInstalled},
        {"", "", C::NotInstalled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(realms::compat(c.installed, c.realm), c.want) << c.installed.value_or("<none>") << " vs " << c.realm;
    }
}

// views keeps the input order and count. playable is true only for status exactly "online" (so not
// "Online") together with a Match verdict.
TEST(Realms, ViewsAndTheirJson) {
    EXPECT_TRUE(realms::views({}, "42").empty());
    std::vector<Realm> list = {realm(1, "eu", "online", "42"), realm(2, "us", "Online", "42"),
                               realm(3, "ptr", "online", "43"), realm(4, "old", "online", "41"),
                               realm(5, "down", "offline", "42")};
    list[0].name = "Europe";
    list[0].gateway = "eu.example:7000";
    list[0].public_test = true;
    auto views = realms::views(list, "42");
    ASSERT_EQ(views.size(), list.size());
    struct Want { BuildCompat compat; bool playable; };
    const Want want[] = {{C::Match, true}, {C::Match, false}, {C::InstalledOlder, false},
                         {C::InstalledNewer, false}, {C::Match, false}};
    for (std::size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i].slug, list[i].slug);
        EXPECT_EQ(views[i].compat, want[i].compat) << i;
        EXPECT_EQ(views[i].playable, want[i].playable) << i;
    }
    EXPECT_EQ(zlv::json::to_json(views[0], zlv::json::Style::Compact),
              R"({"id":1,"slug":"eu","name":"Europe","geo":"","gateway":"eu.example:7000","build":"42",)"
              R"("status":"online","public_test":true,"compat":"match","playable":true})");
    // With no installed build, every verdict is NotInstalled.
    EXPECT_EQ(realms::views(list, std::nullopt)[0].compat, C::NotInstalled);
    auto text = zlv::json::to_json(realms::views(list, "43")[2], zlv::json::Style::Compact);
    // Installing "43" turns the ptr realm into a match, and it becomes playable because its status
    // is "online".
    EXPECT_NE(text.find(R"("compat":"match","playable":true})"), std::string::npos) << text;
}

// The rows show the order pick follows. A preferred slug that exists wins whatever its status;
// next comes the fallback slug. Otherwise it takes the lowest id among realms whose status is
// exactly "online", the first of equals, then the first realm. An empty list gives nothing.
TEST(Realms, Pick) {
    const std::vector<Realm> mixed = {realm(7, "a", "offline"), realm(5, "b", "online"), realm(2, "c", "online"),
                                      realm(2, "d", "online"), realm(1, "e", "maintenance")};
    const std::vector<Realm> none_online = {realm(3, "x", "offline"), realm(1, "y", "Online")};
    struct Case {
        const char* what;
        const std::vector<Realm>* list;
        std::optional<std::string> preferred, fallback;
        std::optional<std::string> want;  // the picked slug
    };
    const std::vector<Realm> empty;
    const Case cases[] = {
        {"preferred wins even when offline", &mixed, "a", "b", "a"},
        {"absent preferred, fallback", &mixed, "zz", "e", "e"},
        {"no slugs: smallest online id, first of equals", &mixed, std::nullopt, std::nullopt, "c"},
        {"absent preferred, no fallback", &mixed, "zz", std::nullopt, "c"},
        {"an empty slug is compared like any other", &mixed, "", "", "c"},
        {"nothing online: the first realm", &none_online, "zz", "yy", "x"},
        {"empty list", &empty, "a", "b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = realms::pick(*c.list, c.preferred, c.fallback);
        // Maps the picked realm to its slug, so that expected and actual compare as optional
        // strings.
        EXPECT_EQ(got ? std::optional(got->slug) : std::nullopt, c.want) << c.what;
    }
}
