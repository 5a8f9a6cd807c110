/*
 * Writes the shell's records as compact JSON. Status is first checked through config_json so its
 * one failure matches config.json's text; Auth and ProgressEvent have hand-written codecs that
 * write a "state" key, then only the fields of that state. Free text passes through utf8::lossy
 * before it is written.
 */
#include "app/records.hpp"

#include <type_traits>
#include <variant>

#include "common/utf8.hpp"

namespace zelv_launcher_lib {

std::string_view Auth::name() const {
    switch (state) {
        case State::SignedOut: return "signed_out";
        case State::Checking: return "checking";
        case State::SignedIn: return "signed_in";
        case State::Unreachable: return "unreachable";
    }
    // Reached only if state holds a value outside the four enumerators; it falls back to the
    // signed-out name.
    return "signed_out";
}

std::expected<std::string, std::string> status_json(const Status& status) {
    // The configuration is the one member that can fail to be written; check it the same way
    // config.json is checked, so both give the same text.
    if (auto config = config_json(status.config, zlv::json::Style::Compact); !config) {
        return std::unexpected(std::move(config.error()));
    }
    auto text = zlv::json::try_to_json(status, zlv::json::Style::Compact);
    // Should the whole write still fail, the fixed invalid-path text is returned instead of the
    // writer's own message.
    if (!text) return std::unexpected(std::string(invalid_path_text));
    return text;
}

std::string progress_json(const zelv_launcher_core::Progress& progress) {
    // Wrapped in ProgressEvent so the hand-written codec below shapes the payload.
    return zlv::json::to_json(ProgressEvent{progress}, zlv::json::Style::Compact);
}

std::string exit_json(const ExitEvent& event) { return zlv::json::to_json(event, zlv::json::Style::Compact); }

}  // namespace zelv_launcher_lib

void zlv::json::Codec<zelv_launcher_lib::Auth>::write(Writer& w, const zelv_launcher_lib::Auth& value) {
    using State = zelv_launcher_lib::Auth::State;
    w.begin_object();
    w.key("state");
    w.string(value.name());
    // SignedOut and Checking write only the state, e.g. {"state":"checking"}.
    if (value.state == State::SignedIn) {
        w.key("username");
        w.string(zlv::utf8::lossy(value.username));
    } else if (value.state == State::Unreachable) {
        w.key("error");
        w.string(zlv::utf8::lossy(value.error));
    }
    w.end_object();
}

void zlv::json::Codec<zelv_launcher_lib::ProgressEvent>::write(Writer& w,
                                                               const zelv_launcher_lib::ProgressEvent& value) {
    using P = zelv_launcher_core::Progress;
    const auto number = [&](std::string_view key, std::uint64_t n) {
        w.key(key);
        w.unsigned_integer(n);
    };
    const auto text = [&](std::string_view key, const std::string& s) {
        w.key(key);
        // Error texts may quote file names; the event must still be sent.
        w.string(zlv::utf8::lossy(s));
    };
    w.begin_object();
    w.key("state");
    // state() names the alternative; the visit then appends that alternative's fields, so "state"
    // is always the first key.
    w.string(value.progress.state());
    std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, P::Downloading>) {
                    number("done_bytes", v.done_bytes);
                    number("total_bytes", v.total_bytes);
                    number("bytes_per_sec", v.bytes_per_sec);
                    w.key("eta_secs");
                    // An absent estimate is written as null rather than dropped, so Downloading
                    // always has its six keys after state.
                    if (v.eta_secs) {
                        w.unsigned_integer(*v.eta_secs);
                    } else {
                        w.null();
                    }
                    number("ranges_done", v.ranges_done);
                    number("ranges_total", v.ranges_total);
                } else if constexpr (std::is_same_v<V, P::FetchingBinary> || std::is_same_v<V, P::FetchingRuntime>) {
                    number("done_bytes", v.done_bytes);
                    number("total_bytes", v.total_bytes);
                    number("bytes_per_sec", v.bytes_per_sec);
                } else if constexpr (std::is_same_v<V, P::Verifying>) {
                    number("done_bytes", v.done_bytes);
                    number("total_bytes", v.total_bytes);
                } else if constexpr (std::is_same_v<V, P::Ready> || std::is_same_v<V, P::UpToDate>) {
                    text("build", v.build);
                } else if constexpr (std::is_same_v<V, P::Failed>) {
                    text("error", v.error);
                }
            },
            value.progress.value);
    // An alternative matching none of these branches is written with its state key alone.
    w.end_object();
}
