#pragma once
// The update commands: `check_update`, a dry run answering what an update would cost, and
// `start_update`, which starts a real update and answers at once. The update then runs as two
// tasks: run_update drives the updater, forward_progress turns every new progress value into an
// "update://progress" event. `updating` is true for exactly as long as one update runs.
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "core/update.hpp"

namespace zelv_launcher_lib {

// `check_update` {realm: slug or null} -> UpdateInfo
CommandResult check_update(const CommandCall& call, const StatePtr& state);
// `start_update` {realm: slug or null} -> null; progress follows as events.
CommandResult start_update(const CommandCall& call, const StatePtr& state);

// Emits the channel's current value, then every newer one, until the channel closes; the last
// value sent before it closed is always emitted.
void forward_progress(const std::shared_ptr<EventSink>& events, zelv_launcher_core::ProgressReceiver progress);

// The update task: starts forward_progress on a thread of its own, runs the update to its end
// (Ready or Failed is the last value published, also when the update fails in a way nobody
// foresaw), closes the channel, waits for the forwarder to have emitted the last value, and only
// then clears `updating`. Without a forwarder thread it emits the last value itself.
void run_update(const StatePtr& state, const std::shared_ptr<EventSink>& events, zelv_launcher_core::Updater updater,
                zelv_launcher_core::ProgressReceiver progress, std::optional<std::string> build);

// Registers check_update and start_update.
void add_update_commands(Dispatcher& dispatcher, const StatePtr& state);

}  // namespace zelv_launcher_lib
