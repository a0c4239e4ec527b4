// The control-state snapshot: its shape, its routes, scenes and take counters, and the capture
// health of a running take.

#include "app/application_impl.h"

#include "tests/app/app_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace kestravon::ruvi {
namespace {

using testing::HeadlessConsole;
using testing::Json;

namespace fs = std::filesystem;

// Gathers the member names of a JSON object into a sorted set, so the shape checks below compare
// which names exist regardless of order and ignore every value.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// A console with no session still answers status with every member at every level, so a field that
// is added, renamed or dropped fails this test.
TEST(ControlState, EmptyConsoleHasTheFullShape) {
    HeadlessConsole console;
    const Json s = console.call("status");
    EXPECT_EQ(keysOf(s),
              (std::set<std::string>{"revision", "controlJob", "scenes", "inserts", "routing",
                                     "audio", "meters", "stripMeters", "recording", "playback"}));
    EXPECT_EQ(
        keysOf(s.at("audio")),
        (std::set<std::string>{"running", "sampleRate", "blockFrames", "inputChannels",
                               "outputChannels", "callbacks", "xruns", "reportedOutputMs",
                               "maximumCallbackMs", "maximumRenderWorkMs", "renderDeadlineOverruns",
                               "startupMissingFrames", "error", "streams", "graphLatencySamples"}));
    EXPECT_EQ(keysOf(s.at("recording")),
              (std::set<std::string>{"active", "state", "frames", "writtenFrames", "acceptedFrames",
                                     "committedFrames", "droppedFrames", "firstDroppedFrame",
                                     "queuedBlocks", "queueBytes", "stallToleranceSeconds",
                                     "incomplete", "captureIssue", "captureHealth", "sampleRate",
                                     "takeDirectory", "error"}));
    EXPECT_EQ(
        keysOf(s.at("playback")),
        (std::set<std::string>{"routingReady", "state", "playing", "frame", "requestedFrame",
                               "durationFrames", "durationSeconds", "positionSeconds", "sampleRate",
                               "loadedChannels", "residentAudioBytes", "looping", "loopStartFrame",
                               "loopEndFrame", "incomplete", "error", "files"}));
    // Each of these lists is an empty array, not null or absent, while nothing is applied, started
    // or stored.
    for (const Json& empty :
         {s.at("audio").at("streams"), s.at("routing").at("preparedRoutes"), s.at("meters"),
          s.at("stripMeters"), s.at("inserts"), s.at("scenes").at("storedIds")}) {
        EXPECT_EQ(empty, Json::array());
    }
    // With no job run yet, controlJob carries busy and nothing else.
    EXPECT_EQ(s.at("controlJob"), Json::parse(R"({"busy": false})"));
    EXPECT_EQ(s.at("recording").at("state"), "idle");
    EXPECT_FALSE(s.at("recording").at("active").get<bool>());
    EXPECT_EQ(s.at("playback").at("state"), "empty");
    // With no WAV files loaded, the file routing counts as ready.
    EXPECT_TRUE(s.at("playback").at("routingReady").get<bool>());
    EXPECT_EQ(s.at("playback").at("files"), Json::array());
    // Nothing has been applied, so the revision has not stepped from 0.
    EXPECT_EQ(s.at("revision"), 0);
}

TEST(ControlState, StreamsRoutesAndScenes) {
    HeadlessConsole console;
    Json session = testing::toneToMainSession();
    Json in2 = testing::stereoInputStrip("in2");
    // The second route names no tap, and the snapshot reports it as postFader; the first keeps its
    // preFader tap and its fractional gain.
    in2["routes"] = Json::array({{{"destinationId", "aux"}, {"tap", "preFader"}, {"gainDb", -6.5}},
                                 {{"destinationId", "main-lr"}, {"gainDb", -3}}});
    session["nodes"].push_back(in2);
    session["nodes"].push_back({{"id", "aux"}, {"kind", "bus"}, {"width", 2}});
    ASSERT_FALSE(console.applySession(session).is_null());
    // The scene store is filled directly on the implementation, without captureScene; storedIds
    // comes back as scene-10 before scene-9, which is plain string order ('1' sorts before '9'),
    // not numeric order.
    console.app->impl().sceneStates = {{"scene-9", Json::object()}, {"scene-10", Json::object()}};

    const Json s = console.call("startAudio", console.startParams());
    // One row per route, carrying the source node with each; in1's route comes from
    // toneToMainSession with 0 dB and the postFader tap.
    EXPECT_EQ(s.at("routing").at("preparedRoutes"), Json::parse(R"([
        {"nodeId": "in1", "destinationId": "main-lr", "tap": "postFader", "gainDb": 0},
        {"nodeId": "in2", "destinationId": "aux", "tap": "preFader", "gainDb": -6.5},
        {"nodeId": "in2", "destinationId": "main-lr", "tap": "postFader", "gainDb": -3}])"));
    EXPECT_EQ(s.at("scenes").at("storedIds"), Json::parse(R"(["scene-10", "scene-9"])"));
    // Only the first stream's member names are checked, so its values are free to vary with the
    // virtual devices.
    ASSERT_EQ(s.at("audio").at("streams").size(), 2u);
    const Json& stream = s.at("audio").at("streams")[0];
    EXPECT_EQ(keysOf(stream),
              (std::set<std::string>{"id", "name", "capture", "status", "firstChannel", "channels",
                                     "sampleRate", "correctionPpm", "queueMilliseconds",
                                     "discontinuities", "missingFrames", "bufferFrames",
                                     "periodFrames", "targetQueueMilliseconds",
                                     "reportedLatencyMilliseconds", "primed", "lowLatencyShared",
                                     "startupMissingFrames", "startupDiscontinuities"}));
    // Meters and strip meters each hold four entries once in2 and aux join the graph.
    EXPECT_EQ(s.at("meters").size(), 4u);
    EXPECT_EQ(s.at("stripMeters").size(), 4u);
}

// The display-rate poll writes the UI document from its text kept per revision: the bytes must
// be those of the plain reply, before a session, with one, and right after an edit.
TEST(ControlState, TheTextReplyWritesWhatThePlainReplyWrites) {
    HeadlessConsole console;
    Application& app = *console.app;
    // Sends the same request through both entry points and requires the text reply to serialise to
    // exactly the plain reply's bytes; when the plain result carries uiState, the text reply must
    // hold it as uiStateText and leave it out of its own result. Returns whether uiState was sent.
    const auto both = [&](const Json& request) {
        SCOPED_TRACE(request.dump());
        const Json plain = app.handleRequest(request);
        const Application::TextReply text = app.handleRequestWithUiText(request);
        EXPECT_EQ(text.dump(), plain.dump());
        const bool plainCarriesUi = plain.contains("result") && plain.at("result").is_object() &&
                                    plain.at("result").contains("uiState");
        EXPECT_EQ(text.uiStateText != nullptr, plainCarriesUi);
        if (text.uiStateText) {
            EXPECT_FALSE(text.reply.at("result").contains("uiState"));
        }
        return plainCarriesUi;
    };
    // Builds a getControlState request whose params carry the given after value.
    const auto state = [](const Json& after) {
        return Json{{"id", 4}, {"method", "getControlState"}, {"params", {{"after", after}}}};
    };
    EXPECT_FALSE(both(state(0))) << "no UI document yet";

    const Json ui = Json::parse(R"({"schemaVersion": 2, "channels": [
        {"id": "in1", "name": "Gitarre \"links\" \u00e9", "level": -10, "mute": false,
         "inserts": [{"id": "fx", "parameters": {"0": 0.25, "10": 1.0, "2": 1}}]}],
        "master": {"id": "main-lr", "level": 0.0}})");
    ASSERT_FALSE(console.applySession(testing::toneToMainSession(), ui).is_null());
    // The revision as the session application left it; after equal to it means the caller already
    // holds the current document.
    const std::int64_t revision = app.impl().revision;
    EXPECT_TRUE(both(state(0)));
    // The second identical request is answered from the text kept for this revision and must still
    // match the plain reply byte for byte.
    EXPECT_TRUE(both(state(0))) << "from the kept text";
    // Per the checks: after -1 and a request with no params send the document, after equal to the
    // revision sends none, and status, a request marked _remote and a request with no method carry
    // no uiState in the plain reply, so the text reply may not carry it either.
    EXPECT_TRUE(both(state(-1)));
    EXPECT_FALSE(both(state(revision)));
    EXPECT_TRUE(both({{"id", 5}, {"method", "getControlState"}}));
    EXPECT_FALSE(both({{"id", 6}, {"method", "status"}}));
    EXPECT_FALSE(both({{"id", 7}, {"method", "getControlState"}, {"_remote", "yes"}}));
    EXPECT_FALSE(both({{"id", 8}}));

    // An edit steps the revision: the next text reply writes the edited document.
    const Json fader = {{"nodeId", "in1"},
                        {"key", "gainDb"},
                        {"value", -6.5},
                        {"uiPatch", {{"entityId", "in1"}, {"key", "level"}, {"value", -6.5}}}};
    // A setParameter whose uiPatch edits the UI document steps the revision, so the old revision
    // no longer matches.
    ASSERT_FALSE(console.call("setParameter", fader).is_null());
    EXPECT_TRUE(both(state(revision)));
    const Application::TextReply edited = app.handleRequestWithUiText(state(0));
    ASSERT_NE(edited.uiStateText, nullptr);
    // The kept text was rebuilt for the new revision: the fader level reads -6.5, not the 0 of the
    // stale text.
    EXPECT_EQ(Json::parse(*edited.uiStateText).at("/channels/0/level"_json_pointer), -6.5);
}

// Each case sets the baseline, then asks for the delta of xruns given the live counter.
TEST(ControlState, TakeCounterDeltaAgainstTheBaseline) {
    HeadlessConsole console;
    auto& a = console.app->impl();
    struct Case {
        Json baseline;
        std::uint64_t counter;
        std::uint64_t delta;
    };
    // Traced: baseline 5 with counter 12 gives 7; baseline 20 with counter 3 gives 3, the counter
    // itself rather than a wrapped difference; a missing key, a string value or a baseline that is
    // not an object counts the baseline as 0; equal values at the top of the uint64 range give 0.
    const Case cases[] = {
        {Json::object(), 12, 12},   // key absent
        {{{"xruns", 5}}, 12, 7},    // the usual difference
        {{{"xruns", 20}}, 3, 3},    // a backend restarted since: the counter itself
        {{{"xruns", 12}}, 12, 0},   //
        {{{"xruns", "5"}}, 12, 12}, // not a counter: counts as 0
        {Json::array({5}), 12, 12}, // not an object
        {{{"xruns", 18446744073709551615ULL}}, 18446744073709551615ULL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseline.dump());
        // The baseline is replaced directly on the implementation, as the take planner would
        // replace it at a take's start.
        a.takeBaseline = c.baseline;
        EXPECT_EQ(a.takeCounterDelta("xruns", c.counter), c.delta);
    }
}

// The folder name carries the process id, so separate processes running the suite use separate
// folders; leftovers from an earlier run are removed before the folder is made again.
fs::path freshFolder(const std::string& name) {
    const auto folder =
        fs::temp_directory_path() / ("ruvi-state-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// One track, in1, built from channels 0 and 1, written under folder/take in blocks of 4096 frames
// through 128 queue slots.
RecorderTakeConfig takeOf(const fs::path& folder) {
    RecorderTakeConfig take;
    take.directory = (folder / "take").string();
    take.blockFrames = 4096;
    take.queueSlots = 128;
    take.tracks = {{"in1", "In 1", {0, 1}}};
    return take;
}

// The counters at the take's start, as the take planner records them.
Json baselineOf(const BackendStatus& status) {
    // Only capture streams are summed, so frames an output stream misses never count against the
    // take; xruns and render overruns are taken from the backend as a whole.
    std::int64_t missing = 0, discontinuities = 0, startupMissing = 0;
    for (const EndpointStatus& stream : status.streams) {
        if (stream.capture) {
            missing += stream.missingFrames;
            discontinuities += stream.discontinuities;
            startupMissing += stream.startupMissingFrames;
        }
    }
    return {{"missingFrames", missing},
            {"discontinuities", discontinuities},
            {"startupMissingFrames", startupMissing},
            {"xruns", status.xruns},
            {"renderDeadlineOverruns", status.renderDeadlineOverruns}};
}

TEST(ControlState, CaptureHealthOfARunningTake) {
    HeadlessConsole console;
    ASSERT_FALSE(console.applySession(testing::toneToMainSession()).is_null());
    ASSERT_FALSE(console.call("startAudio", console.startParams()).is_null());
    const fs::path folder = freshFolder("health");
    auto& a = console.app->impl();
    // Waits for more than 100 callbacks, so the baseline is read from a stream that is already
    // delivering.
    ASSERT_TRUE(testing::eventually([&] { return a.backend.status().callbacks > 100; }));
    a.takeBaseline = baselineOf(a.backend.status());
    // The recorder is started directly and the sample rate set by hand, without startRecording;
    // status reports exactly that rate back.
    a.recorder.begin(takeOf(folder));
    a.recordingSampleRate = 48000;
    // 4800 frames is a tenth of a second at 48000 Hz.
    ASSERT_TRUE(testing::eventually([&] { return a.recorder.status().writtenFrames > 4800; }));

    Json s = console.call("status");
    const Json& rec = s.at("recording");
    EXPECT_EQ(rec.at("state"), "recording");
    EXPECT_TRUE(rec.at("active").get<bool>());
    EXPECT_GT(rec.at("frames").get<std::uint64_t>(), 4800u);
    EXPECT_EQ(rec.at("sampleRate"), 48000);
    EXPECT_EQ(rec.at("takeDirectory"), (folder / "take").string());
    // A healthy take reads all zeros. A machine that stalls the audio threads meanwhile costs
    // the take real frames, and then the same record must say so.
    Json first = rec.at("captureHealth");
    // Render deadline overruns are left out of this test on purpose: per the comment above, they
    // raise no issue.
    const bool lost = first.at("missingFrames") != 0 || first.at("discontinuities") != 0 ||
                      first.at("startupMissingFrames") != 0 || first.at("xruns") != 0;
    EXPECT_EQ(first.at("captureIssue"), lost) << first.dump();
    EXPECT_EQ(rec.at("captureIssue"), lost);
    // When frames were lost, the lost counters, error and flag are reset, so the comparison that
    // follows still checks every other member of the record.
    if (lost) {
        EXPECT_EQ(first.at("error"), rec.at("error"));
        for (const char* key :
             {"missingFrames", "discontinuities", "startupMissingFrames", "xruns"}) {
            first[key] = 0;
        }
        first["error"] = "";
        first["captureIssue"] = false;
    }
    // A late render costs the raw take nothing and raises no issue; a loaded machine may count one.
    EXPECT_TRUE(first.at("renderDeadlineOverruns").is_number_unsigned());
    first["renderDeadlineOverruns"] = 0;
    EXPECT_EQ(first, Json::parse(R"({"missingFrames": 0, "discontinuities": 0,
        "startupMissingFrames": 0, "xruns": 0, "renderDeadlineOverruns": 0, "sourceLost": false,
        "error": "", "captureIssue": false})"));

    // A capture endpoint that stops delivering costs the take frames: the issue is raised.
    console.input->setStalled(true);
    // Polls status until captureIssue is raised; s keeps the last reply for the checks that
    // follow.
    ASSERT_TRUE(testing::eventually([&] {
        s = console.call("status");
        return s.at("recording").at("captureIssue").get<bool>();
    }));
    const Json& health = s.at("recording").at("captureHealth");
    EXPECT_GT(health.at("missingFrames").get<std::uint64_t>() +
                  health.at("discontinuities").get<std::uint64_t>(),
              0u);
    EXPECT_TRUE(s.at("recording").at("incomplete").get<bool>());
    EXPECT_EQ(s.at("recording").at("error"),
              "Audio acquisition reported missing frames or xruns; raw files are retained");
    // The recorder is stopped and destroyed before its folder is removed.
    a.recorder.stopAndDestroy();
    fs::remove_all(folder);
}

TEST(ControlState, ATakeWhoseDeviceDiesIsStoppedInTheBackground) {
    HeadlessConsole console;
    ASSERT_FALSE(console.applySession(testing::toneToMainSession()).is_null());
    ASSERT_FALSE(console.call("startAudio", console.startParams()).is_null());
    const fs::path folder = freshFolder("orphan");
    auto& a = console.app->impl();
    a.recorder.begin(takeOf(folder));
    console.output->remove();
    // Waits until the backend reports an error for the removed output.
    ASSERT_TRUE(testing::eventually([&] { return !a.backend.status().error.empty(); }));
    const Json s = console.call("status");
    EXPECT_FALSE(s.at("audio").at("running").get<bool>());
    EXPECT_FALSE(a.backend.status().running);
    // The same snapshot already shows the internal stop job.
    EXPECT_EQ(s.at("controlJob").at("busy"), true);
    EXPECT_EQ(s.at("controlJob").at("method"), "stopRecording");
    EXPECT_EQ(s.at("recording").at("state"), "finalizing");
    // It finishes on a later tick; its reply goes nowhere (the request came from inside).
    ASSERT_TRUE(testing::eventually([&] {
        (void)console.app->pollAsyncJob();
        return !console.app->jobRunning();
    }));
    // Once the stop job has finished, controlJob still names stopRecording as its method.
    EXPECT_EQ(console.call("status").at("controlJob").value("method", ""), "stopRecording");
    // The application is destroyed before the take folder is removed.
    console.app.reset();
    fs::remove_all(folder);
}

} // namespace
} // namespace kestravon::ruvi
