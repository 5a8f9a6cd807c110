// The window's parts that need no display: the resize band, the grant and the bridge's queue.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/webview/bridge.hpp"
#include "app/webview/edges.hpp"
#include "app/webview/grant.hpp"

namespace {

using namespace zelv_launcher_lib::webview;

// The band is 5 pixels times the scale. At width 760 and scale 1, x below 5 is west and x from 755
// is east; y is checked the same way against the height. A point in both a side band and a top or
// bottom band is a corner. When the two bands of one axis overlap, as at width 8 where 5 + 5 > 8,
// no edge is reported, even though the point also lies in the top band.
TEST(ResizeEdge, BandAlongEveryEdgeAndCorner) {
    struct Case {
        double x;
        double y;
        int width;
        int height;
        int scale;
        std::optional<Edge> edge;
    } cases[] = {
        {4, 4, 760, 560, 1, Edge::north_west},
        {380, 4, 760, 560, 1, Edge::north},
        {755, 4, 760, 560, 1, Edge::north_east},
        {0, 280, 760, 560, 1, Edge::west},
        {4.9, 280, 760, 560, 1, Edge::west},
        {5, 280, 760, 560, 1, std::nullopt},  // the band is 5 pixels wide
        {754.9, 280, 760, 560, 1, std::nullopt},
        {755, 280, 760, 560, 1, Edge::east},
        {759, 280, 760, 560, 1, Edge::east},
        {4, 556, 760, 560, 1, Edge::south_west},
        {380, 555, 760, 560, 1, Edge::south},
        {380, 554, 760, 560, 1, std::nullopt},
        {759, 559, 760, 560, 1, Edge::south_east},
        {380, 280, 760, 560, 1, std::nullopt},
        {9, 280, 760, 560, 2, Edge::west},  // 10 pixels at scale 2
        {10, 280, 760, 560, 2, std::nullopt},
        {380, 9, 760, 560, 2, Edge::north},
        {3, 3, 8, 100, 1, std::nullopt},   // left and right bands overlap: nothing
        {50, 3, 100, 8, 1, std::nullopt},  // top and bottom overlap: nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resize_edge(c.x, c.y, c.width, c.height, c.scale), c.edge)
            << c.x << "," << c.y << " in " << c.width << "x" << c.height << " at scale " << c.scale;
    }
}

// Names are matched exactly, in lower case, with a hyphen in corner names; other spellings and
// abbreviations give no edge.
TEST(ResizeEdge, NamesOfThePage) {
    EXPECT_EQ(edge_from_name("north"), Edge::north);
    EXPECT_EQ(edge_from_name("south"), Edge::south);
    EXPECT_EQ(edge_from_name("west"), Edge::west);
    EXPECT_EQ(edge_from_name("east"), Edge::east);
    EXPECT_EQ(edge_from_name("south-east"), Edge::south_east);
    EXPECT_EQ(edge_from_name("north-west"), Edge::north_west);
    EXPECT_EQ(edge_from_name("South"), std::nullopt);
    EXPECT_EQ(edge_from_name("se"), std::nullopt);
    EXPECT_EQ(edge_from_name(""), std::nullopt);
}

// The bridge needs both the label "main" and an address on the exact origin, ending there or
// followed by '/' or '?', with the scheme case-sensitive. Navigation ignores the label and also
// accepts "about:srcdoc". "about:blank" and data addresses are refused both ways.
TEST(Grant, OnlyTheMainWindowWithOwnContent) {
    struct Case {
        std::string_view label;
        std::string_view address;
        bool bridge;
        bool navigate;
    } cases[] = {
        {"main", "orvik://localhost/", true, true},
        {"main", "orvik://localhost", true, true},
        {"main", "orvik://localhost/_app/x.js?v=1", true, true},
        {"main", "orvik://localhost?x", true, true},
        {"main", "orvik://localhost.evil.example/", false, false},
        {"main", "orvik://localhostx/", false, false},
        {"main", "orvik://other/", false, false},
        {"main", "ORVIK://localhost/", false, false},
        {"main", "http://localhost/", false, false},
        {"main", "https://orvik://localhost/", false, false},
        {"main", "about:blank", false, false},
        {"main", "about:srcdoc", false, true},  // inline frames of our own pages may load, not call
        {"main", "data:text/html,hi", false, false},
        {"main", "", false, false},
        {"other", "orvik://localhost/", false, true},
        {"Main", "orvik://localhost/", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge_allowed(c.label, c.address), c.bridge) << c.label << " " << c.address;
        EXPECT_EQ(navigation_allowed(c.address), c.navigate) << c.address;
    }
}

TEST(JsString, EscapesWhatCouldEndOrBreakTheLiteral) {
    struct Case {
        std::string_view text;
        std::string_view literal;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
        {"line\nfeed\ttab\x01", R"("line\u000afeed\u0009tab\u0001")"},
        {"</script><!--", R"("<\/script><!--")"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"("a\u2028b\u2029")"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // other UTF-8 as it is
        {"bad\xff", "\"bad\xef\xbf\xbd\""},                            // invalid UTF-8 replaced
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js_string(c.text), c.literal);
    }
}

// Four threads each emit 200 events valued t*1000+i and then answer call t, for 804 messages in
// all. Order is checked per thread: thread 2's fifth event must carry 2004, and its answer must
// come after all 200 of its events.
TEST(PageQueue, KeepsTheOrderOfEveryThreadAndWakesOnFirstMessage) {
    auto queue = std::make_shared<PageQueue>();
    std::atomic<int> wakes{0};
    // The waker only counts its calls; nothing drains the queue while the threads run.
    queue->set_waker([&] { ++wakes; });

    constexpr int threads = 4;
    constexpr int per_thread = 200;
    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) queue->emit("tick", std::to_string(t * 1000 + i));
            Responder(queue, 1, static_cast<std::uint64_t>(t)).resolve("\"done\"");
        });
    }
    // Clearing the vector joins every jthread, so all sends are done before the queue is read.
    senders.clear();

    const auto messages = queue->take_all();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * (per_thread + 1)));
    std::vector<int> next(threads, 0);
    for (const auto& m : messages) {
        if (m.kind == PageMessage::Kind::resolve) {
            EXPECT_EQ(next[m.call], per_thread) << "the answer came before an event sent ahead of it";
            continue;
        }
        const int value = std::stoi(m.text);
        EXPECT_EQ(value % 1000, next[value / 1000]++);
    }
    EXPECT_GE(wakes.load(), 1);
    EXPECT_TRUE(queue->take_all().empty());

    const int before = wakes.load();
    queue->emit("a", "null");
    queue->emit("b", "null");
    EXPECT_EQ(wakes.load(), before + 1);  // only the message that found the queue empty wakes
}

// A Responder sends at most one message. Later resolve or reject calls do nothing, one destroyed
// unsettled sends a reject with a fixed text, and a moved-from one sends nothing. So three
// Responders with four settle attempts give exactly three messages, each tagged with the
// generation and call id it was built with.
TEST(Responder, SettlesOnceAndNeverLeavesACallHanging) {
    auto queue = std::make_shared<PageQueue>();
    {
        Responder r(queue, 3, 10);
        r.resolve("[1]");
        r.reject("late");  // ignored: already settled
        EXPECT_TRUE(r.settled());
    }
    { Responder r(queue, 3, 11); }  // dropped unsettled
    {
        Responder first(queue, 3, 12);
        Responder second = std::move(first);
        second.reject("no");
    }
    const auto messages = queue->take_all();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].kind, PageMessage::Kind::resolve);
    EXPECT_EQ(messages[0].call, 10u);
    EXPECT_EQ(messages[0].generation, 3u);
    EXPECT_EQ(messages[0].text, "[1]");
    EXPECT_EQ(messages[1].kind, PageMessage::Kind::reject);
    EXPECT_EQ(messages[1].call, 11u);
    EXPECT_EQ(messages[1].text, "the call was dropped without an answer");
    EXPECT_EQ(messages[2].kind, PageMessage::Kind::reject);
    EXPECT_EQ(messages[2].call, 12u);
    EXPECT_EQ(messages[2].text, "no");
}

}  // namespace
