/*
 * RemoteServer forwards to Impl, which runs the server's lifecycle. enable validates its inputs,
 * loads the four web assets, salts and hashes the password, binds the listener, then starts the
 * workers, the state broadcaster and the accept thread. stop undoes all of this in a fixed order:
 * it sets running false, shuts sockets down to wake blocked threads, joins every thread, then
 * wipes secrets and clears the lifecycle fields. Both enable and stop run under lifecycleMutex, so
 * a stop never overlaps a start.
 */
#include "remote/remote_server.h"

#include "remote/interface_list.h"
#include "remote/remote_server_impl.h"
#include "remote/socket_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestravon::ruvi {

namespace {

// Caps each asset at 2 MiB. The cap is checked against the size query and again while reading,
// because the file can grow in between.
constexpr std::uintmax_t maxAssetSize = 2097152;

RemoteAsset readAsset(const std::filesystem::path& path, std::string contentType) {
    // The size query's own error (a missing file, for one) becomes enable's error text.
    const std::uintmax_t size = std::filesystem::file_size(path);
    if (size > maxAssetSize) {
        throw std::runtime_error("Remote UI asset too large");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("Remote UI asset missing");
    }
    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    char chunk[65536];
    // The last short read fails but leaves gcount above 0, so the tail is still appended. For
    // example, a 70000-byte file is read as 65536 bytes and then 4464.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        body.append(chunk, static_cast<std::size_t>(file.gcount()));
        if (body.size() > maxAssetSize) {
            throw std::runtime_error("Remote UI asset too large");
        }
    }
    return RemoteAsset{std::move(contentType), std::move(body)};
}

} // namespace

RemoteServer::RemoteServer() : impl(std::make_unique<Impl>()) {}

// Takes the lifecycle lock like disable, so destruction cannot interleave with enable; stop on a
// stopped server changes nothing visible.
RemoteServer::~RemoteServer() {
    std::lock_guard lock(impl->lifecycleMutex);
    impl->stop();
}

bool RemoteServer::enable(const std::string& webRoot, const std::string& password, unsigned port,
                          ControlHandler controlHandler, std::string& error, bool loopbackOnly) {
    return impl->enable(webRoot, password, port, std::move(controlHandler), error, loopbackOnly);
}

// Counts the worker slots that are not -1; a slot is set when a worker takes a socket and reset to
// -1 once that worker closes it.
RemoteServer::ConnectionLoad RemoteServer::connectionLoad() const {
    std::lock_guard lock(impl->queueMutex);
    ConnectionLoad load;
    load.waiting = impl->pendingSockets.size();
    for (const int socket : impl->workerSockets) {
        load.busyWorkers += socket >= 0 ? 1 : 0;
    }
    return load;
}

RemoteServer::WebSocketBacklog RemoteServer::webSocketBacklog() const {
    WebSocketBacklog backlog;
    // The peak is read before taking clientsMutex, so it may be slightly out of step with the
    // per-session values that follow.
    backlog.peakOwedBytes = impl->peakOwedBytes.load();
    std::lock_guard lock(impl->clientsMutex);
    for (const auto& client : impl->clients) {
        backlog.owedBytes = std::max(backlog.owedBytes, client->owedBytes.load());
        backlog.heldBack += client->heldBack.load() ? 1 : 0;
    }
    return backlog;
}

nlohmann::json RemoteServer::status() const {
    return impl->status();
}

void RemoteServer::disable() {
    std::lock_guard lock(impl->lifecycleMutex);
    impl->stop();
}

RemoteServer& remoteServer() {
    static RemoteServer server;
    return server;
}

bool RemoteServer::Impl::enable(const std::string& webRoot, const std::string& password,
                                unsigned requestedPort, ControlHandler handler, std::string& error,
                                bool loopback) {
    std::lock_guard lock(lifecycleMutex);
    error.clear();
    // The running check and the whole startup happen under lifecycleMutex, so two enable calls
    // cannot both pass this check.
    if (running.load()) {
        error = "Remote service already enabled";
        return false;
    }
    // Accepts passwords of 8 to 256 bytes and ports 0 to 65535 (0 lets the system pick), and
    // requires a non-empty handler. The one message covers all three failures.
    if (password.size() < 8 || password.size() > 256 || requestedPort > 65535 || !handler) {
        error = "Use an 8-character password and a valid port";
        return false;
    }
    // Resets every field to the stopped state before any new value is written.
    stop();
    try {
        controlHandler = std::move(handler);
        loadAssets(webRoot);
        fillRandom(passwordSalt.data(), passwordSalt.size());
        passwordHash = hashPassword(password, passwordSalt);
        openListener(requestedPort, loopback);
        // Set before any thread starts, because each thread's loop, and the workers' wait
        // predicate, return as soon as running reads false.
        running.store(true);
        for (int i = 0; i < workerCount; ++i) {
            workers.emplace_back([this, i] { connectionWorker(i); });
        }
        broadcasterThread = std::thread([this] { stateBroadcaster(); });
        // The accept thread gets its own copy of the descriptor, because stop sets listenSocket to
        // -1 after joining that thread.
        acceptThread = std::thread([this, listener = listenSocket] { acceptLoop(listener); });
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        stop();
        return false;
    }
}

void RemoteServer::Impl::loadAssets(const std::string& webRoot) {
    static const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"styles.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"nativebridge.js", "text/javascript; charset=utf-8"}};
    for (const auto& [name, type] : files) {
        assets["/" + std::string(name)] = readAsset(std::filesystem::path(webRoot) / name, type);
    }
    // A second copy of the index page, so that both "/" and "/index.html" serve it.
    assets["/"] = assets["/index.html"];
}

void RemoteServer::Impl::openListener(unsigned requestedPort, bool loopback) {
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenSocket < 0) {
        throw std::runtime_error("Cannot create control socket");
    }
    const int one = 1;
    // SO_REUSEADDR lets a restart bind a port whose earlier connections are still in TIME_WAIT.
    if (::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        throw std::runtime_error("Cannot reserve control socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(requestedPort));
    address.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 16) != 0) {
        throw std::runtime_error("Port unavailable; no firewall or system setting was changed");
    }
    // The bound address is read back because a requested port of 0 only gets its real number from
    // the system here.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw std::runtime_error("Cannot inspect control socket");
    }
    // Under stateMutex because status() reads these fields from any thread.
    std::lock_guard lock(stateMutex);
    port = ntohs(bound.sin_port);
    loopbackOnly = loopback;
    interfaces = listInterfaces(port, loopbackOnly);
}

nlohmann::json RemoteServer::Impl::status() const {
    std::lock_guard lock(stateMutex);
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& entry : interfaces) {
        // An interface entry without a "url" field contributes an empty string, so urls keeps one
        // element per interface.
        urls.push_back(entry.value("url", std::string()));
    }
    return {{"clients", tokens.liveCount(SteadyClock::now())},
            {"enabled", running.load()},
            {"interfaces", interfaces},
            {"loopbackOnly", loopbackOnly},
            {"port", port},
            {"snapshotHz", 20},
            {"transport", "HTTP/WebSocket control only"},
            {"urls", urls},
            {"webSocket", true},
            {"webSocketClients", std::max(0, authenticatedClients.load())},
            {"websocket", true},
            {"websocketPath", "/api/ruvi"}};
}

// The order matters. running goes false first, so every loop and wait predicate can end. Queued
// sockets belong to no worker and are closed here. Worker and session sockets are only shut down,
// which wakes their blocked calls, and their owners close them.
void RemoteServer::Impl::stop() {
    running.store(false);
    {
        std::lock_guard lock(queueMutex);
        for (int socket : pendingSockets) {
            shutdownSocket(socket);
            closeSocket(socket);
        }
        pendingSockets.clear();
        for (int socket : workerSockets) {
            shutdownSocket(socket);
        }
    }
    {
        std::lock_guard lock(clientsMutex);
        for (const auto& client : clients) {
            shutdownSocket(client->socket);
        }
    }
    broadcastWake.notify_all();
    // The listener is closed only after the accept thread is joined, so that thread never polls
    // a descriptor number the system may already have handed to someone else.
    shutdownSocket(listenSocket);
    // Wakes workers blocked on connectionReady so that they see running false and return.
    connectionReady.notify_all();
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    if (listenSocket >= 0) {
        closeSocket(listenSocket);
        listenSocket = -1;
    }
    for (auto& worker : workers) {
        worker.join();
    }
    workers.clear();
    tokens.clear();
    loginAttempts.clear();
    if (broadcasterThread.joinable()) {
        broadcasterThread.join();
    }
    // Sessions are joined from a copy taken outside clientsMutex, because a finishing session
    // calls removeClient, which takes that mutex and would otherwise deadlock with the join.
    std::vector<std::shared_ptr<WebSocket>> copy;
    {
        std::lock_guard lock(clientsMutex);
        copy = clients;
    }
    for (const auto& client : copy) {
        if (client->thread.joinable()) {
            client->thread.join();
        }
    }
    {
        std::lock_guard lock(clientsMutex);
        clients.clear();
    }
    {
        std::lock_guard lock(snapshotMutex);
        // Dropping the snapshot lets its deleter wipe the text once no session still holds it.
        latestSnapshot.reset();
        snapshotSequence = 0;
    }
    authenticatedClients.store(0);
    peakOwedBytes.store(0);
    wipeBytes(passwordHash.data(), passwordHash.size());
    wipeBytes(passwordSalt.data(), passwordSalt.size());
    {
        std::lock_guard lock(stateMutex);
        port = 0;
        interfaces = nlohmann::json::array();
    }
    // The handler and assets are cleared last, after every thread is joined, because server
    // threads read these lifecycle fields without a lock.
    controlHandler = nullptr;
    assets.clear();
}

} // namespace kestravon::ruvi
