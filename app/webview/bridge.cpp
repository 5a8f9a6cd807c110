/*
 * Carries answers and events from any thread back to the page through PageQueue, which the GUI
 * thread drains with take_all after the waker fires. A Responder holds one pending call and
 * settles it at most once, so each call yields one queued resolve or reject, even when it is
 * dropped. js_string turns text into a string literal for embedding.
 */
#include "app/webview/bridge.hpp"

#include <utility>

#include "common/utf8.hpp"

namespace zelv_launcher_lib::webview {

void PageQueue::push(PageMessage message) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // Only the push into an empty queue copies the waker, and it runs after the lock is
        // released, so a waker that drains at once does not lock the mutex twice.
        if (messages_.empty()) wake = waker_;
        messages_.push_back(std::move(message));
    }
    if (wake) wake();
}

void PageQueue::emit(std::string_view event, std::string payload) {
    PageMessage message;
    message.kind = PageMessage::Kind::event;
    message.name = std::string(event);
    message.text = std::move(payload);
    push(std::move(message));
}

std::deque<PageMessage> PageQueue::take_all() {
    std::lock_guard lock(mutex_);
    // Swapping in an empty queue lets the next push wake again.
    return std::exchange(messages_, {});
}

void PageQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

Responder::Responder(std::shared_ptr<PageQueue> queue, std::uint64_t generation, std::uint64_t call)
    : queue_(std::move(queue)), generation_(generation), call_(call) {}

Responder::Responder(Responder&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), generation_(other.generation_), call_(other.call_) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call this responder still holds is rejected before it takes over the other's.
        if (queue_) settle(PageMessage::Kind::reject, "the call was dropped without an answer");
        queue_ = std::exchange(other.queue_, nullptr);
        generation_ = other.generation_;
        call_ = other.call_;
    }
    return *this;
}

Responder::~Responder() {
    if (queue_) settle(PageMessage::Kind::reject, "the call was dropped without an answer");
}

void Responder::resolve(std::string json) {
    settle(PageMessage::Kind::resolve, std::move(json));
}

void Responder::reject(std::string text) {
    settle(PageMessage::Kind::reject, std::move(text));
}

void Responder::settle(PageMessage::Kind kind, std::string text) {
    if (!queue_) return;
    PageMessage message;
    message.kind = kind;
    message.generation = generation_;
    message.call = call_;
    message.text = std::move(text);
    // Clearing queue_ before pushing makes later settles, the destructor and moved-from responders
    // do nothing.
    std::exchange(queue_, nullptr)->push(std::move(message));
}

void invoke_command(CommandHandler& commands, std::string name, std::string args_json, Responder responder) {
    // The text is built before name is moved. If the handler returns true without keeping the
    // responder, the local responder's destructor rejects the call as dropped.
    std::string text = "Command " + name + " not found";
    if (!commands.invoke(std::move(name), std::move(args_json), responder)) responder.reject(std::move(text));
}

std::string js_string(std::string_view text) {
    std::string lossy;
    if (!zlv::utf8::valid(text)) {
        lossy = zlv::utf8::lossy(text);
        text = lossy;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == '<' && text.substr(i + 1, 1) == "/") {
            out += "<\\/";  // never "</script" in the literal
            ++i;
        } else if (c == 0xe2 && text.substr(i + 1, 1) == "\x80" && i + 2 < text.size() &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace zelv_launcher_lib::webview
