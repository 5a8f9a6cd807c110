#pragma once
// The dispatcher's table: every command group registers its commands here, in the order of the
// page's command list.
#include "app/dispatch.hpp"
#include "app/state.hpp"

namespace zelv_launcher_lib {

void add_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
