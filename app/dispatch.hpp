#pragma once
// The command dispatcher: the single entry through which the page reaches native code.
//
// A table of named commands. Each call of a known name runs on a worker thread of its own (never
// the GUI thread) and settles the page's call with the command's outcome: the JSON text of its
// answer, or a failure text that the page receives as a plain string. An unknown name is refused
// by the bridge with "Command {} not found". Answers and events reach the page in the order they
// were sent, through the one queue of the window layer.
//
//   Dispatcher dispatcher;
//   dispatcher.add("logs_dir", [&](const CommandCall& call) -> CommandResult { ... });
//   (a body reads its arguments with Args, app/args.hpp, and sends events with call.events->emit)
//   webview::App app(context, dispatcher, dispatcher.queue());
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/webview/bridge.hpp"

namespace zelv_launcher_lib {

using webview::EventSink;

// The JSON text of the answer, or the failure text.
using CommandResult = std::expected<std::string, std::string>;

struct CommandCall {
    std::string_view name;
    std::string_view args;  // the raw JSON text of the page's argument object
    // The application handle: events for the page, from any thread. Tasks that outlive the call
    // (an update, the game watch) keep a copy.
    const std::shared_ptr<EventSink>& events;
    std::stop_token stop;  // asked when the program shuts down
};

using Command = std::function<CommandResult(const CommandCall&)>;

class Dispatcher final : public webview::CommandHandler {
public:
    explicit Dispatcher(std::shared_ptr<webview::PageQueue> queue = std::make_shared<webview::PageQueue>());
    // Asks every running command to stop and waits for them.
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers a command under its exact name (names are compared byte for byte). Fill the table
    // before the window opens; a name registered twice keeps the later body.
    void add(std::string name, Command body);
    bool has(std::string_view name) const;

    // The queue that carries answers and events to the page; also the event sink of the commands.
    const std::shared_ptr<webview::PageQueue>& queue() const { return queue_; }
    std::shared_ptr<EventSink> events() const { return queue_; }

    // GUI thread: starts the command on its own thread and returns at once.
    bool invoke(std::string name, std::string args_json, webview::Responder& responder) override;

    // Waits until no command is running (for tests and shutdown).
    void wait_idle();

private:
    struct Worker {
        std::jthread thread;
        bool done = false;
    };

    void reap_locked();

    std::shared_ptr<webview::PageQueue> queue_;
    std::map<std::string, Command, std::less<>> commands_;
    std::mutex mutex_;
    std::condition_variable_any idle_;
    std::list<Worker> workers_;
    std::size_t running_ = 0;
};

// The failure text of a call whose arguments do not fit the command:
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// The reason when a required key is missing: "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace zelv_launcher_lib
