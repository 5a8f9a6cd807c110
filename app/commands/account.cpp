/*
 * Implements the account commands over the shared launcher state. Each command binds its arguments
 * and takes one copy of the configuration. It builds an API client from that copy and turns the
 * server's answer into compact JSON or an error text. Changes to the sign-in state go through the
 * state's auth setters. check_auth passes a generation it read first, so a newer change survives.
 * login, register and logout set the state directly, and only once the token store has changed.
 */
#include "app/commands/account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "app/commands/common.hpp"
#include "core/install.hpp"
#include "core/realms.hpp"

namespace zelv_launcher_lib {
namespace {

using zelv_launcher_core::LauncherError;

constexpr std::string_view not_logged_in = "not logged in";

// Answers from the state as it stands; this command makes no request.
CommandResult status_cmd(LauncherState& state, const CommandCall&) { return status_answer(state); }

CommandResult check_auth(LauncherState& state, const CommandCall&) {
    // Read before anything is asked: a sign-in, registration or sign-out that lands while the
    // request is out is newer than this answer and must stay.
    const auto generation = state.auth_generation();
    // With no stored token the answer is signed out, and the server is never asked.
    Auth next = Auth::signed_out();
    if (auto token = state.tokens.load()) {
        auto api = state.api();
        if (!api) {
            next = Auth::unreachable(std::move(api.error()));
        } else if (auto profile = api->profile(*token)) {
            next = Auth::signed_in(std::move(profile->username));
        } else if (profile.error().kind() == LauncherError::Kind::Api) {
            next = Auth::signed_out();  // refused: the token stays stored for the next start
        } else {
            next = Auth::unreachable(profile.error().display());
        }
    }
    state.set_auth_if(std::move(next), generation);
    return status_answer(state);
}

// Stores the new token and signs in; the account state changes only when the token is stored.
CommandResult signed_in(LauncherState& state, const zelv_launcher_core::LoginResp& login) {
    // When saving fails, the account state is left as it was and the store's error text is
    // returned.
    if (auto saved = state.tokens.save(login.refresh_token); !saved) return std::unexpected(err_str(saved.error()));
    state.set_auth(Auth::signed_in(login.username));
    return status_answer(state);
}

CommandResult login(LauncherState& state, const CommandCall& call) {
    Args args(call);
    auto ident = args.required<std::string>("ident");
    if (!ident) return std::unexpected(std::move(ident.error()));
    auto password = args.required<std::string>("password");
    if (!password) return std::unexpected(std::move(password.error()));

    // The same copy builds the client and names the URL in a failure, so the URL reported is the
    // one the request used.
    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    auto answer = api->login(*ident, *password);
    if (!answer) return std::unexpected(auth_err(std::move(answer.error()), config.api_url));
    return signed_in(state, *answer);
}

CommandResult register_cmd(LauncherState& state, const CommandCall& call) {
    Args args(call);
    auto email = args.required<std::string>("email");
    if (!email) return std::unexpected(std::move(email.error()));
    auto username = args.required<std::string>("username");
    if (!username) return std::unexpected(std::move(username.error()));
    auto password = args.required<std::string>("password");
    if (!password) return std::unexpected(std::move(password.error()));

    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    // Registering does not sign in by itself. The new account then logs in by username with the
    // same password. If that login fails, the account exists but no token is stored.
    if (auto created = api->register_account(*email, *username, *password); !created) {
        return std::unexpected(auth_err(std::move(created.error()), config.api_url));
    }
    auto answer = api->login(*username, *password);
    if (!answer) return std::unexpected(auth_err(std::move(answer.error()), config.api_url));
    return signed_in(state, *answer);
}

CommandResult logout(LauncherState& state, const CommandCall&) {
    if (auto token = state.tokens.load()) {
        // The server is told when it can be; signing out here never depends on it.
        if (auto api = state.api()) (void)api->logout(*token);
    }
    // A failed logout on the server is ignored. Only a failure to clear the local token fails the
    // command, and then the account state is left unchanged.
    if (auto cleared = state.tokens.clear(); !cleared) return std::unexpected(err_str(cleared.error()));
    state.set_auth(Auth::signed_out());
    return status_answer(state);
}

CommandResult list_realms(LauncherState& state, const CommandCall&) {
    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    auto listed = api->realms();
    if (!listed) return std::unexpected(auth_err(std::move(listed.error()), config.api_url));
    // The fetched list is stored in the state before the selection and the views are built.
    state.realms.replace(listed->realms);

    std::optional<std::string> installed;
    // An install folder whose state cannot be read leaves the installed build absent, and the
    // views are built without it.
    if (auto install = zelv_launcher_core::InstallDir(config.install_dir).state()) installed = std::move(install->build);

    // An empty last_realm counts as no preference. When pick finds nothing among the list, the
    // preference and the server's default, selected stays unset.
    const auto preferred =
            config.last_realm.empty() ? std::nullopt : std::optional<std::string_view>(config.last_realm);
    const auto fallback = listed->default_slug ? std::optional<std::string_view>(*listed->default_slug) : std::nullopt;
    RealmsInfo info;
    if (auto picked = zelv_launcher_core::realms::pick(listed->realms, preferred, fallback)) {
        info.selected = std::move(picked->slug);
    }
    info.realms = zelv_launcher_core::realms::views(
            listed->realms, installed ? std::optional<std::string_view>(*installed) : std::nullopt);
    return answer(info);
}

// The stored token, or "not logged in" before any client is built.
std::expected<std::string, std::string> stored_token(const LauncherState& state) {
    auto token = state.tokens.load();
    if (!token) return std::unexpected(std::string(not_logged_in));
    return std::move(*token);
}

CommandResult list_characters(LauncherState& state, const CommandCall& call) {
    auto realm = Args(call).required<std::string>("realm");
    if (!realm) return std::unexpected(std::move(realm.error()));
    // Arguments are bound before the token is checked. A malformed call therefore reports its
    // arguments first, even when signed out.
    auto token = stored_token(state);
    if (!token) return std::unexpected(std::move(token.error()));
    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    auto listed = api->characters(*token, *realm);
    if (!listed) return std::unexpected(auth_err(std::move(listed.error()), config.api_url));
    return answer(listed->characters);
}

CommandResult create_character(LauncherState& state, const CommandCall& call) {
    Args args(call);
    auto realm = args.required<std::string>("realm");
    if (!realm) return std::unexpected(std::move(realm.error()));
    auto name = args.required<std::string>("name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto token = stored_token(state);
    if (!token) return std::unexpected(std::move(token.error()));
    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    auto created = api->create_character(*token, *realm, *name);
    if (!created) return std::unexpected(auth_err(std::move(created.error()), config.api_url));
    return answer(*created);
}

CommandResult delete_character(LauncherState& state, const CommandCall& call) {
    // The id must bind as an unsigned 64-bit number; a string such as "7" is refused with the
    // reader's type error.
    auto id = Args(call).required<std::uint64_t>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto token = stored_token(state);
    if (!token) return std::unexpected(std::move(token.error()));
    const auto config = state.config.copy();
    auto api = state.api(config);
    if (!api) return std::unexpected(std::move(api.error()));
    if (auto deleted = api->delete_character(*token, *id); !deleted) {
        return std::unexpected(auth_err(std::move(deleted.error()), config.api_url));
    }
    // A successful delete answers with JSON null.
    return null_answer();
}

}  // namespace

// The page calls "status" and "register", which map to status_cmd and register_cmd. Every command
// shares the one state pointer.
void add_account_commands(Dispatcher& dispatcher, const StatePtr& state) {
    dispatcher.add("status", with_state(state, status_cmd));
    dispatcher.add("check_auth", with_state(state, check_auth));
    dispatcher.add("list_realms", with_state(state, list_realms));
    dispatcher.add("list_characters", with_state(state, list_characters));
    dispatcher.add("create_character", with_state(state, create_character));
    dispatcher.add("delete_character", with_state(state, delete_character));
    dispatcher.add("login", with_state(state, login));
    dispatcher.add("register", with_state(state, register_cmd));
    dispatcher.add("logout", with_state(state, logout));
}

}  // namespace zelv_launcher_lib
