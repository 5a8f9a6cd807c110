#pragma once
// The account commands: status, check_auth, list_realms, list_characters, create_character,
// delete_character, login, register and logout.
#include "app/dispatch.hpp"
#include "app/state.hpp"

namespace zelv_launcher_lib {

void add_account_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
