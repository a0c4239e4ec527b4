/*
 * Implements the helpers that editing controls share. A refusal or an engine verdict the engine
 * did not accept becomes std::runtime_error, a successful edit gets a fixed reply, and a client
 * patch is read through findMember lookups.
 */
#include "app/live_edits.h"

#include "app/json_read.h"

#include <stdexcept>

namespace kestravon::ruvi {

void refuse(const char* text) {
    throw std::runtime_error(text);
}

void checkEngine(bool accepted, const std::string& error) {
    if (!accepted) {
        throw std::runtime_error(error);
    }
}

nlohmann::json updatedReply(std::int64_t revision) {
    return {{"updated", true}, {"revision", revision}};
}

const nlohmann::json& patchValue(const nlohmann::json& patch) {
    // A static null, so the returned reference stays valid when the patch has no value.
    static const nlohmann::json kNone;
    const nlohmann::json* value = findMember(patch, "value");
    return value != nullptr ? *value : kNone;
}

bool patchNames(const nlohmann::json& patch, std::string_view entityId, std::string_view key) {
    const nlohmann::json* entity = findMember(patch, "entityId");
    const nlohmann::json* field = findMember(patch, "key");
    return entity != nullptr && entity->is_string() &&
           entity->get_ref<const std::string&>() == entityId && field != nullptr &&
           field->is_string() && field->get_ref<const std::string&>() == key;
}

} // namespace kestravon::ruvi
