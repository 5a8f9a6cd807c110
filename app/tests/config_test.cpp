/*
 * Tests reading, writing, loading and the environment override of the configuration record.
 * parse_config is run on a table of accepted and refused texts, in both the object form and the
 * positional array form. Config::defaults and config_path are checked against the folders of a
 * temporary home. Both JSON forms are compared byte for byte and read back to the same record.
 * write_config replaces the file whole, and load_config_from falls back to defaults while copying
 * an unusable file aside. Tests that touch the user's folders create a TempHome first; files
 * written directly go into a TempDir.
 */
#include "app/config.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/shell_fixture.hpp"
#include "common/io.hpp"

namespace {

using namespace zelv_launcher_lib;
using zelv_launcher_lib::testing::TempHome;
namespace fs = std::filesystem;

// Reads a whole file for a comparison. A failed read is logged as a non-fatal failure naming the
// path and returns an empty string, so the caller's comparison then fails too instead of
// dereferencing an empty result.
std::string read(const fs::path& path) {
    auto text = zlv::read_file(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : std::string();
}

// Each text is parsed on its own. An accepted text must give exactly a, b and c, with every other
// field at its default. This shows that the array form and unknown keys holding nested values add
// nothing. A refused text only needs to contain the expected message, so some cases pin the line
// and column and others leave them out.
TEST(ConfigRead, TableOfAcceptedAndRefusedRecords) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted like the three-key object
    } cases[] = {
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c"})", ""},
        {R"(["a","b","c"])", ""},
        {R"( {"api_url":"a","zzz":{"x":[1,null]},"cdn_base":"b","install_dir":"c"} )", ""},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c","discord_rich_presence":null})",
         "invalid type: null, expected a boolean at line 1 column 76"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c","last_character":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 67"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c","last_character":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 68"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c","api_url":"a"})", "duplicate field `api_url`"},
        {R"({"api_url":"a","cdn_base":"b"})", "missing field `install_dir`"},
        {"{}", "missing field `api_url`"},
        {R"(["a","b"])", "invalid length 2, expected struct Config with 10 elements"},
        {R"(["a","b","c","","",0,true,"1",[],"",1])", "invalid length 11, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct Config"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c"} x)", "trailing characters"},
        {R"({"api_url":null,"cdn_base":"b","install_dir":"c"})", "invalid type: null, expected a string"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c\u0000d"})", "a path holding a NUL byte"},
        {R"({"api_url":"a","cdn_base":"b","install_dir":"c","profiles":[{"vars":{}}]})", "missing field `name`"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this iteration with the input text, so the table row can be found.
        SCOPED_TRACE(c.text);
        auto config = parse_config(c.text);
        if (c.error.empty()) {
            // ASSERT leaves the whole test, not only this iteration, because the fields below
            // cannot be read from a failed parse.
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->api_url, "a");
            EXPECT_EQ(config->cdn_base, "b");
            EXPECT_EQ(config->install_dir, fs::path("c"));
            EXPECT_EQ(config->gateway_override, "");
            EXPECT_EQ(config->last_realm, "");
            EXPECT_EQ(config->last_character, 0u);
            EXPECT_TRUE(config->discord_rich_presence);
            EXPECT_EQ(config->discord_app_id, default_app_id());
            EXPECT_TRUE(config->profiles.empty());
            EXPECT_EQ(config->active_profile, "");
        } else {
            ASSERT_FALSE(config);
            // Matched as a substring, so the parser may add position details that the table does
            // not list.
            EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
        }
    }
}

// A seven-element array fills fields by position: api_url, cdn_base, install_dir,
// gateway_override, last_realm, last_character and discord_rich_presence. The remaining fields
// keep their defaults, shown here for the app id.
TEST(ConfigRead, ShortArraysFillTheRestWithDefaults) {
    auto config = parse_config(R"(["a","b","c","gw","eu",42,false])");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->gateway_override, "gw");
    EXPECT_EQ(config->last_realm, "eu");
    EXPECT_EQ(config->last_character, 42u);
    EXPECT_FALSE(config->discord_rich_presence);
    EXPECT_EQ(config->discord_app_id, default_app_id());
}

// TempHome points the user directories into a temporary folder. With its starting environment, the
// data folder is home.dir/data and config_path equals the fixture's own config_file.
TEST(ConfigDefaults, ServersAreNamesThatCannotResolveAndFoldersFollowTheUserDirectories) {
    TempHome home;
    auto c = Config::defaults();
    EXPECT_EQ(c.api_url, "https://account.orvik.invalid/api");
    EXPECT_EQ(c.cdn_base, "https://content.orvik.invalid/zelvane");
    EXPECT_EQ(c.install_dir, home.dir / "data" / "zelvane");
    // The default app id is checked only by shape: nineteen characters, all decimal digits.
    EXPECT_EQ(default_app_id().size(), 19u);
    EXPECT_EQ(default_app_id().find_first_not_of("0123456789"), std::string_view::npos);
    EXPECT_EQ(config_path(), home.config_file());

    // A relative XDG folder does not count: the folders below HOME are used instead.
    home.env.set("XDG_CONFIG_HOME", "relative");
    // An empty XDG_DATA_HOME is ignored just like the relative config folder. Both fall back to
    // .config and .local/share under home.dir/home.
    home.env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(config_path(), home.dir / "home" / ".config" / "zelvane-launcher" / "config.json");
    EXPECT_EQ(Config::defaults().install_dir, home.dir / "home" / ".local" / "share" / "zelvane");
}

// A record with a non-default value in every field except gateway_override. last_character is
// 18446744073709551615, the largest u64, to show the full range survives both forms. The quotes in
// the profile name and active_profile exercise escaping. The second profile has empty vars and
// leftovers, so empty containers must be written as {} and [].
Config sample() {
    Config c;
    c.api_url = "https://acc.example/api";
    c.cdn_base = "https://cdn.example/z";
    c.install_dir = "/games/zelvane";
    c.gateway_override = "";
    c.last_realm = "eu-1";
    c.last_character = 18446744073709551615u;
    c.discord_rich_presence = false;
    c.discord_app_id = "123";
    zelv_launcher_core::Profile p;
    p.name = "Main \"one\"";
    p.vars = {{"fov", "90"}, {"bind.w", "forward"}};
    p.leftovers = {"echo hi"};
    c.profiles = {p, zelv_launcher_core::Profile{"empty", {}, {}, {}}};
    c.active_profile = "Main \"one\"";
    return c;
}

TEST(ConfigWrite, BothFormsByteForByte) {
    const auto c = sample();
    EXPECT_EQ(config_json(c, zlv::json::Style::Compact).value(),
              R"({"api_url":"https://acc.example/api","cdn_base":"https://cdn.example/z","install_dir":"/games/zelvane",)"
              R"("gateway_override":"","last_realm":"eu-1","last_character":18446744073709551615,)"
              R"("discord_rich_presence":false,"discord_app_id":"123","profiles":[{"name":"Main \"one\"",)"
              R"("vars":{"bind.w":"forward","fov":"90"},"leftovers":["echo hi"]},{"name":"empty","vars":{},)"
              R"("leftovers":[]}],"active_profile":"Main \"one\""})");
    EXPECT_EQ(config_json(c, zlv::json::Style::Pretty).value(),
              "{\n"
              "  \"api_url\": \"https://acc.example/api\",\n"
              "  \"cdn_base\": \"https://cdn.example/z\",\n"
              "  \"install_dir\": \"/games/zelvane\",\n"
              "  \"gateway_override\": \"\",\n"
              "  \"last_realm\": \"eu-1\",\n"
              "  \"last_character\": 18446744073709551615,\n"
              "  \"discord_rich_presence\": false,\n"
              "  \"discord_app_id\": \"123\",\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"name\": \"Main \\\"one\\\"\",\n"
              "      \"vars\": {\n"
              "        \"bind.w\": \"forward\",\n"
              "        \"fov\": \"90\"\n"
              "      },\n"
              "      \"leftovers\": [\n"
              "        \"echo hi\"\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"empty\",\n"
              "      \"vars\": {},\n"
              "      \"leftovers\": []\n"
              "    }\n"
              "  ],\n"
              "  \"active_profile\": \"Main \\\"one\\\"\"\n"
              "}");
    // Both forms read back to the same record.
    EXPECT_EQ(parse_config(config_json(c, zlv::json::Style::Pretty).value()).value(), c);
    EXPECT_EQ(parse_config(config_json(c, zlv::json::Style::Compact).value()).value(), c);
}

// No config folder exists at first, so the first write has to create it. The unknown key "future"
// is accepted by the parser but not kept, so the written file lacks it and still reads back equal
// to the loaded record.
TEST(ConfigWrite, CreatesTheFolderReplacesTheFileAndDropsUnknownKeys) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.config_file().parent_path()));
    zlv::testing::TempDir scratch;
    auto loaded = parse_config(R"({"api_url":"a","cdn_base":"b","install_dir":"c","future":1})");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(write_config(*loaded)) << "first write";
    const auto text = read(home.config_file());
    // The file is the pretty form: it opens with the first key indented two spaces and ends with
    // the closing brace and no trailing newline.
    EXPECT_TRUE(text.starts_with("{\n  \"api_url\""));
    EXPECT_TRUE(text.ends_with("\n}"));
    EXPECT_EQ(text.find("future"), std::string::npos);
    EXPECT_EQ(parse_config(text).value(), *loaded);

    // The second write replaces the existing file; the read below shows the new last_realm took
    // effect.
    loaded->last_realm = "eu";
    ASSERT_TRUE(write_config(*loaded));
    EXPECT_EQ(parse_config(read(home.config_file())).value().last_realm, "eu");
    // Only config.json is left: no sibling survives a write.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.config_file().parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

// A good file is written first, so each failure below can be checked against unchanged bytes.
TEST(ConfigWrite, FailuresLeaveThePreviousFileAndNameTheError) {
    TempHome home;
    auto c = sample();
    ASSERT_TRUE(write_config(c));
    const auto before = read(home.config_file());

    // An install folder that is not UTF-8 cannot be written; nothing is touched.
    auto bad = c;
    // Bytes 0xFF 0xFE cannot form UTF-8, so writing fails. config_json gives the same message,
    // which shows the check happens while serialising, before any file is touched.
    bad.install_dir = std::string("/data/\xff\xfe/zelvane");
    EXPECT_EQ(write_config(bad).error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(config_json(bad, zlv::json::Style::Compact).error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read(home.config_file()), before);

    // A folder in place of config.json: the move fails and the folder stays.
    zlv::testing::TempDir other;
    // A non-empty directory named config.json makes the final move onto it fail. The error text is
    // expected to carry the OS error number.
    fs::create_directories(other / "config.json" / "x");
    auto moved = write_config_to(other / "config.json", c);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("(os error 21)"), std::string::npos) << moved.error();
    EXPECT_TRUE(fs::is_directory(other / "config.json"));
    // Only the config.json directory may remain in other, so whatever the write staged beside the
    // target was removed after the failed move.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(other.path())) ++files;
    EXPECT_EQ(files, 1u) << "the sibling was left behind";

    // A file in place of the folder: the folder cannot be made.
    other.write("blocked", "x");
    // "blocked" is a regular file, so a folder cannot be created beneath it, and the write fails
    // before producing a file.
    auto made = write_config_to(other / "blocked" / "zelvane-launcher" / "config.json", c);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("(os error 20)"), std::string::npos) << made.error();
}

// Each case runs in its own folder. A missing or empty file gives defaults silently. A file with
// content that cannot be read gives defaults plus a warning, and a copy named config.json.bad-…
// holding the original bytes. Only a file that parses sets from_file.
TEST(ConfigLoad, UnusableFilesGiveDefaultsAndAreCopiedAsideFirst) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        bool from_file;
        bool copied;
    } cases[] = {
        {"missing", std::nullopt, false, false},
        {"empty", "", false, false},
        {"empty object", "{}", false, true},
        {"not UTF-8", "{\"api_url\":\"\xff\",\"cdn_base\":\"b\",\"install_dir\":\"c\"}", false, true},
        {"valid", R"({"api_url":"a","cdn_base":"b","install_dir":"c","last_realm":"eu"})", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zlv::testing::TempDir dir;
        const auto path = dir / "config.json";
        // The missing case writes nothing, so load_config_from sees no file at all.
        if (c.content) dir.write("config.json", *c.content);
        auto loaded = load_config_from(path);
        EXPECT_EQ(loaded.from_file, c.from_file);
        if (c.from_file) {
            EXPECT_EQ(loaded.config.last_realm, "eu");
        } else {
            // Every fallback must equal Config::defaults() exactly, not a partly filled record.
            EXPECT_EQ(loaded.config, Config::defaults());
        }
        // The file itself is never rewritten by loading.
        if (c.content) {
            EXPECT_EQ(read(path), *c.content);
        }
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().starts_with("config.json.bad-")) copies.push_back(e.path());
        }
        if (c.copied) {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(read(copies[0]), *c.content);
            ASSERT_TRUE(loaded.warning);
            // The warning must contain the copy's full path so the user can find the saved bytes.
            EXPECT_NE(loaded.warning->find(copies[0].string()), std::string::npos) << *loaded.warning;
        } else {
            EXPECT_TRUE(copies.empty());
            EXPECT_FALSE(loaded.warning);
        }
    }
}

// Two bad loads in a row must leave two distinct copies: the second copy does not overwrite the
// first. The contents are sorted so the check does not depend on directory order, and the current
// config.json is skipped.
TEST(ConfigLoad, ASecondBadStartKeepsTheFirstCopy) {
    zlv::testing::TempDir dir;
    dir.write("config.json", "{\"profiles\":");
    auto first = load_config_from(dir / "config.json");
    dir.write("config.json", "[1]");
    auto second = load_config_from(dir / "config.json");
    std::vector<std::string> contents;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename() != "config.json") contents.push_back(read(e.path()));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"[1]", "{\"profiles\":"}));
}

// apply_api_url_override takes the raw environment value, nullptr when unset. Blank values
// (including Unicode whitespace) and values that are not UTF-8 leave api_url unchanged. Any other
// value replaces it verbatim, surrounding spaces included. The returned flag must be true exactly
// when api_url changed.
TEST(ConfigEnvironment, ApiUrlOverrideIgnoresBlanksAndKeepsTheValueUntrimmed) {
    struct Case {
        const char* value;
        std::string api_url;
    } cases[] = {
        {nullptr, "https://acc.example/api"},
        {"", "https://acc.example/api"},
        {"   ", "https://acc.example/api"},
        {"\t\n\u3000", "https://acc.example/api"},
        {"\xff", "https://acc.example/api"},
        {" http://127.0.0.1:8080", " http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/ ", "http://127.0.0.1:8080/ "},
    };
    for (const auto& c : cases) {
        auto config = sample();
        const bool applied = apply_api_url_override(config, c.value);
        EXPECT_EQ(config.api_url, c.api_url) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(applied, config.api_url != sample().api_url);
    }
}

}  // namespace
