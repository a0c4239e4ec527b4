// Recording from the running console: recording and stop jobs, shut-down of a take.

#include "app/application_impl.h"
#include "app/capture_health.h"
#include "app/take_planning.h"

#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <utility>

namespace kestravon::ruvi {

using Json = nlohmann::json;
using Impl = Application::Impl;
using Stage = Application::AsyncJob::Stage;

namespace {

// Thrown by throwIfCancelled between preparation steps; prepareRecordingJob catches it and stores
// it as the stage's error, so this text becomes the reply's error.
constexpr const char* kPreparationCancelled = "Recording preparation cancelled";
constexpr const char* kSessionChanged =
    "Audio session changed during recording preparation; take was not started";

// Stores the phase as its integer value in the job's phase field; the value it replaces is
// discarded.
void setPhase(Application::AsyncJob& job, JobPhase phase) noexcept {
    job.phase.exchange(static_cast<std::int32_t>(phase));
}

// Raises the cancellation refusal when the job has been cancelled, and does nothing otherwise.
void throwIfCancelled(const Application::AsyncJob& job) {
    if (job.isJobCancelled()) {
        throw std::runtime_error(kPreparationCancelled);
    }
}

// The body of "startRecording", on the job's pool thread: creates the take folder and its files
// from the plan and writes the start document. Touches nothing of the Application; whatever it
// created stays on disk when it fails.
Stage prepareRecordingJob(Application::AsyncJob& job, RecorderTakeConfig plan, Json start) {
    // Returned by value in every case: on failure only the error is certain to be set, and it may
    // sit beside a recorder and plan that were already made.
    Stage stage;
    try {
        throwIfCancelled(job);
        // Creates every missing folder above the take folder; the take folder itself is left to
        // prepareTake.
        std::filesystem::create_directories(std::filesystem::path(plan.directory).parent_path());
        // prepareTake gets a predicate that reads the job's cancellation, so a long preparation
        // can stop early. The lambda holds the job by reference.
        stage.preparedRecorder = std::make_unique<RawRecorder>(
            RawRecorder::prepareTake(plan, [&job] { return job.isJobCancelled(); }));
        // Kept so that completeRecordingJob can compare this plan with the session as it stands at
        // install time.
        stage.takeConfig = plan;
        // Each step is followed by a check, so a cancel raised after the start file is written
        // still fails the job, and the files stay on disk.
        throwIfCancelled(job);
        writeCaptureHealthStartFile(plan.directory, start);
        throwIfCancelled(job);
    } catch (const std::exception& error) {
        // Any exception's text becomes the stage's error; completeRecordingJob rethrows it.
        stage.error = error.what();
    } catch (...) {
        stage.error = "Recording preparation failed; partial take retained";
    }
    return stage;
}

// The body of "stopRecording" and "stopAudio": lets the writer finish the take (it may still be
// draining a stalled ring) and writes the final capture health.
Stage finalizeRecordingJob(RawRecorder& recorder, Application::AsyncJob& job, std::string path,
                           Json baseline, Json end) {
    Stage stage;
    try {
        recorder.stopWriter();
        // The path is empty when no take is open, as for stopAudio without a recording; then only
        // the writer is stopped.
        if (!path.empty()) {
            writeCaptureHealthFile(path, baseline, end, recorder.status().faultText);
        }
    } catch (const std::exception& error) {
        // On failure the end health is not stored and the phase is not set to complete;
        // completeStopJob then marks the capture issue.
        stage.error = error.what();
        return stage;
    } catch (...) {
        stage.error = "Recording finalization failed; audio files retained";
        return stage;
    }
    stage.captureHealth = std::move(end);
    setPhase(job, JobPhase::complete);
    return stage;
}

// The request's params as the job started them: a remote request stays remote.
Json jobParams(const Application::AsyncJob& job) {
    // A request without params yields an empty object.
    Json params = job.request.is_object() && job.request.contains("params") ? job.request["params"]
                                                                            : Json::object();
    // handleRequest adds "_remote" to the params it builds from the request, so the flag is copied
    // here too; the re-plan at completion then sees the same params the job started with.
    if (job.request.is_object() && job.request.contains("_remote") &&
        job.request["_remote"] == true) {
        params["_remote"] = true;
    }
    return params;
}

} // namespace

bool Impl::isRecordingBusy() const {
    // Busy while the recorder records or finalizes, and also while a stop job is pending even
    // before the recorder's state has changed.
    const auto state = recorder.status().state;
    return state == RecorderState::Recording || state == RecorderState::Finalizing ||
           (job && job->stopJob);
}

void Impl::startRecordingJob(AsyncJob& started, const Json& params) {
    const BackendStatus status = backend.status();
    if (!status.running || !graph.hasGraph()) {
        throw std::runtime_error("Start the applied audio session before recording");
    }
    // A non-empty health path means a take's end health is still unwritten. Only completeStopJob
    // and finishCaptureHealth clear it.
    if (isRecordingBusy() || !captureHealthPath.empty()) {
        throw std::runtime_error("Finish the previous recording before starting another take");
    }
    if (!status.error.empty()) {
        throw std::runtime_error("Resolve the audio source error before recording");
    }
    // The plan is made on the calling thread from the current status, and the recorder's queued
    // bytes are recorded in it.
    RecorderTakeConfig plan = planRecordingTake(*this, params, status);
    plan.retainedQueueBytes = recorder.status().queueBytes;
    // params.at throws when "nodeIds" is missing, before any job thread starts.
    Json start = makeCaptureHealthStart(status, params.at("nodeIds"), nativeSession);
    setPhase(started, JobPhase::preparingRecording);
    // The worker holds a reference to started, so the job must stay alive until its future is
    // done.
    started.future = std::async(std::launch::async, prepareRecordingJob, std::ref(started),
                                std::move(plan), std::move(start));
}

void Impl::startStopJob(AsyncJob& started) {
    // Copies are taken on the calling thread, so the worker reads no field of the Impl.
    std::string path = captureHealthPath;
    Json baseline = takeBaseline;
    BackendStatus status = backend.status();
    // Only for stopRecording while recording: a backend that stopped without reporting an error
    // gets this error in the end health. A backend that stopped with its own error keeps that
    // error.
    if (started.method == "stopRecording" && recorder.status().state == RecorderState::Recording &&
        !status.running && status.error.empty()) {
        status.error = "Audio source stopped unexpectedly during recording";
    }
    // With no open take, the current health is reused as the end document.
    Json end = path.empty() ? captureHealth : makeCaptureHealthEnd(*this, status);
    // Stored before finalization, so state reads show the end health while the writer drains.
    captureHealth = end;
    // The stop is requested here, before the worker's stopWriter waits for the writer.
    recorder.requestStop();
    setPhase(started, JobPhase::finalizing);
    started.future =
        std::async(std::launch::async, finalizeRecordingJob, std::ref(recorder), std::ref(started),
                   std::move(path), std::move(baseline), std::move(end));
}

// Returns false when the install must be retried on a later tick and true once the reply is
// filled; every other outcome throws.
bool Impl::completeRecordingJob(AsyncJob& done, Json& reply) {
    Stage& stage = *done.result;
    if (!stage.error.empty()) {
        throw std::runtime_error(stage.error);
    }
    // A cancel that arrives after preparation succeeded still refuses the take; the prepared files
    // stay on disk.
    if (done.isJobCancelled()) {
        throw std::runtime_error("Recording preparation cancelled; partial take retained");
    }
    const BackendStatus status = backend.status();
    const RecorderTakeConfig& prepared = stage.takeConfig;
    // The session must still run without an error, and at the prepared rate. For example, a device
    // restarted at 48000 after a take prepared at 44100 is refused.
    if (!status.running || !status.error.empty() || !graph.hasGraph() ||
        static_cast<std::uint32_t>(status.sampleRate) != prepared.sampleRate) {
        throw std::runtime_error(kSessionChanged);
    }
    const Json params = jobParams(done);
    // The take is planned again with the same params against the current status.
    const RecorderTakeConfig now = planRecordingTake(*this, params, status);
    // A device restarted with longer blocks would hand the tap blocks its ring cannot hold.
    if (now.blockFrames != prepared.blockFrames) {
        throw std::runtime_error(kSessionChanged);
    }
    if (now.tracks.size() != prepared.tracks.size()) {
        throw std::runtime_error("Armed recording sources changed during preparation");
    }
    // Tracks are compared in order, by id and by source lanes; a reordering counts as a change.
    for (std::size_t t = 0; t < now.tracks.size(); ++t) {
        if (now.tracks[t].id != prepared.tracks[t].id ||
            now.tracks[t].sourceLanes != prepared.tracks[t].sourceLanes) {
            throw std::runtime_error("Recording sources changed during preparation");
        }
    }
    if (!recorder.installPrepared(*stage.preparedRecorder)) {
        return false; // the audio thread is inside the tap: the next tick tries again
    }
    // The baseline is taken at install rather than at preparation. This is the baseline that
    // startStopJob and finishCaptureHealth later write against.
    takeBaseline = makeCaptureHealthStart(status, params.at("nodeIds"), nativeSession);
    recordingSampleRate = static_cast<std::uint32_t>(status.sampleRate);
    captureHealth = Json::object();
    // Setting the path marks the take as open: it blocks startRecordingJob, and startStopJob then
    // writes end health for it.
    captureHealthPath =
        (std::filesystem::path(prepared.directory) / kCaptureHealthFileName).string();
    reply["result"] = buildControlState();
    return true;
}

void Impl::completeStopJob(AsyncJob& done, Json& reply) {
    // On any failure the health is flagged and the path cleared, so a new take can start, and the
    // error is then rethrown to the caller.
    try {
        const Stage& stage = *done.result;
        if (!stage.error.empty()) {
            throw std::runtime_error(stage.error);
        }
        captureHealth = stage.captureHealth;
        captureHealthPath.clear();
    } catch (const std::exception& error) {
        const std::string text = error.what();
        captureHealth["captureIssue"] = true;
        captureHealth["error"] =
            text.empty() ? "Recording finalization failed; audio files retained"
                         : "Recording finalization failed; audio files retained: " + text;
        captureHealthPath.clear();
        throw;
    }
    reply["result"] = buildControlState();
}

void Impl::finishCaptureHealth(const BackendStatus& status) {
    // The writer is always stopped; the health file is written only when a take is open.
    recorder.stopWriter();
    if (captureHealthPath.empty()) {
        return;
    }
    Json end = makeCaptureHealthEnd(*this, status);
    writeCaptureHealthFile(captureHealthPath, takeBaseline, end, recorder.status().faultText);
    captureHealth = std::move(end);
    captureHealthPath.clear();
}

} // namespace kestravon::ruvi
