#include "app/commands/table.hpp"

#include "app/commands/account.hpp"

namespace zelv_launcher_lib {

void add_commands(Dispatcher& dispatcher, const StatePtr& state) {
    add_account_commands(dispatcher, state);
}

}  // namespace zelv_launcher_lib
