/*
 * Maps pack-library failures onto the launcher's error kinds and renders each kind as the one-line
 * text the page shows.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace zelv_launcher_core {

LauncherError LauncherError::from(zlvpack_sync::SyncError err) {
    using K = zlvpack_sync::SyncError::Kind;
    switch (err.kind()) {
        case K::Network: return network(std::move(err).text());
        case K::Verify: return verify(std::move(err).text());
        case K::Unusable: return install(std::move(err).text());
        case K::NoSpace: return disk_space(std::move(err).text());
        case K::Io: break;
    }
    // Io, and any kind the switch does not return for, ends here, moving over the structured
    // IoError instead of its text.
    return io(std::move(err).io_error());
}

std::string LauncherError::display() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network: {}", text_);
        // Status comes before the message, e.g. status 404 with "gone" gives "the API said no: 404
        // gone".
        case Kind::Api: return fmt::format("the API said no: {} {}", status_, text_);
        case Kind::Verify: return fmt::format("verification failed: {} \u2014 the download was discarded", text_);
        case Kind::BadObject:
            return fmt::format("bad object on the CDN: {} \u2014 the verified pack download was kept", text_);
        case Kind::Install: return fmt::format("install: {}", text_);
        case Kind::DiskSpace: return fmt::format("not enough disk space: {}", text_);
        case Kind::Io: return fmt::format("io: {}", io_.display());
    }
    // Reached only for a kind_ value outside the enum; the bare text is shown.
    return text_;
}

}  // namespace zelv_launcher_core
