/*
 * These helpers serve the shell tests. They build a headless Application and ShellOptions on
 * virtual endpoints, find a free loopback port, and reach the LAN server by running curl through
 * popen. ScriptedDialogs answers each dialog by popping the front of a queue and counts every
 * call, so a test queues answers before a request and reads the counters after it. curlLogin is
 * built on curlPost, which reads the HTTP status from the last line of curl's output. The
 * remaining helpers write small PCM WAV files and make temporary folders that are removed with
 * their scope.
 */
#include "shell_test_support.h"

#include "app/application.h"
#include "audio/endpoint_catalogue.h"
#include "audio/virtual_endpoints.h"
#include "shell/request_front.h"
#include "shell/shell_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kestravon::ruvi {

std::unique_ptr<Application> headlessApplication() {
    // One default-constructed VirtualEndpointSet is the catalogue's only provider.
    auto set = std::make_shared<VirtualEndpointSet>();
    return std::make_unique<Application>(std::make_shared<EndpointCatalogue>(
        std::vector<std::shared_ptr<AudioEndpointProvider>>{set}));
}

std::string probeWebRoot() {
    return std::string(RUVI_SHELL_TEST_DIR) + "/probe_ui";
}

ShellOptions probeShellOptions(const std::string& folder, ScriptedDialogs& dialogs,
                               RemoteServer& server, bool webView) {
    ShellOptions o;
    o.folder = folder;
    o.webRoot = probeWebRoot();
    o.webView = webView;
    // Each Application the program asks for is a fresh headless one.
    o.makeApplication = [] { return headlessApplication(); };
    o.dialogs = &dialogs;
    o.server = &server;
    return o;
}

ShellOptions demoShellOptions(const std::string& folder, const std::string& webRoot,
                              ScriptedDialogs& dialogs, RemoteServer& server) {
    ShellOptions o;
    o.folder = folder;
    o.webRoot = webRoot;
    o.makeApplication = [] {
        return std::make_unique<Application>(
            std::make_shared<EndpointCatalogue>(std::vector<std::shared_ptr<AudioEndpointProvider>>{
                VirtualEndpointSet::makeDefault()}));
    };
    o.dialogs = &dialogs;
    o.server = &server;
    return o;
}

nlohmann::json demoConsoleSession(const std::string& folder, int strips) {
    const std::string sessionPath = folder + "/demo-session.json";
    // The script's output is thrown away. Only its exit status and the JSON file it writes are
    // used.
    const std::string command = std::string("node '") + RUVI_SOURCE_DIR +
                                "/web/tools/demo-session.mjs' '" + sessionPath + "' --strips " +
                                std::to_string(strips) + " >/dev/null";
    // A nonzero exit, including one from node not being found, throws with the command text so the
    // failure can be repeated by hand.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the demo session was not made: " + command);
    }
    std::ifstream in(sessionPath);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

nlohmann::json applyAndStartAudio(RequestFront& front, const nlohmann::json& session) {
    const nlohmann::json applied =
        front.localRequest({{"id", 1}, {"method", "applySession"}, {"params", session}});
    // When applySession fails, startAudio is never sent, and the caller sees the applySession
    // reply.
    if (!applied.value("ok", false)) {
        return applied;
    }
    nlohmann::json device = session.at("uiState").at("device");
    // The device settings are sent without autoStart, so audio starts through this explicit call
    // rather than through the session.
    device.erase("autoStart");
    return front.localRequest({{"id", 2}, {"method", "startAudio"}, {"params", device}});
}

unsigned freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, so bind lets the kernel choose a free port, and getsockname
    // reads back which one. The socket is then closed so the server can bind that port, though
    // another process may take it first.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    // sin_port is in network byte order, so ntohs converts it to the port number.
    return ntohs(address.sin_port);
}

namespace {

// Wraps the text in single quotes for the shell and turns each inner quote into '\'' (close,
// escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace

CurlReply curlPost(unsigned port, const std::string& path, const std::string& body,
                   const std::string& token) {
    // The body goes to stdout (-o -), and -w adds a newline and the status code after it. The -m
    // 10 option caps each call at ten seconds.
    std::string command = "curl -s -m 10 -o - -w '\\n%{http_code}' -X POST -H "
                          "'Content-Type: application/json' ";
    // An empty token sends no Authorization header, which is how curlLogin posts.
    if (!token.empty()) {
        command += "-H " + shellQuote("Authorization: Bearer " + token) + " ";
    }
    command += "--data-binary " + shellQuote(body) + " " +
               shellQuote("http://127.0.0.1:" + std::to_string(port) + path);
    CurlReply reply;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, the reply keeps status 0 and an empty body.
    if (pipe == nullptr) {
        return reply;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    ::pclose(pipe);
    // The status is taken after the last newline, the one -w added, so a body with newlines of its
    // own stays whole. "{...}\n200" gives status 200; text atoi cannot read gives 0.
    const auto newline = output.rfind('\n');
    if (newline == std::string::npos) {
        return reply;
    }
    reply.body = output.substr(0, newline);
    reply.status = std::atoi(output.c_str() + newline + 1);
    return reply;
}

std::string curlLogin(unsigned port, const std::string& password) {
    const CurlReply reply =
        curlPost(port, "/api/login", nlohmann::json{{"password", password}}.dump());
    // Any status other than 200 gives an empty token. A 200 body that is not JSON makes parse
    // throw.
    if (reply.status != 200) {
        return {};
    }
    return nlohmann::json::parse(reply.body).value("token", std::string());
}

std::optional<std::string> ScriptedDialogs::chooseSessionToSave() {
    // The count goes up before the queue is read, so cancelled dialogs are counted too. This
    // method and chooseSessionToOpen pop from the same sessionAnswers queue, in the order the
    // answers were pushed.
    ++saveDialogs;
    if (sessionAnswers.empty()) {
        return std::nullopt;
    }
    auto answer = sessionAnswers.front();
    sessionAnswers.pop_front();
    return answer;
}

std::optional<std::string> ScriptedDialogs::chooseSessionToOpen() {
    ++openDialogs;
    if (sessionAnswers.empty()) {
        return std::nullopt;
    }
    auto answer = sessionAnswers.front();
    sessionAnswers.pop_front();
    return answer;
}

std::optional<std::vector<std::string>> ScriptedDialogs::chooseWavFiles() {
    ++wavDialogs;
    if (wavAnswers.empty()) {
        return std::nullopt;
    }
    auto answer = wavAnswers.front();
    wavAnswers.pop_front();
    return answer;
}

bool ScriptedDialogs::confirmReplace(const std::string& path) {
    // The path is recorded even when no answer is queued. An empty queue declines, so the caller
    // is asked for another name.
    replaceQuestions.push_back(path);
    if (replaceAnswers.empty()) {
        return false;
    }
    const bool answer = replaceAnswers.front();
    replaceAnswers.pop_front();
    return answer;
}

void ScriptedDialogs::showError(const std::string& text) {
    errors.push_back(text);
}

EditorWindow* CountingEditorHost::createEditorWindow(std::string& error) {
    // Counts the attempt and fails it: there is an error text and no window.
    ++created;
    error = "no editor window in this test";
    return nullptr;
}

bool coreMethodMissing(const nlohmann::json& reply) {
    // A reply without "ok" counts as ok. The error must begin with the phrase, since rfind at
    // position 0 tests only the prefix, and a reply that is not an object never counts.
    return reply.is_object() && reply.value("ok", true) == false &&
           reply.value("error", std::string()).rfind("Native method not implemented", 0) == 0;
}

// A 16-bit PCM WAV of a quiet ramp.
void writeWav(const std::string& path, std::uint32_t rate, std::uint16_t channels,
              std::uint32_t frames) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The data size is frames × channels × 2 bytes. For example, 48000 mono frames give 96000
    // bytes.
    const std::uint32_t bytes = frames * channels * 2;
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: "WAVE" (4 bytes), the fmt header (8), its
    // body (16) and the data header (8), which add up to 36, plus the data.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // The byte rate is rate × channels × 2, for example 48000 × 1 × 2 = 96000. The block align
    // written next is channels × 2.
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // Interleaved samples climb 0, 10, …, 1990 and repeat every 200 samples, staying far below
        // the 16-bit peak of 32767.
        samples[k] = static_cast<std::int16_t>((k % 200) * 10);
    }
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

TempFolder::TempFolder() {
    std::random_device seed;
    // The process id and a random_device value keep folders distinct across test processes running
    // at once and within one process.
    path = (std::filesystem::temp_directory_path() /
            ("ruvi-shell-" + std::to_string(::getpid()) + "-" + std::to_string(seed())))
               .string();
    std::filesystem::create_directories(path);
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace kestravon::ruvi
