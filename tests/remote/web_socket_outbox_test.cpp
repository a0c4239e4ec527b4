#include "remote/memory_connection.h"
#include "remote/web_socket_frame.h"
#include "remote/web_socket_outbox.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravon::ruvi {
namespace {

using namespace std::chrono_literals;

std::string frame(int opcode, const std::string& payload) {
    return encodeFrameHeader(opcode, payload.size()) + payload;
}

TEST(WebSocketOutbox, BegunFrameThenRepliesThenOnlyTheLatestPush) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection slow;
    const auto t0 = SteadyClock::now();
    const std::string first(300, 'a'), stale(300, 'b'), latest(300, 'c');
    ASSERT_TRUE(outbox.offerState(first));
    slow.limitSendRoom(100);
    ASSERT_TRUE(outbox.flush(slow, t0)); // the first push is begun and waits for room
    ASSERT_TRUE(outbox.offerState(stale));
    ASSERT_TRUE(outbox.queue(ws::text, R"({"id":5,"type":"reply"})"));
    ASSERT_TRUE(outbox.queue(ws::pong, "abc"));
    ASSERT_TRUE(outbox.offerState(latest));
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
    ASSERT_TRUE(outbox.offerState(std::string(300, 'a')));
    EXPECT_TRUE(outbox.flush(stuck, t0));
    EXPECT_TRUE(outbox.flush(stuck, t0 + 1499ms));
    EXPECT_FALSE(outbox.flush(stuck, t0 + 1500ms));
    EXPECT_FALSE(outbox.queue(ws::text, std::string(maxWebSocketPayload + 1, 'x')));
    EXPECT_FALSE(outbox.offerState(std::string(maxWebSocketPayload + 1, 'x')));
}

TEST(WebSocketOutbox, CloseFinishesTheBegunFrameAndTheRepliesButDropsAWaitingPush) {
    WebSocketOutbox outbox(1500ms);
    MemoryConnection slow;
    const std::atomic<bool> running{true};
    const std::string begun(300, 'a');
    ASSERT_TRUE(outbox.offerState(begun));
    slow.limitSendRoom(10);
    ASSERT_TRUE(outbox.flush(slow, SteadyClock::now()));
    ASSERT_TRUE(outbox.queue(ws::text, "reply"));
    ASSERT_TRUE(outbox.offerState(std::string(300, 'b')));
    slow.limitSendRoom(100000);
    EXPECT_TRUE(outbox.finishBeforeClose(slow, running));
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(slow.output(), frame(ws::text, begun) + frame(ws::text, "reply"));
}

} // namespace
} // namespace kestravon::ruvi
