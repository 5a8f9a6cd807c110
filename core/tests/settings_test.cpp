/*
 * Tests for the settings text and the Profile built from it. parse turns console-command lines
 * into a profile name, set variables, bind commands and leftover lines, and render writes a
 * Profile back as that text. read and write move the text to and from disk, and write goes through
 * a sibling file. fold_binds and adopt turn binds into "bind.<key>" variables, and Profile also
 * converts to and from JSON. The round-trip test pins down which values come back unchanged and
 * which do not.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/settings.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using settings::Parsed;
using Map = std::map<std::string, std::string>;
using zlv::testing::TempDir;

// Each case pairs an input text with the whole Parsed it must give. The four fields are compared
// one at a time so a failure names the field, and SCOPED_TRACE names the case.
TEST(Settings, ParseGrammar) {
    struct Case {
        const char* what;
        std::string text;
        Parsed want;
    };
    // The cases show that the splitter cuts at a single white-space character, not at a run of
    // them. So "set  key value" gives the empty key with "key value", while "set\tkey\t\tvalue\t"
    // gives "key" with "\tvalue\t", which trims to "value".
    const Case cases[] = {
        {"empty file", "", {}},
        {"blank lines and comments only", "\n   \n# hello\n#profile: x\n\t\n", {}},
        {"CRLF reads like LF, last line without line feed",
         "set a 1\r\nbind f1 say hi\r\nset b 2",
         {{}, std::nullopt, Map{{"a", "1"}, {"b", "2"}}, Map{{"f1", "say hi"}}}},
        {"profile line variants",
         "# profile: first\n# profile:\n#profile: nope\n# Profile: nope\n",
         {{}, std::string(""), {}, {}}},
        {"last profile line wins, value trimmed", "# profile:  one \n# profile:\ttwo words  \n",
         {{}, std::string("two words"), {}, {}}},
        {"later set replaces earlier, inner white space kept",
         "set name a\nset name  b   c \n",
         // two blanks after the name: the key is "name", the rest " b   c " trimmed
         {{}, std::nullopt, Map{{"name", "b   c"}}, {}}},
        {"two blanks after the command give the empty key", "set  key value\n",
         {{}, std::nullopt, Map{{"", "key value"}}, {}}},
        {"two tabs between name and value", "set\tkey\t\tvalue\t\n",
         {{}, std::nullopt, Map{{"key", "value"}}, {}}},
        {"blanks at both ends are ignored; leftovers are trimmed", "   set a 1   \n  unbindall  \n",
         {{"unbindall"}, std::nullopt, Map{{"a", "1"}}, {}}},
        {"empty values, other commands and capitals are leftovers",
         "set novalue\nbind k   \nSET A 1\nexec autoexec.cfg\nset\n",
         {{"set novalue", "bind k", "SET A 1", "exec autoexec.cfg", "set"}, std::nullopt, {}, {}}},
        {"a non-ASCII white space splits too", "set a\u00a0v\n",
         {{}, std::nullopt, Map{{"a", "v"}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = settings::parse(c.text);
        EXPECT_EQ(got.leftovers, c.want.leftovers);
        EXPECT_EQ(got.profile, c.want.profile);
        EXPECT_EQ(got.vars, c.want.vars);
        EXPECT_EQ(got.binds, c.want.binds);
    }
}

// The golden text shows the order: the header with the profile line, then vars in map (sorted)
// order, then binds, then leftovers under their note. A blank line separates each group.
TEST(Settings, RenderGolden) {
    Profile p{"Main", Map{{"r_fov", "90"}, {"name", "Big Cat"}}, Map{{"f1", "say hi"}}, {"exec x.cfg", "alias a b"}};
    EXPECT_EQ(settings::render(p),
              "# Orvik settings. Written by the launcher.\n"
              "#\n"
              "# Every line is a console command \u2014 anything you can type at ` belongs here,\n"
              "# and anything missing is simply at its shipped value.\n"
              "# profile: Main\n"
              "\n"
              "set name Big Cat\n"
              "set r_fov 90\n"
              "\n"
              "bind f1 say hi\n"
              "\n"
              "# Written by a build this launcher does not know about, and kept\n"
              "# verbatim so updating the launcher cannot delete them.\n"
              "exec x.cfg\n"
              "alias a b\n");
    // With nothing to write, only the header and one blank line remain; empty groups add no blank
    // line or note.
    EXPECT_EQ(settings::render(Profile{"Empty", {}, {}, {}}),
              "# Orvik settings. Written by the launcher.\n"
              "#\n"
              "# Every line is a console command \u2014 anything you can type at ` belongs here,\n"
              "# and anything missing is simply at its shipped value.\n"
              "# profile: Empty\n\n");
}

// For ordinary names and values, render followed by parse gives back every field.
TEST(Settings, RoundTripAndItsLimits) {
    Profile p{"My Profile", Map{{"a", "1"}, {"b.c", "two words"}}, Map{{"mouse1", "+attack"}}, {"exec x.cfg"}};
    auto back = settings::parse(settings::render(p));
    EXPECT_EQ(back.profile, "My Profile");
    EXPECT_EQ(back.vars, p.vars);
    EXPECT_EQ(back.binds, p.binds);
    EXPECT_EQ(back.leftovers, p.leftovers);

    // A name with blanks at its ends is written unchanged but read back trimmed; a value with
    // a line feed splits into two lines.
    Profile odd{"  padded ", Map{{"v", "one\ntwo"}}, {}, {}};
    auto text = settings::render(odd);
    // The name follows "# profile: " verbatim, so "  padded " leaves three blanks after the colon.
    EXPECT_NE(text.find("# profile:   padded \n"), std::string::npos);
    auto parsed = settings::parse(text);
    EXPECT_EQ(parsed.profile, "padded");
    // The line feed inside "one\ntwo" ends the set line, so "two" is read back as a leftover.
    EXPECT_EQ(parsed.vars, (Map{{"v", "one"}}));
    EXPECT_EQ(parsed.leftovers, std::vector<std::string>{"two"});
}

TEST(Settings, ReadAndWriteFiles) {
    TempDir dir;
    // Missing file: empty, no profile.
    auto missing = settings::read(dir / "nope.cfg");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, Parsed{});

    // Write creates the folders, leaves no sibling behind and replaces the old content.
    auto path = dir / "a" / "b" / "settings.cfg";
    // The first write has to create the folders a/b; the second replaces "old" entirely.
    ASSERT_TRUE(settings::write(path, "old"));
    ASSERT_TRUE(settings::write(path, "# profile: p\nset x 1\n"));
    // The write goes through "settings.cfg.tmp", which must be gone once it succeeds.
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "settings.cfg.tmp"));
    auto read = settings::read(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->profile, "p");
    EXPECT_EQ(read->vars, (Map{{"x", "1"}}));

    // Invalid UTF-8 is an error, and so is a folder in place of the file.
    dir.write("bad.cfg", "set a \xff\n");
    // The 0xff byte is not valid UTF-8, so read fails instead of returning the line.
    EXPECT_FALSE(settings::read(dir / "bad.cfg"));
    std::filesystem::create_directories(dir / "folder.cfg");
    EXPECT_FALSE(settings::read(dir / "folder.cfg"));

    // A failed write (a folder where the sibling goes) keeps the previous file.
    std::filesystem::create_directories(dir / "a" / "b" / "settings.cfg.tmp");
    auto failed = settings::write(path, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(dir.read("a/b/settings.cfg"), "# profile: p\nset x 1\n");
}

TEST(Settings, FoldBindsAndAdopt) {
    // A bind "a" already has a var "bind.a". After folding, the var's "kept" wins and the bind's
    // "from bind" is dropped.
    Profile p{"p", Map{{"bind.a", "kept"}, {"x", "1"}}, Map{{"a", "from bind"}, {"b", "jump"}}, {}};
    p.fold_binds();
    EXPECT_EQ(p.vars, (Map{{"bind.a", "kept"}, {"bind.b", "jump"}, {"x", "1"}}));
    EXPECT_TRUE(p.binds.empty());

    // adopt replaces (not merges), keeps the name, and a "set bind.k" line beats "bind k".
    Profile stored{"stored", Map{{"old", "gone"}}, {}, {"old leftover"}};
    // adopt drops the stored vars and leftovers and takes the parsed ones with binds folded. It
    // ignores the text's profile line, and the "set bind.k" value beats "bind k".
    stored.adopt(settings::parse("# profile: other\nset bind.k set-wins\nbind k bind-loses\nbind j jump\nset y 2\nfoo\n"));
    EXPECT_EQ(stored.name, "stored");
    EXPECT_EQ(stored.vars, (Map{{"bind.j", "jump"}, {"bind.k", "set-wins"}, {"y", "2"}}));
    EXPECT_TRUE(stored.binds.empty());
    EXPECT_EQ(stored.leftovers, std::vector<std::string>{"foo"});
}

TEST(Settings, ProfileJson) {
    using zlv::json::Style;
    Profile p{"p", Map{{"b", "2"}, {"a", "1"}}, {}, {}};
    // vars are written in key order whatever the insertion order. An empty binds member is left
    // out, while leftovers appear even when empty.
    EXPECT_EQ(zlv::json::to_json(p, Style::Compact), R"({"name":"p","vars":{"a":"1","b":"2"},"leftovers":[]})");
    p.binds["k"] = "jump";
    p.leftovers = {"x"};
    EXPECT_EQ(zlv::json::to_json(p, Style::Compact),
              R"({"name":"p","vars":{"a":"1","b":"2"},"binds":{"k":"jump"},"leftovers":["x"]})");

    struct Case {
        std::string json;
        std::optional<Profile> want;  // none: an error
    };
    // An object is read by member names and skips unknown members such as "other". An array is
    // read by position and holds at most name, vars, binds and leftovers. A missing name, a
    // repeated member, a non-string value, an empty array or a bare string fails.
    const Case cases[] = {
        {R"({"name":"n"})", Profile{"n", {}, {}, {}}},
        {R"({"name":"n","other":[1,{}],"vars":{"a":"1"}})", Profile{"n", Map{{"a", "1"}}, {}, {}}},
        {R"(["n",{"a":"1"}])", Profile{"n", Map{{"a", "1"}}, {}, {}}},
        {R"(["n",{},{"k":"c"},["l"]])", Profile{"n", {}, Map{{"k", "c"}}, {"l"}}},
        {R"([])", std::nullopt},
        {R"(["n",{},{},[],"x"])", std::nullopt},  // at most the four members
        {R"({"vars":{}})", std::nullopt},
        {R"({"name":"n","name":"m"})", std::nullopt},
        {R"({"name":"n","vars":{"a":1}})", std::nullopt},
        {R"("n")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = zlv::json::from_json<Profile>(c.json);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    auto bad = zlv::json::from_json<Profile>("42");
    ASSERT_FALSE(bad);
    // The error text of a failed read names the target type as "struct Profile".
    EXPECT_NE(bad.error().find("struct Profile"), std::string::npos) << bad.error();
}
