#include <gtest/gtest.h>

#include "core/install.hpp"

using namespace zelv_launcher_core;

TEST(InstallDir, FixedNamesUnderTheRootAsConfigured) {
    const InstallDir dir("games/orvik");  // kept relative: nothing is resolved here
    EXPECT_EQ(dir.root(), "games/orvik");
    EXPECT_EQ(dir.pack_path(), "games/orvik/game.zlvp");
    EXPECT_EQ(dir.settings_path(), "games/orvik/settings.cfg");
    EXPECT_EQ(dir.cef_download_path(), "games/orvik/cef.download");
    EXPECT_EQ(dir.exec_path("zelvane").value(), "games/orvik/zelvane");
}

TEST(InstallDir, RefusesExecutableNamesThatAreNotOnePlainComponent) {
    const InstallDir dir("/opt/orvik");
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
    for (const char* ok : {"zelvane", "...", ".zelvane", "game.bin"}) EXPECT_TRUE(dir.exec_path(ok)) << ok;
}
