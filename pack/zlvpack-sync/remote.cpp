/*
 * Fetches documents and objects from a store laid out under a base URL: latest.json, build
 * manifests and files, each attempt run through retrying() with the client's streaming call.
 * get_document caps a document's size before and while it arrives. fetch_to_file writes and hashes
 * an object into a freshly made file while adding its bytes to a shared counter. range_attempt and
 * read_range_into fetch one byte range into its place in an open file, resuming after the bytes
 * already written when an attempt fails. Callbacks record their first failure in a local variable,
 * which is checked before the client's own result once stream() returns.
 */
#include "zlvpack-sync/remote.hpp"

#include <fcntl.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "zlvpack-sync/fileio.hpp"

namespace zlvpack_sync {

// Cancellation is reported as a network failure carrying the client's own phrase.
SyncError cancelled() { return SyncError::network("request cancelled"); }

std::string manifest_key(std::string_view build) { return fmt::format("builds/{}/manifest.json", build); }

Remote Remote::with_client(std::string_view base, HttpClient client) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return Remote(std::string(base), std::move(client));
}

std::string Remote::url(std::string_view key) const { return fmt::format("{}/{}", base_, key); }

namespace {

// GET of a document, its body kept only up to `cap` bytes: a longer one, by its announced
// length or as it arrives, is refused as unusable (trying again would not make it shorter).
// The status is left to the caller; an error answer's body is not kept.
SyncResult<HttpResponse> get_document(const HttpClient& client, const std::string& url, std::string_view key,
                                      std::uint64_t cap, std::stop_token stop) {
    HttpResponse out;
    bool too_long = false;
    bool error_status = false;
    auto end = client.stream(
        HttpRequest::get(url),
        [&](const HttpHead& head) {
            // An error answer keeps no body, so its announced length is not checked against the
            // cap either; the caller judges only its status.
            error_status = head.status >= 400;
            if (auto len = head.header("Content-Length"); len && !error_status) {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
                // A length too large for uint64 also counts as too long, while an unparsable one
                // is ignored and the chunk check still applies. With cap 1000, "1500" stops here
                // and "800" reserves 800 bytes.
                if ((ec == std::errc() && n > cap) || ec == std::errc::result_out_of_range) {
                    too_long = true;
                    return false;
                }
                // A manifest may run to hundreds of megabytes: grown as it arrives, the body
                // would be copied at every doubling, with the old and new buffers held at once.
                if (ec == std::errc()) out.body.reserve(static_cast<std::size_t>(n));
            }
            return true;
        },
        [&](std::string_view chunk) {
            // Chunks of an error answer are dropped but not refused, so the transfer is not
            // stopped on their account.
            if (error_status) return true;
            // The cap holds on the bytes that actually arrived, so a server that announced a short
            // length or none still cannot exceed it.
            if (out.body.size() + chunk.size() > cap) {
                too_long = true;
                return false;
            }
            out.body.append(chunk);
            return true;
        },
        std::move(stop));
    // Checked first, so the refusal is reported whatever stream() returned after the callback
    // stopped it.
    if (too_long) {
        return fail(SyncError::unusable(fmt::format("{}: the document is larger than {} bytes; refusing it", key, cap)));
    }
    if (!end) return fail(SyncError::from(end.error()));
    out.head = std::move(end->head);
    // The requested URL stands in when the head names none.
    if (out.head.url.empty()) out.head.url = url;
    return out;
}

SyncResult<zlvpack::Manifest> parse_manifest(std::string_view key, std::string_view body) {
    auto m = zlvpack::Manifest::from_json(body);
    // A manifest that does not parse is a verification failure naming its key and the parser's
    // message.
    if (!m) return fail(SyncError::verify(fmt::format("manifest {}: {}", key, m.error())));
    return std::move(*m);
}

}  // namespace

SyncResult<Latest> Remote::latest(std::stop_token stop) const {
    const std::string url = this->url("latest.json");
    return retrying<Latest>(
        "latest.json",
        [&]() -> SyncResult<Latest> {
            auto res = get_document(client_, url, "latest.json", MAX_LATEST_LEN, stop);
            if (!res) return fail(std::move(res.error()));
            if (auto st = res->head.error_for_status(); !st) return fail(SyncError::from(st.error()));
            auto latest = zlv::json::from_json<Latest>(res->body);
            // A body that is not a valid Latest record becomes the client's decode error, with
            // neither URL nor parser detail.
            if (!latest) return fail(SyncError::from(HttpError::decode()));
            return std::move(*latest);
        },
        stop);
}

SyncResult<zlvpack::Manifest> Remote::manifest(std::string_view key, std::stop_token stop) const {
    const std::string url = this->url(key);
    return retrying<zlvpack::Manifest>(
        key,
        [&]() -> SyncResult<zlvpack::Manifest> {
            auto res = get_document(client_, url, key, MAX_MANIFEST_LEN, stop);
            if (!res) return fail(std::move(res.error()));
            if (auto st = res->head.error_for_status(); !st) return fail(SyncError::from(st.error()));
            return parse_manifest(key, res->body);
        },
        stop);
}

SyncResult<zlvpack::Manifest> Remote::manifest_for_build(std::string_view build, std::stop_token stop) const {
    const std::string key = manifest_key(build);
    const std::string url = this->url(key);
    return retrying<zlvpack::Manifest>(
        key,
        [&]() -> SyncResult<zlvpack::Manifest> {
            auto res = get_document(client_, url, key, MAX_MANIFEST_LEN, stop);
            if (!res) return fail(std::move(res.error()));
            // A missing build is checked before the general status check, so it becomes an
            // unusable error naming the build and base rather than a network failure for 404.
            if (res->head.status == 404) {
                return fail(SyncError::unusable(
                    fmt::format("no build {} at {}: nothing is published under {}", build, base_, key)));
            }
            if (auto st = res->head.error_for_status(); !st) return fail(SyncError::from(st.error()));
            return parse_manifest(key, res->body);
        },
        stop);
}

SyncResult<zlv::Digest> Remote::fetch_to_file(std::string_view key, const std::filesystem::path& dest,
                                              std::atomic<std::uint64_t>& counter, std::uint64_t expected_len,
                                              std::stop_token stop) const {
    const std::string url = this->url(key);
    // Lives outside the attempt lambda, so each attempt can take back what an earlier one added.
    std::uint64_t added = 0;  // what this call has put on the shared counter
    return retrying<zlv::Digest>(
        key,
        [&]() -> SyncResult<zlv::Digest> {
            // Every attempt starts the object over, so the bytes the previous attempt counted come
            // off the shared counter first. An attempt that failed after 4096 bytes leaves the
            // counter 4096 lower before the retry counts again; on the first attempt, added is 0.
            counter.fetch_sub(added);
            added = 0;
            std::optional<SyncError> error;
            // File, hasher and count are made anew in each attempt, so a retry recreates and
            // rehashes from byte zero.
            zlv::File file;
            zlv::Blake3 hasher;
            std::uint64_t received = 0;
            auto end = client_.stream(
                HttpRequest::get(url),
                [&](const HttpHead& head) {
                    // An error status stops the transfer before the file is created.
                    if (auto st = head.error_for_status(); !st) {
                        error = SyncError::from(st.error());
                        return false;
                    }
                    // Made afresh: a stale file or a link planted under the name goes first.
                    auto f = zlv::File::create_fresh(dest, 0666);
                    if (!f) {
                        auto e = f.error();
                        // The error carries only the file's name as its context.
                        e.context = dest.filename().string();
                        error = SyncError::io(std::move(e));
                        return false;
                    }
                    file = std::move(*f);
                    return true;
                },
                [&](std::string_view chunk) {
                    // Checked before hashing or writing, so the bytes past the expected length
                    // reach neither the file nor the counter.
                    if (received + chunk.size() > expected_len) {
                        error = SyncError::network(fmt::format("{}: the object is longer than the expected {} bytes",
                                                               key, expected_len));
                        return false;
                    }
                    hasher.update(chunk);
                    if (auto w = file.write_all(chunk); !w) {
                        error = SyncError::io(w.error());
                        return false;
                    }
                    received += chunk.size();
                    added += chunk.size();
                    counter.fetch_add(chunk.size());
                    return true;
                },
                stop);
            if (error) return fail(std::move(*error));
            if (!end) return fail(SyncError::from(end.error()));
            if (!file.is_open()) {
                // A success without a head handed over cannot happen; treat it as a failed request.
                return fail(SyncError::from(HttpError(HttpError::Kind::Request, url)));
            }
            // The data is synced to storage before the digest is returned as success.
            if (auto s = file.sync(); !s) return fail(SyncError::io(s.error()));
            return hasher.finalize();
        },
        stop);
}

namespace {

// The first byte position of a "Content-Range: bytes a-b/n" value, when it has one.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    std::uint64_t start = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (ec != std::errc() || p == value.data() + value.size() || *p != '-') return std::nullopt;
    return start;
}

}  // namespace

SyncResult<void> Remote::range_attempt(const RangeTask& r, const zlv::File& file, std::uint64_t& received,
                                       std::atomic<std::uint64_t>& bytes, std::stop_token stop,
                                       std::string* buffer) const {
    // received counts bytes of this range already in the file, so a retry asks only for the rest:
    // a 1000-byte range at in_volume 5000 with 300 received asks for bytes=5300-5999.
    const std::uint64_t first = r.in_volume + received;
    const std::uint64_t last = r.in_volume + r.len - 1;
    auto request = HttpRequest::get(url(r.key)).header("Range", fmt::format("bytes={}-{}", first, last));
    std::string own;
    // A caller's buffer may serve many ranges; without one, a local buffer lives for this attempt.
    if (!buffer) buffer = &own;
    // Network chunks are small; the file gets them in large blocks.
    BlockWriter out(file, r.offset + received, *buffer);
    std::uint64_t accepted = received;  // received, counting what still waits in the buffer
    std::optional<SyncError> error;
    auto end = client_.stream(
        request,
        [&](const HttpHead& head) {
            // Anything but 206, a 200 with the whole object included, is refused because its bytes
            // would not begin at first.
            if (head.status != 206) {
                error = SyncError::network(
                    fmt::format("{}: expected 206 for a range request, got {}", r.key, head.status_line()));
                return false;
            }
            // A server that answers another range than the one asked would put its bytes
            // in the wrong place.
            if (auto cr = head.header("Content-Range")) {
                // A missing or unparsable Content-Range is accepted; only a start that differs
                // from first is refused.
                if (auto start = content_range_start(*cr); start && *start != first) {
                    error = SyncError::network(
                        fmt::format("{}: asked for bytes {}-{}, got {}", r.key, first, last, *cr));
                    return false;
                }
            }
            return true;
        },
        [&](std::string_view chunk) {
            // accepted is measured from the range's start, so it compares directly with r.len.
            if (accepted + chunk.size() > r.len) {
                error = SyncError::network(fmt::format("{}: range {}+{} overran by {} bytes", r.key, r.in_volume, r.len,
                                                       accepted + chunk.size() - r.len));
                return false;
            }
            if (auto w = out.put(chunk); !w) {
                error = std::move(w.error());
                return false;
            }
            accepted += chunk.size();
            // Progress counts bytes once they are accepted into the buffer, before they reach the
            // file.
            bytes.fetch_add(chunk.size(), std::memory_order_relaxed);
            return true;
        },
        std::move(stop));
    // Whatever ended the attempt, the bytes that arrived intact go to the file, so a retry
    // resumes after them. A write failure there is the attempt's error: it is not retried.
    if (auto f = out.flush(); !f && !(error && error->kind() == SyncError::Kind::Io)) error = std::move(f.error());
    // received is taken from the writer's position rather than from accepted, so bytes that never
    // reached the file are asked for again.
    received = out.written_to() - r.offset;
    if (error) return fail(std::move(*error));
    if (!end) return fail(SyncError::from(end.error()));
    // A transfer that ended without error but short is a network failure; received keeps its count
    // so the next try resumes from there.
    if (received != r.len) {
        return fail(SyncError::network(
            fmt::format("{}: range {}+{} returned {} bytes", r.key, r.in_volume, r.len, received)));
    }
    return {};
}

SyncResult<void> Remote::read_range_into(const RangeTask& r, const zlv::File& file, std::atomic<std::uint64_t>& bytes,
                                         std::stop_token stop, std::string* buffer) const {
    // One buffer serves every attempt of this range.
    std::string own;
    if (!buffer) buffer = &own;
    // Passed by reference into each attempt, so later tries ask only for what is still missing.
    std::uint64_t received = 0;
    std::optional<SyncError> last;
    for (int n = 0; n < TRIES; ++n) {
        // Attempts after the first wait pause_before(n), and a stop during that wait ends with
        // cancellation.
        if (n >= 1 && !sleep_for(pause_before(n), stop)) return fail(cancelled());
        auto result = range_attempt(r, file, received, bytes, stop, buffer);
        if (result) return result;
        // A failure that comes with a stop request is reported as cancellation rather than as its
        // cause.
        if (stop.stop_requested()) return fail(cancelled());
        // Local file failures are not the server's; trying again would not help.
        if (result.error().kind() == SyncError::Kind::Io) return result;
        zlv::log::warn("zlvpack_sync::remote", "{}: range {}+{}: attempt {} failed after {} bytes: {}", r.key,
                       r.in_volume, r.len, n + 1, received, result.error().display());
        last = std::move(result.error());
    }
    // After TRIES failed attempts, the last attempt's error is returned.
    return fail(std::move(*last));
}

}  // namespace zlvpack_sync
