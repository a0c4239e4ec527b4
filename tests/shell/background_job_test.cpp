// Background jobs through the program: collection without a page, the one-shot delivery of a
// page-started job's reply, and a close while a long load runs with LAN calls waiting.

#include "app/application.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell/request_front.h"
#include "shell/shell_program.h"
#include "shell_test_support.h"

#include <sys/inotify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How often each file in a folder has been opened since the watch began, from the kernel's
// inotify events: what the load did, whatever the time it took.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too, so that two opens of one file in a row are never merged into
        // one event.
        if (fd_ >= 0) {
            watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    [[nodiscard]] bool watching() const noexcept { return fd_ >= 0 && watch_ >= 0; }

    // Opens of the file of that name so far; fails the test if the kernel dropped events.
    int count(const std::string& name) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got = 0; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "inotify dropped events";
                if ((event->mask & IN_OPEN) != 0 && event->len > 0) {
                    ++opens_[event->name];
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_[name];
    }

private:
    int fd_ = -1;
    int watch_ = -1;
    std::map<std::string, int> opens_;
};

struct JobFixture : ::testing::Test {
    TempFolder folder;
    ScriptedDialogs dialogs;
    RemoteServer server;
    std::unique_ptr<ShellProgram> program;

    void SetUp() override { ASSERT_TRUE(gtkReady()); }
    void TearDown() override { program.reset(); }

    void start(bool webView) {
        program = std::make_unique<ShellProgram>(
            probeShellOptions(folder.path, dialogs, server, webView));
    }

    Json wavPaths(int count, std::uint32_t rate, std::uint32_t frames) {
        Json paths = Json::array();
        for (int k = 0; k < count; ++k) {
            // Two digits: the order of the names is the order of the numbers.
            const std::string path =
                folder.path + "/lane" + (k < 10 ? "0" : "") + std::to_string(k) + ".wav";
            writeWav(path, rate, 1, frames);
            paths.push_back(path);
        }
        return paths;
    }
};

TEST_F(JobFixture, WithoutAWebViewJobsAreStillCollected) {
    start(false);
    ASSERT_EQ(program->webView(), nullptr);
    const Json reply =
        program->front()->localRequest({{"id", 21},
                                        {"method", "loadPlayback"},
                                        {"params", {{"paths", wavPaths(1, 48000, 4800)}}}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    ASSERT_EQ(reply.at("result").at("pending"), true) << reply.dump();
    ASSERT_TRUE(program->application()->jobRunning());
    // A tenth of a second of audio: only a job that is never collected reaches the ceiling.
    EXPECT_TRUE(runUntil([&] { return !program->application()->jobRunning(); }, 30s));
}

TEST_F(JobFixture, APageStartedJobPostsItsReplyOnceALanStartedOneNever) {
    start(true);
    ASSERT_NE(program->webView(), nullptr);
    ASSERT_TRUE(runUntil(
        [&] { return evalInPage(program->webView(), "typeof window.probe === 'object'") == true; },
        60s));
    const Json request = {
        {"id", 22}, {"method", "loadPlayback"}, {"params", {{"paths", wavPaths(1, 48000, 4800)}}}};
    evalInPage(program->webView(), "window.probeSend(" + Json(request.dump()).dump() + ")");
    ASSERT_TRUE(runUntil(
        [&] {
            return evalInPage(program->webView(),
                              "window.probe.replies.filter(r => r.id === 22).length") != 0 ||
                   program->application()->jobRunning();
        },
        30s));
    const Json early =
        evalInPage(program->webView(), "window.probe.replies.filter(r => r.id === 22)");
    // A short job may already be collected by the tick, so its final reply can be there; what
    // must never reach the page is the pending answer.
    for (const Json& r : early) {
        EXPECT_FALSE(r.contains("result") && r["result"].is_object() &&
                     r["result"].value("pending", false))
            << "a started job gets no pending reply: " << early.dump();
    }
    ASSERT_TRUE(runUntil([&] { return !program->application()->jobRunning(); }, 30s));
    // The collected job's reply is on its way to the page: wait for it.
    ASSERT_TRUE(runUntil(
        [&] {
            return evalInPage(program->webView(),
                              "window.probe.replies.filter(r => r.id === 22).length") != 0;
        },
        30s));
    // A negative check: no second reply comes. Every tick collects jobs and posts what it
    // collected ahead of its status event, so once three more status events have reached the
    // page, three more collections have come and gone.
    const int seen = evalInPage(program->webView(), "window.probe.events.length").get<int>();
    ASSERT_TRUE(runUntil(
        [&] {
            return evalInPage(program->webView(), "window.probe.events.length").get<int>() >=
                   seen + 3;
        },
        30s));
    const Json replies =
        evalInPage(program->webView(), "window.probe.replies.filter(r => r.id === 22)");
    ASSERT_EQ(replies.size(), 1u) << replies.dump();
    // Its outcome is the control core's; the delivery (once, to the page) is the shell's.
    EXPECT_EQ(replies[0].value("ok", false), true) << replies.dump();

    // A job a LAN client started (a stop job needs no audio): its reply never reaches the page.
    const Json lan = program->front()->localRequest(
        {{"id", 23}, {"method", "stopRecording"}, {"_remote", true}});
    ASSERT_EQ(lan.at("ok"), true) << lan.dump();
    EXPECT_FALSE(program->front()->pageOwnsJob());
    // A negative check: its reply never comes. The tick that collects the job posts what it
    // collected ahead of the status event that first shows the job finished.
    const std::string finished = "window.probe.events.some(e => e.value.result.status && "
                                 "e.value.result.status.controlJob.jobId === " +
                                 lan.at("result").at("jobId").dump() +
                                 " && e.value.result.status.controlJob.busy === false)";
    ASSERT_TRUE(runUntil([&] { return evalInPage(program->webView(), finished) == true; }, 30s));
    EXPECT_EQ(
        evalInPage(program->webView(), "window.probe.replies.filter(r => r.id === 23).length"), 0);
}

TEST_F(JobFixture, ClosingDuringALongLoadAnswersWaitingLanCallsAndCancels) {
    start(false);
    const unsigned port = freeLoopbackPort();
    ASSERT_EQ(program->front()
                  ->localRequest(
                      {{"method", "configureRemote"},
                       {"params", {{"enabled", true}, {"port", port}, {"password", "close-test"}}}})
                  .at("ok"),
              true);
    // A minute of audio at another rate in each of sixteen files, loaded one after another in
    // the order of their names: the close comes while the first is loading, so only a cancel
    // keeps the load from going on to the last.
    const Json paths = wavPaths(16, 44100, 44100 * 60);
    const std::string first = "lane00.wav";
    const std::string last = "lane15.wav";
    OpenWatch opens(folder.path);
    ASSERT_TRUE(opens.watching());
    const Json reply = program->front()->localRequest(
        {{"id", 24}, {"method", "loadPlayback"}, {"params", {{"paths", paths}}}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    ASSERT_EQ(reply.at("result").at("pending"), true) << reply.dump();
    // Each file is looked at before any is loaded: once the last has been opened and the first
    // more often than it, the first is loading.
    const auto loadingBy = std::chrono::steady_clock::now() + 60s;
    while (!(opens.count(last) > 0 && opens.count(first) > opens.count(last)) &&
           std::chrono::steady_clock::now() < loadingBy) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(opens.count(last), 0) << "the load never looked at the last file";
    ASSERT_GT(opens.count(first), opens.count(last)) << "the load never started";
    const int lastLookedAt = opens.count(last);

    std::vector<Json> replies(3);
    std::vector<std::thread> lan;
    for (int k = 0; k < 3; ++k) {
        lan.emplace_back([&, k] {
            replies[k] = program->submitRemoteRequest({{"id", 60 + k}, {"method", "status"}});
        });
    }
    // The close comes once all three wait in the queue, well before they give up (2 s).
    const auto queuedBy = std::chrono::steady_clock::now() + 30s;
    while (program->queuedRemoteRequests() < 3 && std::chrono::steady_clock::now() < queuedBy) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(program->queuedRemoteRequests(), 3u);
    program->requestClose();
    EXPECT_TRUE(program->closed());
    // The close has awaited the job. It cancelled the load instead of waiting for it: the last
    // file was never opened again to be loaded (a negative check, made after the job ended).
    EXPECT_EQ(opens.count(last), lastLookedAt)
        << "the load went on to the last file after the close";
    for (auto& t : lan) {
        t.join();
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(replies[k],
                  Json({{"id", 60 + k}, {"ok", false}, {"error", "Native control closing"}}));
    }
    EXPECT_EQ(server.status().at("enabled"), false);
    EXPECT_EQ(program->application(), nullptr);
}

} // namespace
} // namespace kestravon::ruvi
