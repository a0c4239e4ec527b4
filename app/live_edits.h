#pragma once
// What every live control shares: its refusals, the engine's verdict, its reply, the UI patch a
// client sends along, and the walk over the applied description's nodes.
//
// Every editing method keeps three things in step: the engine's live value, the applied native
// description and the shared UI document. Each checks the whole request and plans its document
// changes first (DocumentEdits), then calls the engine, and commits the plan only once the
// engine took the value; a refusal anywhere changes nothing held.

#include "app/ui_strips.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestravon::ruvi {

// A refusal with the system's fixed text.
[[noreturn]] void refuse(const char* text);
// Throws the engine's own text when it did not accept a value.
void checkEngine(bool accepted, const std::string& error);
// {"updated": true, "revision": revision}.
nlohmann::json updatedReply(std::int64_t revision);

// The "value" of a patch, null when it has none.
const nlohmann::json& patchValue(const nlohmann::json& patch);
// Whether the patch's "entityId" and "key" are these strings.
bool patchNames(const nlohmann::json& patch, std::string_view entityId, std::string_view key);

// Every native node with the id, in description order.
template <typename Visit>
void forEachNativeNode(nlohmann::json& native, std::string_view id, Visit visit) {
    if (!native.is_object()) {
        return;
    }
    const auto nodes = native.find("nodes");
    if (nodes == native.end() || !nodes->is_array()) {
        return;
    }
    for (nlohmann::json& node : *nodes) {
        if (entryId(node) == id) {
            visit(node);
        }
    }
}

} // namespace kestravon::ruvi
