#pragma once
// Realm selection and build compatibility: pure functions over the account server's realm list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/api.hpp"

namespace zelv_launcher_core {

// The installed build against a realm's build; written to the page as its JSON text.
enum class BuildCompat : std::uint8_t {
    Match,           // "match"
    InstalledOlder,  // "installed_older"
    InstalledNewer,  // "installed_newer" (also when the realm names no build)
    NotInstalled,    // "not_installed"
};

std::string_view to_text(BuildCompat compat);

// One realm as the page sees it: the realm's own members, then "compat" and "playable", in
// one flat object.
struct RealmView {
    std::uint16_t id = 0;
    std::string slug;
    std::string name;
    std::string geo;
    std::string gateway;
    std::string build;
    std::string status;
    bool public_test = false;
    BuildCompat compat = BuildCompat::NotInstalled;
    bool playable = false;

    bool operator==(const RealmView&) const = default;
};
ZLV_JSON_RECORD(RealmView, ZLV_FIELD(id), ZLV_FIELD(slug), ZLV_FIELD(name), ZLV_FIELD(geo), ZLV_FIELD(gateway),
                ZLV_FIELD(build), ZLV_FIELD(status), ZLV_FIELD(public_test), ZLV_FIELD(compat), ZLV_FIELD(playable));

namespace realms {

// Builds compare as byte strings, never as numbers: "10" sorts before "9".
BuildCompat compat(std::optional<std::string_view> installed, std::string_view realm_build);
std::vector<RealmView> views(const std::vector<Realm>& realms, std::optional<std::string_view> installed);
// The preferred slug's realm, else the fallback's, else the online realm with the smallest id
// (first of equals), else the first realm; none for an empty list.
std::optional<Realm> pick(const std::vector<Realm>& realms, std::optional<std::string_view> preferred,
                          std::optional<std::string_view> fallback);

}  // namespace realms
}  // namespace zelv_launcher_core

template <>
struct zlv::json::Codec<zelv_launcher_core::BuildCompat> {
    static bool read(Reader& r, zelv_launcher_core::BuildCompat& out);
    static void write(Writer& w, zelv_launcher_core::BuildCompat value) {
        w.string(zelv_launcher_core::to_text(value));
    }
};
