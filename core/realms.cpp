#include "core/realms.hpp"

#include <algorithm>

namespace zelv_launcher_core {

std::string_view to_text(BuildCompat compat) {
    switch (compat) {
        case BuildCompat::Match: return "match";
        case BuildCompat::InstalledOlder: return "installed_older";
        case BuildCompat::InstalledNewer: return "installed_newer";
        case BuildCompat::NotInstalled: return "not_installed";
    }
    return "not_installed";
}

namespace realms {

BuildCompat compat(std::optional<std::string_view> installed, std::string_view realm_build) {
    if (!installed || installed->empty()) return BuildCompat::NotInstalled;
    // std::string_view compares bytes as unsigned char, the shorter of a prefix pair first.
    const int order = installed->compare(realm_build);
    if (order == 0) return BuildCompat::Match;
    return order < 0 ? BuildCompat::InstalledOlder : BuildCompat::InstalledNewer;
}

std::vector<RealmView> views(const std::vector<Realm>& realms, std::optional<std::string_view> installed) {
    std::vector<RealmView> out;
    out.reserve(realms.size());
    for (const auto& r : realms) {
        const BuildCompat c = compat(installed, r.build);
        out.push_back(RealmView{r.id, r.slug, r.name, r.geo, r.gateway, r.build, r.status, r.public_test, c,
                                c == BuildCompat::Match && r.status == "online"});
    }
    return out;
}

std::optional<Realm> pick(const std::vector<Realm>& realms, std::optional<std::string_view> preferred,
                          std::optional<std::string_view> fallback) {
    for (const auto& slug : {preferred, fallback}) {
        if (!slug) continue;
        auto it = std::find_if(realms.begin(), realms.end(), [&](const Realm& r) { return r.slug == *slug; });
        if (it != realms.end()) return *it;
    }
    const Realm* best = nullptr;
    for (const auto& r : realms) {
        if (r.status == "online" && (!best || r.id < best->id)) best = &r;
    }
    if (best) return *best;
    if (!realms.empty()) return realms.front();
    return std::nullopt;
}

}  // namespace realms
}  // namespace zelv_launcher_core

bool zlv::json::Codec<zelv_launcher_core::BuildCompat>::read(Reader& r, zelv_launcher_core::BuildCompat& out) {
    using zelv_launcher_core::BuildCompat;
    std::string_view text;
    if (!r.read_string(text)) return false;
    for (auto c : {BuildCompat::Match, BuildCompat::InstalledOlder, BuildCompat::InstalledNewer, BuildCompat::NotInstalled}) {
        if (zelv_launcher_core::to_text(c) == text) {
            out = c;
            return true;
        }
    }
    return r.fail(fmt::format("unknown variant `{}`, expected one of `match`, `installed_older`, "
                              "`installed_newer`, `not_installed`", text));
}
