/*
 * Applies a DCA level or mute patch to both documents and the engine. patchedDca finds the DCA
 * that a patch targets. applyDcaPatch checks the value, stages the DCA entry and every member's
 * effective gain and mute in one DocumentEdits, sends each member to the engine, and commits only
 * at the end. Members are planned with the pending edit passed to effectiveFader, so each is set
 * as it will play once the move lands.
 */
#include "app/dca_control.h"

#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/strip_fields.h"
#include "app/ui_strips.h"

#include "engine/native_graph_engine.h"

#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;

// A member strip's id with the gain and mute it will have after the move.
struct Member {
    std::string id;
    EffectiveFader fader;
};

// Only "level" and "mute" are checked, since patchedDca returns a DCA for no other key. A level
// must be finite and within the UI fader's off-to-max dB range.
void checkDcaValue(const std::string& key, const Json& value) {
    if (key == "level" && !isFiniteInRange(value, kUiFaderOffDb, kUiFaderMaxDb)) {
        refuse("Invalid DCA fader");
    }
    if (key == "mute" && !value.is_boolean()) {
        refuse("Invalid DCA mute");
    }
}

// Plans every member's effective fader, as it plays once the pending move lands, into the
// native nodes; returns the members in the DCA's order.
std::vector<Member> planMembers(DocumentEdits& edits, const Json& uiSession, Json& nativeSession,
                                const Json& dca, const DcaEdit& pending) {
    std::vector<Member> members;
    const Json& listed = dca.at("members");
    // A "members" that is not an array yields no members, so only the DCA entry itself changes.
    if (!listed.is_array()) {
        return members;
    }
    for (const Json& member : listed) {
        // Non-string entries are skipped, but a listed id with no UI strip or no native node
        // refuses the whole patch.
        if (!member.is_string()) {
            continue;
        }
        const std::string& id = member.get_ref<const std::string&>();
        const Json* strip = findLastUiStrip(uiSession, UiStripWalk::member, id);
        if (strip == nullptr) {
            refuse("DCA member strip missing");
        }
        const EffectiveFader fader =
            effectiveFader(uiSession, id, readStripFader(*strip), &pending);
        bool native = false;
        // Every native node with the member's id gets the same gain and mute. `native` records
        // that at least one was found.
        forEachNativeNode(nativeSession, id, [&](Json& node) {
            native = true;
            edits.assign(node, "gainDb", fader.gainDb);
            edits.assign(node, "mute", fader.mute);
        });
        if (!native) {
            refuse("Native DCA member missing");
        }
        members.push_back({id, fader});
    }
    return members;
}

} // namespace

// Only the first "dcas" entry with the id is returned.
const Json* patchedDca(const Json& uiSession, std::string_view entityId, std::string_view key) {
    const Json* dcas = findMember(uiSession, "dcas");
    if (dcas == nullptr || !dcas->is_array() || (key != "level" && key != "mute")) {
        return nullptr;
    }
    for (const Json& entry : *dcas) {
        if (entryId(entry) == entityId) {
            return &entry;
        }
    }
    return nullptr;
}

void applyDcaPatch(Json& uiSession, Json& nativeSession, NativeGraphEngine& graph, const Json& dca,
                   const std::string& entityId, const std::string& key, const Json& value) {
    checkDcaValue(key, value);
    if (!graph.hasGraph()) {
        refuse("Apply a graph before DCA control");
    }
    DocumentEdits edits;
    // Every entry with the id is edited here, not only the first one that patchedDca returned.
    for (Json& entry : uiSession.at("dcas")) {
        if (entryId(entry) == entityId) {
            edits.assign(entry, key, value);
        }
    }
    // The pending edit points at `value`, so `value` must outlive the planning below.
    const DcaEdit pending{entityId, key, &value};
    const std::vector<Member> members = planMembers(edits, uiSession, nativeSession, dca, pending);
    std::string error;
    // Engine calls go in DCA member order. If the engine refuses one, members already sent keep
    // their engine values, while the documents stay unchanged because commit is never reached.
    for (const Member& member : members) {
        checkEngine(graph.setParameter(member.id, "gainDb", member.fader.gainDb, error), error);
        checkEngine(graph.setParameter(member.id, "mute", member.fader.mute ? 1.0 : 0.0, error),
                    error);
    }
    edits.commit();
}

} // namespace kestravon::ruvi
