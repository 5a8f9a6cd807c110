// Errors of the pack libraries and of the HTTP client become LauncherErrors kind by kind,
// carrying their payload rather than their own display text.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"

using zelv_launcher_core::LauncherError;
using zlvpack_sync::HttpError;
using zlvpack_sync::SyncError;

// Each case converts a SyncError and checks two things: the kind it lands on, and that the display
// is the LauncherError's own prefix plus the sync payload. For example, the verify payload "a:
// hash mismatch" gains "verification failed: " in front and the discarded-download tail after it.
TEST(LauncherError, FromSyncErrorKindByKind) {
    struct Case {
        SyncError from;
        LauncherError::Kind kind;
        std::string display;
    };
    const Case cases[] = {
        {SyncError::network("error sending request for url (http://cdn/x)"), LauncherError::Kind::Network,
         "network: error sending request for url (http://cdn/x)"},
        {SyncError::verify("a: hash mismatch"), LauncherError::Kind::Verify,
         "verification failed: a: hash mismatch \u2014 the download was discarded"},
        // Never with the sync error's own wording: "install: " and the bare text.
        {SyncError::unusable("no build b9 at http://cdn: nothing is published under builds/b9/manifest.json"),
         LauncherError::Kind::Install,
         "install: no build b9 at http://cdn: nothing is published under builds/b9/manifest.json"},
        {SyncError::no_space("this needs about 1.3 GB"), LauncherError::Kind::DiskSpace,
         "not enough disk space: this needs about 1.3 GB"},
        {SyncError::io(zlv::IoError::from_errno(ENOSPC)), LauncherError::Kind::Io,
         "io: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        // The case's error is copied into a fresh SyncError, so the const table entry stays as it
        // was for the checks.
        auto e = LauncherError::from(SyncError(c.from));
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.display(), c.display);
    }
    // The Io kind keeps the underlying errno and not only its text: ENOENT goes in, and
    // io_error().code gives ENOENT back.
    EXPECT_EQ(LauncherError::from(SyncError::io(zlv::IoError::from_errno(ENOENT))).io_error().code, ENOENT);
}

// A failed request, a body that does not decode and a non-success status all become Network
// errors. The status case shows the code, the reason phrase (here 404 Not Found) and the URL.
TEST(LauncherError, FromHttpError) {
    auto e = LauncherError::from(HttpError(HttpError::Kind::Request, "http://api.example/v1/login"));
    EXPECT_EQ(e.kind(), LauncherError::Kind::Network);
    EXPECT_EQ(e.display(), "network: error sending request for url (http://api.example/v1/login)");
    EXPECT_EQ(LauncherError::from(HttpError::decode()).display(), "network: error decoding response body");
    EXPECT_EQ(LauncherError::from(HttpError::status("http://a/b", 404, "Not Found")).display(),
              "network: HTTP status client error (404 Not Found) for url (http://a/b)");
}
