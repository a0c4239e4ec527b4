#include "remote/memory_connection.h"
#include "remote/web_socket_frame.h"
#include "remote/web_socket_outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestravon::ruvi {
namespace {

using namespace std::chrono_literals;

std::string frame(int opcode, const std::string& payload) {
    return encodeFrameHeader(opcode, payload.size()) + payload;
}

std::shared_ptr<const std::string> shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

TEST(WebSocketOutbox, BegunFrameThenRepliesThenOnlyTheLatestPush) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection slow;
    const auto t0 = SteadyClock::now();
    const std::string first(300, 'a'), stale(300, 'b'), latest(300, 'c');
    ASSERT_TRUE(outbox.offerState(shared(first)));
    slow.limitSendRoom(100);
    ASSERT_TRUE(outbox.flush(slow, t0)); // the first push is begun and waits for room
    ASSERT_TRUE(outbox.offerState(shared(stale)));
    ASSERT_TRUE(outbox.queue(ws::text, R"({"id":5,"type":"reply"})"));
    ASSERT_TRUE(outbox.queue(ws::pong, "abc"));
    ASSERT_TRUE(outbox.offerState(shared(latest)));
    EXPECT_FALSE(outbox.empty());

    slow.limitSendRoom(100000);
    ASSERT_TRUE(outbox.flush(slow, t0 + 10ms));
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(slow.output(), frame(ws::text, first) +
                                 frame(ws::text, R"({"id":5,"type":"reply"})") +
                                 frame(ws::pong, "abc") + frame(ws::text, latest));
}

TEST(WebSocketOutbox, AFrameThatCannotGoOutInTimeFails) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection stuck;
    stuck.limitSendRoom(0);
    const auto t0 = SteadyClock::now();
    ASSERT_TRUE(outbox.offerState(shared(std::string(300, 'a'))));
    EXPECT_TRUE(outbox.flush(stuck, t0));
    EXPECT_TRUE(outbox.flush(stuck, t0 + 1499ms));
    EXPECT_FALSE(outbox.flush(stuck, t0 + 1500ms));
    EXPECT_FALSE(outbox.queue(ws::text, std::string(maxWebSocketPayload + 1, 'x')));
    EXPECT_FALSE(outbox.offerState(shared(std::string(maxWebSocketPayload + 1, 'x'))));
}

TEST(WebSocketOutbox, CloseFinishesTheBegunFrameAndTheRepliesButDropsAWaitingPush) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection slow;
    const std::atomic<bool> running{true};
    const std::string begun(300, 'a');
    ASSERT_TRUE(outbox.offerState(shared(begun)));
    slow.limitSendRoom(10);
    ASSERT_TRUE(outbox.flush(slow, SteadyClock::now()));
    ASSERT_TRUE(outbox.queue(ws::text, "reply"));
    ASSERT_TRUE(outbox.offerState(shared(std::string(300, 'b'))));
    slow.limitSendRoom(100000);
    EXPECT_TRUE(outbox.finishBeforeClose(slow, running));
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(slow.output(), frame(ws::text, begun) + frame(ws::text, "reply"));
}

// Every session sends the broadcaster's one message: the outbox keeps a reference to it, never
// a copy, and lets go of it once it is written or replaced.
TEST(WebSocketOutbox, APushSharesTheBroadcastersMessage) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection slow;
    const auto message = shared(std::string(70000, 's'));
    ASSERT_TRUE(outbox.offerState(message));
    EXPECT_EQ(message.use_count(), 2);
    const auto replaced = shared("older");
    ASSERT_TRUE(outbox.offerState(replaced));
    ASSERT_TRUE(outbox.offerState(message));
    EXPECT_EQ(replaced.use_count(), 1);
    slow.limitSendRoom(1000);
    ASSERT_TRUE(outbox.flush(slow, SteadyClock::now())); // begun: held while it is written
    EXPECT_EQ(message.use_count(), 2);
    slow.limitSendRoom(1000000);
    ASSERT_TRUE(outbox.flush(slow, SteadyClock::now()));
    EXPECT_EQ(message.use_count(), 1);
    EXPECT_EQ(slow.output(), frame(ws::text, *message));
    EXPECT_FALSE(outbox.offerState(nullptr));
}

// Replies and control frames owed count against the bound; a push does not. Once over the bound
// the outbox is full until what is owed drains below it.
TEST(WebSocketOutbox, OwedRepliesFillItUntilTheyDrain) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection stuck;
    stuck.limitSendRoom(0);
    const auto t0 = SteadyClock::now();
    ASSERT_TRUE(outbox.offerState(shared(std::string(1000000, 's'))));
    EXPECT_FALSE(outbox.full());
    EXPECT_EQ(outbox.owedBytes(), 0u);
    const std::string reply(10000, 'r');
    const std::size_t replyFrame = frame(ws::text, reply).size();
    std::size_t queued = 0;
    while (!outbox.full()) {
        ASSERT_TRUE(outbox.queue(ws::text, reply));
        ++queued;
        ASSERT_TRUE(outbox.flush(stuck, t0));
    }
    EXPECT_EQ(queued, WebSocketOutbox::maxOwedBytes / replyFrame + 1);
    EXPECT_EQ(outbox.owedBytes(), queued * replyFrame);
    EXPECT_EQ(outbox.peakOwedBytes(), queued * replyFrame);

    // Part of the first reply goes out: still over the bound by less than one frame.
    stuck.limitSendRoom(replyFrame / 2);
    ASSERT_TRUE(outbox.flush(stuck, t0));
    EXPECT_EQ(outbox.owedBytes(), queued * replyFrame - replyFrame / 2);
    EXPECT_TRUE(outbox.full());
    stuck.limitSendRoom(replyFrame);
    ASSERT_TRUE(outbox.flush(stuck, t0));
    EXPECT_FALSE(outbox.full());
    stuck.limitSendRoom(100000000);
    ASSERT_TRUE(outbox.flush(stuck, t0));
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(outbox.owedBytes(), 0u);
    EXPECT_EQ(outbox.peakOwedBytes(), queued * replyFrame);

    // Many small frames fill it too: pongs to a flood of empty pings.
    stuck.limitSendRoom(0);
    std::size_t pongs = 0;
    while (!outbox.full()) {
        ASSERT_TRUE(outbox.queue(ws::pong, {}));
        ++pongs;
    }
    EXPECT_EQ(pongs, WebSocketOutbox::maxOwedFrames + 1);
    outbox.clear();
    EXPECT_FALSE(outbox.full());
    EXPECT_EQ(outbox.owedBytes(), 0u);
}

} // namespace
} // namespace kestravon::ruvi
