#pragma once
// A single-value channel: senders replace one shared value, receivers read the newest one
// and can wait until a newer one arrives. Values sent in quick succession collapse into the
// last of them, which is what a progress display wants.
//
//   auto [tx, rx] = zlv::watch_channel<int>(0);
//   tx.send(1);                        // stored only while a receiver exists
//   while (rx.changed()) {             // false once every sender is gone and all was seen
//       int v = rx.borrow_and_update();
//   }
//
// Contract:
// - The channel holds exactly one value. send() replaces it and wakes every waiting receiver;
//   a value is stored only while at least one receiver exists (send() then returns false).
// - A receiver reads the current value and marks it seen in one step (borrow_and_update), and
//   can wait until a value newer than the one it last saw is present (changed).
// - When every sender is gone, changed() still returns true for a value that was sent and not
//   yet seen; only after that does it report the channel closed.
// Senders and receivers are copyable handles; each copy counts as one sender or receiver.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace zlv {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    std::condition_variable_any cv;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchSender {
public:
    WatchSender(const WatchSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes the receivers; false (value dropped) when no receiver is left.
    bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        state_->cv.notify_all();
        return true;
    }

    // True when every receiver is gone.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers == 0;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->cv.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value, without marking it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a value newer than the last one seen is present.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until a value newer than the last one seen is present (true), or until every
    // sender is gone with nothing unseen left, or `stop` is requested (false). Does not mark
    // the value seen.
    bool changed(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, stop, [&] { return state_->version != seen_ || state_->senders == 0; });
        return state_->version != seen_;
    }

    // True when every sender is gone (unseen values may still be read).
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;  // the initial value counts as seen
};

// A channel holding `initial`, with one sender and one receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace zlv
