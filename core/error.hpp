#pragma once
// The one error type of the core services. Callers tell errors apart only by kind; the
// page sees the display text.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "common/io.hpp"
#include "zlvpack-sync/http.hpp"
#include "zlvpack-sync/lib.hpp"

namespace zelv_launcher_core {

class LauncherError {
public:
    enum class Kind : std::uint8_t { Network, Api, Verify, BadObject, Install, DiskSpace, Io };

    static LauncherError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static LauncherError api(std::uint16_t status, std::string message) {
        LauncherError e{Kind::Api, std::move(message)};
        e.status_ = status;
        return e;
    }
    static LauncherError verify(std::string text) { return {Kind::Verify, std::move(text)}; }
    static LauncherError bad_object(std::string text) { return {Kind::BadObject, std::move(text)}; }
    static LauncherError install(std::string text) { return {Kind::Install, std::move(text)}; }
    static LauncherError disk_space(std::string text) { return {Kind::DiskSpace, std::move(text)}; }
    static LauncherError io(zlv::IoError err) {
        LauncherError e{Kind::Io, {}};
        e.io_ = std::move(err);
        return e;
    }

    // A failure of the HTTP client: Network, carrying the client's one-line description.
    static LauncherError from(const zlvpack_sync::HttpError& err) { return network(err.display()); }
    // A pack-library failure, kind by kind, its payload moved over (not its display text):
    // Network -> Network, Verify -> Verify, Unusable -> Install, NoSpace -> DiskSpace, Io -> Io.
    static LauncherError from(zlvpack_sync::SyncError err);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried text: the network/verify/... text, or the Api message.
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] std::uint16_t status() const { return status_; }
    [[nodiscard]] const zlv::IoError& io_error() const { return io_; }

    [[nodiscard]] std::string display() const;

private:
    LauncherError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    zlv::IoError io_;
};

template <class T>
using Result = std::expected<T, LauncherError>;

inline std::unexpected<LauncherError> fail(LauncherError e) { return std::unexpected(std::move(e)); }

}  // namespace zelv_launcher_core
