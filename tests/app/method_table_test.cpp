// The page keeps its own copy of two method sets: the methods it may send while the stage
// computer cannot be reached (they only read) and those it refuses to send from a LAN client
// (they need the stage computer). Both are read from the page's source and held against the
// method table, so the page and the core cannot drift apart unseen.

#include "common/method_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kestravon::ruvi {
namespace {

// The page source that declares READ_ONLY and LOCAL_ONLY as `new Set([...])` of string literals.
constexpr const char* kPageMethodSetsFile = "web/src/nativebridge.ts";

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

// The string literals of `const <name> = new Set([...])`; fails the test when the declaration is
// missing, appears twice or holds anything but string literals.
std::set<std::string> pageSet(const std::string& source, const std::string& name) {
    const std::regex declaration(
        "(?:export\\s+)?const\\s+" + name +
        "\\s*(?::[^=]*)?=\\s*new\\s+Set\\s*(?:<[^>(]*>)?\\s*\\(\\s*\\[([^\\]]*)\\]");
    auto found = std::sregex_iterator(source.begin(), source.end(), declaration);
    const auto count = std::distance(found, std::sregex_iterator());
    if (count != 1) {
        ADD_FAILURE() << name << " is declared " << count << " times in " << kPageMethodSetsFile;
        return {};
    }
    const std::string body = (*found)[1].str();
    const std::regex literal(R"x("([^"\\]*)"|'([^'\\]*)')x");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), literal);
         it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    const std::string rest = std::regex_replace(body, literal, "");
    EXPECT_TRUE(std::regex_match(rest, std::regex(R"([\s,]*)")))
        << name << " holds more than string literals: " << rest;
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
