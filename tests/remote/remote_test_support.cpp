/*
 * Helpers for the remote-server tests: a temporary web root, a scripted control handler, a fixture
 * that starts the server, and loopback clients. The clients talk to the server through raw
 * sockets, the curl command line, or a WebSocket. The control handler records every request, and
 * its flag members switch it into busy, broken, padded, slow or gate-blocked replies while it
 * counts how many calls run at once. The WebSocket client performs its own upgrade and keeps any
 * bytes read past the handshake or a frame in pending_, parsing server frames from that buffer.
 */
#include "remote_test_support.h"

#include "remote/web_socket_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kestravon::ruvi::test {

namespace fs = std::filesystem;

// A random number in the directory name keeps separate web roots apart; index.html references the
// other three files written here.
TempWebRoot::TempWebRoot() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ruvi-webroot-" + std::to_string(rd()));
    fs::create_directories(path_);
    write("index.html", "<!doctype html><html><head><link rel=\"stylesheet\" href=\"styles.css\">"
                        "<script src=\"nativebridge.js\"></script><script src=\"app.js\">"
                        "</script></head><body><p id=\"state\">idle</p></body></html>");
    write("styles.css", "body { background: #0c1117; }");
    write("app.js", "// test page\n");
    write("nativebridge.js", "// bridge\n");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempWebRoot::~TempWebRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void TempWebRoot::write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when write returns.
    std::ofstream(path_ / name, std::ios::binary) << content;
}

RemoteServer::ControlHandler TestControl::handler() {
    // The lambda captures this, so the TestControl must outlive every use of the handler.
    return [this](const nlohmann::json& request) { return handle(request); };
}

nlohmann::json TestControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The counter and CAS loop record the highest number of handle calls running at once. If another
// thread raised maxActive_ first, compare_exchange_weak reloads seen, and the loop stops once seen
// is at least now.
nlohmann::json TestControl::handle(const nlohmann::json& request) {
    const int now = ++active_;
    int seen = maxActive_.load();
    while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
    }
    // The guard decrements active_ on every return path, including the early replies below.
    struct Leave {
        std::atomic<int>& a;
        ~Leave() { --a; }
    } leave{active_};

    const std::string method = request.value("method", std::string());
    const nlohmann::json params = request.value("params", nlohmann::json::object());
    // A request counts as a broadcast only when it is getControlState with after 0 and id 0. A
    // missing after defaults to -2 here, so it is never taken as 0.
    const bool broadcast = method == "getControlState" && params.value("after", -2) == 0 &&
                           request.value("id", -1) == 0;
    if (broadcast) {
        ++broadcastCalls_;
    }
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(request);
    }
    // A missing id is echoed back as null.
    const nlohmann::json id = request.value("id", nlohmann::json());
    // For broadcasts only, brokenState 1 answers without a result and 2 answers with a 2 MiB blob;
    // otherwise a positive stateBytes pads the state reply.
    if (broadcast && brokenState.load() == 1) {
        return {{"id", id}, {"ok", true}};
    }
    if (broadcast && brokenState.load() == 2) {
        return {{"id", id}, {"ok", true}, {"result", {{"blob", std::string(2097152, 'x')}}}};
    }
    if (broadcast && stateBytes.load() > 0) {
        return {{"id", id},
                {"ok", true},
                {"result", {{"revision", 3}, {"padding", std::string(stateBytes.load(), 'x')}}}};
    }
    if (method == "getControlState") {
        if (busy.load()) {
            return {{"id", id}, {"ok", false}, {"error", "Native control busy; retry"}};
        }
        nlohmann::json result = {{"revision", 3}, {"audio", {{"running", false}}}};
        // after -1 also asks for the UI state; noSession makes that state an empty object instead
        // of one strip.
        if (params.value("after", 0) == -1) {
            result["uiState"] = noSession.load() ? nlohmann::json::object()
                                                 : nlohmann::json{{"strips", {{"in1", "Vox"}}}};
        }
        return {{"id", id}, {"ok", true}, {"result", result}};
    }
    if (method == "status") {
        if (params.value("fromBrowser", false)) {
            browserSeen.store(true);
        }
        return {{"id", id}, {"ok", true}, {"result", {{"running", true}}}};
    }
    // holdsEntered counts calls that reached the gate. Each call blocks until openGate; because
    // the wait checks gateOpen_, holds arriving after the gate opened pass straight through.
    if (method == "setParameter" && params.value("hold", false)) {
        ++holdsEntered;
        std::unique_lock lock(gateMutex_);
        gateOpened_.wait(lock, [this] { return gateOpen_; });
    }
    // A sleepMs parameter delays the reply, after any hold has been released; a non-integer value
    // makes get<int> throw.
    if (method == "setParameter" && params.contains("sleepMs")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(params["sleepMs"].get<int>()));
    }
    // Every other call, including released holds, echoes its method back.
    return {{"id", id}, {"ok", true}, {"result", {{"method", method}}}};
}

// gateOpen_ is set under the lock and waiters are notified afterwards. A waiter therefore cannot
// miss the change, even one that starts waiting after this call.
void TestControl::openGate() {
    {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = true;
    }
    gateOpened_.notify_all();
}

// If enable refuses, the current test fails with the server's error text. Otherwise port is read
// from the server's status rather than assumed.
void ServerFixture::start() {
    std::string error;
    ASSERT_TRUE(
        server.enable(webRoot.path().string(), testPassword, 0, control.handler(), error, true))
        << error;
    port = server.status()["port"].get<unsigned>();
}

// Inputs come from the corpus and regressions directories for the target, and missing directories
// are skipped. Each file becomes one MemoryConnection filled through pushSplitInput.
std::vector<MemoryConnection> fuzzReplayInputs(const std::string& target) {
    std::vector<MemoryConnection> inputs;
    const std::filesystem::path root = std::filesystem::path(RUVI_SOURCE_DIR) / "fuzz";
    for (const auto& dir : {root / "corpus" / target, root / "regressions" / target}) {
        if (!std::filesystem::exists(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            inputs.emplace_back().pushSplitInput(bytes.str());
        }
    }
    return inputs;
}

int connectLoopback(unsigned port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address are stored in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

void sendEverything(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // With MSG_NOSIGNAL, a send to a closed peer fails with an error instead of raising
        // SIGPIPE. On any error, the rest of the bytes is dropped without notice.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Appends what arrives within the timeout; false when the peer closed or nothing came.
bool receiveSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both are reported as false.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char buffer[65536];
    // One recv takes whatever is ready, up to 64 KiB, which may be only part of a message.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Wraps text in single quotes for the shell and writes each quote inside it as '\''; for example,
// it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

// Sends the whole request, then collects replies until the server closes, 10 s pass without data,
// or the 10 s deadline is reached. An empty string means connect failed or nothing came back.
std::string rawExchange(unsigned port, const std::string& bytes) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return {};
    }
    sendEverything(fd, bytes);
    std::string response;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end &&
           receiveSome(fd, response, std::chrono::milliseconds(10000))) {
    }
    ::close(fd);
    return response;
}

HttpResult parseResponse(const std::string& raw) {
    HttpResult result;
    const std::size_t split = raw.find("\r\n\r\n");
    // Fewer than 12 bytes cannot hold "HTTP/1.1 NNN", and without a blank line there is no end of
    // the header. In either case the result keeps its default values.
    if (raw.size() < 12 || split == std::string::npos) {
        return result;
    }
    // The status is the three digits at offset 9, after "HTTP/1.1 ". head keeps the CRLF that ends
    // the last header line, and body starts after the blank line.
    result.status = std::stoi(raw.substr(9, 3));
    result.head = raw.substr(0, split + 2);
    result.body = raw.substr(split + 4);
    return result;
}

HttpResult httpRequest(unsigned port, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& extraHeaders) {
    // extraHeaders is inserted as given, so each of its lines must end in CRLF for the blank line
    // that follows to end the header.
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n" + extraHeaders;
    if (method == "POST") {
        raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    // The blank line is added here, after any POST headers.
    return parseResponse(rawExchange(port, raw + "\r\n" + body));
}

// Logs in over a raw socket. Returns an empty token on any non-200 status or when the reply has no
// token field.
std::string rawLogin(unsigned port, const std::string& password) {
    const HttpResult r =
        httpRequest(port, "POST", "/api/login", nlohmann::json{{"password", password}}.dump());
    if (r.status != 200) {
        return {};
    }
    return nlohmann::json::parse(r.body).value("token", std::string());
}

HttpResult curl(unsigned port, const std::string& path, const std::vector<std::string>& args) {
    // -i puts the response head in the output so parseResponse can split it. --noproxy '*' keeps
    // any configured proxy out of the loopback request, and stderr is discarded.
    std::string command = "curl -s -i --noproxy '*' --max-time 20";
    for (const auto& arg : args) {
        command += " " + quote(arg);
    }
    command += " " + quote("http://127.0.0.1:" + std::to_string(port) + path) + " 2>/dev/null";
    std::string raw;
    // If popen fails, raw stays empty and the result keeps its defaults.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            raw.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return parseResponse(raw);
}

// The same login as rawLogin, but sent through curl.
std::string loginToken(unsigned port, const std::string& password) {
    const HttpResult r = curl(port, "/api/login",
                              {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                               nlohmann::json{{"password", password}}.dump()});
    if (r.status != 200) {
        return {};
    }
    return nlohmann::json::parse(r.body).value("token", std::string());
}

// Sends an upgrade request with a fixed key and waits up to 30 s per read for the response head.
// Any status other than 101 closes the socket and leaves fd_ at -1. Bytes after the head are
// already frame data, so they go into pending_.
RawWebSocket::RawWebSocket(unsigned port, int receiveBuffer) {
    fd_ = connectLoopback(port, receiveBuffer);
    if (fd_ < 0) {
        return;
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    sendEverything(fd_, "GET /api/ruvi HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string response;
    while (response.find("\r\n\r\n") == std::string::npos &&
           receiveSome(fd_, response, std::chrono::seconds(30))) {
    }
    const std::size_t end = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.1 101 ", 0) != 0 || end == std::string::npos) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    pending_ = response.substr(end + 4);
}

RawWebSocket::~RawWebSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawWebSocket::sendRaw(const std::string& bytes) {
    sendEverything(fd_, bytes);
}

void RawWebSocket::sendFrame(int opcode, const std::string& payload, bool fin, bool mask) {
    sendEverything(fd_, clientFrame(opcode, payload, fin, mask));
}

// The frame starts with the FIN bit and opcode. Next comes the mask bit with a 7-bit length, a 126
// marker with a 16-bit length, or a 127 marker with a 64-bit length, all big-endian. Example: a
// masked 200-byte final text frame starts 0x81, 0xFE, 0x00, 0xC8. With mask set, the fixed key
// follows and each payload byte is XORed with key[i % 4].
std::string clientFrame(int opcode, const std::string& payload, bool fin, bool mask) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    if (payload.size() <= 125) {
        frame.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
    } else if (payload.size() <= 65535) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
        }
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) {
        frame.append(reinterpret_cast<const char*>(key), 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    }
    return frame;
}

// Parses pending_ as unmasked server frames and reads more only while the buffer does not yet hold
// a whole frame. A 126 or 127 length whose extended field is not fully buffered sets header to
// SIZE_MAX, so the loop waits for more bytes. Returns opcode -1 with an empty payload on timeout
// or when the peer closes. The FIN bit is ignored.
std::pair<int, std::string> RawWebSocket::readFrame(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pending_.size() >= 2) {
            const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
            std::size_t length = p[1] & 0x7F;
            std::size_t header = 2;
            if (length == 126 && pending_.size() >= 4) {
                length = (static_cast<std::size_t>(p[2]) << 8) | p[3];
                header = 4;
            } else if (length == 127 && pending_.size() >= 10) {
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | p[2 + i];
                }
                header = 10;
            } else if (length >= 126) {
                header = SIZE_MAX;
            }
            if (header != SIZE_MAX && pending_.size() >= header + length) {
                const int opcode = p[0] & 0x0F;
                std::string payload = pending_.substr(header, length);
                // Only the returned frame is consumed; any following bytes stay buffered for the
                // next call.
                pending_.erase(0, header + length);
                return {opcode, payload};
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receiveSome(fd_, pending_, left)) {
            return {-1, {}};
        }
    }
}

// Skips frames until a close frame (opcode 8) arrives and returns its code, or -1 on timeout or
// disconnect.
int RawWebSocket::closeCode(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto [opcode, payload] =
            readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
        if (opcode == -1) {
            return -1;
        }
        if (opcode == 8) {
            return closeCodeOf(payload);
        }
    }
    return -1;
}

// Returns the first text frame whose JSON type matches and skips all other frames. A close,
// timeout or disconnect gives an empty json value, and a text payload that is not JSON makes parse
// throw.
nlohmann::json RawWebSocket::readMessage(const std::string& type,
                                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto [opcode, payload] =
            readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
        if (opcode == -1 || opcode == 8) {
            return {};
        }
        if (opcode == 1) {
            nlohmann::json message = nlohmann::json::parse(payload);
            if (message.value("type", std::string()) == type) {
                return message;
            }
        }
    }
    return {};
}

// Waits until at least count bytes are buffered, without consuming them; returns false on timeout
// or close.
bool RawWebSocket::bufferAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receiveSome(fd_, pending_, left)) {
            return false;
        }
    }
    return true;
}

// Sends the token as an auth text message, using sendFrame's default fin and mask flags.
void RawWebSocket::authenticate(const std::string& token) {
    sendFrame(1, nlohmann::json{{"type", "auth"}, {"token", token}}.dump());
}

// The close code is the first two payload bytes, big-endian: 0x03 0xE8 gives 1000. A payload under
// 2 bytes carries no code and yields 0.
int closeCodeOf(const std::string& payload) {
    if (payload.size() < 2) {
        return 0;
    }
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

} // namespace kestravon::ruvi::test
