/*
 * Fills the dispatcher's table by running each command group's registration in turn (account,
 * update, launch, files), all sharing one state pointer.
 */
#include "app/commands/table.hpp"

#include "app/commands/account.hpp"
#include "app/commands/files.hpp"
#include "app/commands/launch.hpp"
#include "app/commands/update.hpp"

namespace zelv_launcher_lib {

void add_commands(Dispatcher& dispatcher, const StatePtr& state) {
    add_account_commands(dispatcher, state);
    add_update_commands(dispatcher, state);
    add_launch_commands(dispatcher, state);
    add_files_commands(dispatcher, state);
}

}  // namespace zelv_launcher_lib
