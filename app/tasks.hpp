#pragma once
// Background tasks: work that outlives the command that started it (an update, the game watch).
// Each runs on a detached thread of its own and holds what it needs (the launcher state, the event
// sink) by shared ownership, so nothing it uses can end before it does.
//
//   spawn_task("game watch", [state, events, log] { wait_for_game(state, events, log); }, OnExit::finish);
//   wait_tasks();   // tests: every task started so far has ended and released what it held
//
// When the window closes the process ends, and with it every task, except those it must finish
// first (a game watch: the session's settings must be taken back), which run() waits for.
#include <cstdint>
#include <functional>
#include <string>

namespace zelv_launcher_lib {

// What becomes of a task when the window closes: `abandon` ends it with the process (an update:
// its resume state keeps the work done); `finish` keeps the process until the task has ended.
enum class OnExit : std::uint8_t { abandon, finish };

// Starts `body` on its own thread. An exception that escapes it is logged with `what`, never
// rethrown. Throws std::system_error when no thread can be started (nothing runs then).
void spawn_task(std::string what, std::move_only_function<void()> body, OnExit on_exit = OnExit::abandon);

// Blocks until every task started with spawn_task has ended, its captures destroyed.
void wait_tasks();

// While it lives, the process is kept as by a task to finish: for work that is about to hand over
// to one (a launch, up to the start of its game watch), so that no moment is left in between.
class ExitHold {
public:
    ExitHold();
    ~ExitHold();
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
};

// True while a task to finish runs or an ExitHold lives.
bool exit_held();
// Blocks until no task to finish runs and no ExitHold lives.
void wait_exit_held();
// `released` is called each time the last task to finish or ExitHold ends (on that thread, with
// no lock held), replacing any earlier callback; empty: none.
void on_exit_released(std::function<void()> released);

}  // namespace zelv_launcher_lib
