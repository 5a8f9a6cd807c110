#pragma once
// The records the shell hands the page and the three events, in their exact JSON forms: compact,
// keys in declaration order, variants as objects whose first key is "state", none as null.
//
//   zlv::json::to_json(Auth::signed_in("ada"), Style::Compact)
//       -> {"state":"signed_in","username":"ada"}
//   status_json(status)  -> the Status text, or "path contains invalid UTF-8 characters"
//   events->emit(progress_event, progress_json(progress));
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "common/json.hpp"
#include "core/realms.hpp"
#include "core/update.hpp"

namespace zelv_launcher_lib {

// Event names.
inline constexpr std::string_view progress_event = "update://progress";
inline constexpr std::string_view exited_event = "game://exited";
inline constexpr std::string_view profile_updated_event = "profile://updated";

// The account state shown to the page.
struct Auth {
    enum class State : std::uint8_t { SignedOut, Checking, SignedIn, Unreachable };

    State state = State::SignedOut;
    std::string username;  // SignedIn: the name as the server writes it
    std::string error;     // Unreachable: the failure's display text

    static Auth signed_out() { return {}; }
    static Auth checking() { return {State::Checking, {}, {}}; }
    static Auth signed_in(std::string username) { return {State::SignedIn, std::move(username), {}}; }
    static Auth unreachable(std::string error) { return {State::Unreachable, {}, std::move(error)}; }

    // "signed_out", "checking", "signed_in" or "unreachable"
    [[nodiscard]] std::string_view name() const;

    bool operator==(const Auth&) const = default;
};

struct Status {
    Auth auth;
    std::optional<std::string> installed_build;
    bool updating = false;
    bool game_running = false;
    Config config;
};

struct RealmsInfo {
    std::optional<std::string> selected;
    std::vector<zelv_launcher_core::RealmView> realms;
};

struct UpdateInfo {
    std::optional<std::string> installed;
    std::string target;
    std::uint64_t fetch_entries = 0;
    std::uint64_t fetch_bytes = 0;
    std::uint64_t reuse_entries = 0;
    std::uint64_t reuse_bytes = 0;
    std::uint64_t range_requests = 0;
    std::uint64_t runtime_bytes = 0;
    // On the installed build: the game executable and loose asset files to put back, and the
    // bytes that downloads (the executable object when it is fetched again; the assets come
    // from the installed pack). Both 0 for an update to another build.
    std::uint64_t repair_files = 0;
    std::uint64_t repair_bytes = 0;
};

// The payload of "update://progress": the updater's progress value, variant for variant.
struct ProgressEvent {
    zelv_launcher_core::Progress progress;
};

// The payload of "game://exited".
struct ExitEvent {
    std::optional<std::int32_t> code;  // none: ended by a signal, waiting failed, or no process
    std::string log;                   // the session log's file name
    std::uint64_t secs = 0;
};

ZLV_JSON_RECORD(RealmsInfo, ZLV_FIELD(selected), ZLV_FIELD(realms));
ZLV_JSON_RECORD(UpdateInfo, ZLV_FIELD(installed), ZLV_FIELD(target), ZLV_FIELD(fetch_entries),
                ZLV_FIELD(fetch_bytes), ZLV_FIELD(reuse_entries), ZLV_FIELD(reuse_bytes), ZLV_FIELD(range_requests),
                ZLV_FIELD(runtime_bytes), ZLV_FIELD(repair_files), ZLV_FIELD(repair_bytes));
ZLV_JSON_RECORD(ExitEvent, ZLV_FIELD(code), ZLV_FIELD(log), ZLV_FIELD(secs));

// The compact text of a Status; fails only when its configuration cannot be written
// ("path contains invalid UTF-8 characters").
std::expected<std::string, std::string> status_json(const Status& status);
// The compact text of the progress event for one progress value.
std::string progress_json(const zelv_launcher_core::Progress& progress);
// The compact text of an ExitEvent.
std::string exit_json(const ExitEvent& event);

}  // namespace zelv_launcher_lib

template <>
struct zlv::json::Codec<zelv_launcher_lib::Auth> {
    static void write(Writer& w, const zelv_launcher_lib::Auth& value);
};

template <>
struct zlv::json::Codec<zelv_launcher_lib::ProgressEvent> {
    static void write(Writer& w, const zelv_launcher_lib::ProgressEvent& value);
};

namespace zelv_launcher_lib {
ZLV_JSON_RECORD(Status, ZLV_FIELD(auth), ZLV_FIELD(installed_build), ZLV_FIELD(updating), ZLV_FIELD(game_running),
                ZLV_FIELD(config));
}  // namespace zelv_launcher_lib
