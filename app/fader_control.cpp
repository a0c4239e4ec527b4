// "setParameter": a strip's fader, pan, trim and switches. A fader of a strip in DCAs plays the
// sum of its own level and the DCAs', so the UI level and the native gain are kept apart by it.

#include "app/application_impl.h"
#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/session_document.h"
#include "app/strip_fields.h"
#include "app/ui_strips.h"

#include <cmath>
#include <optional>
#include <string>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

constexpr double kFaderMatchToleranceDb = 1e-7;

struct ScalarMove {
    std::string nodeId;
    std::string key;   // the native key
    std::string field; // the UI field it maps to
    double v = 0.0;
    bool isSwitch = false; // "mute", "solo", "polarity"
    bool on = false;       // v is not 0
};

ScalarMove readScalarMove(const Json& params) {
    ScalarMove move;
    move.nodeId = readString(params, "nodeId");
    move.key = readString(params, "key");
    const Json& raw = params.at("value");
    move.v = raw.is_boolean() ? (raw.get<bool>() ? 1.0 : 0.0) : readNumber(params, "value");
    move.isSwitch = move.key == "mute" || move.key == "solo" || move.key == "polarity";
    move.on = move.v != 0.0;
    move.field = std::string(uiFieldForNativeKey(move.key));
    return move;
}

// A client's patch must say what the engine will play.
void checkClientPatch(const ScalarMove& move, const Json& patch, const Json& uiSession) {
    if (move.isSwitch) {
        if (!patch.is_boolean()) {
            refuse("Expected boolean scalar");
        }
        if (move.key != "mute" && patch.get<bool>() != move.on) {
            refuse("Scalar patch differs from audio");
        }
        return;
    }
    if (!isFiniteNumber(patch)) {
        refuse("Expected finite scalar");
    }
    const double p = patch.get<double>();
    if (move.key != "gainDb") {
        if (p != move.v) {
            refuse("Scalar patch differs from audio");
        }
        return;
    }
    if (p < kUiFaderOffDb || p > kUiFaderMaxDb) {
        refuse("Fader outside range");
    }
    const double effective = effectiveFader(uiSession, move.nodeId, {p, false}).gainDb;
    if (!(std::abs(effective - move.v) <= kFaderMatchToleranceDb)) {
        refuse("Fader and native DCA gain differ");
    }
}

// The UI value of the move: the client's checked patch; for a fader moved without one on a strip
// that sits in DCAs, what remains once the DCAs are taken off (or the next DCA move or recall
// would jump by their sum); nothing otherwise. The derived level is the core's own, not a
// client's claim: it is not held to the UI range, and the engine judges the value itself.
std::optional<Json> scalarPatch(const Json& params, const ScalarMove& move, const Json& uiSession) {
    const auto given = params.find("uiPatch");
    if (given != params.end()) {
        if (!patchNames(*given, move.nodeId, move.field)) {
            refuse("Scalar patch identity mismatch");
        }
        checkClientPatch(move, patchValue(*given), uiSession);
        return patchValue(*given);
    }
    if (move.key == "gainDb" && !uiSession.is_null() && inAnyDca(uiSession, move.nodeId)) {
        return Json(move.v - dcaLevelSum(uiSession, move.nodeId));
    }
    return std::nullopt;
}

void planUiScalar(DocumentEdits& edits, Json& uiSession, const ScalarMove& move,
                  const std::optional<Json>& patch) {
    const Json uiValue = patch ? *patch : (move.isSwitch ? Json(move.on) : Json(move.v));
    const bool leaveStrip = move.key == "mute" && !patch;
    bool found = false;
    forEachUiStrip(uiSession, UiStripWalk::scalar, [&](Json& strip) {
        if (entryId(strip) != move.nodeId) {
            return;
        }
        found = true;
        if (!leaveStrip) {
            edits.assign(strip, move.field, uiValue);
        }
    });
    if (!found) {
        refuse("Shared scalar strip missing");
    }
}

// The mute the node really plays once a patched fader or mute switch lands; nothing for any
// other move.
std::optional<bool> effectiveMuteAfter(const Json& uiSession, const ScalarMove& move,
                                       const std::optional<Json>& patch) {
    if (!patch || (move.key != "gainDb" && move.key != "mute")) {
        return std::nullopt;
    }
    const Json* strip = !uiSession.is_null()
                            ? findLastUiStrip(uiSession, UiStripWalk::scalar, move.nodeId)
                            : nullptr;
    if (strip == nullptr) {
        refuse("Shared scalar strip missing");
    }
    StripFader fader;
    if (move.key == "gainDb") {
        fader = {patch->get<double>(), readStripFader(*strip).mute};
    } else {
        fader = {numberOr(*strip, "level", 0.0), patch->get<bool>()};
    }
    const bool mute = effectiveFader(uiSession, move.nodeId, fader).mute;
    if (move.key == "mute" && mute != move.on) {
        refuse("Mute and native DCA state differ");
    }
    return mute;
}

} // namespace

Json Impl::setParameter(const Json& params) {
    checkBaseRevision(params, revision);
    const ScalarMove move = readScalarMove(params);
    const std::optional<Json> patch = scalarPatch(params, move, uiSession);

    DocumentEdits edits;
    if (!uiSession.is_null()) {
        planUiScalar(edits, uiSession, move, patch);
    }
    const std::optional<bool> effectiveMute = effectiveMuteAfter(uiSession, move, patch);
    forEachNativeNode(nativeSession, move.nodeId, [&](Json& node) {
        edits.assign(node, move.key, move.isSwitch ? Json(move.on) : Json(move.v));
        if (effectiveMute) {
            edits.assign(node, "mute", *effectiveMute);
        }
    });

    std::string error;
    checkEngine(graph.setParameter(move.nodeId, move.key, move.v, error), error);
    if (effectiveMute && move.key == "gainDb") {
        checkEngine(graph.setParameter(move.nodeId, "mute", *effectiveMute ? 1.0 : 0.0, error),
                    error);
    }
    edits.commit();
    ++revision;
    return updatedReply(revision);
}

} // namespace kestravon::ruvi
