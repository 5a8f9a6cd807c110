#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>

#include "common/log.hpp"
#include "core/discord.hpp"
#include "testing/chat_peer.hpp"
#include "testing/tempdir.hpp"

using namespace zelv_launcher_core;
using namespace std::chrono_literals;
using zlv::testing::ChatPeer;
using zlv::testing::TempDir;

namespace {

std::string frame(discord::Op op, std::string_view payload) { return discord::encode_frame(op, payload); }

std::string activity_frame(std::string_view details, std::int64_t start, int nonce) {
    return frame(discord::Op::Frame,
                 fmt::format(R"({{"cmd":"SET_ACTIVITY","args":{{"pid":{},"activity":{{"details":"{}","timestamps":{{"start":{}}},)"
                             R"("assets":{{"large_image":"orvik","large_text":"Orvik"}}}}}},"nonce":"{}"}})",
                             ::getpid(), details, start, nonce));
}

std::string clear_frame(int nonce) {
    return frame(discord::Op::Frame, fmt::format(R"({{"cmd":"SET_ACTIVITY","args":{{"pid":{}}},"nonce":"{}"}})", ::getpid(), nonce));
}

std::string handshake_frame(std::string_view id) { return frame(discord::Op::Handshake, fmt::format(R"({{"v":1,"client_id":"{}"}})", id)); }

std::vector<std::string> raw(const std::vector<ChatPeer::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.raw);
    return out;
}

// Spawns presences against a folder of fake sockets, captures the worker's log lines and
// waits at the end until every worker it started has ended. Its waits are for what the worker
// does; their limit only matters when it never does.
constexpr auto wait_limit = 60s;

class PresenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        zlv::log::set_filter("info,zelv_launcher_core::discord=debug");
        zlv::log::set_sink([this](std::string_view record) {
            const auto at = record.find("] discord presence: ");
            if (at == std::string_view::npos) return;
            std::lock_guard lock(mutex_);
            auto line = std::string(record.substr(at + 2));
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines_.push_back(std::move(line));
            cv_.notify_all();
        });
    }
    void TearDown() override {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, wait_limit, [&] { return ended_ == started_; })) << "a presence worker did not end";
        lock.unlock();
        zlv::log::reset_sink();
        zlv::log::init_from_env();
    }

    PresenceOptions options(std::chrono::milliseconds first = 1h, std::chrono::milliseconds max = 2h) {
        PresenceOptions o;
        o.ipc.dirs = {tmp_.path()};
        o.ipc.io_timeout = 30s;  // the peer answers at once; a loaded machine may still be slow
        o.first_delay = first;
        o.max_delay = max;
        o.now_ms = [this] { return 1000 * ++clock_; };
        o.on_end = [this] {
            std::lock_guard lock(mutex_);
            ++ended_;
            cv_.notify_all();
        };
        return o;
    }
    Presence spawn(std::string id, PresenceOptions o) {
        {
            std::lock_guard lock(mutex_);
            ++started_;
        }
        return Presence::spawn(std::move(id), std::move(o));
    }
    Presence spawn(PresenceOptions o) { return spawn("1234567890", std::move(o)); }

    // Waits until `n` log lines are there and returns them all.
    std::vector<std::string> wait_lines(std::size_t n) {
        return wait_lines_until([n](const std::vector<std::string>& lines) { return lines.size() >= n; });
    }
    // Waits until `done` holds for the log lines and returns them all.
    std::vector<std::string> wait_lines_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, wait_limit, [&] { return done(lines_); });
        return lines_;
    }
    bool wait_ended(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, wait_limit, [&] { return ended_ >= n; });
    }
    std::filesystem::path socket(int i = 0) const { return tmp_ / fmt::format("discord-ipc-{}", i); }

    TempDir tmp_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    int started_ = 0, ended_ = 0;
    std::atomic<int> clock_{0};
};

std::string not_connected(std::string_view why, std::string_view delay) {
    return fmt::format("discord presence: not connected ({}); retrying in {}", why, delay);
}

}  // namespace

TEST(DiscordIpc, FrameLayout) {
    EXPECT_EQ(frame(discord::Op::Ping, "{}"), std::string("\x03\0\0\0\x02\0\0\0{}", 10));
    EXPECT_EQ(discord::format_delay(15s), "15s");
    EXPECT_EQ(discord::format_delay(120s), "120s");
    EXPECT_EQ(discord::format_delay(250ms), "250ms");
}

TEST_F(PresenceTest, InactivePresenceAcceptsSet) {
    Presence p;
    EXPECT_FALSE(p.active());
    p.set(true);
    p.set(false);
}

TEST_F(PresenceTest, FramesByteForByte) {
    ChatPeer peer(socket());
    {
        auto p = spawn(options());
        ASSERT_TRUE(p.active());
        p.set(false);
        p.set(false);  // the same state again: not published, the start time stays
        p.set(true);
        const auto frames = peer.wait_frames(3);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(raw(frames), (std::vector<std::string>{handshake_frame("1234567890"),
                                                         activity_frame("In the launcher", 1000, 1),
                                                         activity_frame("In game", 2000, 2)}));
        p.set(false);  // back in the launcher: a new start
        EXPECT_EQ(peer.wait_frames(4).back().raw, activity_frame("In the launcher", 3000, 3));
    }
    // Dropping the presence clears the activity and says goodbye.
    ASSERT_TRUE(peer.wait_hangups(1));
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[4].raw, clear_frame(4));
    EXPECT_EQ(frames[5].raw, frame(discord::Op::Close, "{}"));
    EXPECT_EQ(wait_lines(1).front(), "discord presence: connected as 1234567890");
}

TEST_F(PresenceTest, PingIsAnswered) {
    ChatPeer peer(socket());
    peer.set_ping_after_ready(true);
    auto p = spawn(options());
    p.set(false);
    const auto frames = peer.wait_frames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].raw, frame(discord::Op::Pong, R"({"n":1})"));
    EXPECT_EQ(frames[2].raw, activity_frame("In the launcher", 1000, 1));
}

TEST_F(PresenceTest, RetryDelaysDouble) {
    auto p = spawn(options(5ms, 40ms));
    p.set(false);
    const auto lines = wait_lines(6);
    const auto why = "no Discord application is running for this user";
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{not_connected(why, "5ms"), not_connected(why, "10ms"), not_connected(why, "20ms"),
                                        not_connected(why, "40ms"), not_connected(why, "40ms"), not_connected(why, "40ms")}));
}

TEST_F(PresenceTest, NewStateDuringPendingRetryStartsTheDelaysAgain) {
    const auto why = "no Discord application is running for this user";
    auto p = spawn(options(50ms, 1h));
    p.set(false);
    // 50ms, 100ms, then a 200ms wait begins; a slow machine may see later retries of the old
    // state before the new one comes, each waiting twice as long as the one before.
    ASSERT_EQ(wait_lines(3).size(), 3u);
    p.set(true);
    const auto lines = wait_lines_until([&](const std::vector<std::string>& seen) {
        return std::find(seen.begin() + 1, seen.end(), not_connected(why, "50ms")) != seen.end();
    });
    const auto restart = std::find(lines.begin() + 1, lines.end(), not_connected(why, "50ms"));
    ASSERT_NE(restart, lines.end()) << "the new state did not start the delays again";
    ASSERT_GE(restart - lines.begin(), 3);
    for (auto at = lines.begin(); at != restart; ++at) {
        EXPECT_EQ(*at, not_connected(why, discord::format_delay(50ms * (1 << (at - lines.begin())))));
    }
}

TEST_F(PresenceTest, NewStateIsPublishedAtOnceWhileARetryIsPending) {
    auto p = spawn(options(1h));
    p.set(false);
    EXPECT_EQ(wait_lines(1).at(0), not_connected("no Discord application is running for this user", "3600s"));
    ChatPeer peer(socket());
    p.set(true);  // an hour before the next retry: this must not wait for it
    const auto frames = peer.wait_frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].raw, activity_frame("In game", 2000, 1));
}

TEST_F(PresenceTest, SilentPeerDoesNotHangTheWorker) {
    ChatPeer peer(socket(), ChatPeer::Mode::Silent);
    auto o = options();
    o.ipc.io_timeout = 100ms;
    {
        auto p = spawn(o);
        p.set(false);
        EXPECT_EQ(wait_lines(1).at(0), not_connected("Connection timed out (os error 110)", "3600s"));
        EXPECT_EQ(raw(peer.frames()), std::vector<std::string>{handshake_frame("1234567890")});
    }
    EXPECT_TRUE(wait_ended(1));
}

TEST_F(PresenceTest, RefusalsOfThePeer) {
    struct Case {
        ChatPeer::Mode mode;
        std::string why;
    };
    const Case cases[] = {
        {ChatPeer::Mode::CloseWithError, "the Discord application closed the connection: Invalid Client ID (code 4000)"},
        {ChatPeer::Mode::HugeFrame, "the Discord application sent a frame of 4294967295 bytes"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        ChatPeer peer(socket(), c.mode);
        auto p = spawn(options());
        p.set(false);
        EXPECT_EQ(wait_lines(seen + 1).at(seen), not_connected(c.why, "3600s"));
        ++seen;
    }
}

TEST_F(PresenceTest, FailedPublishReconnects) {
    ChatPeer peer(socket(), ChatPeer::Mode::DropOnCommand);
    auto p = spawn(options(10ms, 10ms));
    p.set(true);
    const auto lines = wait_lines(2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "discord presence: connected as 1234567890");
    EXPECT_EQ(lines[1], "discord presence: send failed (the Discord application closed the connection); reconnecting");
    peer.set_mode(ChatPeer::Mode::Ready);
    // Reconnected and published, with the state's original start time.
    const auto published = [](const std::vector<ChatPeer::Frame>& frames) {
        return !frames.empty() && frames.back().conn >= 1 && frames.back().op == 1;
    };
    const auto frames = peer.wait_frames_until(published);
    ASSERT_TRUE(published(frames));
    EXPECT_NE(frames.back().raw.find(R"("details":"In game","timestamps":{"start":1000})"), std::string::npos);
}

TEST_F(PresenceTest, ReplacingThePresenceClearsTheOldOne) {
    ChatPeer peer(socket());
    auto p = spawn("111", options());
    p.set(false);
    ASSERT_EQ(peer.wait_frames(2).size(), 2u);
    p = spawn("222", options());  // settings saved with another application id
    ASSERT_TRUE(peer.wait_hangups(1));
    p.set(false);
    const auto frames = peer.wait_frames(6);
    ASSERT_EQ(frames.size(), 6u);
    std::vector<std::string> first, second;
    for (const auto& f : frames) (f.conn == 0 ? first : second).push_back(f.raw);
    EXPECT_EQ(first, (std::vector<std::string>{handshake_frame("111"), activity_frame("In the launcher", 1000, 1), clear_frame(2),
                                               frame(discord::Op::Close, "{}")}));
    EXPECT_EQ(second, (std::vector<std::string>{handshake_frame("222"), activity_frame("In the launcher", 2000, 1)}));
}

TEST_F(PresenceTest, OnlySocketsOfThisUser) {
    // Not a socket.
    {
        std::ofstream(socket(0)) << "planted";
        auto p = spawn(options());
        p.set(false);
        EXPECT_EQ(wait_lines(1).at(0), not_connected(socket(0).string() + ": not a socket", "3600s"));
    }
    if (::geteuid() != 0) GTEST_SKIP() << "handing a socket to another user needs root";
    std::filesystem::remove(socket(0));
    ChatPeer peer(socket(0));
    ASSERT_EQ(::chown(socket(0).c_str(), 12345, 12345), 0);
    auto p = spawn(options());
    p.set(false);
    const auto lines = wait_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], not_connected(socket(0).string() + ": the socket belongs to another user", "3600s"));
    EXPECT_EQ(peer.connections(), 0);
}
