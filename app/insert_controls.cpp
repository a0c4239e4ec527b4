// Plug-in inserts of a strip: one normalized parameter ("setVstParameter"), the parameter report
// ("getVstParameters") and the bypass switch ("setInsertBypass").

#include "app/application_impl.h"
#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/session_document.h"
#include "app/ui_strips.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// Every insert of `holder` ("inserts" an array) with the slot id.
template <typename Visit> bool forEachInsert(Json& holder, std::string_view slotId, Visit visit) {
    // A missing or non-array "inserts" reports false, as does an array with no matching slot; the
    // return lets callers tell whether any insert was reached.
    const auto inserts = holder.find("inserts");
    if (inserts == holder.end() || !inserts->is_array()) {
        return false;
    }
    bool matched = false;
    for (Json& insert : *inserts) {
        // Every insert with the id is visited, not only the first, so duplicate slot ids all
        // receive the change.
        if (entryId(insert) == slotId) {
            matched = true;
            visit(insert);
        }
    }
    return matched;
}

// Sets one normalized parameter in an insert, as the editor-edit fold does: a "parameters" that
// is missing or not an object becomes an object.
void setInsertParameter(Json& insert, const std::string& key, double value) {
    // operator[] creates "parameters" when absent and this writes in place; in this file it is
    // applied only to the copy made by changedInserts.
    Json& parameters = insert["parameters"];
    if (!parameters.is_object()) {
        parameters = Json::object();
    }
    parameters[key] = value;
}

void planInsertParameter(DocumentEdits& edits, Json& insert, const std::string& key, double value) {
    // Gives the same end state as setInsertParameter but records it in edits, so nothing changes
    // until commit; a non-object "parameters" is replaced whole by a one-member object.
    const auto parameters = insert.find("parameters");
    if (parameters != insert.end() && parameters->is_object()) {
        edits.assign(*parameters, key, value);
    } else {
        edits.assign(insert, "parameters", Json{{key, value}});
    }
}

// A copy of a strip's "inserts" (required) with every insert of the slot id changed by `change`;
// nothing when no insert has the slot id.
template <typename Change>
std::optional<Json> changedInserts(const Json& strip, std::string_view slotId, Change change) {
    // at() throws when the strip has no "inserts"; working on a copy lets the caller compare the
    // result with a client patch before planning anything.
    Json inserts = strip.at("inserts");
    bool matched = false;
    if (inserts.is_array()) {
        for (Json& insert : inserts) {
            if (entryId(insert) == slotId) {
                matched = true;
                change(insert);
            }
        }
    }
    if (!matched) {
        return std::nullopt;
    }
    return inserts;
}

struct ParameterMove {
    std::string nodeId;
    std::string slotId;
    std::uint32_t id = 0;
    // parameterId 42 gives the key "42".
    std::string key; // the id in decimal, as "parameters" objects name it
    double value = 0.0;
};

ParameterMove readParameterMove(const Json& params) {
    ParameterMove move;
    move.nodeId = readString(params, "nodeId");
    move.slotId = readString(params, "slotId");
    const auto id = readUint64(params.at("parameterId"));
    // Ids above UINT32_MAX refuse here, so the later narrowing cast is exact.
    if (!id || *id > UINT32_MAX) {
        refuse("Invalid VST parameter ID");
    }
    move.id = static_cast<std::uint32_t>(*id);
    move.key = std::to_string(*id);
    // Non-numbers, NaN, infinities and values such as 1.5 refuse before any document is touched.
    if (!isFiniteInRange(params.at("value"), 0.0, 1.0)) {
        refuse("Normalized VST value outside [0,1]");
    }
    move.value = params.at("value").get<double>();
    return move;
}

// With a client's patch: the strip's whole "inserts" as the patch states it, which must be the
// held one with only this parameter changed.
void planPatchedParameter(DocumentEdits& edits, Json& uiSession, const ParameterMove& move,
                          const Json& patch) {
    if (!patchNames(patch, move.nodeId, "inserts")) {
        refuse("Invalid plugin UI patch");
    }
    bool found = false;
    forEachUiStrip(uiSession, UiStripWalk::strip, [&](Json& strip) {
        if (entryId(strip) != move.nodeId) {
            return;
        }
        found = true;
        // The expected inserts are rebuilt from the held strip plus this one change, and the patch
        // must equal that exactly, so a patch carrying any other insert edit refuses.
        auto inserts = changedInserts(strip, move.slotId, [&](Json& insert) {
            setInsertParameter(insert, move.key, move.value);
        });
        // A strip without the slot refuses with the same text as a differing patch.
        if (!inserts || *inserts != patchValue(patch)) {
            refuse("Plugin patch changes unrelated settings");
        }
        // Each strip sharing the node id is checked and planned on its own.
        edits.assign(strip, "inserts", std::move(*inserts));
    });
    if (!found) {
        refuse("Shared plugin strip missing");
    }
}

void planUiParameter(DocumentEdits& edits, Json& uiSession, const ParameterMove& move) {
    bool found = false;
    forEachUiStrip(uiSession, UiStripWalk::strip, [&](Json& strip) {
        if (entryId(strip) == move.nodeId) {
            // forEachInsert sits left of ||, so it still plans every matching strip after found is
            // true; one strip holding the slot is enough to pass.
            found = forEachInsert(strip, move.slotId,
                                  [&](Json& insert) {
                                      planInsertParameter(edits, insert, move.key, move.value);
                                  }) ||
                    found;
        }
    });
    if (!found) {
        refuse("Shared plugin slot missing");
    }
}

} // namespace

Json Impl::setVstParameter(const Json& params) {
    checkBaseRevision(params, revision);
    const ParameterMove move = readParameterMove(params);

    DocumentEdits edits;
    const auto given = params.find("uiPatch");
    if (given != params.end()) {
        planPatchedParameter(edits, uiSession, move, *given);
    } else if (!uiSession.is_null()) {
        planUiParameter(edits, uiSession, move);
    }
    // Planned before the engine call, so a malformed entry refuses before audio changes.
    forEachNativeNode(nativeSession, move.nodeId, [&](Json& node) {
        // A native node without the slot is skipped, while a UI strip without it refuses.
        forEachInsert(node, move.slotId, [&](Json& insert) {
            planInsertParameter(edits, insert, move.key, move.value);
        });
    });

    std::string error;
    // If the engine refuses, checkEngine throws before commit, so the documents and revision stay
    // as they were.
    checkEngine(graph.setVstParameter(move.nodeId, move.slotId, move.id, move.value, error), error);
    edits.commit();
    ++revision;
    return updatedReply(revision);
}

Json Impl::getVstParameters(const Json& params) const {
    const std::string slotId = readString(params, "slotId");
    const std::string nodeId = readString(params, "nodeId");
    // Read-only: no base revision check and no revision change; the report comes straight from the
    // engine.
    return graph.insertParametersJson(nodeId, slotId);
}

Json Impl::setInsertBypass(const Json& params) {
    checkBaseRevision(params, revision);
    const std::string nodeId = readString(params, "nodeId");
    const std::string slotId = readString(params, "slotId");
    const bool bypass = params.at("bypass").get<bool>();

    DocumentEdits edits;
    const auto given = params.find("uiPatch");
    bool found = false;
    // This walk runs whether or not a patch was sent; a matching strip without the slot refuses as
    // "Applied plugin missing".
    forEachUiStrip(uiSession, UiStripWalk::strip, [&](Json& strip) {
        if (entryId(strip) != nodeId) {
            return;
        }
        found = true;
        auto inserts =
            changedInserts(strip, slotId, [&](Json& insert) { insert["bypass"] = bypass; });
        if (!inserts) {
            refuse("Applied plugin missing");
        }
        // The patch is optional; when sent it must name the strip's "inserts" and equal the held
        // inserts with only this bypass flag set.
        if (given != params.end() &&
            (!patchNames(*given, nodeId, "inserts") || *inserts != patchValue(*given))) {
            refuse("Bypass patch changes unrelated settings");
        }
        edits.assign(strip, "inserts", std::move(*inserts));
    });
    if (!found) {
        refuse("Shared plugin strip missing");
    }
    forEachNativeNode(nativeSession, nodeId, [&](Json& node) {
        forEachInsert(node, slotId, [&](Json& insert) { edits.assign(insert, "bypass", bypass); });
    });

    std::string error;
    checkEngine(graph.setInsertBypass(nodeId, slotId, bypass, error), error);
    // Commit and the revision step happen only after the engine accepted.
    edits.commit();
    ++revision;
    return updatedReply(revision);
}

} // namespace kestravon::ruvi
