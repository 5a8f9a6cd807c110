/*
 * Checks the display text of each LauncherError constructor, one case per kind. Each text is a
 * fixed prefix followed by the payload; verify and bad_object also add a tail saying whether the
 * download was discarded or kept.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"

using zelv_launcher_core::LauncherError;

TEST(LauncherError, DisplayTexts) {
    struct Case { LauncherError err; std::string text; };
    const Case cases[] = {
        {LauncherError::network("error sending request for url (http://x/v1/login)"),
         "network: error sending request for url (http://x/v1/login)"},
        {LauncherError::api(401, "bad password"), "the API said no: 401 bad password"},
        // An empty message still gets its blank: the text ends in one.
        {LauncherError::api(503, ""), "the API said no: 503 "},
        {LauncherError::verify("pack hash mismatch"),
         "verification failed: pack hash mismatch \u2014 the download was discarded"},
        {LauncherError::bad_object("binary hash"),
         "bad object on the CDN: binary hash \u2014 the verified pack download was kept"},
        {LauncherError::install("no such build"), "install: no such build"},
        {LauncherError::disk_space("need 5 bytes"), "not enough disk space: need 5 bytes"},
        {LauncherError::io(zlv::IoError::from_errno(ENOENT)), "io: No such file or directory (os error 2)"},
    };
    // display() is called through a const Case, so it must work on a const LauncherError.
    for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}
