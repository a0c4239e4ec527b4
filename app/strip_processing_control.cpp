// "setStripProcessing": a strip's built-in processing (filters, EQ, gate, compressor) as one
// normalized record, in the engine and in both documents.

#include "app/application_impl.h"
#include "app/document_edits.h"
#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/session_document.h"
#include "app/ui_strips.h"

#include "engine/strip_processing.h"

#include <exception>
#include <string>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Impl = Application::Impl;

// Whether a client's patch names the strip and parses to the same normalized record.
bool patchMatches(const Json& patch, const std::string& nodeId, const Json& normalized) {
    // Returns false rather than throwing, so every mismatch surfaces as one refusal message.
    if (!patchNames(patch, nodeId, "stripProcessing")) {
        return false;
    }
    // Both sides pass through the same parse and serialise, so equivalent records written
    // differently compare equal. A patch value that fails to parse counts as a mismatch.
    try {
        return stripProcessingToJson(parseStripProcessing(patchValue(patch))) == normalized;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

Json Impl::setStripProcessing(const Json& params) {
    checkBaseRevision(params, revision);
    const std::string nodeId = readString(params, "nodeId");
    // Parsed and serialised once, so the engine and both documents receive the same normalized
    // record.
    const Json normalized = stripProcessingToJson(parseStripProcessing(params.at("processing")));
    const auto given = params.find("uiPatch");
    if (given != params.end() && !patchMatches(*given, nodeId, normalized)) {
        refuse("Strip UI patch differs from audio");
    }

    DocumentEdits edits;
    // Without a shared UI session, only the native document and the engine change, and no UI strip
    // is required.
    if (!uiSession.is_null()) {
        bool found = false;
        forEachUiStrip(uiSession, UiStripWalk::strip, [&](Json& strip) {
            if (entryId(strip) == nodeId) {
                found = true;
                edits.assign(strip, "stripProcessing", normalized);
            }
        });
        if (!found) {
            refuse("Shared strip missing");
        }
    }
    bool native = false;
    // Every native node the walk yields for this id gets the record.
    forEachNativeNode(nativeSession, nodeId, [&](Json& node) {
        native = true;
        edits.assign(node, "stripProcessing", normalized);
    });
    if (!native) {
        refuse("Native strip missing");
    }

    std::string error;
    // edits.commit and the revision bump come after the engine call and its check.
    checkEngine(graph.setStripProcessing(nodeId, normalized, error), error);
    edits.commit();
    ++revision;
    return updatedReply(revision);
}

} // namespace kestravon::ruvi
