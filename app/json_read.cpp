/*
 * Checked readers that turn request members into integers, doubles and strings without the json
 * library's silent wrapping or truncation. readInt64 and readUint64 test the stored kind (unsigned
 * or signed integer) before converting, and readInt32, readRequestId and afterMatches build on
 * readInt64, so a float such as 3.0 never counts as an integer there. baseRevisionMatches alone
 * also accepts floats, truncating them. A failure either yields nothing or throws the library's
 * own type_error, so error replies keep the library's wording.
 */
#include "app/json_read.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kestravon::ruvi {
namespace {

// The library's own wording, which names the type that was sent.
[[noreturn]] void throwNotNumber(const nlohmann::json& value) {
    // 302 is the id the library itself gives type errors, so this message reads like one from its
    // own conversions.
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
}

} // namespace

std::optional<std::int64_t> readInt64(const nlohmann::json& value) noexcept {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 2^63, has no signed form and yields nothing
        // rather than wrapping negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> readUint64(const nlohmann::json& value) noexcept {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // A negative signed value, such as -1, yields nothing instead of wrapping to 2^64-1.
        if (v < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int32_t> readInt32(const nlohmann::json& value) noexcept {
    const auto v = readInt64(value);
    // The range test runs on the 64-bit read, so 4294967296 fits int64 but exceeds int32 and is
    // refused rather than read as 0.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*v);
}

std::int32_t readRequestId(const nlohmann::json& request) {
    if (!request.is_object()) {
        throw std::runtime_error(kInvalidRequestIdText);
    }
    const auto it = request.find("id");
    // An absent id counts as 0; an id that is present but not an integer, such as 1.5 or "1",
    // throws.
    if (it == request.end()) {
        return 0;
    }
    const auto id = readInt32(*it);
    if (!id) {
        throw std::runtime_error(kInvalidRequestIdText);
    }
    return *id;
}

bool baseRevisionMatches(const nlohmann::json& value, std::int64_t revision) {
    if (!value.is_number()) {
        throwNotNumber(value);
    }
    // Integer kinds go through readInt64, so an unsigned value beyond int64 range matches no
    // revision.
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const auto v = readInt64(value);
        return v && *v == revision;
    }
    const double d = value.get<double>();
    // 2^64 as a double; anything at or above it (or negative, or not finite) names no revision.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!std::isfinite(d) || d < 0 || d >= kTwoTo64) {
        return false;
    }
    // The cast truncates toward zero, so 5.9 names revision 5; a negative revision never matches a
    // float.
    const auto truncated = static_cast<std::uint64_t>(d);
    return revision >= 0 && truncated == static_cast<std::uint64_t>(revision);
}

std::string readString(const nlohmann::json& object, const char* key) {
    return object.at(key).get<std::string>();
}

double readNumber(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    if (!value.is_number()) {
        throwNotNumber(value);
    }
    return value.get<double>();
}

bool isFiniteNumber(const nlohmann::json& value) noexcept {
    // get<double> runs only after is_number passes, so booleans and strings give false instead of
    // converting to 1 or throwing.
    return value.is_number() && std::isfinite(value.get<double>());
}

bool isFiniteInRange(const nlohmann::json& value, double low, double high) noexcept {
    if (!isFiniteNumber(value)) {
        return false;
    }
    const double v = value.get<double>();
    // Both bounds are inclusive; NaN and infinities are already out.
    return v >= low && v <= high;
}

const nlohmann::json* findMember(const nlohmann::json& object, const char* key) noexcept {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isRemoteCall(const nlohmann::json& value) noexcept {
    const nlohmann::json* remote = findMember(value, "_remote");
    // Only a real boolean true counts; the string "true" or the number 1 do not.
    return remote != nullptr && remote->is_boolean() && remote->get<bool>();
}

bool afterMatches(const nlohmann::json& value, std::int64_t revision) noexcept {
    // Unlike baseRevisionMatches, a float never matches here, and a non-number gives false instead
    // of throwing.
    const auto v = readInt64(value);
    return v && *v == revision;
}

} // namespace kestravon::ruvi
