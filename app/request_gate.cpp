// The request gate and the dispatcher. What each method may do while a job runs comes from the
// method table; the dispatcher's names and order are checked against it when this file compiles.

#include "app/application_impl.h"
#include "app/json_read.h"

#include "common/method_table.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// While a job runs only reads pass, and live controls too while the job records or stops.
void checkJobGate(const Application::AsyncJob& job, const std::string& method, const Json& params) {
    // Read-only methods pass whatever the job is.
    if (onlyReads(method)) {
        return;
    }
    // Any other method is refused unless it is a live control and the job is a stop or recording
    // job.
    if (!isLiveControl(method) || !(job.stopJob || job.recordingJob)) {
        throw std::runtime_error(
            "A file operation is completing; wait before changing this configuration");
    }
    // During a recording job only a uiPatch whose key is "arm" is refused. A patch with another
    // key, or with no readable key (an empty string), passes.
    if (job.recordingJob && method == "uiPatch") {
        std::string key;
        if (params.is_object()) {
            const auto patch = params.find("uiPatch");
            if (patch != params.end() && patch->is_object()) {
                key = patch->value("key", std::string());
            }
        }
        if (key == "arm") {
            throw std::runtime_error("Wait for recording preparation before changing armed tracks");
        }
    }
}

using Method = Json (*)(Impl&, const Json&);

// Pairs a method name with the function that runs it on the Impl.
struct MethodEntry {
    std::string_view name;
    Method run;
};

// The native rows of the method table, in its order; the first match runs.
constexpr MethodEntry kMethods[] = {
    {"capabilities", [](Impl& a, const Json&) { return a.capabilities(); }},
    {"devices", [](Impl& a, const Json&) { return a.listDevices(); }},
    {"plugins", [](Impl& a, const Json&) { return a.listPlugins(); }},
    {"applySession", [](Impl& a, const Json& p) { return a.applySession(p); }},
    {"unloadPlayback", [](Impl& a, const Json& p) { return a.unloadPlayback(p); }},
    {"playPlayback", [](Impl& a, const Json&) { return a.playPlayback(); }},
    {"stopPlayback", [](Impl& a, const Json&) { return a.stopPlayback(); }},
    {"seekPlayback", [](Impl& a, const Json& p) { return a.seekPlayback(p); }},
    {"setPlaybackLoop", [](Impl& a, const Json& p) { return a.setPlaybackLoop(p); }},
    {"setParameter", [](Impl& a, const Json& p) { return a.setParameter(p); }},
    {"setStripProcessing", [](Impl& a, const Json& p) { return a.setStripProcessing(p); }},
    {"setVstParameter", [](Impl& a, const Json& p) { return a.setVstParameter(p); }},
    {"getVstParameters", [](Impl& a, const Json& p) { return a.getVstParameters(p); }},
    {"setInsertBypass", [](Impl& a, const Json& p) { return a.setInsertBypass(p); }},
    {"setSendLevel", [](Impl& a, const Json& p) { return a.setSendLevel(p); }},
    {"startAudio", [](Impl& a, const Json& p) { return a.startAudio(p); }},
    {"saveSession", [](Impl& a, const Json& p) { return a.saveSession(p); }},
    {"captureScene", [](Impl& a, const Json& p) { return a.captureScene(p); }},
    {"recallScene", [](Impl& a, const Json& p) { return a.recallScene(p); }},
    {"getControlState", [](Impl& a, const Json& p) { return a.getControlState(p); }},
    {"uiPatch", [](Impl& a, const Json& p) { return a.uiPatch(p); }},
    {"status", [](Impl& a, const Json&) { return a.status(); }},
};

// Walks the table and skips rows that are not native; each native row must name the next entry
// here. For example, a native "devices" row placed before "capabilities" fails the first
// comparison and stops the build. The final check rejects entries here that the table lacks.
constexpr bool dispatchesTheTable() {
    std::size_t next = 0;
    for (const MethodTraits& row : kMethodTable) {
        if (row.route != MethodRoute::native) {
            continue;
        }
        if (next == std::size(kMethods) || kMethods[next].name != row.name) {
            return false;
        }
        ++next;
    }
    return next == std::size(kMethods);
}
static_assert(dispatchesTheTable(),
              "the dispatcher runs exactly the native methods of the table, in its order");

} // namespace

Json Impl::handleRequest(const Json& request, std::shared_ptr<const std::string>* uiStateText) {
    // The reply starts as a failure carrying the request's id, and becomes a success only after
    // the method returns.
    Json reply = {{"id", readRequestId(request)}, {"ok", false}};
    std::string method;
    Json params;
    bool withUi = false;
    try {
        // A request that is not an object, or whose method is missing or not a string, gets the
        // library's error text before the gate runs.
        method = request.at("method").get<std::string>();
        params = request.value("params", Json::object());
    } catch (const std::exception& e) {
        reply["error"] = e.what();
        return reply;
    }
    try {
        const auto remote = request.find("_remote");
        // A non-boolean "_remote" makes get throw, which turns into an error reply.
        if (remote != request.end() && remote->get<bool>()) {
            params["_remote"] = true;
        }
        // The gate applies only while a job exists.
        if (job) {
            checkJobGate(*job, method, params);
        }
        // Runs after the gate for each accepted request, reads included.
        foldEditorParameterEdits();
        // When the caller wants the UI text, the state is built without it and withUi says whether
        // to attach it afterwards.
        if (uiStateText != nullptr && method == "getControlState") {
            reply["result"] = getControlStateWithoutUi(params, withUi);
        } else {
            reply["result"] = callNativeMethod(params, method);
        }
        reply["ok"] = true;
    } catch (const std::exception& e) {
        // A failed reply keeps only its id, ok false and the error.
        reply.erase("result");
        reply["error"] = e.what();
        // A failed request never produces UI text.
        withUi = false;
    }
    // Outside the gate: a document that cannot be written fails as the plain reply's dump would.
    if (withUi) {
        *uiStateText = uiSessionText();
    }
    return reply;
}

Json Impl::callNativeMethod(Json& params, const std::string& method) {
    // Linear search in table order; the first entry with that name runs, and an unknown name
    // throws.
    for (const auto& entry : kMethods) {
        if (entry.name == method) {
            return entry.run(*this, params);
        }
    }
    throw std::runtime_error("Native method not implemented: " + method);
}

} // namespace kestravon::ruvi
