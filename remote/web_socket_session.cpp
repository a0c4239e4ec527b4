/*
 * Upgrades an HTTP request to a WebSocket and serves the client on a thread of its own.
 * upgradeWebSocket checks the handshake, joins finished sessions, admits the client within the
 * client and unauthenticated limits, sends the 101 reply and starts the thread. The ClientSession
 * loop checks deadlines, then offers the newest snapshot and pings once authenticated. It then
 * handles frames already read unless too many replies are owed, and after that polls, reads and
 * flushes. The first text message must authenticate with a token; later ones are RPC calls handed
 * to the control service. finish releases the token and closes the socket.
 */
#include "remote/bounded_json.h"
#include "remote/http_request.h"
#include "remote/http_response.h"
#include "remote/remote_method_set.h"
#include "remote/remote_server_impl.h"
#include "remote/socket_connection.h"
#include "remote/web_socket_frame.h"
#include "remote/web_socket_outbox.h"

#include <cerrno>
#include <poll.h>

#include <array>
#include <optional>
#include <stdexcept>

namespace kestravon::ruvi {

namespace {

// Time from the session's start in which the client must authenticate.
constexpr auto authTimeout = std::chrono::seconds(5);
// Three ping intervals with nothing received from the client.
constexpr auto silenceTimeout = std::chrono::seconds(45);
constexpr auto pingInterval = std::chrono::seconds(15);
// Each frame, and each blocking send below, must finish within this time.
constexpr auto sendTimeout = std::chrono::milliseconds(1500);
// Messages allowed in each one-second window of withinRate.
constexpr int rateLimit = 120;

// A blocking send used for close frames once the outbox has finished. The frame copy is wiped when
// the guard leaves scope.
bool sendFrame(Connection& connection, int opcode, std::string_view payload,
               const std::atomic<bool>& running) {
    if (payload.size() > maxWebSocketPayload) {
        return false;
    }
    std::string frame = encodeFrameHeader(opcode, payload.size());
    frame.append(payload);
    StringWipeGuard guard(frame);
    return sendAll(connection, frame, SteadyClock::now() + sendTimeout, &running);
}

bool sendClose(Connection& connection, int code, const std::atomic<bool>& running) {
    // The status code goes out big-endian: 1011 becomes the bytes 0x03, 0xF3.
    const char payload[2] = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
    return sendFrame(connection, ws::close, std::string_view(payload, 2), running);
}

bool isUpgradeRequest(const HttpRequest& request) {
    // Every condition must hold. Origin only has to be present, upgrade is compared
    // case-insensitively, and connection may list other tokens beside upgrade.
    return request.method == "GET" && request.target == "/api/ruvi" && request.body.empty() &&
           !findHeader(request, "origin").empty() &&
           toLowerAscii(findHeader(request, "upgrade")) == "websocket" &&
           headerHasToken(findHeader(request, "connection"), "upgrade") &&
           findHeader(request, "sec-websocket-version") == "13" &&
           isValidWebSocketKey(findHeader(request, "sec-websocket-key"));
}

// Thrown for failures that end the session with 1011.
struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

bool RemoteServer::Impl::upgradeWebSocket(int socket, const HttpRequest& request, int workerIndex) {
    if (!isUpgradeRequest(request)) {
        respond(socket, 400, "application/json", R"({"error":"Invalid WebSocket handshake"})");
        return false;
    }
    auto client = std::make_shared<WebSocket>();
    bool admitted = false;
    {
        std::lock_guard lock(clientsMutex);
        // finished is set last in finish, under this same mutex, so a finished thread has only to
        // return and the join is brief.
        std::erase_if(clients, [](const std::shared_ptr<WebSocket>& entry) {
            if (!entry->finished.load()) {
                return false;
            }
            if (entry->thread.joinable()) {
                entry->thread.join();
            }
            return true;
        });
        std::size_t waiting = 0;
        for (const auto& entry : clients) {
            waiting += entry->authenticated.load() ? 0 : 1;
        }
        // Connections that never authenticate must not crowd out real clients.
        if (clients.size() < maxWebSocketClients && waiting < maxUnauthenticatedClients) {
            clients.push_back(client);
            admitted = true;
        }
    }
    if (!admitted) {
        respond(socket, 503, "application/json", R"({"error":"WebSocket client limit reached"})");
        return false;
    }
    try {
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                  webSocketAccept(findHeader(request, "sec-websocket-key")) +
                                  "\r\nCache-Control: no-store\r\n\r\n";
        SocketConnection connection(socket);
        if (!sendAll(connection, reply, SteadyClock::now() + sendTimeout, &running)) {
            removeClient(client);
            return false;
        }
        // std::scoped_lock takes both mutexes together without a deadlock. running is checked
        // again because shutdown may have begun while the 101 reply was being sent.
        std::scoped_lock lock(queueMutex, clientsMutex);
        if (!running.load()) {
            std::erase(clients, client);
            return false;
        }
        client->socket = socket;
        // The lambda holds its own shared_ptr, so the WebSocket outlives its removal from clients
        // while the thread runs.
        client->thread =
            std::thread([this, client, socket] { runWebSocketSession(client, socket); });
        // From here on, the socket is closed by the session's finish.
        workerSockets[static_cast<std::size_t>(workerIndex)] = -1;
        return true;
    } catch (const std::exception&) {
        removeClient(client);
        return false;
    }
}

namespace {

// One client's session, the body of its thread, in named steps: the loop's deadlines, the state
// push and the ping, the socket's reads and writes, and each message.
class ClientSession {
public:
    using Impl = RemoteServer::Impl;

    // All timers start at the same moment; the outbox gets the same per-frame send time-out.
    ClientSession(Impl& server, Impl::WebSocket& client, int socket)
        : server_(server), client_(client), socket_(socket), connection_(socket),
          heldTokenGuard_(heldToken_), start_(SteadyClock::now()), lastReceive_(start_),
          lastPing_(start_), rateWindowStart_(start_), outbox_(sendTimeout) {}

    // Serves the client until the session ends; a standard exception closes with 1011.
    void run();
    // Ending the session, whatever the reason.
    void finish();

private:
    // Each step returns false when the session ends (having sent its close frame, if any).
    bool keepDeadlines(SteadyClock::time_point now);
    bool offerStateAndPing(SteadyClock::time_point now);
    bool exchange();
    bool receiveAndHandle();
    bool handleEvents();
    bool handleEvent(WebSocketEvent& event);
    bool handleMessage(std::string& text, SteadyClock::time_point now);
    bool withinRate(SteadyClock::time_point now);
    bool authenticate(nlohmann::json& message);
    bool answerCall(nlohmann::json& message);
    nlohmann::json callReply(nlohmann::json& message, const nlohmann::json& id);
    // A close frame follows the frame already begun and the replies owed, never cuts into one.
    void closeWith(int code);
    void publishBacklog() noexcept;

    Impl& server_;
    Impl::WebSocket& client_;
    int socket_;
    SocketConnection connection_;
    WebSocketFrameReader reader_;
    bool authenticated_ = false;
    std::string heldToken_;
    // Declared after heldToken_, so it is built after the token string and wipes it before that
    // string is destroyed.
    StringWipeGuard heldTokenGuard_;
    SteadyClock::time_point tokenExpiry_{};
    std::string clientId_;
    SteadyClock::time_point start_;
    SteadyClock::time_point lastReceive_;
    SteadyClock::time_point lastPing_;
    // Sequence of the last snapshot offered to the outbox, which may not have been sent.
    std::uint64_t lastSentSequence_ = 0;
    SteadyClock::time_point rateWindowStart_;
    int rateCount_ = 0;
    // Read buffer, wiped after each receive.
    std::array<char, 8192> chunk_;
    WebSocketOutbox outbox_;
};

// Each pass runs in this order: deadlines, push and ping (only once authenticated), events already
// parsed, then socket I/O. A second exception while closing is swallowed so that finish still
// runs.
void ClientSession::run() {
    try {
        while (server_.running.load()) {
            const auto now = SteadyClock::now();
            if (!keepDeadlines(now) || (authenticated_ && !offerStateAndPing(now))) {
                break;
            }
            // Frames already read wait while the replies owed are over their bound.
            if (!outbox_.full() && !handleEvents()) {
                break;
            }
            if (!exchange()) {
                break;
            }
        }
    } catch (const std::exception&) {
        try {
            closeWith(ws::internalError);
        } catch (const std::exception&) {
        }
    }
}

// Publishes a final backlog of zero owed bytes before the socket closes. finished is stored last,
// under clientsMutex, so the reaper joins only a thread that is done.
void ClientSession::finish() {
    reader_.wipe();
    outbox_.clear();
    publishBacklog();
    if (authenticated_) {
        server_.tokens.release(heldToken_);
        server_.authenticatedClients.fetch_sub(1);
    }
    std::lock_guard lock(server_.clientsMutex);
    shutdownSocket(client_.socket);
    closeSocket(client_.socket);
    client_.socket = -1;
    client_.authenticated.store(false);
    client_.finished.store(true);
}

// Before authentication only the auth timeout applies. After it, the token's expiry and the
// silence limit apply, and any received bytes, pongs included, reset the silence.
bool ClientSession::keepDeadlines(SteadyClock::time_point now) {
    if (!authenticated_ && now >= start_ + authTimeout) {
        closeWith(ws::policyViolation);
        return false;
    }
    if (authenticated_ && now >= tokenExpiry_) {
        closeWith(ws::policyViolation);
        return false;
    }
    if (authenticated_ && now - lastReceive_ >= silenceTimeout) {
        closeWith(ws::goingAway);
        return false;
    }
    return true;
}

bool ClientSession::offerStateAndPing(SteadyClock::time_point now) {
    std::shared_ptr<const std::string> snapshot;
    std::uint64_t sequence = 0;
    {
        // Pointer and sequence are read under one lock, so they belong to the same snapshot.
        std::lock_guard lock(server_.snapshotMutex);
        snapshot = server_.latestSnapshot;
        sequence = server_.snapshotSequence;
    }
    // Only a changed sequence is offered. A newer one replaces a push not yet begun, so a slow
    // client skips the states in between.
    if (snapshot && sequence != lastSentSequence_) {
        if (!outbox_.offerState(std::move(snapshot))) {
            return false;
        }
        lastSentSequence_ = sequence;
    }
    if (now - lastPing_ >= pingInterval) {
        if (!outbox_.queue(ws::ping, {})) {
            return false;
        }
        lastPing_ = now;
    }
    return true;
}

// Waits up to 20 ms for the socket, reads and answers what the client sent, then writes what
// the socket takes. Requests come before pushes: what the client sent is read and answered
// first, and a push the client is slow to take never holds up its next request. While the
// replies owed are over their bound nothing is read, so the client's own socket holds it back.
bool ClientSession::exchange() {
    // Reading stops while owed replies are over their bound, and POLLOUT is asked for only when
    // something is owed. EINTR makes ready -1, which counts as nothing ready.
    const bool reading = !outbox_.full();
    pollfd entry{socket_,
                 static_cast<short>((reading ? POLLIN : 0) | (outbox_.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&entry, 1, 20);
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    // POLLHUP and POLLERR also lead to a receive, so the failure shows up as its result.
    if (reading && ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !receiveAndHandle()) {
        return false;
    }
    publishBacklog();
    // Flush runs on every pass. A socket that is not writable only costs time until the frame's
    // deadline.
    return outbox_.flush(connection_, SteadyClock::now());
}

// Reads what the socket holds and handles the complete frames; false ends the session.
bool ClientSession::receiveAndHandle() {
    const long n = connection_.receive(chunk_.data(), chunk_.size());
    if (n == Connection::wouldBlock) {
        return true;
    }
    // Zero means the peer closed; the session ends without a close frame.
    if (n <= 0) {
        return false;
    }
    lastReceive_ = SteadyClock::now();
    const bool fits = reader_.append(chunk_.data(), static_cast<std::size_t>(n));
    wipeBytes(chunk_.data(), static_cast<std::size_t>(n));
    if (!fits) {
        closeWith(ws::tooBig);
        return false;
    }
    return handleEvents();
}

// Handles complete frames until none is left or the replies owed pass their bound.
bool ClientSession::handleEvents() {
    // Frames left in the reader when the outbox fills wait for a later pass of run.
    while (!outbox_.full()) {
        WebSocketEvent event = reader_.next();
        StringWipeGuard eventGuard(event.text);
        if (event.kind == WebSocketEvent::Kind::none) {
            return true;
        }
        if (!handleEvent(event)) {
            return false;
        }
    }
    return true;
}

bool ClientSession::handleEvent(WebSocketEvent& event) {
    using Kind = WebSocketEvent::Kind;
    switch (event.kind) {
    case Kind::fail:
        closeWith(event.code);
        return false;
    case Kind::close:
        // Code 0 means the client's close is echoed with its own payload after the owed frames.
        // Any other code is sent as this side's close.
        if (event.code == 0) {
            (void)outbox_.finishBeforeClose(connection_, server_.running);
            (void)sendFrame(connection_, ws::close, event.text, server_.running);
        } else {
            closeWith(event.code);
        }
        return false;
    case Kind::ping:
        // The pong echoes the ping payload; a payload over the frame limit ends the session.
        return outbox_.queue(ws::pong, event.text);
    default:
        return handleMessage(event.text, SteadyClock::now());
    }
}

// One complete text message; false ends the session.
bool ClientSession::handleMessage(std::string& text, SteadyClock::time_point now) {
    // UTF-8 and the rate are checked before parsing, so malformed messages count against the rate
    // too.
    StringWipeGuard textGuard(text);
    if (!isValidUtf8(text)) {
        closeWith(ws::invalidData);
        return false;
    }
    if (!withinRate(now)) {
        closeWith(ws::policyViolation);
        return false;
    }
    nlohmann::json message;
    try {
        message = boundedJson(text);
    } catch (const std::exception&) {
        closeWith(ws::invalidData);
        return false;
    }
    // The parsed JSON holds its own copy, so the raw text can be wiped at once.
    wipeString(text);
    if (!message.is_object()) {
        closeWith(ws::invalidData);
        return false;
    }
    return authenticated_ ? answerCall(message) : authenticate(message);
}

bool ClientSession::withinRate(SteadyClock::time_point now) {
    // Example: 120 messages in the first half-second pass and the 121st fails. A message exactly 1
    // s after the window's start opens a new window with count 1.
    if (now - rateWindowStart_ > std::chrono::nanoseconds(999999999)) {
        rateWindowStart_ = now;
        rateCount_ = 1;
        return true;
    }
    return ++rateCount_ <= rateLimit;
}

bool ClientSession::authenticate(nlohmann::json& message) {
    const auto type = message.find("type");
    const auto token = message.find("token");
    // A non-string type simply compares unequal to "auth".
    if (type == message.end() || *type != "auth" || token == message.end() || !token->is_string()) {
        closeWith(ws::policyViolation);
        return false;
    }
    std::string& tokenText = token->get_ref<std::string&>();
    std::optional<RemoteToken> record;
    // acquire is tried only for 64-character tokens; anything else fails the same way.
    if (tokenText.size() == 64) {
        record = server_.tokens.acquire(tokenText, SteadyClock::now());
    }
    if (!record) {
        wipeString(tokenText);
        closeWith(ws::policyViolation);
        return false;
    }
    // The copy is kept for release in finish. The token inside the message is wiped at once.
    heldToken_ = tokenText;
    wipeString(tokenText);
    authenticated_ = true;
    tokenExpiry_ = record->expiry;
    clientId_ = record->clientId;
    client_.authenticated.store(true);
    server_.authenticatedClients.fetch_add(1);
    // Wakes the broadcaster, since an authenticated client now waits for state.
    server_.broadcastWake.notify_all();
    return outbox_.queue(ws::text,
                         nlohmann::json{{"type", "authenticated"}, {"clientId", clientId_}}.dump());
}

bool ClientSession::answerCall(nlohmann::json& message) {
    const nlohmann::json id = message.contains("id") ? message["id"] : nlohmann::json();
    if (message.value("type", nlohmann::json()) != "rpc") {
        // Thrown, not answered, so run closes the session with 1011.
        throw InternalError("Expected RPC message");
    }
    nlohmann::json reply = callReply(message, id);
    // Set after callReply, so it overwrites any type the control service returned.
    reply["type"] = "reply";
    const std::string out = reply.dump();
    return outbox_.queue(ws::text, out);
}

nlohmann::json ClientSession::callReply(nlohmann::json& message, const nlohmann::json& id) {
    try {
        const std::string method = message.at("method").get<std::string>();
        // An unknown method gets an error reply, and the session goes on.
        if (remoteMethodSet().count(method) == 0) {
            return {
                {"id", id}, {"ok", false}, {"error", "This operation requires the local computer"}};
        }
        // type is removed before the message goes to the control service.
        message.erase("type");
        nlohmann::json reply = server_.callControlService(message);
        if (!reply.is_object()) {
            throw std::runtime_error("Invalid control reply");
        }
        reply["id"] = id;
        // Example: {"result":5} gives ok true, while {"result":5,"error":"x"} and {} give ok
        // false.
        if (!reply.contains("ok")) {
            reply["ok"] = reply.contains("result") && !reply.contains("error");
        }
        return reply;
    } catch (const std::exception&) {
        return {
            {"id", id}, {"ok", false}, {"error", "Invalid request or unavailable control service"}};
    }
}

// Results are ignored: the session ends whether or not the frames went out.
void ClientSession::closeWith(int code) {
    (void)outbox_.finishBeforeClose(connection_, server_.running);
    (void)sendClose(connection_, code, server_.running);
}

void ClientSession::publishBacklog() noexcept {
    client_.owedBytes.store(outbox_.owedBytes(), std::memory_order_relaxed);
    client_.heldBack.store(outbox_.full(), std::memory_order_relaxed);
    const std::size_t peak = outbox_.peakOwedBytes();
    std::size_t seen = server_.peakOwedBytes.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure, so the loop ends once the stored peak is at
    // least this session's peak.
    while (peak > seen && !server_.peakOwedBytes.compare_exchange_weak(seen, peak)) {
    }
}

} // namespace

void RemoteServer::Impl::runWebSocketSession(std::shared_ptr<WebSocket> client, int socket) {
    ClientSession session(*this, *client, socket);
    // finish runs after run returns, whichever step ended the session.
    session.run();
    session.finish();
}

} // namespace kestravon::ruvi
