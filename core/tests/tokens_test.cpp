/*
 * Tests for FileStore, which keeps one refresh token in one file. path_for picks the file from an
 * XDG data folder and a home folder. load returns the trimmed token, or nothing for a missing,
 * blank, non-UTF-8 or unreadable file. save writes the exact bytes with mode 0600 and refuses a
 * link, and clear deletes the file, with I/O errors reported by kind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/tokens.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using zlv::testing::TempDir;

namespace {
// Keeps the permission bits plus setuid, setgid and sticky (07777), so 0600 compares exactly. A
// failed stat fails the calling test.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}
}  // namespace

TEST(Tokens, DefaultPath) {
    struct Case { const char* xdg; const char* home; const char* want; };
    // A relative XDG value is treated like an empty one. With no home either, the path becomes
    // relative to the working folder.
    const Case cases[] = {
        {"/data", "/home/u", "/data/zelvane-launcher/refresh.token"},
        {"relative/data", "/home/u", "/home/u/.local/share/zelvane-launcher/refresh.token"},
        {"", "/home/u", "/home/u/.local/share/zelvane-launcher/refresh.token"},
        {"", "", "./zelvane-launcher/refresh.token"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileStore::path_for(c.xdg, c.home), c.want) << c.xdg << "|" << c.home;
    EXPECT_EQ(FileStore::default_path().filename(), "refresh.token");
}

TEST(Tokens, LoadTrimsAndTreatsBadFilesAsNone) {
    TempDir tmp;
    // One store is reused for every case, so load must reread the file on each call rather than
    // remember it.
    FileStore store(tmp / "refresh.token");
    EXPECT_EQ(store.load(), std::nullopt);  // missing
    struct Case { std::string content; std::optional<std::string> want; };
    const Case cases[] = {
        {"tok\n", "tok"},
        {"\r\n  abc def\t\r\n", "abc def"},
        {"  \n\t\r\n", std::nullopt},
        {"", std::nullopt},
        {"tok\xff", std::nullopt},
        {"\u00a0tok\u2003", "tok"},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases) {
        tmp.write("refresh.token", c.content);
        EXPECT_EQ(store.load(), c.want) << c.content;
    }
    std::filesystem::remove(tmp / "refresh.token");
    // A folder at the token path counts as no token, not as an error.
    std::filesystem::create_directories(tmp / "refresh.token");
    EXPECT_EQ(store.load(), std::nullopt);  // unreadable
}

TEST(Tokens, SaveIsPrivateAndExact) {
    TempDir tmp;
    const auto path = tmp / "data" / "zelvane-launcher" / "refresh.token";
    FileStore store(path);
    ASSERT_TRUE(store.save("first-token-that-is-long"));  // creates the folders
    EXPECT_EQ(tmp.read("data/zelvane-launcher/refresh.token"), "first-token-that-is-long");
    // A new file gets mode 0600 even though the folders were created first.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(store.load(), "first-token-that-is-long");

    // Saving over a wider file narrows it and replaces the whole content.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(store.save("short"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(tmp.read("data/zelvane-launcher/refresh.token"), "short");
}

TEST(Tokens, SaveNeverFollowsALink) {
    TempDir tmp;
    tmp.write("elsewhere", "precious");
    // The token path is a link to another file: save must fail with Io and leave the linked file's
    // content unchanged.
    std::filesystem::create_symlink(tmp / "elsewhere", tmp / "refresh.token");
    FileStore store(tmp / "refresh.token");
    auto r = store.save("secret");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(tmp.read("elsewhere"), "precious");

    // A folder in the way of the parent is an I/O error too.
    tmp.write("file", "x");
    // A regular file stands where the parent folder would go, so the folders cannot be created and
    // save reports Io.
    auto blocked = FileStore(tmp / "file" / "refresh.token").save("secret");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), LauncherError::Kind::Io);
}

TEST(Tokens, Clear) {
    TempDir tmp;
    FileStore store(tmp / "refresh.token");
    ASSERT_TRUE(store.save("tok"));
    EXPECT_TRUE(store.clear());
    EXPECT_FALSE(std::filesystem::exists(tmp / "refresh.token"));
    // Clearing an already absent file still reports success.
    EXPECT_TRUE(store.clear());  // a second clear succeeds too
    EXPECT_EQ(store.load(), std::nullopt);

    // Something that cannot be deleted stays, and the failure is an I/O error.
    tmp.write("refresh.token/inside", "x");
    auto r = store.clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_TRUE(std::filesystem::exists(tmp / "refresh.token" / "inside"));
}
