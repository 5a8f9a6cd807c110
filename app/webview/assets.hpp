#pragma once
// The page's files, compressed into the program at build time (tools/embed_files.cpp), and the
// rule by which the application scheme answers the web view's requests from them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelv_launcher_lib::webview {

struct EmbeddedFile {
    std::string_view path;                  // served path, "/index.html"
    std::span<const unsigned char> packed;  // brotli stream
    std::size_t size = 0;                   // size once decompressed
};

using PageFiles = std::span<const EmbeddedFile>;

// The file's bytes, or none when the stream is broken or does not give exactly `size` bytes.
std::optional<std::string> decompress(const EmbeddedFile& file);

// The file with exactly this path, or null.
const EmbeddedFile* find_file(PageFiles files, std::string_view path);

// The path a request stands for (no leading "/"; "index.html" for the root): the address cut at
// "?" or "#", without the origin and one trailing "/", percent-decoded (bytes that are not UTF-8
// become U+FFFD). An address outside the origin stands for the root.
std::string request_path(std::string_view address, std::string_view origin);

// The content type of a served file: from its first bytes when they carry a known signature,
// else from the path's extension, else "text/html" (".svg" goes by its extension alone).
std::string_view content_type(std::string_view path, std::string_view bytes);

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers one request: the stored "/" + path, else "/" + path + ".html", else
// "/" + path + "/index.html", else "/index.html" (a file that fails to decompress counts as
// absent); 500 "asset not found: " + path when none is left.
Answer answer_request(PageFiles files, std::string_view address, std::string_view origin);

}  // namespace zelv_launcher_lib::webview

namespace zelv_launcher_lib::webview {

// The page's own build output (app/web/build), generated at build time into the library
// zelv_page_files.
PageFiles page_files();

}  // namespace zelv_launcher_lib::webview
