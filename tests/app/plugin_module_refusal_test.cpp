// A session that names a library which is no VST3 module, as an insert's "modulePath": through
// "applySession" and through a saved file opened by the loadSession job it is refused with a text
// naming it, none of its code runs, and the console keeps running its current show.

#include "app/session_file_store.h"

#include "app_test_support.h"
#include "job_test_support.h"
#include "session_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::HeadlessConsole;
using testing::insertEntry;
using testing::jobRequest;
using testing::runJob;
using testing::TempFolder;
using testing::toneToMainSession;

// The library's start-up code would end this test process and leave the marker.
TEST(PluginModuleRefusal, AnyOtherLibraryNamedByASessionIsRefusedUnloaded) {
    TempFolder folder;
    const std::string marker = folder.file("loaded.marker");
    ::setenv("RUVI_EXIT_ON_LOAD_MARKER", marker.c_str(), 1);
    const fs::path library = std::string(RUVI_TESTPLUG_DIR) + "/ruvi_exit_on_load.so";
    const fs::path bundle = folder.path() / "Exit.vst3";
    fs::create_directories(bundle / "Contents" / "x86_64-linux");
    fs::copy_file(library, bundle / "Contents" / "x86_64-linux" / "Exit.so");
    fs::copy_file(library, folder.path() / "exit.vst3");

    HeadlessConsole console;
    const Json show =
        toneToMainSession(Json::array({insertEntry("fx", testing::testPluginBundle("basic"))}));
    ASSERT_FALSE(console.applySession(show).is_null());
    const auto keptShow = [&] {
        return console.app->impl().nativeSession.at("nodes")[0].at("inserts")[0].at("modulePath");
    };

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {library, "Refused VST3 module \"" + library.string() +
                      "\": it is not a .vst3 bundle or .vst3 file."},
        {bundle, "Refused VST3 module \"" + (bundle / "Contents/x86_64-linux/Exit.so").string() +
                     "\": it exports no GetPluginFactory."},
        {folder.path() / "exit.vst3", "Refused VST3 module \"" +
                                          (folder.path() / "exit.vst3").string() +
                                          "\": it exports no GetPluginFactory."},
    };
    for (const auto& [path, refusal] : cases) {
        SCOPED_TRACE(path.string());
        const Json session = toneToMainSession(Json::array({insertEntry("fx", path.string())}));
        const std::string applied = console.refusal("applySession", {{"native", session}});
        EXPECT_NE(applied.find(refusal), std::string::npos) << applied;

        const std::string file = folder.file("show.kestavel");
        saveSessionFile(file, {{"native", session},
                               {"uiState", {{"schemaVersion", 2}, {"scenes", Json::array()}}},
                               {"sceneStates", Json::object()}});
        const Json loaded = runJob(*console.app, jobRequest("loadSession", {{"path", file}}, 7));
        EXPECT_EQ(loaded.value("ok", true), false) << loaded.dump();
        EXPECT_NE(loaded.value("error", std::string()).find(refusal), std::string::npos)
            << loaded.dump();

        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(keptShow(), testing::testPluginBundle("basic"));
        EXPECT_FALSE(console.call("status").is_null());
    }
    ::unsetenv("RUVI_EXIT_ON_LOAD_MARKER");
}

} // namespace
} // namespace kestravon::ruvi
