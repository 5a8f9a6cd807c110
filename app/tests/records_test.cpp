/*
 * Checks the exact compact JSON text of the records the launcher sends to its page: the sign-in
 * state, the whole status with the configuration nested inside, download progress, game exit,
 * realm lists and update plans. Each test builds a record in code and compares the serialized
 * string byte for byte, so key order, null for an absent optional and string escaping are all
 * fixed. The status test reuses one small configuration and its expected JSON. It also shows that
 * a path that is not valid UTF-8 makes status_json return an error instead of text.
 */
#include "app/records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace zelv_launcher_lib;
using zelv_launcher_core::Progress;
using zlv::json::Style;

// Each text field gets a one-letter value so the expected JSON stays short; fields left at their
// defaults still appear there, e.g. last_character 0 and discord_rich_presence true.
Config small_config() {
    Config c;
    c.api_url = "a";
    c.cdn_base = "b";
    c.install_dir = "c";
    c.discord_app_id = "1";
    return c;
}

// Must match small_config() key for key and in serialization order, since the status test joins it
// into its expected text.
constexpr const char* small_config_json =
        R"({"api_url":"a","cdn_base":"b","install_dir":"c","gateway_override":"","last_realm":"",)"
        R"("last_character":0,"discord_rich_presence":true,"discord_app_id":"1","profiles":[],"active_profile":""})";

TEST(Records, AuthVariantsCarryOnlyTheirOwnMembers) {
    EXPECT_EQ(zlv::json::to_json(Auth::signed_out(), Style::Compact), R"({"state":"signed_out"})");
    EXPECT_EQ(zlv::json::to_json(Auth::checking(), Style::Compact), R"({"state":"checking"})");
    EXPECT_EQ(zlv::json::to_json(Auth::signed_in("Ada"), Style::Compact), R"({"state":"signed_in","username":"Ada"})");
    // The quote, newline and backslash in the error come out escaped as \" \n \\, the same
    // sequences the raw literal on the right spells out.
    EXPECT_EQ(zlv::json::to_json(Auth::unreachable("network: \"x\"\nline\\2"), Style::Compact),
              R"({"state":"unreachable","error":"network: \"x\"\nline\\2"})");
}

TEST(Records, StatusIsCompactWithTheWholeConfiguration) {
    Status s;
    s.config = small_config();
    EXPECT_EQ(status_json(s).value(), std::string(R"({"auth":{"state":"signed_out"},"installed_build":null,)"
                                                  R"("updating":false,"game_running":false,"config":)") +
                                              small_config_json + "}");
    s.auth = Auth::signed_in("b");
    s.installed_build = "42";
    s.updating = true;
    s.game_running = true;
    EXPECT_EQ(status_json(s).value(),
              std::string(R"({"auth":{"state":"signed_in","username":"b"},"installed_build":"42",)"
                          R"("updating":true,"game_running":true,"config":)") +
                      small_config_json + "}");
    // Bytes C3 28 start a two-byte UTF-8 sequence whose second byte is not a continuation byte, so
    // the path cannot become JSON text and status_json fails rather than returning a string.
    s.config.install_dir = std::string("/x/\xc3(");
    EXPECT_EQ(status_json(s).error(), "path contains invalid UTF-8 characters");
}

// The largest u64, 18446744073709551615, must come out whole, and an empty eta is written as null
// while a set one is a plain number. In the last case byte FF becomes the replacement character EF
// BF BD, so failure texts are repaired where status paths are rejected.
TEST(Records, ProgressEventsVariantForVariant) {
    struct Case {
        Progress::Value value;
        std::string json;
    } cases[] = {
        {Progress::Idle{}, R"({"state":"idle"})"},
        {Progress::Checking{}, R"({"state":"checking"})"},
        {Progress::Downloading{10, 20, 5, std::nullopt, 1, 18446744073709551615u},
         R"({"state":"downloading","done_bytes":10,"total_bytes":20,"bytes_per_sec":5,"eta_secs":null,)"
         R"("ranges_done":1,"ranges_total":18446744073709551615})"},
        {Progress::Downloading{10, 20, 5, 2, 1, 3},
         R"({"state":"downloading","done_bytes":10,"total_bytes":20,"bytes_per_sec":5,"eta_secs":2,)"
         R"("ranges_done":1,"ranges_total":3})"},
        {Progress::FetchingBinary{1, 2, 3},
         R"({"state":"fetching_binary","done_bytes":1,"total_bytes":2,"bytes_per_sec":3})"},
        {Progress::FetchingRuntime{4, 5, 6},
         R"({"state":"fetching_runtime","done_bytes":4,"total_bytes":5,"bytes_per_sec":6})"},
        {Progress::Verifying{7, 8}, R"({"state":"verifying","done_bytes":7,"total_bytes":8})"},
        {Progress::Installing{}, R"({"state":"installing"})"},
        {Progress::Ready{"b2"}, R"({"state":"ready","build":"b2"})"},
        {Progress::UpToDate{"b1"}, R"({"state":"up_to_date","build":"b1"})"},
        {Progress::Failed{"verify: \"bad\""}, R"({"state":"failed","error":"verify: \"bad\""})"},
        // A text that is not UTF-8 (a file name in an error) still goes out.
        {Progress::Failed{"io: /x/\xff"}, "{\"state\":\"failed\",\"error\":\"io: /x/\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_json(Progress{c.value}), c.json);
    }
}

TEST(Records, ExitRealmsAndUpdateRecords) {
    // A missing exit code is written as null; a negative code stays signed, as -2 shows.
    EXPECT_EQ(exit_json(ExitEvent{std::nullopt, "game-1.log", 3}), R"({"code":null,"log":"game-1.log","secs":3})");
    EXPECT_EQ(exit_json(ExitEvent{0, "g.log", 0}), R"({"code":0,"log":"g.log","secs":0})");
    EXPECT_EQ(exit_json(ExitEvent{-2, "g.log", 1}), R"({"code":-2,"log":"g.log","secs":1})");

    RealmsInfo info;
    // An empty RealmsInfo still writes both keys: selected as null and realms as an empty array.
    EXPECT_EQ(zlv::json::to_json(info, Style::Compact), R"({"selected":null,"realms":[]})");
    zelv_launcher_core::RealmView view;
    view.id = 3;
    view.slug = "eu";
    view.status = "online";
    view.compat = zelv_launcher_core::BuildCompat::Match;
    view.playable = true;
    info.selected = "eu";
    info.realms = {view};
    // Fields the view left unset appear with their defaults (empty strings, public_test false),
    // and the compat value is written as a lower-case word.
    EXPECT_EQ(zlv::json::to_json(info, Style::Compact),
              R"({"selected":"eu","realms":[{"id":3,"slug":"eu","name":"","geo":"","gateway":"","build":"",)"
              R"("status":"online","public_test":false,"compat":"match","playable":true}]})");

    // Positional initialization: the ten values come out in the same order as the aggregate's
    // members, installed first as null.
    UpdateInfo update{std::nullopt, "b2", 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(zlv::json::to_json(update, Style::Compact),
              R"({"installed":null,"target":"b2","fetch_entries":1,"fetch_bytes":2,"reuse_entries":3,)"
              R"("reuse_bytes":4,"range_requests":5,"runtime_bytes":6,"repair_files":7,"repair_bytes":8})");
}

}  // namespace
