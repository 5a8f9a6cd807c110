/*
 * Tests the asset layer that turns an address on the application origin into a response.
 * request_path normalises and decodes the address, and content_type picks a type from the bytes,
 * then the name, then HTML. answer_request looks the path up in a table of brotli-compressed
 * entries, falls back to the shell document, and gives a 500 when even that fails. The tables are
 * built here from brotli() output, or come from test_page_files() or the shipped page_files(); the
 * round-trip tests check the last two against their folders on disk.
 */
#include "app/webview/assets.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace zelv_launcher_lib::webview {
PageFiles test_page_files();
}

namespace {

using namespace zelv_launcher_lib::webview;
namespace fs = std::filesystem;

constexpr std::string_view origin = "orvik://localhost";

// Reads the whole file in binary, so its bytes compare exactly with a decompressed entry; a file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compresses at quality 5 into a buffer sized to the encoder's worst-case bound plus 16 bytes. On
// success, size comes back as the number of bytes written and the buffer is cut to it.
std::vector<unsigned char> brotli(std::string_view raw) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The cases trace request_path's steps. The origin is stripped, then everything from '?' or '#',
// then one leading and one trailing slash. Percent escapes are decoded, a malformed one such as
// "%zz" is kept as written, and a decoded byte that is not valid UTF-8 becomes U+FFFD. An address
// outside the origin, or an empty one, maps to the root document.
TEST(RequestPath, FollowsTheLookupSteps) {
    struct Case {
        std::string_view address;
        std::string_view path;
    } cases[] = {
        {"orvik://localhost", "index.html"},
        {"orvik://localhost/", "index.html"},
        {"orvik://localhost/index.html", "index.html"},
        {"orvik://localhost/_app/version.json?x=1", "_app/version.json"},
        {"orvik://localhost/_app/version.json#a", "_app/version.json"},
        {"orvik://localhost/a?b#c/d", "a"},
        {"orvik://localhost/favicon.png/", "favicon.png"},
        {"orvik://localhost/logs//", "logs/"},  // one trailing slash only
        {"orvik://localhost/%5Fapp/version.json", "_app/version.json"},
        {"orvik://localhost/a%20b", "a b"},
        {"orvik://localhost/%zz%4", "%zz%4"},                // not an escape: kept as written
        {"orvik://localhost/%C3%A9", "\xc3\xa9"},            // é
        {"orvik://localhost/%FFx", "\xef\xbf\xbdx"},         // a lone byte becomes U+FFFD
        {"orvik://localhost//twice", "/twice"},              // only one leading slash goes
        {"https://elsewhere.example/app.js", "index.html"},  // outside the origin: the root
        {"", "index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_path(c.address, origin), c.path) << c.address;
    }
}

// A known signature decides first, so "x.js" starting with a doctype after whitespace is HTML, and
// the doctype match ignores case. Then the extension decides. Anything unknown, extensionless, or
// with a point only in a folder name gets text/html. ".svg" is fixed by the name alone, and empty
// bytes fall straight through to the extension.
TEST(ContentType, SignatureThenExtensionThenHtml) {
    struct Case {
        std::string_view path;
        std::string_view bytes;
        std::string_view type;
    } cases[] = {
        {"favicon.png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"a/font.woff", "wOFF....", "application/font-woff"},
        {"a/font.woff2", "wOF2....", "application/font-woff"},
        {"index.html", "<!doctype html><html>", "text/html"},
        {"logs", "<!DOCTYPE html>\n<html>", "text/html"},  // no extension, sniffed
        {"x.js", "  \n<!DocType HTML>", "text/html"},      // the signature wins over ".js"
        {"chunks/a.js", "export const a = 1;", "text/javascript"},
        {"x.mjs", "export {}", "text/javascript"},
        {"assets/0.css", "body{}", "text/css"},
        {"_app/version.json", "{\"version\":\"1\"}", "application/json"},
        {"page.html", "<p>no doctype</p>", "text/html"},
        {"picture.svg", "<!doctype html>", "image/svg+xml"},  // ".svg" never looks at the bytes
        {"notes.txt", "plain", "text/plain"},
        {"logs", "no signature", "text/html"},  // nothing known: html
        {"archive.unknownext", "??", "text/html"},
        {"dir.with.point/file", "??", "text/html"},
        {"empty.png", "", "image/png"},  // no bytes: by extension
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path;
    }
}

// A stored path is served with its own type, whatever query, fragment, trailing slash or escape
// surrounds it, and an extensionless name such as "about" reaches a stored HTML page. Anything
// else gets the shell document with status 200, typed as HTML from the shell's bytes unless the
// name alone fixes the type; "missing.svg" therefore comes back as image/svg+xml.
TEST(AnswerRequest, ServesStoredFilesWithFallbacks) {
    struct Case {
        std::string_view address;
        int status;
        std::string_view type;
        std::string_view body_start;
    } cases[] = {
        {"orvik://localhost/", 200, "text/html", "<!doctype html>\n<html lang=\"en\">\n\t<head>"},
        {"orvik://localhost", 200, "text/html", "<!doctype html>\n<html lang=\"en\">\n\t<head>"},
        {"orvik://localhost/index.html", 200, "text/html", "<!doctype html>\n<html lang=\"en\">\n\t<head>"},
        {"orvik://localhost/data.json?x=1", 200, "application/json", "{\"name\""},
        {"orvik://localhost/data.json#a", 200, "application/json", "{\"name\""},
        {"orvik://localhost/data.json/", 200, "application/json", "{\"name\""},
        {"orvik://localhost/%64ata.json", 200, "application/json", "{\"name\""},
        {"orvik://localhost/about", 200, "text/html",
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" /><title>about"},
        {"orvik://localhost/docs", 200, "text/html",
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" /><title>docs"},
        {"orvik://localhost/docs/", 200, "text/html",
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\" /><title>docs"},
        {"orvik://localhost/lib/numbers.js", 200, "text/javascript", "export const answer"},
        {"orvik://localhost/style.css", 200, "text/css", "body {"},
        {"orvik://localhost/picture.svg", 200, "image/svg+xml", "<svg"},
        // Not stored: the shell document, typed from its bytes (or ".svg" by the name).
        {"orvik://localhost/lib/missing.js", 200, "text/html",
         "<!doctype html>\n<html lang=\"en\">\n\t<head>"},
        {"orvik://localhost/logs", 200, "text/html", "<!doctype html>\n<html lang=\"en\">\n\t<head>"},
        {"orvik://localhost/missing.svg", 200, "image/svg+xml", "<!doctype html>"},
        {"https://elsewhere.example/style.css", 200, "text/html", "<!doctype html>"},
        {"orvik://localhost/Style.css", 200, "text/html", "<!doctype html>"},  // paths are case-sensitive
    };
    for (const auto& c : cases) {
        const Answer answer = answer_request(test_page_files(), c.address, origin);
        EXPECT_EQ(answer.status, c.status) << c.address;
        EXPECT_EQ(answer.content_type, c.type) << c.address;
        EXPECT_TRUE(answer.body.starts_with(c.body_start)) << c.address << ": " << answer.body.substr(0, 60);
    }
}

// An entry that fails to decompress, or that decompresses to a length other than the stored one,
// is treated as absent, and the lookup moves on to its next step.
TEST(AnswerRequest, BrokenEntriesCountAsAbsent) {
    const std::string shell = "<!doctype html><title>shell</title>";
    const std::string page = "<!doctype html><title>page</title>";
    const auto shell_packed = brotli(shell);
    const auto page_packed = brotli(page);
    const auto empty_packed = brotli("");
    const std::vector<unsigned char> garbage{1, 2, 3, 4, 5};
    // Each entry gives a path, the compressed bytes and the size the table claims. "/short" claims
    // one byte more than its stream yields, and "/long" one byte less.
    const EmbeddedFile files[] = {
        {"/index.html", shell_packed, shell.size()},
        {"/broken", garbage, 10},                    // not a brotli stream
        {"/broken.html", page_packed, page.size()},  // the next step of the lookup
        {"/short", page_packed, page.size() + 1},    // decompresses to fewer bytes than stored
        {"/long", page_packed, page.size() - 1},     // to more
        {"/empty.txt", empty_packed, 0},
    };
    struct Case {
        std::string_view address;
        std::string_view body;
    } cases[] = {
        {"orvik://localhost/broken", page},
        {"orvik://localhost/short", shell},
        {"orvik://localhost/long", shell},
        {"orvik://localhost/empty.txt", ""},
    };
    for (const auto& c : cases) {
        const Answer answer = answer_request(files, c.address, origin);
        EXPECT_EQ(answer.status, 200) << c.address;
        EXPECT_EQ(answer.body, c.body) << c.address;
    }
    // A zero-length entry is valid, and with no bytes to sniff its type comes from ".txt".
    EXPECT_EQ(answer_request(files, "orvik://localhost/empty.txt", origin).content_type, "text/plain");
}

// When neither the path nor the shell can be served, the answer is a 500 whose plain-text body
// names the decoded path without its query, so "a%2Fb" is reported as "a/b".
TEST(AnswerRequest, NothingLeftIsA500NamingThePath) {
    const std::vector<unsigned char> garbage{9, 9, 9};
    // A shell entry that is not a brotli stream counts as absent, just like an empty table.
    const EmbeddedFile broken_shell[] = {{"/index.html", garbage, 100}};
    struct Case {
        PageFiles files;
        std::string_view address;
        std::string_view body;
    } cases[] = {
        {{}, "orvik://localhost/", "asset not found: index.html"},
        {{}, "orvik://localhost/_app/x.js?v=2", "asset not found: _app/x.js"},
        {broken_shell, "orvik://localhost/a%2Fb", "asset not found: a/b"},
    };
    for (const auto& c : cases) {
        const Answer answer = answer_request(c.files, c.address, origin);
        EXPECT_EQ(answer.status, 500) << c.address;
        EXPECT_EQ(answer.content_type, "text/plain");
        EXPECT_EQ(answer.body, c.body);
    }
}

// The page build as the web view gets it: every stored file at its own address, with status 200
// and the type its kind calls for (fonts as "application/font-woff", WOFF2 included).
TEST(AnswerRequest, PageBuildFilesCarryTheirTypes) {
    // Maps endings to expected types. The loop keeps the last ending that matches, and no two
    // endings here can both match one path.
    const struct {
        std::string_view ending;
        std::string_view type;
    } kinds[] = {
        {".html", "text/html"},
        {".png", "image/png"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".woff", "application/font-woff"},
        {".woff2", "application/font-woff"},
        {".json", "application/json"},
    };
    std::size_t fonts = 0;
    for (const auto& file : page_files()) {
        const std::string address = std::string(origin) + std::string(file.path);
        std::string_view expected;
        for (const auto& kind : kinds) {
            if (file.path.ends_with(kind.ending)) expected = kind.type;
        }
        // Fails on any file of a kind not in the list above, so a new kind in the build must be
        // given its type here.
        ASSERT_FALSE(expected.empty()) << "a file of an unexpected kind: " << file.path;
        if (file.path.ends_with(".woff") || file.path.ends_with(".woff2")) ++fonts;
        const Answer answer = answer_request(page_files(), address, origin);
        EXPECT_EQ(answer.status, 200) << file.path;
        EXPECT_EQ(answer.content_type, expected) << file.path;
        EXPECT_EQ(answer.body, decompress(file).value_or("")) << file.path;
    }
    EXPECT_EQ(fonts, 4u);
    // Both the root and a missing chunk get exactly the decompressed shell, typed as HTML.
    for (const auto* address : {"orvik://localhost/", "orvik://localhost/_app/immutable/chunks/missing.js"}) {
        const Answer shell = answer_request(page_files(), address, origin);
        EXPECT_EQ(shell.content_type, "text/html") << address;
        EXPECT_EQ(shell.body, decompress(*find_file(page_files(), "/index.html")).value_or("")) << address;
    }
}

// Every file of a folder is in the table under its path and decompresses to the same bytes, and
// the table holds nothing else.
void expect_round_trip(PageFiles files, const fs::path& folder) {
    std::size_t on_disk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        ++on_disk;
        // Table keys are the path relative to the folder, with forward slashes and a leading
        // slash, e.g. "/_app/version.json".
        const std::string path = "/" + fs::relative(entry.path(), folder).generic_string();
        const EmbeddedFile* file = find_file(files, path);
        ASSERT_NE(file, nullptr) << path;
        const auto raw = decompress(*file);
        ASSERT_TRUE(raw.has_value()) << path;
        EXPECT_TRUE(*raw == read_file(entry.path())) << path;
        // answer_request treats a mismatch between the stored size and the decompressed length as
        // a missing entry, so every real file must agree here.
        EXPECT_EQ(file->size, raw->size()) << path;
    }
    // Since every file on disk was found in the table, equal counts leave no room for extra
    // entries.
    EXPECT_EQ(files.size(), on_disk);
}

TEST(EmbeddedFiles, PageBuildRoundTrips) {
    // Makes sure the snapshot folder holds a build before the comparison runs.
    ASSERT_TRUE(fs::exists(fs::path(ZLV_PAGE_SNAPSHOT) / "index.html"));
    expect_round_trip(page_files(), ZLV_PAGE_SNAPSHOT);
}

TEST(EmbeddedFiles, TestPageRoundTrips) {
    expect_round_trip(test_page_files(), ZLV_TEST_PAGE);
}

}  // namespace
