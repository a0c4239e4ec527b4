#pragma once

#include "remote/connection.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace kestravon::ruvi {

// The frames a WebSocket session still owes its client, written without ever blocking the
// session, so that it can read and answer requests while a slow client drains a state push.
// Order: the frame already begun goes on (a frame cannot be cut), then replies and control frames
// in the order queued, then the latest state push; a newer push replaces one not yet begun.
// Each frame has the send time-out from the moment its first byte goes out. Sent bytes are
// wiped.
// Thread contract: owned and used by one session thread.
class WebSocketOutbox {
public:
    explicit WebSocketOutbox(SteadyClock::duration sendTimeout) : sendTimeout_(sendTimeout) {}
    ~WebSocketOutbox() { clear(); }
    WebSocketOutbox(const WebSocketOutbox&) = delete;
    WebSocketOutbox& operator=(const WebSocketOutbox&) = delete;

    // A reply, pong or ping; false (nothing queued) when the payload is over the frame limit.
    [[nodiscard]] bool queue(int opcode, std::string_view payload);
    // The latest state message for the client; replaces a push not yet begun.
    [[nodiscard]] bool offerState(std::string_view message);
    [[nodiscard]] bool empty() const noexcept { return current_.empty() && !hasMore(); }

    // Writes what the socket takes at time now; false when a send fails or the frame being
    // written has not gone out within the send time-out.
    [[nodiscard]] bool flush(Connection& connection, SteadyClock::time_point now);
    // Before a close frame: the frame already begun, then the queued replies and control frames
    // go out in full, each within its own time-out (or until running clears); a waiting push is
    // dropped.
    [[nodiscard]] bool finishBeforeClose(Connection& connection, const std::atomic<bool>& running);
    void clear() noexcept;

private:
    [[nodiscard]] bool hasMore() const noexcept { return !urgent_.empty() || !push_.empty(); }
    void takeNext(SteadyClock::time_point now);

    SteadyClock::duration sendTimeout_;
    std::string current_; // the frame being written; empty when none
    std::size_t sent_ = 0;
    SteadyClock::time_point deadline_{};
    std::deque<std::string> urgent_;
    std::string push_;
};

} // namespace kestravon::ruvi
