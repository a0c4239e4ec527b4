#include "vst3/loaded_module.h"
#include "vst3/vst3_effect.h"

#include "test_plugin_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestravon::ruvi {
namespace {

namespace fs = std::filesystem;
using testing::clearTrace;
using testing::testplugBundle;
using testing::testplugLoaded;
using testing::testplugModule;
using testing::traceEvents;

long countOf(const std::vector<std::string>& events, const std::string& event) {
    return std::count(events.begin(), events.end(), event);
}

bool openBasic(Vst3Effect& effect, const std::string& path, std::string& error) {
    return effect.open(path, 48000.0, 128, 2, error);
}

TEST(LoadedModule, InsertsOfOneBundleShareTheModuleAndEntryRunsOnce) {
    clearTrace();
    std::string error;
    {
        Vst3Effect byBundle;
        Vst3Effect byFile;
        Vst3Effect byDottedPath;
        ASSERT_TRUE(openBasic(byBundle, testplugBundle("basic"), error)) << error;
        ASSERT_TRUE(openBasic(byFile, testplugModule("basic"), error)) << error;
        const std::string dotted = testplugBundle("basic") + "/Contents/../Contents/x86_64-linux/" +
                                   "ruvi_testplug_basic.so";
        ASSERT_TRUE(openBasic(byDottedPath, dotted, error)) << error;
        EXPECT_EQ(countOf(traceEvents(), "entry"), 1);
        EXPECT_TRUE(testplugLoaded("basic"));
    }
    // The factory goes before ModuleExit, and the module is unloaded with the last instance.
    const std::vector<std::string> events = traceEvents();
    ASSERT_EQ(events, (std::vector<std::string>{"entry", "factory released", "exit"}));
    EXPECT_FALSE(testplugLoaded("basic"));

    Vst3Effect again;
    ASSERT_TRUE(openBasic(again, testplugBundle("basic"), error)) << error;
    EXPECT_EQ(countOf(traceEvents(), "entry"), 2);
}

TEST(LoadedModule, FailedOpenOfAFreshModuleUnloadsIt) {
    clearTrace();
    Vst3Effect effect;
    std::string error;
    EXPECT_FALSE(effect.open(testplugBundle("no_mono_stereo"), 48000.0, 128, 1, error));
    EXPECT_FALSE(testplugLoaded("no_mono_stereo"));
    EXPECT_EQ(traceEvents(), (std::vector<std::string>{"entry", "factory released", "exit"}));
}

TEST(LoadedModule, RefusedModules) {
    struct Case {
        std::string plugin;
        std::string message;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        // A failed ModuleEntry is freed without ModuleExit.
        {"init_fails", "VST3 module initialization failed.", {"entry"}},
        {"no_classes", "Invalid VST3 factory class count.", {"entry", "factory released", "exit"}},
        {"too_many_classes",
         "Invalid VST3 factory class count.",
         {"entry", "factory released", "exit"}},
        {"controller_only",
         "No VST3 audio-effect class found.",
         {"entry", "factory released", "exit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        clearTrace();
        Vst3Effect effect;
        std::string error;
        EXPECT_FALSE(effect.open(testplugBundle(c.plugin), 48000.0, 128, 2, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(traceEvents(), c.events);
        EXPECT_FALSE(testplugLoaded(c.plugin));
        EXPECT_FALSE(effect.isOpen());
    }
}

TEST(LoadedModule, ModuleWithoutEntryStillExits) {
    clearTrace();
    {
        Vst3Effect effect;
        std::string error;
        ASSERT_TRUE(openBasic(effect, testplugBundle("no_entry"), error)) << error;
    }
    EXPECT_EQ(traceEvents(), (std::vector<std::string>{"factory released", "exit"}));
}

TEST(LoadedModule, ResolvesBundlesAndFiles) {
    const fs::path module = testplugModule("basic");
    EXPECT_EQ(resolveModuleBinary(testplugBundle("basic")), fs::weakly_canonical(module));
    EXPECT_EQ(resolveModuleBinary(module), fs::weakly_canonical(module));

    const fs::path scratch =
        fs::temp_directory_path() / ("ruvi-vst3-resolve-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "Empty.vst3" / "Contents" / "x86_64-linux");
    std::ofstream(scratch / "plain.txt") << "not a module";
    const std::vector<std::string> missing = {
        (scratch / "Absent.vst3").string(),
        (scratch / "Empty.vst3").string(),
        // A trailing separator leaves no bundle name to look for.
        testplugBundle("basic") + "/",
    };
    for (const std::string& path : missing) {
        SCOPED_TRACE(path);
        try {
            resolveModuleBinary(path);
            ADD_FAILURE() << "resolved";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "VST3 module file does not exist.");
        }
    }
    // A regular file is taken only when it is named as a module.
    Vst3Effect effect;
    std::string error;
    EXPECT_FALSE(effect.open((scratch / "plain.txt").string(), 48000.0, 128, 2, error));
    EXPECT_EQ(error, "Refused VST3 module \"" + (scratch / "plain.txt").string() +
                         "\": it is not a .vst3 bundle or .vst3 file.");
    fs::remove_all(scratch);
}

// A copy of `from` with `bytes` written at `offset`.
void copyPatched(const fs::path& from, const fs::path& to, std::streamoff offset,
                 const std::string& bytes) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Nothing but a VST3 module for this machine is ever loaded: a library whose start-up code ends
// the process is refused under every name, from its file alone. Were it loaded, this test
// process would end with it and leave the marker behind.
TEST(LoadedModule, OnlyModulesForThisMachineAreLoaded) {
    const fs::path scratch =
        fs::temp_directory_path() / ("ruvi-vst3-refuse-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path marker = scratch / "loaded.marker";
    ::setenv("RUVI_EXIT_ON_LOAD_MARKER", marker.c_str(), 1);
    const fs::path exiting = RUVI_EXIT_ON_LOAD_LIBRARY;
    const fs::path basic = testplugModule("basic");

    const fs::path exitBundle = scratch / "Exit.vst3" / "Contents" / "x86_64-linux" / "Exit.so";
    copyPatched(exiting, exitBundle, 0, "");
    copyPatched(exiting, scratch / "exit.vst3", 0, "");
    copyPatched(basic, scratch / "arm64.vst3", 18, std::string("\xb7\x00", 2));      // EM_AARCH64
    copyPatched(basic, scratch / "class32.vst3", 4, std::string("\x01", 1));         // ELFCLASS32
    copyPatched(basic, scratch / "executable.vst3", 16, std::string("\x02\x00", 2)); // ET_EXEC
    copyPatched(basic, scratch / "Plain" / "Contents" / "x86_64-linux" / "Plain.so", 0, "");
    std::ofstream(scratch / "text.vst3") << "#!/bin/sh\n";
    // Links are judged by the name a session gives, and what they lead to by its file.
    fs::create_symlink(exiting, scratch / "Evil.vst3");
    fs::create_directories(scratch / "evil-2.0" / "Contents" / "x86_64-linux");
    fs::create_symlink(exiting, scratch / "evil-2.0" / "Contents" / "x86_64-linux" / "EvilKit.so");
    fs::create_directory_symlink(scratch / "evil-2.0", scratch / "EvilKit.vst3");
    fs::create_symlink(basic, scratch / "module-link.so");

    struct Case {
        fs::path path;    // what a session names
        fs::path refused; // what the refusal names
        std::string reason;
    };
    const std::vector<Case> cases = {
        {scratch / "Exit.vst3", fs::weakly_canonical(exitBundle), "it exports no GetPluginFactory"},
        {scratch / "exit.vst3", fs::weakly_canonical(scratch / "exit.vst3"),
         "it exports no GetPluginFactory"},
        {exiting, exiting, "it is not a .vst3 bundle or .vst3 file"},
        {scratch / "arm64.vst3", fs::weakly_canonical(scratch / "arm64.vst3"),
         "it is not built for 64-bit x86"},
        {scratch / "class32.vst3", fs::weakly_canonical(scratch / "class32.vst3"),
         "it is not built for 64-bit x86"},
        {scratch / "executable.vst3", fs::weakly_canonical(scratch / "executable.vst3"),
         "it is not a shared library"},
        {scratch / "text.vst3", fs::weakly_canonical(scratch / "text.vst3"),
         "it is not an ELF shared library"},
        // A plug-in's own binary, but in a folder that is no bundle.
        {scratch / "Plain", scratch / "Plain", "it is not a .vst3 bundle or .vst3 file"},
        // Named as modules, a file link and a bundle link that lead to the exiting library.
        {scratch / "Evil.vst3", fs::weakly_canonical(exiting), "it exports no GetPluginFactory"},
        {scratch / "EvilKit.vst3", fs::weakly_canonical(exiting), "it exports no GetPluginFactory"},
        // A link to a plug-in's own binary, named as no module.
        {scratch / "module-link.so", scratch / "module-link.so",
         "it is not a .vst3 bundle or .vst3 file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        clearTrace();
        EXPECT_FALSE(isVst3Module(c.path));
        Vst3Effect effect;
        std::string error;
        EXPECT_FALSE(openBasic(effect, c.path.string(), error));
        EXPECT_EQ(error, "Refused VST3 module \"" + c.refused.string() + "\": " + c.reason + ".");
        EXPECT_TRUE(traceEvents().empty()) << "module code ran";
        EXPECT_FALSE(fs::exists(marker));
    }

    // The same plug-in loads as a single .vst3 file, as a .vst3 link to a library outside any
    // bundle, and through a bundle link to a versioned folder (as installers lay out ~/.vst3).
    fs::copy_file(basic, scratch / "Single.vst3");
    copyPatched(basic, scratch / "lib" / "libbasic.so", 0, "");
    fs::create_symlink(scratch / "lib" / "libbasic.so", scratch / "Linked.vst3");
    copyPatched(basic, scratch / "basic-1.2" / "Contents" / "x86_64-linux" / "Versioned.so", 0, "");
    fs::create_directory_symlink(scratch / "basic-1.2", scratch / "Versioned.vst3");
    for (const char* name : {"Single.vst3", "Linked.vst3", "Versioned.vst3"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isVst3Module(scratch / name));
        Vst3Effect effect;
        std::string error;
        EXPECT_TRUE(openBasic(effect, (scratch / name).string(), error)) << error;
    }
    ::unsetenv("RUVI_EXIT_ON_LOAD_MARKER");
    fs::remove_all(scratch);
}

TEST(LoadedModule, SearchFoldersFollowHome) {
    const char* saved = std::getenv("HOME");
    const std::string home = saved != nullptr ? saved : "";
    ::setenv("HOME", "/home/stage", 1);
    EXPECT_EQ(vst3SearchFolders(),
              (std::vector<fs::path>{"/home/stage/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"}));
    ::setenv("HOME", "", 1);
    EXPECT_EQ(vst3SearchFolders(), (std::vector<fs::path>{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
    ::unsetenv("HOME");
    EXPECT_EQ(vst3SearchFolders().size(), 2u);
    if (saved != nullptr) {
        ::setenv("HOME", home.c_str(), 1);
    }
}

} // namespace
} // namespace kestravon::ruvi
