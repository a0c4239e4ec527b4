#pragma once
// The device and recorder preferences that the shared document keeps for the stage computer.
// Both throw the system's refusal text; neither changes anything.

#include <nlohmann/json.hpp>

namespace kestravon::ruvi {

// Exactly "mode", "tap", "mainArmed" and "directory"; a non-empty directory must also be a
// usable local path, whose own refusal is then the reply. Else "Invalid recorder preferences".
void checkRecorderPreferences(const nlohmann::json& value);

// An object of the endpoint selections ("inputs", "outputs": lists of {"id", "exclusive"?}),
// the clock master's id, the requested rate and block and the start-up preference; no other
// member. Else "Invalid configuration".
void checkDevicePreferences(const nlohmann::json& value);

} // namespace kestravon::ruvi
