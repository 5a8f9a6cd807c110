#pragma once
// The command bridge without the GUI: what the window hands the page's calls to, and the one
// queue on which answers and events travel back to the GUI thread.
//
// Answers and events are delivered to the page in exactly the order they were pushed, whichever
// threads pushed them: the window drains the queue on the GUI thread, front to back.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zelv_launcher_lib::webview {

// One message on its way to the page.
struct PageMessage {
    enum class Kind : std::uint8_t { resolve, reject, event };
    Kind kind = Kind::event;
    std::uint64_t generation = 0;  // of the document that made the call (answers only)
    std::uint64_t call = 0;        // the page's call id (answers only)
    std::string name;              // event name (events only)
    std::string text;              // JSON text of the value or payload, or the failure text
};

// Sends events to the page; any thread may call it.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload` is JSON text ("null" for an event without one).
    virtual void emit(std::string_view event, std::string payload) = 0;
};

class PageQueue final : public EventSink {
public:
    // Any thread.
    void push(PageMessage message);
    void emit(std::string_view event, std::string payload) override;

    // Everything queued so far, oldest first.
    std::deque<PageMessage> take_all();

    // Called (on the pushing thread) whenever a message lands in an empty queue, so the GUI
    // thread knows to drain it. Set it before anything is pushed, or call it yourself after.
    void set_waker(std::function<void()> waker);

private:
    std::mutex mutex_;
    std::deque<PageMessage> messages_;
    std::function<void()> waker_;
};

// Settles one call of the page exactly once: resolve with JSON text, or reject with a text that
// the page receives as a plain string. Dropping an unsettled responder rejects the call, so the
// page never waits forever.
class Responder {
public:
    Responder(std::shared_ptr<PageQueue> queue, std::uint64_t generation, std::uint64_t call);
    Responder(Responder&& other) noexcept;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(std::string json);
    void reject(std::string text);
    bool settled() const { return !queue_; }

private:
    void settle(PageMessage::Kind kind, std::string text);

    std::shared_ptr<PageQueue> queue_;
    std::uint64_t generation_ = 0;
    std::uint64_t call_ = 0;
};

// The application's commands, as the bridge sees them. Called on the GUI thread, which must not
// wait for a command: a known command takes the responder and answers later; an unknown name
// returns false and the bridge rejects the call with "Command {} not found".
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual bool invoke(std::string name, std::string args_json, Responder& responder) = 0;
};

// Hands one call of the page to the commands; a name they do not know is rejected with
// "Command {name} not found".
void invoke_command(CommandHandler& commands, std::string name, std::string args_json, Responder responder);

// `text` as a JavaScript string literal (double-quoted; also safe inside JSON and HTML script).
std::string js_string(std::string_view text);

}  // namespace zelv_launcher_lib::webview
