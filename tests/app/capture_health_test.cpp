// Capture-health records of a take and the two forms of capture-health.json.

#include "app/capture_health.h"

#include "app/application_impl.h"
#include "audio/endpoint_catalogue.h"
#include "audio/virtual_endpoints.h"
#include "media/raw_recorder.h"
#include "tests/support/recorder_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using testing::ReadOnlyFolder;
using testing::readWholeFile;
using testing::TakeTempDir;

// Builds an Application whose endpoint catalogue has a single provider, a VirtualEndpointSet, so
// each test gets an impl() whose takeBaseline it can set directly.
std::unique_ptr<Application> headlessApplication() {
    return std::make_unique<Application>(
        std::make_shared<EndpointCatalogue>(std::vector<std::shared_ptr<AudioEndpointProvider>>{
            std::make_shared<VirtualEndpointSet>()}));
}

// Counters of one capture and one render endpoint; only the capture side counts for a take.
BackendStatus device(std::int64_t captureMissing, std::int64_t renderMissing, std::int64_t xruns,
                     std::int64_t overruns) {
    // The render stream is a copy of the capture one, so both share channels, sample rate,
    // queueMilliseconds and correctionPpm and differ only in id, name, the capture flag and the
    // three counters. For example, device(5, 100, 3, 4) gives capture 5/2/64 and render 100/9/7
    // for missing, discontinuities and startup-missing frames.
    BackendStatus status;
    status.running = true;
    status.sampleRate = 48000;
    status.blockFrames = 128;
    status.xruns = xruns;
    status.renderDeadlineOverruns = overruns;
    EndpointStatus in;
    in.id = "virtual:in";
    in.name = "Stage box";
    in.status = "running";
    in.capture = true;
    in.channels = 2;
    in.sampleRate = 48000;
    in.missingFrames = captureMissing;
    in.discontinuities = 2;
    in.startupMissingFrames = 64;
    in.queueMilliseconds = 2.5;
    in.correctionPpm = -12.25;
    EndpointStatus out = in;
    out.id = "virtual:out";
    out.name = "Mains";
    out.capture = false;
    out.missingFrames = renderMissing;
    out.discontinuities = 9;
    out.startupMissingFrames = 7;
    // Render comes first and capture second, so the end-record test can check that streams keep
    // the backend's order and that summing picks endpoints by the capture flag rather than by
    // position.
    status.streams = {out, in};
    return status;
}

// Traced: missingFrames is 5, not 105, because the render stream's 100 is left out.
// Discontinuities are 2, not 11, and startupMissingFrames is 64, not 71. The xrun and overrun
// counters and the sample rate come from the backend as a whole, and the native-session JSON is
// copied in as given.
TEST(CaptureHealth, StartRecordSumsTheCaptureEndpointsOnly) {
    const Json native = {{"format", "kestravon-live-native-0.1"}};
    EXPECT_EQ(makeCaptureHealthStart(device(5, 100, 3, 4), {"kick", "ovh"}, native),
              Json::parse(R"({"xruns": 3, "renderDeadlineOverruns": 4, "sampleRate": 48000,
                  "missingFrames": 5, "discontinuities": 2, "startupMissingFrames": 64,
                  "tracks": ["kick", "ovh"],
                  "nativeSession": {"format": "kestravon-live-native-0.1"}})"));
}

// The baseline and the end both have capture counters 5/2/64, xruns 3 and overruns 4, so every
// take delta is 0 even though the render side rose from 0 to 100. Each stream entry repeats its
// fields without the capture flag.
TEST(CaptureHealth, EndRecordListsEveryStreamAndTheTakeDeltas) {
    auto app = headlessApplication();
    app->impl().takeBaseline = makeCaptureHealthStart(device(5, 0, 3, 4), {"kick"}, nullptr);
    EXPECT_EQ(makeCaptureHealthEnd(app->impl(), device(5, 100, 3, 4)), Json::parse(R"({
        "streams": [
          {"id": "virtual:out", "name": "Mains", "status": "running", "channels": 2,
           "sampleRate": 48000, "missingFrames": 100, "discontinuities": 9,
           "startupMissingFrames": 7, "queueMilliseconds": 2.5, "correctionPpm": -12.25},
          {"id": "virtual:in", "name": "Stage box", "status": "running", "channels": 2,
           "sampleRate": 48000, "missingFrames": 5, "discontinuities": 2,
           "startupMissingFrames": 64, "queueMilliseconds": 2.5, "correctionPpm": -12.25}],
        "missingFrames": 0, "discontinuities": 0, "startupMissingFrames": 0, "xruns": 0,
        "renderDeadlineOverruns": 0, "sourceLost": false, "error": "", "captureIssue": false})"));
}

TEST(CaptureHealth, OnlyAudioLostOnTheWayInIsACaptureIssue) {
    // Expected error text when the take's deltas show lost capture audio and the backend itself
    // reported no error.
    const std::string acquisition = "Audio acquisition reported missing frames or xruns during "
                                    "this take; inspect capture-health.json";
    // Each row has a baseline of missing 5, xruns 3 and overruns 4, unless the row says there is
    // none. Expected deltas are end minus baseline: one xrun is 4-3=1, which is an issue. Overruns
    // of 40-4=36 are reported but raise no issue. When counters fall below the baseline, as in 2 <
    // 5, the current values 2/1/1 are taken whole. With no baseline, the whole counters 5/0/0
    // count.
    const struct {
        const char* label;
        bool baseline;
        BackendStatus status;
        std::string error; // of the backend
        std::uint64_t missing, xruns, overruns;
        bool issue;
        std::string text;
    } cases[] = {
        {"nothing accrued", true, device(5, 0, 3, 4), "", 0, 0, 0, false, ""},
        {"render endpoint misses frames", true, device(5, 90, 3, 4), "", 0, 0, 0, false, ""},
        {"render deadline overruns alone", true, device(5, 0, 3, 40), "", 0, 0, 36, false, ""},
        {"one xrun", true, device(5, 0, 4, 4), "", 0, 1, 0, true, acquisition},
        {"capture misses frames", true, device(15, 0, 3, 4), "", 10, 0, 0, true, acquisition},
        {"counters lower than at the start: audio was restarted", true, device(2, 0, 1, 1), "", 2,
         1, 1, true, acquisition},
        {"no baseline: counters whole", false, device(5, 0, 0, 0), "", 5, 0, 0, true, acquisition},
        {"source died", true, device(5, 0, 3, 4), "Capture endpoint removed", 0, 0, 0, true,
         "Capture endpoint removed"},
    };
    // One application serves every row; each row overwrites takeBaseline, so no row's baseline
    // carries into the next.
    auto app = headlessApplication();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A default Json is null, which the code under test must treat as "no baseline".
        app->impl().takeBaseline =
            c.baseline ? makeCaptureHealthStart(device(5, 0, 3, 4), {"kick"}, nullptr) : Json();
        BackendStatus status = c.status;
        // device() leaves error unset, so the row's backend error is applied to a copy here; a
        // non-empty error must set sourceLost and replace the acquisition text.
        status.error = c.error;
        const Json end = makeCaptureHealthEnd(app->impl(), status);
        EXPECT_EQ(end.at("missingFrames"), c.missing);
        EXPECT_EQ(end.at("xruns"), c.xruns);
        EXPECT_EQ(end.at("renderDeadlineOverruns"), c.overruns);
        EXPECT_EQ(end.at("captureIssue"), c.issue);
        EXPECT_EQ(end.at("sourceLost"), !c.error.empty());
        EXPECT_EQ(end.at("error"), c.text);
    }
}

// start_ carries a non-ASCII session name so the file can be checked for unescaped UTF-8; path()
// joins the temporary take folder with the fixed file name.
class CaptureHealthFile : public ::testing::Test {
protected:
    std::string path() const { return dir_ / kCaptureHealthFileName; }
    const Json start_ = {{"xruns", 0}, {"tracks", {"kick"}}, {"nativeSession", {{"name", "Ü"}}}};
    const Json end_ = {{"captureIssue", false}, {"error", ""}};
    TakeTempDir dir_;
};

// The start document nests the record under "prepared" with null "start" and "end", while the
// final one has "start", "end" and "tap" and no "prepared" or "note". Both compare equal to a
// two-space dump with keys in sorted order.
TEST_F(CaptureHealthFile, StartThenFinalDocumentReplaceEachOtherWhole) {
    writeCaptureHealthStartFile(dir_.path(), start_);
    EXPECT_EQ(readWholeFile(path()), Json({{"end", nullptr},
                                           {"format", "kestravon-live-capture-health-1"},
                                           {"note", "Recording starts only after host "
                                                    "publication; final capture health is "
                                                    "written on stop"},
                                           {"prepared", start_},
                                           {"start", nullptr}})
                                         .dump(2));
    EXPECT_NE(readWholeFile(path()).find("\"name\": \"Ü\""), std::string::npos); // UTF-8 kept

    Json end = end_;
    writeCaptureHealthFile(path(), start_, end, "");
    // A successful write leaves the caller's end record untouched.
    EXPECT_EQ(end, end_);
    const std::string text = readWholeFile(path());
    EXPECT_EQ(text, Json({{"end", end_},
                          {"format", "kestravon-live-capture-health-1"},
                          {"start", start_},
                          {"tap", "after-device-SRC-before-trim-effects-faders"}})
                        .dump(2));
    // The text opens with a brace and two-space indent and ends on the closing brace, with no
    // trailing newline.
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(text.back(), '}');
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
    }
    // After both writes the folder holds only capture-health.json.
    EXPECT_EQ(names, std::vector<std::string>{kCaptureHealthFileName}); // no temporary left
}

// When the final write fails, the caller's end record is changed in place to carry the failure,
// and the start document stays byte for byte.
TEST_F(CaptureHealthFile, AFolderThatRefusesTheFinalDocumentKeepsTheStartOne) {
    writeCaptureHealthStartFile(dir_.path(), start_);
    const std::string startDocument = readWholeFile(path());
    Json end = end_;
    {
        // The block scope ends the read-only state before the checks below and the writes into the
        // missing subfolder.
        const ReadOnlyFolder readOnly(dir_.path());
        writeCaptureHealthFile(path(), start_, end, "");
    }
    EXPECT_EQ(end.at("captureIssue"), true);
    EXPECT_EQ(end.at("error"), "Could not save capture-health.json; audio files retained");
    EXPECT_EQ(readWholeFile(path()), startDocument);
    EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

    // A folder that is no longer at its path: gone from disk with its audio, unless the recorder
    // found its files moved, which keeps them where they went. Either way the report says which,
    // and no exception.
    const struct {
        const char* recorderError;
        const char* text;
    } missing[] = {
        {kTakeFilesGoneText,
         "Could not save capture-health.json; the take folder is gone from disk"},
        {"", "Could not save capture-health.json; the take folder is gone from disk"},
        {kTakeFilesMovedText,
         "Could not save capture-health.json; the take folder was moved or renamed"},
    };
    // The recorder's error picks the wording. An empty error and the gone text both read "gone
    // from disk"; only the moved text gives "moved or renamed".
    for (const auto& c : missing) {
        SCOPED_TRACE(c.recorderError);
        end = end_;
        // The "gone" subfolder is never created, so the target folder does not exist at this path.
        writeCaptureHealthFile(dir_ / "gone/capture-health.json", start_, end, c.recorderError);
        EXPECT_EQ(end.at("captureIssue"), true);
        EXPECT_EQ(end.at("error"), c.text);
    }
}

// Unlike the final document, a failed start document throws std::runtime_error instead of being
// reported in a record, and it leaves no file behind.
TEST_F(CaptureHealthFile, AStartDocumentThatCannotBeWrittenFailsLoudly) {
    const ReadOnlyFolder readOnly(dir_.path());
    EXPECT_THROW(writeCaptureHealthStartFile(dir_.path(), start_), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

} // namespace
} // namespace kestravon::ruvi
