/*
 * Serves the page's embedded files. answer_request turns the address into a path with request_path
 * and tries up to four stored paths through find_file. It serves the first entry whose brotli
 * stream yields exactly its recorded size, labelled by content_type. content_type tries byte
 * signatures (sniff) before the extension table (by_extension).
 */
#include "app/webview/assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "common/utf8.hpp"

namespace zelv_launcher_lib::webview {

std::optional<std::string> decompress(const EmbeddedFile& file) {
    // written goes in as the buffer's capacity and comes back as the byte count produced, so a
    // short stream fails the size check below.
    std::string out(file.size, '\0');
    std::size_t written = out.size();
    std::uint8_t empty = 0;
    // When size is zero the decoder gets the address of a local byte instead of the empty string's
    // data.
    auto* target = out.empty() ? &empty : reinterpret_cast<std::uint8_t*>(out.data());
    const auto result = BrotliDecoderDecompress(file.packed.size(), file.packed.data(), &written, target);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != file.size) return std::nullopt;
    return out;
}

const EmbeddedFile* find_file(PageFiles files, std::string_view path) {
    for (const auto& file : files) {
        // On duplicate paths the first entry wins.
        if (file.path == path) return &file;
    }
    return nullptr;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" with two hex digits after it becomes one raw byte, e.g. "a%20b" gives "a b"; "%zz" or a
// trailing "%2" is copied unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

std::optional<std::string_view> sniff(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (bytes.starts_with("wOFF"sv) || bytes.starts_with("wOF2"sv)) return "application/font-woff";
    if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    // WebP needs twelve bytes: the RIFF tag at offset 0 and the WEBP tag at offset 8.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
        return "image/webp";
    std::string_view text = bytes;
    // HTML is recognised only by a doctype, in any letter case, after an optional three-byte
    // prefix and leading whitespace.
    if (text.starts_with("\xef\xbb\xbf"sv)) text.remove_prefix(3);
    const auto first = text.find_first_not_of(" \t\r\n\f"sv);
    if (first != std::string_view::npos &&
        starts_with_ignoring_case(text.substr(first), "<!doctype html"sv)) {
        return "text/html";
    }
    return std::nullopt;
}

std::optional<std::string_view> by_extension(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> types{{
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
        {"webp", "image/webp"},
    }};
    // The extension is what follows the last dot, matched case-sensitively, so "a.PNG" and
    // "v1.2/file" find nothing.
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto extension = path.substr(dot + 1);
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return std::nullopt;
}

}  // namespace

std::string request_path(std::string_view address, std::string_view origin) {
    address = address.substr(0, address.find_first_of("?#"));
    if (address.starts_with(origin)) {
        address.remove_prefix(origin.size());
    } else {
        address = {};
    }
    if (address.ends_with('/')) address.remove_suffix(1);
    std::string path = zlv::utf8::lossy(percent_decode(address));
    if (path.empty()) return "index.html";
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (auto type = sniff(bytes)) return *type;
    if (auto type = by_extension(path)) return *type;
    return "text/html";
}

Answer answer_request(PageFiles files, std::string_view address, std::string_view origin) {
    const std::string path = request_path(address, origin);
    // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and "/index.html";
    // the last catches every unmatched path, so the 500 answer comes only when "/index.html" is
    // absent or broken.
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                std::string("/index.html")};
    for (const auto& candidate : candidates) {
        const EmbeddedFile* file = find_file(files, candidate);
        if (!file) continue;
        auto body = decompress(*file);
        if (!body) continue;  // a broken entry is as good as a missing one
        Answer answer;
        // The type follows the request path, not the matched candidate, so "docs" served from
        // "/docs/index.html" is typed by sniffing, else "text/html".
        answer.content_type = content_type(path, *body);
        answer.body = std::move(*body);
        return answer;
    }
    return Answer{500, "text/plain", "asset not found: " + path};
}

}  // namespace zelv_launcher_lib::webview
