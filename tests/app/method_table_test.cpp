// The page keeps its own copy of two method sets: the methods it may send while the stage
// computer cannot be reached (they only read) and those it refuses to send from a LAN client
// (they need the stage computer). Both are read from the page's source and held against the
// method table, so the page and the core cannot drift apart unseen.

#include "common/method_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kestravon::ruvi {
namespace {

// The page source that declares READ_ONLY and LOCAL_ONLY as `new Set([...])` of string literals.
constexpr const char* kPageMethodSetsFile = "web/src/link/methods.ts";

std::string readPageSource() {
    const std::string path = std::string(RUVI_SOURCE_DIR) + "/" + kPageMethodSetsFile;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The string literals of `const <name> = new Set([...])` (a type argument may follow Set); fails
// the test when the declaration is missing, appears twice or holds anything but string literals.
std::set<std::string> pageSet(const std::string& source, const std::string& name) {
    const std::string declaration = "const " + name + " = new Set";
    const std::size_t at = source.find(declaration);
    if (at == std::string::npos || source.find(declaration, at + 1) != std::string::npos) {
        ADD_FAILURE() << name << " is not declared once in " << kPageMethodSetsFile;
        return {};
    }
    const std::size_t open = source.find("([", at + declaration.size());
    const std::size_t close = source.find(']', open);
    if (open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << name << " is not a Set of a list in " << kPageMethodSetsFile;
        return {};
    }
    std::set<std::string> names;
    for (std::size_t i = open + 2; i < close; ++i) {
        const char c = source[i];
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
            continue;
        }
        const std::size_t end = source.find(c, i + 1);
        if ((c != '"' && c != '\'') || end >= close) {
            ADD_FAILURE() << name << " holds more than string literals: "
                          << source.substr(open, close - open + 1);
            return {};
        }
        names.emplace(source.substr(i + 1, end - i - 1));
        i = end;
    }
    return names;
}

template <typename Pick> std::set<std::string> tableSet(Pick pick) {
    std::set<std::string> names;
    for (const MethodTraits& row : kMethodTable) {
        if (pick(row)) {
            names.emplace(row.name);
        }
    }
    return names;
}

TEST(MethodTable, PageSetsMatchTheTable) {
    const std::string source = readPageSource();
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(pageSet(source, "READ_ONLY"),
              tableSet([](const MethodTraits& m) { return m.effect == MethodEffect::reads; }))
        << "the page's READ_ONLY against the methods that only read";
    EXPECT_EQ(pageSet(source, "LOCAL_ONLY"),
              tableSet([](const MethodTraits& m) { return m.reach == MethodReach::stageComputer; }))
        << "the page's LOCAL_ONLY against the methods that need the stage computer";
}

} // namespace
} // namespace kestravon::ruvi
