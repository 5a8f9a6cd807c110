#pragma once
// The stored sign-in token: the account server's refresh token kept in "refresh.token" in the
// per-user data folder "zelvane-launcher", readable by the user only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelv_launcher_core {

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The stored token, or none when there is none, it cannot be read or it is blank.
    [[nodiscard]] virtual std::optional<std::string> load() const = 0;
    virtual Result<void> save(std::string_view token) const = 0;
    // A missing token counts as cleared.
    virtual Result<void> clear() const = 0;
};

class FileStore final : public TokenStore {
public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

    // <data dir>/zelvane-launcher/refresh.token, where the data dir is $XDG_DATA_HOME when it
    // is absolute, else ~/.local/share, else "." when no home folder is known.
    static std::filesystem::path default_path();
    // The same rule over given values (empty: unset).
    static std::filesystem::path path_for(std::string_view xdg_data_home, std::string_view home);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    [[nodiscard]] std::optional<std::string> load() const override;
    Result<void> save(std::string_view token) const override;
    Result<void> clear() const override;

private:
    std::filesystem::path path_;
};

}  // namespace zelv_launcher_core
