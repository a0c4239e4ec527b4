// Starting and cancelling background jobs: the checks and the quick, order-sensitive changes run
// here on the UI thread; the slow rest runs as the one job's body on a pool thread.

#include "app/application_impl.h"
#include "app/job_bodies.h"
#include "app/json_read.h"
#include "app/local_path.h"

#include "common/method_table.h"

#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// The cap on "paths" in a "loadPlayback" request. The refusal text below spells out the same
// 1..128 range, so the two must change together.
constexpr std::size_t kMaxPlaybackPaths = 128;

// Audio stops and every plug-in's state is captured into the held description before the graph
// goes. One insert that cannot capture does not cost the others theirs: what captured is kept,
// and the failure is reported after the graph is cleared.
void stopAudioKeepingInsertStates(Impl& app, bool foldEdits) {
    // Transport and device stop first, so the plug-in states captured below are read from a graph
    // that no longer renders.
    app.playback->stop();
    app.backend.stop();
    // stopAudioNow passes true. The "stopAudio" job path passes false, because beginAsyncRequest
    // has already folded the editor edits before it gets here.
    if (foldEdits) {
        app.foldEditorParameterEdits();
    }
    app.graph.closeEditors();
    std::string captureError;
    // A capture failure is held rather than thrown at once, so the UI parameters are still synced
    // and the graph still cleared. The first failure text is rethrown only after that.
    try {
        app.captureInsertStatesPerInsert();
    } catch (const std::exception& e) {
        captureError = e.what();
    }
    app.syncUiParametersFromNative();
    app.graph.clear();
    if (!captureError.empty()) {
        throw std::runtime_error(captureError);
    }
}

} // namespace

// Returns nullopt for anything that is not an object naming a string method that runsAsJob
// accepts; the caller handles those requests another way. Otherwise there is always a reply with
// "id" and "ok", and a refusal sets "error" instead of "result".
std::optional<Json> Impl::beginAsyncRequest(const Json& request) {
    if (!request.is_object()) {
        return std::nullopt;
    }
    const auto methodField = request.find("method");
    if (methodField == request.end() || !methodField->is_string() ||
        !runsAsJob(methodField->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    const std::string method = methodField->get<std::string>();
    Json reply = {{"id", readRequestId(request)}, {"ok", false}};
    try {
        // Only one job exists at a time. A "stopAudio" that arrives during a stop or recording job
        // runs at once through stopAudioNow. Every other job request gets the wait refusal.
        if (job) {
            if (method == "stopAudio" && (job->stopJob || job->recordingJob)) {
                reply["result"] = stopAudioNow(request);
                reply["ok"] = true;
                return reply;
            }
            throw std::runtime_error("A file operation is still completing; please wait");
        }
        foldEditorParameterEdits();
        Json params = request.value("params", Json::object());
        // A remote marker on the request is copied into params, so the check below and the job
        // body both see it. For example, a remote "loadSession" is refused here, while a remote
        // "startRecording" goes on.
        if (isRemoteCall(request)) {
            params["_remote"] = true;
        }
        const bool remote = isRemoteCall(params);
        if (remote && method != "startRecording" && method != "stopRecording") {
            throw std::runtime_error("File and audio configuration is local-only");
        }
        const bool fileJob = method == "loadPlayback" || method == "loadSession";
        if (fileJob && (backend.status().running || isRecordingBusy())) {
            throw std::runtime_error("Stop audio and recording before loading files");
        }

        // From here on the job has its id, even when a later check refuses it.
        auto created = std::make_unique<AsyncJob>();
        created->request = request;
        // The id is taken before startRecordingJob or the path checks can refuse, so a refused job
        // still uses up an id. Ids start at 1 and rise by one per created job.
        created->id = static_cast<std::int64_t>(nextJobId++);
        created->revision = revision;
        created->method = method;
        created->stopJob = method == "stopRecording" || method == "stopAudio";
        created->recordingJob = method == "startRecording";

        if (created->recordingJob) {
            startRecordingJob(*created, params);
        } else if (created->stopJob) {
            if (method == "stopAudio") {
                stopAudioKeepingInsertStates(*this, false);
            }
            startStopJob(*created);
        } else {
            // For file loads the device stops and editors close on the UI thread. The sample rate
            // and resident bytes are read here, so the body is handed plain values rather than
            // reading them from Impl.
            backend.stop();
            graph.dropRetired();
            graph.closeEditors();
            const std::uint32_t sampleRate = nativeSampleRate(nativeSession);
            const std::uint64_t residentBytes = playback->status().residentAudioBytes;
            if (method == "loadPlayback") {
                const auto paths = params.is_object() ? params.find("paths") : params.end();
                if (!params.is_object() || paths == params.end() || !paths->is_array() ||
                    paths->empty() || paths->size() > kMaxPlaybackPaths) {
                    throw std::runtime_error("Choose between 1 and 128 local WAV files");
                }
            } else {
                (void)localPathFromUtf8(params.at("path").get<std::string>());
            }
            AsyncJob& body = *created;
            // The body holds a reference to the AsyncJob object. Moving the unique_ptr into `job`
            // below keeps that object at the same address.
            created->future = std::async(
                std::launch::async, [&body, params, sampleRate, residentBytes]() mutable {
                    return loadFilesJob(body, std::move(params), sampleRate, residentBytes);
                });
        }
        job = std::move(created);
        reply["ok"] = true;
        reply["result"] = {{"jobId", job->id}, {"method", method}, {"pending", true}};
    } catch (const std::exception& e) {
        // Any refusal leaves ok false, drops a "result" that may have been set, and reports the
        // exception text.
        reply["ok"] = false;
        reply.erase("result");
        reply["error"] = e.what();
    }
    return reply;
}

// Only the flag is set; the body sees it through isJobCancelled and stops on its own.
void Impl::cancelAsyncJob() noexcept {
    if (job) {
        job->cancelRequested.store(true);
    }
}

Json Impl::stopAudioNow(const Json& request) {
    // The remote marker is checked both on the request and inside its params.
    if (isRemoteCall(request) || isRemoteCall(request.value("params", Json::object()))) {
        throw std::runtime_error("Audio configuration is local-only");
    }
    // A running recording job is asked to cancel before audio stops under it. A stop job is left
    // to finish.
    if (job && job->recordingJob) {
        job->cancelRequested.store(true);
    }
    stopAudioKeepingInsertStates(*this, true);
    return buildControlState();
}

} // namespace kestravon::ruvi
