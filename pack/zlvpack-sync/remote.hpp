#pragma once
// The client of the content server: the pointer to the latest build, build manifests,
// whole objects downloaded to files while hashed, and the ranged downloads of pack volumes.
// Requests are tried TRIES times, pausing 0.5 s and then 1 s between tries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "zlvpack-sync/http.hpp"
#include "zlvpack-sync/lib.hpp"
#include "zlvpack/manifest.hpp"

namespace zlvpack_sync {

inline constexpr int TRIES = 3;
static_assert(TRIES > 0, "TRIES > 0");

// The most a document may hold: a longer one is refused before its body is kept, so a
// hostile server cannot make the launcher hold gigabytes.
inline constexpr std::uint64_t MAX_LATEST_LEN = std::uint64_t{1} << 20;  // "latest.json", 1 MiB
// A build manifest, 512 MiB: in the indented layout an entry takes about 220 bytes plus its
// path, so 500,000 entries with 200-byte paths come to about 210 MB, not half of it.
inline constexpr std::uint64_t MAX_MANIFEST_LEN = std::uint64_t{512} << 20;

// "latest.json": the latest build and the object key of its manifest.
struct Latest {
    std::string build;
    std::string manifest;

    bool operator==(const Latest&) const = default;
};
ZLV_JSON_RECORD(Latest, ZLV_FIELD(build), ZLV_FIELD(manifest));

// "builds/{build}/manifest.json"
std::string manifest_key(std::string_view build);

// One planned pack range as its download sees it.
struct RangeTask {
    std::string key;              // the volume's object key
    std::uint64_t in_volume = 0;  // the range's offset inside the volume
    std::uint64_t offset = 0;     // the range's offset in the pack (and the partial file)
    std::uint64_t len = 0;
};

class Remote {
public:
    // Keeps the base without any trailing "/" beside a copy of the shared client.
    static Remote with_client(std::string_view base, HttpClient client);
    // The pause before the second attempt, doubled before each further one (500 ms).
    Remote& with_retry_delay(std::chrono::milliseconds first) {
        retry_delay_ = first;
        return *this;
    }

    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] const HttpClient& client() const { return client_; }
    // The base, "/" and the key.
    [[nodiscard]] std::string url(std::string_view key) const;

    // Runs `attempt` up to TRIES times. SyncError::Unusable ends at once; other failures are
    // logged as "{label}: attempt {n} failed: {error}" and the last one is returned.
    template <class T>
    SyncResult<T> retrying(std::string_view label, const std::function<SyncResult<T>()>& attempt,
                           std::stop_token stop = {}) const;

    [[nodiscard]] SyncResult<Latest> latest(std::stop_token stop = {}) const;
    [[nodiscard]] SyncResult<zlvpack::Manifest> manifest(std::string_view key, std::stop_token stop = {}) const;
    // As `manifest` for "builds/{build}/manifest.json", except that a 404 answer is
    // SyncError::Unusable at once: the server does not publish that build.
    [[nodiscard]] SyncResult<zlvpack::Manifest> manifest_for_build(std::string_view build,
                                                                   std::stop_token stop = {}) const;
    // Downloads the object whole into `dest` (created or truncated, mode 0666 before the
    // umask) and returns the BLAKE3 digest of what was received. Every attempt starts from
    // byte 0 and first takes its predecessors' bytes back off `counter`. An object that runs
    // past `expected_len` bytes fails, so a server cannot fill the disk.
    [[nodiscard]] SyncResult<zlv::Digest> fetch_to_file(std::string_view key, const std::filesystem::path& dest,
                                                        std::atomic<std::uint64_t>& counter,
                                                        std::uint64_t expected_len,
                                                        std::stop_token stop = {}) const;

    // Downloads one pack range into `file` at its pack offset, in up to TRIES attempts; each
    // attempt after a failure asks only for the bytes not yet received. Every byte received
    // is added to `bytes`. Write failures end it at once. The body reaches the file in blocks
    // gathered in `buffer` (WRITE_BLOCK bytes when null; a caller downloading many ranges
    // passes one buffer for all); when it returns, every byte it counted is on the file.
    [[nodiscard]] SyncResult<void> read_range_into(const RangeTask& range, const zlv::File& file,
                                                   std::atomic<std::uint64_t>& bytes, std::stop_token stop = {},
                                                   std::string* buffer = nullptr) const;
    // One attempt of read_range_into, from `received` bytes into the range on. When it
    // returns, `received` counts exactly the bytes of the range that are on the file.
    [[nodiscard]] SyncResult<void> range_attempt(const RangeTask& range, const zlv::File& file,
                                                 std::uint64_t& received, std::atomic<std::uint64_t>& bytes,
                                                 std::stop_token stop = {}, std::string* buffer = nullptr) const;

private:
    Remote(std::string base, HttpClient client) : base_(std::move(base)), client_(std::move(client)) {}

    [[nodiscard]] std::chrono::milliseconds pause_before(int attempt) const { return retry_delay_ * (1 << (attempt - 1)); }

    std::string base_;
    HttpClient client_;
    std::chrono::milliseconds retry_delay_{500};
};

// The error of an operation that was stopped from outside; its caller drops it.
SyncError cancelled();

template <class T>
SyncResult<T> Remote::retrying(std::string_view label, const std::function<SyncResult<T>()>& attempt,
                               std::stop_token stop) const {
    std::optional<SyncError> last;
    for (int n = 0; n < TRIES; ++n) {
        if (n >= 1 && !sleep_for(pause_before(n), stop)) return fail(cancelled());
        auto result = attempt();
        if (result) return result;
        if (result.error().kind() == SyncError::Kind::Unusable) return result;
        if (stop.stop_requested()) return fail(cancelled());
        zlv::log::warn("zlvpack_sync::remote", "{}: attempt {} failed: {}", label, n + 1, result.error().display());
        last = std::move(result.error());
    }
    return fail(std::move(*last));
}

}  // namespace zlvpack_sync
