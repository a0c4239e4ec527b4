// "uiPatch": a change of the shared UI document that the engine does not play (names, arming,
// the session's cue mode, safes, scenes and stage-computer preferences), or a DCA move, which it
// does (dca_control.cpp).

#include "app/application_impl.h"
#include "app/dca_control.h"
#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/preference_checks.h"
#include "app/scene_rules.h"
#include "app/session_document.h"
#include "app/ui_strips.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// The limit is on the byte size of the UTF-8 string, not on characters, and it is inclusive: a
// name of exactly 192 bytes passes and one of 193 is refused as "Invalid strip name".
constexpr std::size_t kMaxNameBytes = 192;

// These keys are accepted only with the entity id "session". checkFieldValue refuses them on any
// other entity. "device" and "recorder" are also preferences.
bool isSessionKey(std::string_view key) {
    return key == "cueMode" || key == "safe" || key == "scenes" || key == "currentScene" ||
           key == "device" || key == "recorder";
}

// Any key outside this set, such as an audio control, is refused with "Unsupported shared field",
// pointing the client to the native RPC.
bool isSharedField(std::string_view key) {
    return key == "arm" || key == "name" || isSessionKey(key);
}

bool isPreference(std::string_view key) {
    return key == "device" || key == "recorder";
}

// The held UI document's member, null when it has none.
const Json& heldMember(const Json& document, const char* key) {
    // A function-local static, so a missing member still yields a reference that outlives the
    // call.
    static const Json none;
    const Json* found = findMember(document, key);
    return found != nullptr ? *found : none;
}

// The checks that need only the patch, in the order their refusals take precedence.
void checkFieldValue(const std::string& entityId, const std::string& key, const Json& value) {
    // This check runs first so it wins over value errors. For example, cueMode "XYZ" on entity
    // "in1" reports the identity mismatch, not "Invalid cue mode".
    if (isSessionKey(key) && entityId != "session") {
        refuse("Session configuration patch identity mismatch");
    }
    if (key == "recorder") {
        checkRecorderPreferences(value);
    }
    if (key == "cueMode" && value != "PFL" && value != "AFL") {
        refuse("Invalid cue mode");
    }
    // An empty string is accepted as well as a valid scene id. A non-string value fails both
    // branches and is refused.
    if (key == "currentScene" &&
        !(value.is_string() && (value.get_ref<const std::string&>().empty() ||
                                isValidSceneId(value.get_ref<const std::string&>())))) {
        refuse("Invalid current scene");
    }
    if (!isSharedField(key)) {
        refuse("Unsupported shared field; audio controls require their native RPC");
    }
    if (key == "arm" && !value.is_boolean()) {
        refuse("Arm must be boolean");
    }
    if (key == "name" &&
        !(value.is_string() && value.get_ref<const std::string&>().size() <= kMaxNameBytes)) {
        refuse("Invalid strip name");
    }
}

// The session-level values checked against what the document holds.
void checkSessionValue(const std::string& key, const Json& value, const Json& uiSession) {
    // uiPatch calls this only after the local-only and audio-stopped refusals, so those take
    // precedence over these value errors.
    if (key == "safe" && !isSafesDocument(value)) {
        refuse("Invalid scene safes");
    }
    // A scene list edit is judged against the scenes the session already holds, or against null
    // when it holds none.
    if (key == "scenes" && !isSceneListEdit(value, heldMember(uiSession, "scenes"))) {
        refuse("Invalid scenes");
    }
    if (isPreference(key) && !value.is_object()) {
        refuse("Invalid configuration");
    }
    if (key == "device") {
        checkDevicePreferences(value);
    }
}

// "arm" and "name" on entity "session" pass checkFieldValue and are refused only here. Session
// keys overwrite the member outright. Otherwise, every strip whose entry id matches gets the
// assignment.
void applyField(Json& uiSession, const std::string& entityId, const std::string& key,
                const Json& value) {
    if (entityId == "session") {
        if (!isSessionKey(key)) {
            refuse("Invalid session patch");
        }
        uiSession[key] = value;
        return;
    }
    DocumentEdits edits;
    bool found = false;
    forEachUiStrip(uiSession, UiStripWalk::entity, [&](Json& strip) {
        if (entryId(strip) == entityId) {
            found = true;
            edits.assign(strip, key, value);
        }
    });
    // commit runs only after the entity was found, because refuse leaves before it.
    if (!found) {
        refuse("Shared entity missing");
    }
    edits.commit();
}

} // namespace

// Order: base revision, a shared UI session present, then the patch fields, the DCA branch, the
// checks and the write.
Json Impl::uiPatch(const Json& params) {
    checkBaseRevision(params, revision);
    if (uiSession.is_null()) {
        refuse("No shared UI session applied");
    }
    const Json patch = params.at("uiPatch");
    const std::string entityId = readString(patch, "entityId");
    const std::string key = readString(patch, "key");
    const Json& value = patchValue(patch);

    // A DCA patch goes straight to applyDcaPatch with the native session and graph. None of the
    // shared-field checks below apply to it.
    if (const Json* dca = patchedDca(uiSession, entityId, key)) {
        applyDcaPatch(uiSession, nativeSession, graph, *dca, entityId, key, value);
        ++revision;
        return updatedReply(revision);
    }
    checkFieldValue(entityId, key, value);
    if (isPreference(key)) {
        if (isRemoteCall(params)) {
            refuse("Device selection and recording folder are local-only");
        }
        if (backend.status().running || isRecordingBusy()) {
            refuse("Stop audio before changing configuration");
        }
    }
    checkSessionValue(key, value, uiSession);
    applyField(uiSession, entityId, key, value);
    // The revision advances only when every check and the write returned without refusing.
    ++revision;
    return updatedReply(revision);
}

} // namespace kestravon::ruvi
