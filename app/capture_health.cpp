/*
 * Builds and writes a take's capture-health records. makeCaptureHealthStart takes the backend
 * counters, summing missing frames, discontinuities and startup gaps over capture endpoints only,
 * together with the armed ids and the applied description. makeCaptureHealthEnd lists every
 * endpoint's own figures and turns the same sums into per-take deltas through
 * Impl::takeCounterDelta, then decides whether the take had a capture issue. The start file keeps
 * the planning record under "prepared" with "start" and "end" null. The final write replaces it
 * with "start" and "end", and records a failure inside the end record instead of throwing.
 */
#include "app/capture_health.h"

#include "app/application_impl.h"
#include "media/raw_recorder.h"
#include "media/take_file_io.h"

#include <filesystem>
#include <system_error>

namespace kestravon::ruvi {

namespace {

using Json = nlohmann::json;

// Totals over capture endpoints only; render endpoints appear only in the end record's per-stream
// list.
struct CaptureSums {
    std::uint64_t missingFrames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t startupMissingFrames = 0;
};

// A negative counter reads as zero (-1 gives 0), so the unsigned sums and deltas never take a
// wrapped value.
std::uint64_t counterValue(std::int64_t counter) {
    return counter < 0 ? 0 : static_cast<std::uint64_t>(counter);
}

CaptureSums sumCaptureEndpoints(const BackendStatus& status) {
    CaptureSums sums;
    for (const EndpointStatus& endpoint : status.streams) {
        if (endpoint.capture) {
            sums.missingFrames += counterValue(endpoint.missingFrames);
            sums.discontinuities += counterValue(endpoint.discontinuities);
            sums.startupMissingFrames += counterValue(endpoint.startupMissingFrames);
        }
    }
    return sums;
}

// Both documents are written with two-space indentation.
std::string documentText(const Json& document) {
    return document.dump(2);
}

} // namespace

Json makeCaptureHealthStart(const BackendStatus& status, const Json& nodeIds,
                            const Json& nativeSession) {
    const CaptureSums sums = sumCaptureEndpoints(status);
    return {
        {"xruns", counterValue(status.xruns)},
        {"renderDeadlineOverruns", counterValue(status.renderDeadlineOverruns)},
        {"sampleRate", status.sampleRate},
        {"missingFrames", sums.missingFrames},
        {"discontinuities", sums.discontinuities},
        {"startupMissingFrames", sums.startupMissingFrames},
        {"tracks", nodeIds},
        {"nativeSession", nativeSession},
    };
}

Json makeCaptureHealthEnd(const Application::Impl& application, const BackendStatus& status) {
    Json streams = Json::array();
    for (const EndpointStatus& endpoint : status.streams) {
        streams.push_back({
            {"id", endpoint.id},
            {"name", endpoint.name},
            {"status", endpoint.status},
            {"channels", endpoint.channels},
            {"sampleRate", endpoint.sampleRate},
            {"missingFrames", endpoint.missingFrames},
            {"discontinuities", endpoint.discontinuities},
            {"startupMissingFrames", endpoint.startupMissingFrames},
            {"queueMilliseconds", endpoint.queueMilliseconds},
            {"correctionPpm", endpoint.correctionPpm},
        });
    }
    const CaptureSums sums = sumCaptureEndpoints(status);
    // Each value becomes the growth since the take baseline, not the backend's running total.
    const auto delta = [&](const char* key, std::uint64_t counter) {
        return application.takeCounterDelta(key, counter);
    };
    const std::uint64_t missing = delta("missingFrames", sums.missingFrames);
    const std::uint64_t discontinuities = delta("discontinuities", sums.discontinuities);
    const std::uint64_t startupMissing = delta("startupMissingFrames", sums.startupMissingFrames);
    const std::uint64_t xruns = delta("xruns", counterValue(status.xruns));
    const std::uint64_t overruns =
        delta("renderDeadlineOverruns", counterValue(status.renderDeadlineOverruns));
    // Any backend error text marks the source as lost, whatever the counters say.
    const bool sourceLost = !status.error.empty();
    // Render deadline overruns are the engine running late, not audio lost on the way in.
    const bool captureIssue =
        sourceLost || missing != 0 || discontinuities != 0 || startupMissing != 0 || xruns != 0;
    std::string error = status.error;
    // The backend's own error text is kept when present; the generic message fills in only when
    // that text is empty.
    if (captureIssue && error.empty()) {
        error = "Audio acquisition reported missing frames or xruns during this take; inspect "
                "capture-health.json";
    }
    return {
        {"streams", std::move(streams)},
        {"missingFrames", missing},
        {"discontinuities", discontinuities},
        {"startupMissingFrames", startupMissing},
        {"xruns", xruns},
        {"renderDeadlineOverruns", overruns},
        {"sourceLost", sourceLost},
        {"error", std::move(error)},
        {"captureIssue", captureIssue},
    };
}

void writeCaptureHealthStartFile(const std::string& takeFolder, const Json& start) {
    // The planning record goes under "prepared", with "start" and "end" null, until the final
    // document replaces this one.
    const Json document = {
        {"end", nullptr},
        {"format", "kestravon-live-capture-health-1"},
        {"note", "Recording starts only after host publication; final capture health is written "
                 "on stop"},
        {"prepared", start},
        {"start", nullptr},
    };
    replaceTakeFileAtomically(takeFolder, kCaptureHealthFileName, documentText(document));
}

void writeCaptureHealthFile(const std::string& path, const Json& start, Json& end,
                            const std::string& recorderError) noexcept {
    try {
        const Json document = {
            {"end", end},
            {"format", "kestravon-live-capture-health-1"},
            {"start", start},
            {"tap", "after-device-SRC-before-trim-effects-faders"},
        };
        // The path is split into folder and file name because the atomic replace takes them
        // separately.
        const std::filesystem::path target(path);
        replaceTakeFileAtomically(target.parent_path().string(), target.filename().string(),
                                  documentText(document));
    } catch (...) {
        // The inner handler swallows everything, so the function keeps its noexcept promise even
        // if editing `end` throws.
        try {
            // A folder deleted under the take took its audio with it: nothing was retained. One
            // the recorder saw moved holds its audio elsewhere, and is not called gone.
            std::error_code error;
            // The folder counts as missing when it is not a directory and the check either raised
            // no error or failed as not-found or not-a-directory. Any other error, such as denied
            // access, counts as the folder still being there.
            const bool folderMissing =
                !std::filesystem::is_directory(std::filesystem::path(path).parent_path(), error) &&
                (!error || error == std::errc::no_such_file_or_directory ||
                 error == std::errc::not_a_directory);
            end["captureIssue"] = true;
            // With the folder present, the audio is said to be retained. With it missing, the
            // recorder's moved text picks the moved message; anything else picks the gone message.
            end["error"] = !folderMissing
                               ? "Could not save capture-health.json; audio files retained"
                           : recorderError == kTakeFilesMovedText ? kCaptureHealthFolderMovedText
                                                                  : kCaptureHealthFolderGoneText;
        } catch (...) {
        }
    }
}

} // namespace kestravon::ruvi
