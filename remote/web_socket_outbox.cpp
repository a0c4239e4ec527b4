#include "remote/web_socket_outbox.h"

#include "remote/remote_crypto.h"
#include "remote/web_socket_frame.h"

#include <algorithm>

namespace kestravon::ruvi {

namespace {

std::string makeFrame(int opcode, std::string_view payload) {
    std::string frame = encodeFrameHeader(opcode, payload.size());
    frame.append(payload);
    return frame;
}

} // namespace

bool WebSocketOutbox::queue(int opcode, std::string_view payload) {
    if (payload.size() > maxWebSocketPayload) {
        return false;
    }
    urgent_.push_back(makeFrame(opcode, payload));
    return true;
}

bool WebSocketOutbox::offerState(std::string_view message) {
    if (message.size() > maxWebSocketPayload) {
        return false;
    }
    wipeString(push_);
    push_ = makeFrame(ws::text, message);
    return true;
}

void WebSocketOutbox::takeNext(SteadyClock::time_point now) {
    if (!urgent_.empty()) {
        current_ = std::move(urgent_.front());
        urgent_.pop_front();
    } else {
        current_ = std::move(push_);
        push_.clear();
    }
    sent_ = 0;
    deadline_ = now + sendTimeout_;
}

bool WebSocketOutbox::flush(Connection& connection, SteadyClock::time_point now) {
    for (;;) {
        if (current_.empty()) {
            if (!hasMore()) {
                return true;
            }
            takeNext(now);
        }
        while (sent_ < current_.size()) {
            const std::size_t piece = std::min<std::size_t>(current_.size() - sent_, 65536);
            const long n = connection.send(current_.data() + sent_, piece);
            if (n == Connection::wouldBlock) {
                return now < deadline_;
            }
            if (n <= 0) {
                return false;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        wipeString(current_);
        current_.clear();
    }
}

bool WebSocketOutbox::finishBeforeClose(Connection& connection, const std::atomic<bool>& running) {
    wipeString(push_);
    push_.clear();
    bool ok = true;
    while (ok && !empty()) {
        if (current_.empty()) {
            takeNext(SteadyClock::now());
        }
        ok = sendAll(connection, std::string_view(current_).substr(sent_), deadline_, &running);
        wipeString(current_);
        current_.clear();
    }
    clear();
    return ok;
}

void WebSocketOutbox::clear() noexcept {
    wipeString(current_);
    current_.clear();
    sent_ = 0;
    for (std::string& frame : urgent_) {
        wipeString(frame);
    }
    urgent_.clear();
    wipeString(push_);
    push_.clear();
}

} // namespace kestravon::ruvi
