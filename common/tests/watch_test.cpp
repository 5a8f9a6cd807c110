/*
 * Tests a single-slot watch channel: zlv::watch_channel returns a sender and a receiver that share
 * one value. Each send overwrites the slot, so a reader sees only the latest value. borrow reads
 * the value without marking it seen, while borrow_and_update reads it and marks it seen. changed
 * waits for an unseen value and returns false once every sender copy is gone and nothing is
 * unseen, or once a stop is requested. Dropping the receiver makes send return false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/watch.hpp"

namespace {

TEST(Watch, FreshChannelHoldsTheInitialValueAsSeen) {
    auto [tx, rx] = zlv::watch_channel<std::string>("idle");
    EXPECT_EQ(rx.borrow(), "idle");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), "idle");
}

TEST(Watch, ValuesSentBackToBackCollapseIntoTheLast) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    // changed returns at once here because value 2 is already unseen; it does not wait for a
    // further send.
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    // Reading without marking keeps the value unseen.
    tx.send(3);
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, UnseenLastValueIsStillDeliveredAfterTheSendersAreGone) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    {
        auto copy = tx;  // every copy is a sender; the channel closes with the last one
        copy.send(7);
        auto gone = std::move(tx);
    }
    EXPECT_TRUE(rx.is_closed());
    ASSERT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 7);
    EXPECT_FALSE(rx.changed());  // closed, nothing unseen: returns at once
}

TEST(Watch, ChannelStaysOpenWhileAnySenderCopyLives) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    std::optional<zlv::WatchSender<int>> copy(tx);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());
    copy.reset();
    EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, ValueSentWithoutReceiversIsDropped) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // send fails because the only receiver was moved into the scope above and destroyed there.
    EXPECT_FALSE(tx.send(5));
}

TEST(Watch, WaitingReceiverWakesForEachNewValueAndEndsAtClose) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    std::vector<int> seen;
    std::atomic<std::size_t> count{0};
    std::thread reader([&, rx = std::move(rx)]() mutable {
        // The loop ends only when changed returns false, which happens after the sender is dropped
        // below.
        while (rx.changed()) {
            seen.push_back(rx.borrow_and_update());
            count.fetch_add(1);
        }
    });
    // Each send waits until the reader has taken the previous value, so none collapse.
    for (int i = 1; i <= 3; ++i) {
        tx.send(i);
        while (count.load() < static_cast<std::size_t>(i)) std::this_thread::yield();
    }
    { auto gone = std::move(tx); }
    reader.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Watch, StopRequestEndsAWait) {
    auto [tx, rx] = zlv::watch_channel<int>(0);
    std::stop_source stop;
    std::thread stopper([&] { stop.request_stop(); });
    // No value is ever sent, so only the stop token can end this wait, and the channel stays open.
    EXPECT_FALSE(rx.changed(stop.get_token()));
    stopper.join();
    EXPECT_FALSE(rx.is_closed());
}

}  // namespace
