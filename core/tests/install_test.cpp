/*
 * Tests InstallDir, the fixed file names under one install root, together with the free checks and
 * file helpers beside it. Executable names must be one plain component that is not a launcher
 * file, and runtime paths must stay inside the folder and clear of launcher files. The install
 * state is read from install.json, where unreadable JSON logs one warning and reads as a fresh
 * install. It is written through install.json.tmp, so a failed write leaves the old state.
 * Binaries, the pack and loose files are committed over what is there, and a folder with content
 * in the way becomes an error.
 */
#include <gtest/gtest.h>

#include "core/install.hpp"

using namespace zelv_launcher_core;

// Paths are the root string joined with a fixed name, with no resolution against the working
// directory. For example, "games/orvik" gives "games/orvik/game.zlvp".
TEST(InstallDir, FixedNamesUnderTheRootAsConfigured) {
    const InstallDir dir("games/orvik");  // kept relative: nothing is resolved here
    EXPECT_EQ(dir.root(), "games/orvik");
    EXPECT_EQ(dir.pack_path(), "games/orvik/game.zlvp");
    EXPECT_EQ(dir.settings_path(), "games/orvik/settings.cfg");
    EXPECT_EQ(dir.cef_download_path(), "games/orvik/cef.download");
    EXPECT_EQ(dir.exec_path("zelvane").value(), "games/orvik/zelvane");
}

// An empty name, ".", "..", anything with a slash and a name with an embedded NUL are refused with
// an Install error that quotes the name. The NUL is shown escaped as \0.
TEST(InstallDir, RefusesExecutableNamesThatAreNotOnePlainComponent) {
    const InstallDir dir("/opt/orvik");
    // The string built with an explicit length of 8 keeps the NUL byte, which a plain literal
    // would end at.
    const std::pair<std::string, std::string> refused[] = {
        {"", R"(install: the game executable name "" is not a plain file name)"},
        {".", R"(install: the game executable name "." is not a plain file name)"},
        {"..", R"(install: the game executable name ".." is not a plain file name)"},
        {"bin/game", R"(install: the game executable name "bin/game" is not a plain file name)"},
        {"/usr/bin/true", R"(install: the game executable name "/usr/bin/true" is not a plain file name)"},
        {std::string("zel\0vane", 8), R"(install: the game executable name "zel\0vane" is not a plain file name)"},
    };
    for (const auto& [name, text] : refused) {
        auto r = dir.exec_path(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Install);
        EXPECT_EQ(r.error().display(), text);
    }
    // Dots are refused only as the whole name: "...", ".zelvane" and a name with an extension all
    // pass.
    for (const char* ok : {"zelvane", "...", ".zelvane", "game.bin"}) EXPECT_TRUE(dir.exec_path(ok)) << ok;
}

// ---- Install state, executable and pack commits ------------------------------------------------

#include <sys/stat.h>

#include <filesystem>

#include "testing/build_maker.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using zlv::testing::LogCapture;
using zlv::testing::TempDir;

// Builds a build "b7" with two files, a binary and one runtime file, and returns only its
// manifest. Each call builds again, so the tests compare manifests by value.
zlvpack::Manifest small_manifest() {
    zlv::testing::BuildSpec spec;
    spec.build = "b7";
    spec.files = {{"assets/a.txt", "alpha"}, {"data/b.bin", "beta"}};
    spec.binary = "#!/bin/true\n";
    spec.runtime = std::vector<zlv::testing::PackFile>{{"libcef.so", "cef"}};
    return zlv::testing::make_build(spec).manifest;
}

// A missing file and text that is not UTF-8 both read as fresh without any warning. An empty
// object, a duplicate key and trailing text each read as fresh and log exactly one warning.
// Unknown members are skipped, a positional array form is accepted, and previous_build is
// optional.
TEST(InstallState, ReadsWhatIsThereAndTreatsEverythingElseAsFresh) {
    const auto manifest_json = small_manifest().to_json();
    struct Case {
        const char* name;
        std::string text;  // empty: no file at all
        bool reads;
        std::optional<std::string> previous;
        std::string warning;  // part of the one warning expected, or empty for none
    };
    const Case cases[] = {
        {"missing file", "", false, {}, ""},
        {"only build and manifest", R"({"build":"b7","manifest":)" + manifest_json + "}", true, {}, ""},
        {"unknown members skipped", R"({"note":[1,{"x":null}],"build":"b7","previous_build":"b6","manifest":)" +
                                            manifest_json + "}\n",
         true, "b6", ""},
        {"positional form", R"(["b7",null,)" + manifest_json + "]", true, {}, ""},
        {"empty object", "{}", false, {}, "install.json is unreadable (missing field `build`"},
        {"duplicate key", R"({"build":"b7","build":"b7","manifest":)" + manifest_json + "}", false, {},
         "duplicate field `build`"},
        {"trailing value", R"({"build":"b7","manifest":)" + manifest_json + "} {}", false, {}, "trailing characters"},
        {"not UTF-8", "{\"build\":\"b\xff\"}", false, {}, ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // An empty text means nothing is written, so the missing-file case is the only one with no
        // install.json.
        if (!c.text.empty()) tmp.write("install.json", c.text);
        // The capture is made before state() so that the warning emitted during the read is
        // caught. Each case gets its own capture and its own folder.
        LogCapture log;
        const auto state = InstallDir(tmp.path()).state();
        EXPECT_EQ(state.has_value(), c.reads) << c.name;
        if (state) {
            EXPECT_EQ(state->build, "b7") << c.name;
            EXPECT_EQ(state->previous_build, c.previous) << c.name;
            EXPECT_EQ(state->manifest, small_manifest()) << c.name;
        }
        const auto lines = log.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // The warning has a fixed frame: a prefix naming the module and file, the parser's
            // message, and a suffix saying the install is treated as fresh.
            EXPECT_TRUE(lines[0].starts_with("WARN zelv_launcher_core::install: install.json is unreadable (")) << lines[0];
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            EXPECT_TRUE(lines[0].ends_with("); treating as fresh install")) << lines[0];
            // The file is left as it was.
            EXPECT_EQ(tmp.read("install.json"), c.text) << c.name;
        }
    }
}

// Writing creates missing parent folders and lays the JSON out with two-space indents in member
// order. An absent previous_build is written as null, and a formats array of three numbers is
// written as named pack, zelv and index members.
TEST(InstallState, IsWrittenIndentedThroughItsSiblingAndReadsBack) {
    TempDir tmp;
    const InstallDir dir(tmp / "not" / "yet");  // folders are created
    zlvpack::Manifest m;
    m.manifest_version = 3;
    m.build = "b2";
    m.created_unix = 5;
    m.formats = {1, 2, 3};
    m.pack = {68, "ab", 4, {{"v0", 0, 4, "cd"}}};
    m.binaries["linux-x86_64"] = {"bin", 1, 2, "s", "r", "zelvane"};
    ASSERT_TRUE(dir.write_state({"b2", std::nullopt, m}));
    const std::string expected = R"({
  "build": "b2",
  "previous_build": null,
  "manifest": {
    "manifest_version": 3,
    "build": "b2",
    "created_unix": 5,
    "formats": {
      "pack": 1,
      "zelv": 2,
      "index": 3
    },
    "pack": {
      "len": 68,
      "blake3": "ab",
      "volume_size": 4,
      "volumes": [
        {
          "key": "v0",
          "offset": 0,
          "len": 4,
          "blake3": "cd"
        }
      ]
    },
    "entries": [],
    "binaries": {
      "linux-x86_64": {
        "key": "bin",
        "stored_len": 1,
        "raw_len": 2,
        "blake3_stored": "s",
        "blake3_raw": "r",
        "exec": "zelvane"
      }
    },
    "cef": {}
  }
})";
    EXPECT_EQ(tmp.read("not/yet/install.json"), expected);
    // After a successful write only install.json remains; the sibling used for writing is gone.
    EXPECT_FALSE(fs::exists(tmp / "not/yet/install.json.tmp"));

    // Rewritten in place of the old one, and read back equal.
    const InstallState next{"b3", "b2", small_manifest()};
    ASSERT_TRUE(dir.write_state(next));
    EXPECT_EQ(dir.state(), next);
}

// When the sibling path cannot be written, the write fails with an Io error and install.json still
// reads as the earlier state.
TEST(InstallState, FailedWriteLeavesTheOldStateInPlace) {
    TempDir tmp;
    const InstallDir dir(tmp.path());
    const InstallState old{"b1", std::nullopt, small_manifest()};
    ASSERT_TRUE(dir.write_state(old));
    // A folder in the way of the sibling file makes the write fail.
    fs::create_directories(tmp / "install.json.tmp" / "x");
    auto r = dir.write_state({"b2", "b1", small_manifest()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(dir.state(), old);
}

// Each launcher file name is refused as an executable name with its own message, and is refused as
// a runtime path too. Runtime paths are also refused for "..", absolute paths, a "." component, or
// anything under a launcher file or folder such as "logs/..." or "install.json/x". Names that only
// begin like one, such as "logsx" or "assets.pak", pass.
TEST(InstallDir, RefusesLauncherFilesAsExecutableOrRuntimePaths) {
    for (const char* name : {"install.json", "install.json.tmp", "game.zlvp", "game.zlvp.partial", "partial.json",
                             "settings.cfg", "cef.download", "bin.download", "logs", "assets"}) {
        auto r = check_exec_name(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(),
                  fmt::format("install: the game executable name \"{}\" is one of the launcher's own files", name));
        EXPECT_FALSE(check_runtime_path(name)) << name;
    }
    const std::pair<const char*, const char*> runtime[] = {
        {"logs/launcher.log", "install: the runtime file \"logs/launcher.log\" would replace one of the launcher's own files"},
        {"assets/ui/x.png", "install: the runtime file \"assets/ui/x.png\" would replace one of the launcher's own files"},
        {"../outside.so", "install: the runtime file \"../outside.so\" is not a path inside the install folder"},
        {"/usr/lib/x.so", "install: the runtime file \"/usr/lib/x.so\" is not a path inside the install folder"},
        {"a/./b.so", "install: the runtime file \"a/./b.so\" is not a path inside the install folder"},
        {"install.json/x", "install: the runtime file \"install.json/x\" would replace one of the launcher's own files"},
    };
    for (const auto& [path, text] : runtime) {
        auto r = check_runtime_path(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Install);
        EXPECT_EQ(r.error().display(), text);
    }
    for (const char* ok : {"libcef.so", "locales/en-US.pak", "logsx", "assets.pak", "swiftshader/libGLESv2.so"}) {
        EXPECT_TRUE(check_runtime_path(ok)) << ok;
    }
}

// With the umask at 0077 the file still ends with mode 0755, so the mode does not depend on the
// mask. The old content is replaced, and no "zelvane.new" sibling remains.
TEST(InstallDir, CommitBinaryWritesMode0755WhateverTheMaskAndReplacesTheOld) {
    TempDir tmp;
    const InstallDir dir(tmp.path());
    tmp.write("zelvane", "old");
    const mode_t old_mask = ::umask(0077);
    auto r = dir.commit_binary("zelvane", "new executable");
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(tmp.read("zelvane"), "new executable");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "zelvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(tmp / "zelvane.new"));

    // An empty folder left where the executable belongs gives way to it.
    fs::create_directory(tmp / "game2");
    ASSERT_TRUE(dir.commit_binary("game2", "x"));
    EXPECT_EQ(tmp.read("game2"), "x");
}

// Bad names fail with Install before anything is written. The folder stays empty, and no sibling
// appears one level up for "../zelvane".
TEST(InstallDir, CommitBinaryRefusesBadNamesAndReportsAnExecutableInUse) {
    TempDir tmp;
    const InstallDir dir(tmp.path());
    for (const char* name : {"", ".", "..", "../zelvane", "bin/zelvane", "install.json"}) {
        auto r = dir.commit_binary(name, "x");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Install) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "zelvane.new"));

    // A folder with content where the executable belongs cannot be replaced.
    tmp.write("zelvane/keep", "k");
    auto r = dir.commit_binary("zelvane", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "install: replacing zelvane: " + zlv::os_error_text(EISDIR) + " (is the game running?)");
    EXPECT_EQ(tmp.read("zelvane.new"), "new");
    EXPECT_EQ(tmp.read("zelvane/keep"), "k");
}

// Without game.zlvp.partial the commit fails with Io and leaves partial.json in place. With it,
// the partial pack replaces game.zlvp and both partial files go. clear_partial removes both, is
// silent when they are already gone and leaves game.zlvp alone.
TEST(InstallDir, CommitPackMovesThePartialPackAndClearRemovesBoth) {
    TempDir tmp;
    const InstallDir dir(tmp.path());
    tmp.write("partial.json", "{}");
    auto missing = dir.commit_pack();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Io);
    EXPECT_TRUE(fs::exists(tmp / "partial.json"));

    tmp.write("game.zlvp", "old");
    tmp.write("game.zlvp.partial", "new");
    ASSERT_TRUE(dir.commit_pack());
    EXPECT_EQ(tmp.read("game.zlvp"), "new");
    EXPECT_FALSE(fs::exists(tmp / "game.zlvp.partial"));
    EXPECT_FALSE(fs::exists(tmp / "partial.json"));

    tmp.write("game.zlvp.partial", "p");
    tmp.write("partial.json", "{}");
    dir.clear_partial();
    dir.clear_partial();  // nothing left: still silent
    EXPECT_FALSE(fs::exists(tmp / "game.zlvp.partial"));
    EXPECT_FALSE(fs::exists(tmp / "partial.json"));
    EXPECT_EQ(tmp.read("game.zlvp"), "new");
}

// replace_file creates missing folders, overwrites an existing file and takes the place of an
// empty folder, but fails on a folder with content.
TEST(InstallDir, ReplaceFileCreatesFoldersAndTakesThePlaceOfAnEmptyFolder) {
    TempDir tmp;
    ASSERT_TRUE(replace_file(tmp.path(), "a/b/c.txt", "one"));
    EXPECT_EQ(tmp.read("a/b/c.txt"), "one");
    ASSERT_TRUE(replace_file(tmp.path(), "a/b/c.txt", "two"));
    EXPECT_EQ(tmp.read("a/b/c.txt"), "two");
    fs::create_directories(tmp / "a/d");
    ASSERT_TRUE(replace_file(tmp.path(), "a/d", "file now"));
    EXPECT_EQ(tmp.read("a/d"), "file now");
    // A folder with content stays, and no sibling is left behind.
    tmp.write("a/e/keep", "k");
    EXPECT_FALSE(replace_file(tmp.path(), "a/e", "x"));
    EXPECT_EQ(tmp.read("a/e/keep"), "k");
    // Folders b and e are not counted, so a count of one regular file means a/d alone.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp / "a")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);  // only "a/d"
}

}  // namespace
