/*
 * Checks recorder and device preference objects, throwing through refuse at the first fault and
 * returning nothing when the value passes. Recorder preferences need exactly four members: a mode
 * and a tap from fixed word sets, a boolean mainArmed and a bounded directory string. Device
 * preferences take any subset of known keys, each with its own shape, and their endpoint lists and
 * ids are bounded.
 */
#include "app/preference_checks.h"

#include "app/json_read.h"
#include "app/live_edits.h"
#include "app/local_path.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxRecorderDirectoryBytes = 4096;
// The endpoint lists and ids the device screen keeps, bounded so that no patch can grow the
// shared document.
constexpr std::size_t kMaxDeviceSelections = 64;
constexpr std::size_t kMaxEndpointIdBytes = 1024;

bool hasNulByte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// False when the member is missing or not a string; otherwise true only on an exact match with one
// of the listed words.
bool isStringOf(const Json& object, const char* key, std::initializer_list<const char*> words) {
    const Json* value = findMember(object, key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    for (const char* word : words) {
        if (value->get_ref<const std::string&>() == word) {
            return true;
        }
    }
    return false;
}

bool isEndpointId(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() <= kMaxEndpointIdBytes &&
           !hasNulByte(value.get_ref<const std::string&>());
}

bool isEndpointSelectionList(const Json& value) {
    if (!value.is_array() || value.size() > kMaxDeviceSelections) {
        return false;
    }
    for (const Json& selection : value) {
        if (!selection.is_object()) {
            return false;
        }
        // Any member other than a valid id or a boolean exclusive refuses the whole list.
        for (const auto& [name, member] : selection.items()) {
            const bool known = (name == "id" && isEndpointId(member)) ||
                               (name == "exclusive" && member.is_boolean());
            if (!known) {
                return false;
            }
        }
        // An id is required while exclusive may be absent; its type was already checked in the
        // loop above.
        if (!selection.contains("id")) {
            return false;
        }
    }
    return true;
}

} // namespace

void checkRecorderPreferences(const Json& value) {
    const auto bad = [] { refuse("Invalid recorder preferences"); };
    // With exactly four members and four named checks below, no extra key can pass: a fifth key
    // makes the size 5.
    if (!value.is_object() || value.size() != 4) {
        bad();
    }
    if (!isStringOf(value, "mode", {"multitrack", "stereo"}) ||
        !isStringOf(value, "tap", {"rawInput", "preFader", "postFader"})) {
        bad();
    }
    const Json* armed = findMember(value, "mainArmed");
    const Json* directory = findMember(value, "directory");
    if (armed == nullptr || !armed->is_boolean() || directory == nullptr ||
        !directory->is_string()) {
        bad();
    }
    const std::string& folder = directory->get_ref<const std::string&>();
    if (folder.size() > kMaxRecorderDirectoryBytes || hasNulByte(folder)) {
        bad();
    }
    // An empty directory skips the path conversion; for any other, the converted path is
    // discarded.
    if (!folder.empty()) {
        (void)localPathFromUtf8(folder);
    }
}

void checkDevicePreferences(const Json& value) {
    if (!value.is_object()) {
        refuse("Invalid configuration");
    }
    // No key is required, so an empty object passes, but any unknown key or ill-shaped member is
    // refused.
    for (const auto& [name, member] : value.items()) {
        const bool known =
            ((name == "inputs" || name == "outputs") && isEndpointSelectionList(member)) ||
            (name == "masterOutputId" && isEndpointId(member)) ||
            ((name == "requestedRate" || name == "requestedBlock") && isFiniteNumber(member)) ||
            (name == "autoStart" && member.is_boolean());
        if (!known) {
            refuse("Invalid configuration");
        }
    }
}

} // namespace kestravon::ruvi
