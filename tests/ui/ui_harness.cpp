// A headless stage computer for the console page's browser tests: the real control core and the
// real LAN server on 127.0.0.1, with the desktop's request hand-off in miniature. LAN requests
// are queued to the main thread, which runs them one at a time through the job starter and the
// request gate, collects finished jobs every 100 ms, and answers with the LAN status added as
// the desktop front does.
//
//   ruvi_ui_harness --ui DIR --password TEXT [--port N] [--session FILE] [--start-audio 1]
//                   [--loopback 0] [--desktop 1] [--file-size-limit BYTES]
//
// The session file holds applySession params; it is applied locally before the server starts,
// and with --start-audio the audio starts with the device selection its UI document keeps.
// The server binds 127.0.0.1 unless --loopback 0. Prints "ready <port>" once listening;
// SIGINT or SIGTERM stops it in order and exits 0.
//
// With --desktop 1 it also stands in for the program's own window: each line on standard input is
// a request as the desktop page sends it (run locally, not as a LAN request, the file dialogs
// already answered by the test), and each answer, a started job's later outcome included, is
// written as a line "reply <json>".
// What only the stage computer's own window can do, or what a machine in trouble does:
//   SIGUSR1  stops audio as the local window does ("stopAudio", which clears the graph);
//   SIGUSR2  holds the output's stream thread before it asks for audio, so the render
//            callbacks stop while the device still counts as running; the next SIGUSR2
//            lets it go. Prints "held" or "released" once done.
//   --file-size-limit  no file the process writes may grow past BYTES (writes then fail
//            as on a full disk, with their own error number).

#include "app/application.h"
#include "audio/audio_endpoint.h"
#include "audio/endpoint_catalogue.h"
#include "audio/virtual_endpoints.h"
#include "remote/remote_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

using kestravon::ruvi::Application;
using nlohmann::json;

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t stopAudioRequested = 0;
volatile std::sig_atomic_t holdToggleRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void onStopAudio(int) {
    stopAudioRequested = 1;
}

void onHoldToggle(int) {
    holdToggleRequested = 1;
}

namespace audio = kestravon::ruvi;

// While set, an output's stream thread waits before it asks for the device's padding: no render
// callback runs, and the backend still reports itself running.
std::atomic<bool> callbacksHeld{false};

// An output client that forwards every call and can be held.
class HoldableClient : public audio::AudioEndpointClient {
public:
    explicit HoldableClient(std::unique_ptr<audio::AudioEndpointClient> inner)
        : inner_(std::move(inner)) {}

    audio::HRESULT getMixFormat(audio::WaveFormat& out) override {
        return inner_->getMixFormat(out);
    }
    audio::HRESULT isFormatSupported(audio::ShareMode mode,
                                     const audio::WaveFormat& format) override {
        return inner_->isFormatSupported(mode, format);
    }
    audio::HRESULT getDevicePeriod(std::int64_t& default100ns,
                                   std::int64_t& minimum100ns) override {
        return inner_->getDevicePeriod(default100ns, minimum100ns);
    }
    audio::HRESULT getSharedModeEnginePeriod(const audio::WaveFormat& format,
                                             std::uint32_t& defaultFrames,
                                             std::uint32_t& fundamentalFrames,
                                             std::uint32_t& minimumFrames,
                                             std::uint32_t& maximumFrames) override {
        return inner_->getSharedModeEnginePeriod(format, defaultFrames, fundamentalFrames,
                                                 minimumFrames, maximumFrames);
    }
    audio::HRESULT initializeSharedAudioStream(std::uint32_t periodFrames,
                                               const audio::WaveFormat& format) override {
        return inner_->initializeSharedAudioStream(periodFrames, format);
    }
    audio::HRESULT initialize(audio::ShareMode mode, std::int64_t bufferDuration,
                              std::int64_t periodicity, const audio::WaveFormat& format) override {
        return inner_->initialize(mode, bufferDuration, periodicity, format);
    }
    audio::HRESULT getBufferSize(std::uint32_t& frames) override {
        return inner_->getBufferSize(frames);
    }
    audio::HRESULT getStreamLatency(std::int64_t& latency100ns) override {
        return inner_->getStreamLatency(latency100ns);
    }
    audio::HRESULT setEventHandle(audio::AudioEvent* event) override {
        return inner_->setEventHandle(event);
    }
    audio::WaitResult waitForBuffer(std::uint32_t timeoutMs) noexcept override {
        return inner_->waitForBuffer(timeoutMs);
    }
    audio::HRESULT start() override { return inner_->start(); }
    audio::HRESULT stop() noexcept override { return inner_->stop(); }
    audio::HRESULT getCurrentPadding(std::uint32_t& frames) noexcept override {
        while (callbacksHeld.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return inner_->getCurrentPadding(frames);
    }
    audio::HRESULT getBuffer(std::uint32_t frames, std::uint8_t*& data) noexcept override {
        return inner_->getBuffer(frames, data);
    }
    audio::HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags) noexcept override {
        return inner_->releaseBuffer(frames, flags);
    }
    audio::EndpointUnderruns takeUnderruns() noexcept override { return inner_->takeUnderruns(); }
    audio::HRESULT getNextPacketSize(std::uint32_t& frames) noexcept override {
        return inner_->getNextPacketSize(frames);
    }
    audio::HRESULT getCaptureBuffer(std::uint8_t*& data, std::uint32_t& frames,
                                    std::uint32_t& flags, std::uint64_t& devicePosition,
                                    std::uint64_t& qpcPosition) noexcept override {
        return inner_->getCaptureBuffer(data, frames, flags, devicePosition, qpcPosition);
    }
    audio::HRESULT releaseCaptureBuffer(std::uint32_t frames) noexcept override {
        return inner_->releaseCaptureBuffer(frames);
    }
    audio::HRESULT getClockFrequency(std::uint64_t& frequency) override {
        return inner_->getClockFrequency(frequency);
    }
    audio::HRESULT getClockPosition(std::uint64_t& position,
                                    std::uint64_t& qpcPosition) noexcept override {
        return inner_->getClockPosition(position, qpcPosition);
    }

private:
    std::unique_ptr<audio::AudioEndpointClient> inner_;
};

class HoldableDevice : public audio::AudioEndpointDevice {
public:
    explicit HoldableDevice(std::shared_ptr<audio::AudioEndpointDevice> inner)
        : inner_(std::move(inner)) {}
    std::string id() const override { return inner_->id(); }
    std::string friendlyName() const override { return inner_->friendlyName(); }
    audio::DataFlow dataFlow() const override { return inner_->dataFlow(); }
    audio::HRESULT activate(std::unique_ptr<audio::AudioEndpointClient>& out) override {
        std::unique_ptr<audio::AudioEndpointClient> client;
        const audio::HRESULT hr = inner_->activate(client);
        if (client) {
            out = std::make_unique<HoldableClient>(std::move(client));
        }
        return hr;
    }

private:
    std::shared_ptr<audio::AudioEndpointDevice> inner_;
};

// The default virtual endpoints, with every output holdable.
class HoldableProvider : public audio::AudioEndpointProvider {
public:
    explicit HoldableProvider(std::shared_ptr<audio::AudioEndpointProvider> inner)
        : inner_(std::move(inner)) {}
    std::string prefix() const override { return inner_->prefix(); }
    audio::HRESULT enumerate(audio::DataFlow flow, audio::AudioEndpointDevices& out) override {
        const audio::HRESULT hr = inner_->enumerate(flow, out);
        for (auto& device : out) {
            device = wrap(device);
        }
        return hr;
    }
    audio::HRESULT getDevice(const std::string& id,
                             std::shared_ptr<audio::AudioEndpointDevice>& out) override {
        const audio::HRESULT hr = inner_->getDevice(id, out);
        out = wrap(out);
        return hr;
    }

private:
    static std::shared_ptr<audio::AudioEndpointDevice>
    wrap(std::shared_ptr<audio::AudioEndpointDevice> device) {
        if (!device || device->dataFlow() != audio::DataFlow::render) {
            return device;
        }
        return std::make_shared<HoldableDevice>(std::move(device));
    }
    std::shared_ptr<audio::AudioEndpointProvider> inner_;
};

struct Pending {
    json request;
    std::promise<json> reply;
    bool local = false;
};

std::mutex outMutex;

void writeReply(const json& reply) {
    std::lock_guard lock(outMutex);
    std::cout << "reply " << reply.dump() << std::endl;
}

bool startedJob(const json& reply) {
    const auto result = reply.find("result");
    return reply.value("ok", false) && result != reply.end() && result->is_object() &&
           result->value("pending", false);
}

std::mutex queueMutex;
std::condition_variable queueReady;
std::deque<std::shared_ptr<Pending>> queue;
bool closing = false;

json submit(const json& request) {
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    pending->request["_remote"] = true;
    auto future = pending->reply.get_future();
    {
        std::lock_guard lock(queueMutex);
        if (closing || queue.size() >= 32) {
            return {{"id", request.value("id", 0)},
                    {"ok", false},
                    {"error", "Native control busy; retry"}};
        }
        queue.push_back(pending);
    }
    queueReady.notify_one();
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        return {
            {"id", request.value("id", 0)}, {"ok", false}, {"error", "Native control busy; retry"}};
    }
    return future.get();
}

// The desktop page's requests from standard input, each answered before the next is read.
void readDesktopRequests() {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto pending = std::make_shared<Pending>();
        try {
            pending->request = json::parse(line);
        } catch (const std::exception& e) {
            writeReply({{"id", 0}, {"ok", false}, {"error", e.what()}});
            continue;
        }
        pending->local = true;
        auto future = pending->reply.get_future();
        {
            std::lock_guard lock(queueMutex);
            if (closing) {
                return;
            }
            queue.push_back(pending);
        }
        queueReady.notify_one();
        writeReply(future.get());
    }
}

json run(Application& app, const json& request) {
    try {
        if (auto answer = app.beginAsyncRequest(request)) {
            return *answer;
        }
        json reply = app.handleRequest(request);
        if (reply.value("ok", false)) {
            const std::string method = request.value("method", "");
            if (method == "capabilities") {
                reply["result"]["remote"] = true;
            } else if (method == "status") {
                reply["result"]["remote"] = kestravon::ruvi::remoteServer().status();
            } else if (method == "getControlState") {
                reply["result"]["status"]["remote"] = kestravon::ruvi::remoteServer().status();
            }
        }
        return reply;
    } catch (const std::exception& e) {
        return {{"id", 0}, {"ok", false}, {"error", e.what()}};
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    std::string uiDir;
    std::string password;
    std::string sessionPath;
    unsigned port = 0;
    bool startAudio = false;
    bool loopback = true;
    bool desktop = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--ui") {
            uiDir = value;
        } else if (key == "--password") {
            password = value;
        } else if (key == "--port") {
            port = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--session") {
            sessionPath = value;
        } else if (key == "--start-audio") {
            startAudio = value == "1";
        } else if (key == "--loopback") {
            loopback = value != "0";
        } else if (key == "--desktop") {
            desktop = value == "1";
        } else if (key == "--file-size-limit") {
            const rlim_t limit = static_cast<rlim_t>(std::stoull(value));
            const rlimit bound{limit, limit};
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing us
            if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) {
                std::cerr << "cannot limit the file size\n";
                return 2;
            }
        } else {
            // A test that means an option the harness does not know must not run without it.
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << "option " << argv[argc - 1] << " has no value\n";
        return 2;
    }
    if (uiDir.empty() || password.empty()) {
        std::cerr
            << "usage: ruvi_ui_harness --ui DIR --password TEXT [--port N] [--session FILE]\n";
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onStopAudio);
    std::signal(SIGUSR2, onHoldToggle);

    auto catalogue = std::make_shared<kestravon::ruvi::EndpointCatalogue>(
        std::vector<std::shared_ptr<kestravon::ruvi::AudioEndpointProvider>>{
            std::make_shared<HoldableProvider>(
                kestravon::ruvi::VirtualEndpointSet::makeDefault())});
    auto app = std::make_unique<Application>(catalogue);

    if (!sessionPath.empty()) {
        const json params = json::parse(readFile(sessionPath));
        const json reply = run(*app, {{"id", 1}, {"method", "applySession"}, {"params", params}});
        if (!reply.value("ok", false)) {
            std::cerr << "session refused: " << reply.dump() << "\n";
            return 1;
        }
        if (startAudio) {
            const json device =
                params.value("uiState", json::object()).value("device", json::object());
            json start = {{"requestedRate", device.value("requestedRate", 48000)},
                          {"requestedBlock", device.value("requestedBlock", 128)},
                          {"masterOutputId", device.value("masterOutputId", "")},
                          {"inputs", device.value("inputs", json::array())},
                          {"outputs", device.value("outputs", json::array())}};
            const json started =
                run(*app, {{"id", 2}, {"method", "startAudio"}, {"params", start}});
            if (!started.value("ok", false)) {
                std::cerr << "audio refused: " << started.dump() << "\n";
                return 1;
            }
        }
    }

    auto& server = kestravon::ruvi::remoteServer();
    std::string error;
    if (!server.enable(uiDir, password, port, submit, error, loopback)) {
        std::cerr << "LAN server: " << error << "\n";
        return 1;
    }
    {
        std::lock_guard lock(outMutex);
        std::cout << "ready " << server.status().value("port", 0) << std::endl;
    }
    if (desktop) {
        std::thread(readDesktopRequests).detach();
    }
    bool desktopJob = false; // the current job was started by the desktop page

    auto nextPoll = std::chrono::steady_clock::now();
    while (stopRequested == 0) {
        std::deque<std::shared_ptr<Pending>> batch;
        {
            std::unique_lock lock(queueMutex);
            queueReady.wait_until(lock, nextPoll, [] { return !queue.empty(); });
            batch.swap(queue);
        }
        for (auto& pending : batch) {
            json reply = run(*app, pending->request);
            if (startedJob(reply)) {
                desktopJob = pending->local;
            }
            pending->reply.set_value(std::move(reply));
        }
        if (holdToggleRequested != 0) {
            holdToggleRequested = 0;
            const bool held = !callbacksHeld.load();
            callbacksHeld.store(held);
            std::cout << (held ? "held" : "released") << std::endl;
        }
        if (stopAudioRequested != 0) {
            stopAudioRequested = 0;
            callbacksHeld.store(false); // a held stream thread could not be joined
            const json reply = run(*app, {{"id", 0}, {"method", "stopAudio"}});
            if (!reply.value("ok", false)) {
                std::cerr << "stopAudio refused: " << reply.dump() << "\n";
            }
        }
        if (std::chrono::steady_clock::now() >= nextPoll) {
            // LAN-started jobs: the outcome shows as the job event; the desktop's gets its reply.
            for (const json& reply : app->pollAsyncJob()) {
                if (desktopJob) {
                    writeReply(reply);
                }
                desktopJob = false;
            }
            nextPoll += std::chrono::milliseconds(100);
        }
    }

    callbacksHeld.store(false);
    {
        std::lock_guard lock(queueMutex);
        closing = true;
        for (auto& pending : queue) {
            pending->reply.set_value({{"id", pending->request.value("id", 0)},
                                      {"ok", false},
                                      {"error", "Native control closing"}});
        }
        queue.clear();
    }
    server.disable();
    app.reset();
    {
        std::lock_guard lock(outMutex);
        std::cout << "stopped" << std::endl;
    }
    return 0;
}
