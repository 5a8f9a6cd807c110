#pragma once
// Background tasks: work that outlives the command that started it (an update, the game watch).
// Each runs on a detached thread of its own and holds what it needs (the launcher state, the event
// sink) by shared ownership, so nothing it uses can end before it does.
//
//   spawn_task("game watch", [state, events, log] { wait_for_game(state, events, log); });
//   wait_tasks();   // tests: every task started so far has ended and released what it held
#include <functional>
#include <string>

namespace zelv_launcher_lib {

// Starts `body` on its own thread. An exception that escapes it is logged with `what`, never
// rethrown. Throws std::system_error when no thread can be started (nothing runs then).
void spawn_task(std::string what, std::move_only_function<void()> body);

// Blocks until every task started with spawn_task has ended, its captures destroyed.
void wait_tasks();

}  // namespace zelv_launcher_lib
