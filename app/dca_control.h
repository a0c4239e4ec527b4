#pragma once
// DCA faders and mutes. A DCA holds no audio of its own: moving it moves the engine gain and
// mute of every member strip to what the member's own fader and all its DCAs add up to.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestravon::ruvi {

class NativeGraphEngine;

// The DCA of the UI document that a patch of `key` on `entityId` moves: the first entry of
// "dcas" with the id, for "level" and "mute" only; null otherwise.
const nlohmann::json* patchedDca(const nlohmann::json& uiSession, std::string_view entityId,
                                 std::string_view key);

// Moves the DCA (`dca`, as patchedDca found it) to `value`: checks the value, plans the DCA and
// its members' effective gains and mutes in both documents, sends each member's gain and mute to
// the engine and commits the plan. A refusal before the engine calls changes nothing; members
// the engine took before a refusal keep their new values.
void applyDcaPatch(nlohmann::json& uiSession, nlohmann::json& nativeSession,
                   NativeGraphEngine& graph, const nlohmann::json& dca, const std::string& entityId,
                   const std::string& key, const nlohmann::json& value);

} // namespace kestravon::ruvi
