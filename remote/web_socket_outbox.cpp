/*
 * Builds and writes the WebSocket frames one session owes its client. queue stores each reply or
 * control frame whole in urgent_ and counts its bytes as owed. offerState keeps only the newest
 * state push in push_, as a header plus the shared message. flush and finishBeforeClose move the
 * next frame into current_ through takeNext, once the previous frame is fully written. sendSome
 * then writes current_ in pieces, and sent() moves sent_ and the owed counters forward.
 */
#include "remote/web_socket_outbox.h"

#include "remote/remote_crypto.h"
#include "remote/web_socket_frame.h"

#include <algorithm>

namespace kestravon::ruvi {

namespace {

// Upper bound on one sendParts call; header and payload bytes together never exceed it.
constexpr std::size_t sendPiece = 65536;

// The frame is built in one string the session owns, so it can be wiped after it is sent or
// dropped.
std::string makeFrame(int opcode, std::string_view payload) {
    std::string frame = encodeFrameHeader(opcode, payload.size());
    frame.append(payload);
    return frame;
}

} // namespace

// After drop, size() is zero, which is how writing() sees that no frame is current.
void WebSocketOutbox::Frame::drop() noexcept {
    wipeString(bytes);
    bytes.clear();
    // The shared message is never wiped here: other sessions may still be sending it.
    message.reset();
}

// Owed bytes count the whole frame, header included; peakOwedBytes_ only ever grows.
bool WebSocketOutbox::queue(int opcode, std::string_view payload) {
    if (payload.size() > maxWebSocketPayload) {
        return false;
    }
    urgent_.push_back(makeFrame(opcode, payload));
    owedBytes_ += urgent_.back().size();
    ++owedFrames_;
    peakOwedBytes_ = std::max(peakOwedBytes_, owedBytes_);
    return true;
}

// Only push_ is replaced. A push already moved into current_ keeps being written, so a frame is
// never cut.
bool WebSocketOutbox::offerState(std::shared_ptr<const std::string> message) {
    if (!message || message->size() > maxWebSocketPayload) {
        return false;
    }
    push_.drop();
    push_.bytes = encodeFrameHeader(ws::text, message->size());
    push_.message = std::move(message);
    return true;
}

// Urgent frames always go before the push. The deadline starts here, just before the frame's first
// piece is sent.
void WebSocketOutbox::takeNext(SteadyClock::time_point now) {
    if (!urgent_.empty()) {
        current_.bytes = std::move(urgent_.front());
        urgent_.pop_front();
        currentOwed_ = true;
    } else {
        current_ = std::move(push_);
        // Resets the moved-from push_ to a known empty state, so hasMore() sees no push.
        push_.drop();
        currentOwed_ = false;
    }
    sent_ = 0;
    deadline_ = now + sendTimeout_;
}

// Owed bytes fall as each piece goes out, but the frame count falls only once the whole frame is
// written. Push bytes are never counted.
void WebSocketOutbox::sent(std::size_t count) noexcept {
    sent_ += count;
    if (currentOwed_) {
        owedBytes_ -= count;
        if (sent_ == current_.size()) {
            --owedFrames_;
        }
    }
}

// Example: a 4-byte header and a 100000-byte message with sent_ 0 give head 4 bytes and body 65532
// bytes. After 65536 are sent, head is empty and body starts at message offset 65532, with 34468
// bytes left.
long WebSocketOutbox::sendSome(Connection& connection) {
    const std::string_view bytes = current_.bytes;
    const std::string_view message = current_.message ? std::string_view(*current_.message) : "";
    // std::min keeps substr in range once sent_ has passed the header.
    const std::string_view head = bytes.substr(std::min(sent_, bytes.size())).substr(0, sendPiece);
    const std::string_view body = message.substr(sent_ > bytes.size() ? sent_ - bytes.size() : 0)
                                      .substr(0, sendPiece - head.size());
    const long n = connection.sendParts(head, body);
    if (n > 0) {
        sent(static_cast<std::size_t>(n));
    }
    return n;
}

// The same now is used for every frame taken in this call. The call returns true only when nothing
// is left to write.
bool WebSocketOutbox::flush(Connection& connection, SteadyClock::time_point now) {
    for (;;) {
        if (!writing()) {
            if (!hasMore()) {
                return true;
            }
            takeNext(now);
        }
        while (sent_ < current_.size()) {
            const long n = sendSome(connection);
            // A partial frame stays current for the next call. The session ends only once that
            // frame's deadline has passed.
            if (n == Connection::wouldBlock) {
                return now < deadline_;
            }
            if (n <= 0) {
                return false;
            }
        }
        current_.drop();
    }
}

// The waiting push is dropped first, so only a frame already begun and the urgent frames go out.
bool WebSocketOutbox::finishBeforeClose(Connection& connection, const std::atomic<bool>& running) {
    push_.drop();
    bool ok = true;
    while (ok && !empty()) {
        if (!writing()) {
            takeNext(SteadyClock::now());
        }
        // As sendAll: the deadline and the running flag are checked before every piece.
        while (ok && sent_ < current_.size()) {
            if (!running.load() || SteadyClock::now() >= deadline_) {
                ok = false;
                break;
            }
            const long n = sendSome(connection);
            // wait gives false when the deadline passes or running clears, and that ends both
            // loops.
            ok = n > 0 ||
                 (n == Connection::wouldBlock && connection.wait(true, deadline_, &running));
        }
        // On failure the current frame is dropped, and clear() below wipes what was still queued.
        current_.drop();
    }
    clear();
    return ok;
}

// peakOwedBytes_ is kept, so the peak survives a clear.
void WebSocketOutbox::clear() noexcept {
    current_.drop();
    sent_ = 0;
    for (std::string& frame : urgent_) {
        wipeString(frame);
    }
    urgent_.clear();
    push_.drop();
    owedBytes_ = 0;
    owedFrames_ = 0;
}

} // namespace kestravon::ruvi
