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
// Each frame has the send time-out from the moment its first byte goes out.
// A push holds only its frame header and a reference to the broadcaster's message, which every
// session shares and none copies; the bytes of replies and control frames are the session's
// own and are wiped once sent or dropped.
// Thread contract: owned and used by one session thread.
class WebSocketOutbox {
public:
    // The replies and control frames owed (queued and not yet written) beyond which the session
    // reads no more requests until they drain, as a full TCP window holds a sender back. A page
    // keeps a few replies owed at most, and only while a push fills its socket; 64 frames are
    // half a second at the fastest message rate a client may send, and 256 KiB hold ten state
    // replies of a 32-strip console. Per session that is at most the bound plus the one reply or
    // pong that passed it, whatever a client sends without reading.
    static constexpr std::size_t maxOwedBytes = 256 * 1024;
    static constexpr std::size_t maxOwedFrames = 64;

    explicit WebSocketOutbox(SteadyClock::duration sendTimeout) : sendTimeout_(sendTimeout) {}
    ~WebSocketOutbox() { clear(); }
    WebSocketOutbox(const WebSocketOutbox&) = delete;
    WebSocketOutbox& operator=(const WebSocketOutbox&) = delete;

    // A reply, pong or ping; false (nothing queued) when the payload is over the frame limit.
    [[nodiscard]] bool queue(int opcode, std::string_view payload);
    // The latest state message for the client; replaces a push not yet begun. The message is
    // shared, never copied, and must not change.
    [[nodiscard]] bool offerState(std::shared_ptr<const std::string> message);
    [[nodiscard]] bool empty() const noexcept { return !writing() && !hasMore(); }
    // True while the replies and control frames owed pass the bound: read no more requests.
    [[nodiscard]] bool full() const noexcept {
        return owedBytes_ > maxOwedBytes || owedFrames_ > maxOwedFrames;
    }
    // Bytes of replies and control frames owed now, and the most owed at once so far.
    [[nodiscard]] std::size_t owedBytes() const noexcept { return owedBytes_; }
    [[nodiscard]] std::size_t peakOwedBytes() const noexcept { return peakOwedBytes_; }

    // Writes what the socket takes at time now; false when a send fails or the frame being
    // written has not gone out within the send time-out.
    [[nodiscard]] bool flush(Connection& connection, SteadyClock::time_point now);
    // Before a close frame: the frame already begun, then the queued replies and control frames
    // go out in full, each within its own time-out (or until running clears); a waiting push is
    // dropped.
    [[nodiscard]] bool finishBeforeClose(Connection& connection, const std::atomic<bool>& running);
    void clear() noexcept;

private:
    // One frame: a reply or control frame whole in bytes; a push's header in bytes and its
    // payload in message.
    struct Frame {
        std::string bytes;
        std::shared_ptr<const std::string> message;
        std::size_t size() const noexcept { return bytes.size() + (message ? message->size() : 0); }
        void drop() noexcept;
    };

    [[nodiscard]] bool writing() const noexcept { return current_.size() != 0; }
    [[nodiscard]] bool hasMore() const noexcept { return !urgent_.empty() || push_.message; }
    void takeNext(SteadyClock::time_point now);
    // Sends what the socket takes of the current frame: Connection::wouldBlock, failed, or the
    // bytes now sent of it in all.
    long sendSome(Connection& connection);
    void sent(std::size_t count) noexcept;

    SteadyClock::duration sendTimeout_;
    Frame current_;            // the frame being written; empty when none
    bool currentOwed_ = false; // the current frame is a reply or control frame
    std::size_t sent_ = 0;
    SteadyClock::time_point deadline_{};
    std::deque<std::string> urgent_;
    Frame push_;
    std::size_t owedBytes_ = 0;
    std::size_t owedFrames_ = 0;
    std::size_t peakOwedBytes_ = 0;
};

} // namespace kestravon::ruvi
