// "setSendLevel": the gain of one prepared send, in the engine, the applied description and, with
// a client's patch, the strip's sends of the shared UI document (whose level floor is the UI
// fader's off position, where the engine's is lower).

#include "app/application_impl.h"
#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/strip_fields.h"
#include "app/ui_strips.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// Upper bound on the sends a shared patch may list.
constexpr std::size_t kMaxPatchSends = 128;

// One requested send change: the source node, the destination and the new engine gain in dB.
struct SendMove {
    std::string nodeId;
    std::string destinationId;
    double gain = 0.0;
};

// Plans the gain of every prepared route of the node to the destination; returns the tap of the
// last one ("postFader" when it names none).
std::string planNativeSend(DocumentEdits& edits, Json& nativeSession, const SendMove& move) {
    // Stays false unless some route of some matching node leads to the destination.
    bool routed = false;
    std::string tap = "postFader";
    // Every native node with the id is visited, and every route to the destination gets the gain,
    // so the tap returned is the last one matched.
    forEachNativeNode(nativeSession, move.nodeId, [&](Json& node) {
        const auto routes = node.find("routes");
        if (routes == node.end() || !routes->is_array()) {
            return;
        }
        for (Json& route : *routes) {
            const Json* destination = findMember(route, "destinationId");
            if (destination == nullptr || *destination != move.destinationId) {
                continue;
            }
            routed = true;
            const Json* routeTap = findMember(route, "tap");
            // A tap that is missing or not a string counts as "postFader".
            tap = routeTap != nullptr && routeTap->is_string() ? routeTap->get<std::string>()
                                                               : std::string("postFader");
            // Only planned here; nothing changes until edits.commit.
            edits.assign(route, "gainDb", move.gain);
        }
    });
    if (!routed) {
        // Refusing here leaves the engine and both documents untouched.
        refuse("Send not in prepared session; apply routing first");
    }
    return tap;
}

// The patch's sends: well formed, and the destination's send says what the engine will play
// through the prepared tap.
void checkPatchSends(const Json& sends, const SendMove& move, const std::string& tap) {
    if (!sends.is_array() || sends.size() > kMaxPatchSends) {
        refuse("Invalid shared sends");
    }
    std::set<std::string_view> seen;
    bool destinationSeen = false;
    for (const Json& send : sends) {
        const Json* bus = findMember(send, "busId");
        const Json* level = findMember(send, "level");
        const Json* pre = findMember(send, "pre");
        const Json* connected = findMember(send, "connected");
        // Each send needs a unique non-empty busId, a level within the UI fader's range and a
        // boolean pre; connected, when present, must be boolean. The seen set views strings owned
        // by sends, which outlives it.
        if (bus == nullptr || !bus->is_string() || bus->get_ref<const std::string&>().empty() ||
            !seen.insert(bus->get_ref<const std::string&>()).second || level == nullptr ||
            !isFiniteInRange(*level, kUiFaderOffDb, kUiFaderMaxDb) || pre == nullptr ||
            !pre->is_boolean() || (connected != nullptr && !connected->is_boolean())) {
            refuse("Invalid shared send value");
        }
        if (*bus != move.destinationId) {
            continue;
        }
        destinationSeen = true;
        const double uiLevel = level->get<double>();
        // A UI level at or below the fader's off position stands for the engine minimum. For
        // example, a level equal to kUiFaderOffDb passes only when the requested gain is exactly
        // kEngineGainMinDb.
        const double asNative = uiLevel <= kUiFaderOffDb ? kEngineGainMinDb : uiLevel;
        if (asNative != move.gain) {
            refuse("Shared/native send gains differ");
        }
        // A raw input tap has no UI form; pre must be true exactly for "preFader", and an
        // explicitly disconnected send is refused.
        if (tap == "rawInput" || pre->get<bool>() != (tap == "preFader") ||
            (connected != nullptr && !connected->get<bool>())) {
            refuse("Send tap or connection changed; apply routing first");
        }
    }
    if (!destinationSeen) {
        refuse("Shared send destination missing");
    }
}

// The strip's sends with the destination's level changed must be the patch's sends.
void planUiSends(DocumentEdits& edits, Json& uiSession, const SendMove& move, const Json& sends) {
    // The reverse of checkPatchSends' mapping: a gain at or below the engine minimum is written as
    // the fader's off level.
    const double uiLevel = move.gain <= kEngineGainMinDb ? kUiFaderOffDb : move.gain;
    bool found = false;
    forEachUiStrip(uiSession, UiStripWalk::strip, [&](Json& strip) {
        if (entryId(strip) != move.nodeId) {
            return;
        }
        found = true;
        // A copy of the strip's sends; at throws when the strip has none.
        Json changed = strip.at("sends");
        bool matched = false;
        if (changed.is_array()) {
            for (Json& send : changed) {
                const Json* bus = findMember(send, "busId");
                if (bus != nullptr && *bus == move.destinationId) {
                    matched = true;
                    send["level"] = uiLevel;
                }
            }
        }
        // The copy, with only the destination's level changed, must equal the patch exactly, so a
        // patch cannot alter other sends.
        if (!matched || changed != sends) {
            refuse("Send patch changes unrelated settings");
        }
        edits.assign(strip, "sends", std::move(changed));
    });
    if (!found) {
        refuse("Shared send source missing");
    }
}

} // namespace

Json Impl::setSendLevel(const Json& params) {
    const auto base = params.find("baseRevision");
    // baseRevision is optional; without it the revision check is skipped.
    if (base != params.end() && !baseRevisionMatches(*base, revision)) {
        refuse("Shared routing changed; refresh before editing a send");
    }
    SendMove move;
    move.nodeId = readString(params, "nodeId");
    move.destinationId = readString(params, "destinationId");
    move.gain = readNumber(params, "gainDb");

    DocumentEdits edits;
    const std::string tap = planNativeSend(edits, nativeSession, move);
    const auto given = params.find("uiPatch");
    if (given != params.end()) {
        // A patch is refused when there is no shared UI document or when it does not name this
        // node's sends.
        if (uiSession.is_null() || !patchNames(*given, move.nodeId, "sends")) {
            refuse("Invalid shared send patch");
        }
        const Json& sends = patchValue(*given);
        checkPatchSends(sends, move, tap);
        planUiSends(edits, uiSession, move, sends);
    }

    std::string error;
    // The engine is set first; the planned edits are committed only after checkEngine returns.
    checkEngine(graph.setSendLevel(move.nodeId, move.destinationId, move.gain, error), error);
    edits.commit();
    // Each applied change advances the revision, which later baseRevision checks compare against.
    ++revision;
    return updatedReply(revision);
}

} // namespace kestravon::ruvi
