#include "zlvpack-sync/lib.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace zlvpack_sync {

std::string SyncError::display() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network: {}", text_);
        case Kind::Verify: return fmt::format("verification failed: {} \u2014 the download was discarded", text_);
        case Kind::Unusable: return text_;
        case Kind::NoSpace: return fmt::format("not enough disk space: {}", text_);
        case Kind::Io: return fmt::format("io: {}", io_.display());
    }
    return text_;
}

HttpClient http_client() { return http_client(HttpOptions{}); }

HttpClient http_client(const HttpOptions& options) {
    auto client = HttpClient::build(options);
    if (client) return std::move(*client);
    zlv::log::warn("zlvpack_sync", "building the shared http client failed ({}); using the default",
                   client.error().display());
    return HttpClient::fallback();
}

}  // namespace zlvpack_sync
