// The web process's memory under the status events of a stage day: the real page of a 32-strip
// console with audio running, faders moving from the LAN, thousands of status events through the
// real web view at the program's own pace. The script engine must give back what each status
// event leaves: status texts and states that it promoted and never collected grew the web
// process by 5 to 20 MiB a minute. Its resident size moves by a dozen MiB either way as the
// allocators keep and return pages, so the bound is read from the engine's own account of its
// heap after each collection (its log, JSC_logGC), which the run below writes beside the test.

#include "shell/shell_program.h"

#include "app/application.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell/request_front.h"
#include "shell_test_support.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The run that drives the page sets this to the log its web process writes.
constexpr const char* kDriveEnv = "RUVI_WEB_MEMORY_RUN";
// Written to the log once the page is warm: the collections after it are judged.
constexpr const char* kWarmMark = "-- warm --";
// The heap a collection may leave above what it left once the page was warm: the 32-strip page
// keeps about 2.4 MiB; kept status texts took it from about 5 to 21 MiB in five minutes.
constexpr double kHeapGrowthBoundMiB = 4;
// The resident size moves a dozen MiB either way by itself; this only catches a runaway.
constexpr double kRssGrowthBoundMiB = 48;

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What the engine left after each collection, per heap, in the order they came, and where the
// warm mark fell in each heap's list.
struct HeapLog {
    std::map<std::string, std::vector<double>> afterMiB;
    std::map<std::string, std::size_t> warmAt;
    int full = 0;
    int young = 0;
};

// One line of the log: "[GC<0x…>: START M 4664kb => FullCollection, …" opens a collection,
// "… => 2320kb, p=…" says what it left; a young collection often says both on one line.
HeapLog readHeapLog(const std::string& path) {
    HeapLog log;
    std::ifstream in(path);
    std::string line;
    bool warm = false;
    while (std::getline(in, line)) {
        if (line.find(kWarmMark) != std::string::npos) {
            warm = true;
            for (const auto& [heap, list] : log.afterMiB) {
                log.warmAt[heap] = list.size();
            }
            continue;
        }
        const std::size_t close = line.find(">: ");
        if (!line.starts_with("[GC<") || close == std::string::npos) {
            continue;
        }
        const std::string heap = line.substr(4, close - 4);
        if (warm && line.find(": START ") != std::string::npos) {
            log.full += line.find("=> FullCollection") != std::string::npos ? 1 : 0;
            log.young += line.find("=> EdenCollection") != std::string::npos ? 1 : 0;
        }
        const std::size_t end = line.find("kb, p=");
        const std::size_t arrow = line.rfind(" => ", end);
        if (end == std::string::npos || arrow == std::string::npos) {
            continue;
        }
        std::vector<double>& list = log.afterMiB[heap];
        if (warm && !log.warmAt.contains(heap)) {
            log.warmAt[heap] = list.size();
        }
        list.push_back(std::strtod(line.c_str() + arrow + 4, nullptr) / 1024.0);
    }
    return log;
}

// Drives the page through a minute of status events, marks the log warm, then five minutes more,
// sampling the web process's resident size (in the child run, whose web process logs its
// collections).
void driveStatusEvents() {
    ASSERT_TRUE(gtkReady()) << "no X display";
    TempFolder folder;

    const Json session = demoConsoleSession(folder.path, 32);

    ScriptedDialogs dialogs;
    RemoteServer server;
    // The page the program ships, drawing every strip and meter.
    auto program = std::make_unique<ShellProgram>(
        demoShellOptions(folder.path, std::string(RUVI_SOURCE_DIR) + "/ui", dialogs, server));
    ASSERT_NE(program->webView(), nullptr);
    const Json started = applyAndStartAudio(*program->front(), session);
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    // The page is up and draws the console once it has had a status event with its strips.
    ASSERT_TRUE(runUntil(
        [&] {
            program->tick();
            return evalInPage(program->webView(),
                              "document.querySelectorAll('.strip[data-strip]').length >= 32") ==
                   Json(true);
        },
        60s))
        << "the page never drew the 32 strips";

    // The page counts the status events it is given, in its own world.
    ASSERT_EQ(evalInPage(program->webView(),
                         "window.statusEvents = 0; window.addEventListener('message', (e) => {"
                         "  if (e.source === window && e.data && e.data.ruviBridge === 'event')"
                         "    window.statusEvents += 1; }); true"),
              Json(true));
    std::vector<std::string> strips;
    for (const Json& channel : session.at("uiState").at("channels")) {
        strips.push_back(channel.at("id").get<std::string>());
    }
    // As on stage: the program's own 100 ms tick posts the status, and four faders move from the
    // LAN with every event the page takes.
    int events = 0;
    const auto run = [&](int count) {
        const int until = events + count;
        while (events < until) {
            const Json seen = evalInPage(program->webView(), "window.statusEvents");
            ASSERT_TRUE(seen.is_number_integer()) << "the page stopped answering";
            if (seen.get<int>() == events) {
                runUntil([] { return false; }, 5ms);
                continue;
            }
            events = seen.get<int>();
            for (int f = 0; f < 4; ++f) {
                const double level = -30.0 + 20.0 * (0.5 + 0.5 * std::sin((events + f * 7) / 10.0));
                program->front()->localRequest(
                    {{"id", 10 + f},
                     {"method", "setParameter"},
                     {"params",
                      {{"nodeId", strips[f]},
                       {"key", "gainDb"},
                       {"value", level},
                       {"uiPatch", {{"entityId", strips[f]}, {"key", "level"}, {"value", level}}}}},
                     {"_remote", true}});
            }
        }
    };
    // A minute to warm up; then the resident size every 100 events for five minutes, and the
    // growth between the medians of the first and the last five samples.
    run(600);
    std::fprintf(stderr, "%s\n", kWarmMark);
    std::fflush(stderr);
    std::vector<double> samples;
    for (int i = 0; i < 30 && !::testing::Test::HasFailure(); ++i) {
        run(100);
        samples.push_back(webProcessesRssMiB());
        ASSERT_GT(samples.back(), 0) << "no web process found";
    }
    ASSERT_EQ(samples.size(), 30U);
    const double first = medianOf({samples.begin(), samples.begin() + 5});
    const double last = medianOf({samples.end() - 5, samples.end()});
    std::printf("%d status events of %zu bytes: web process %.1f -> %.1f MiB\n", events,
                program->front()->statusEventText().size(), first, last);
    EXPECT_LT(last - first, kRssGrowthBoundMiB)
        << "the web process grew from " << first << " to " << last << " MiB in "
        << samples.size() * 100 << " status events";
    program.reset();
    runFor(50ms);
}

// The page is driven in a child run of this test, so that its web process starts with the
// engine's collection log on and writes it to a file of the test's own.
TEST(WebProcessMemorySlow, StatusEventsOfA32StripConsoleLeaveTheScriptHeapFlat) {
    if (std::getenv(kDriveEnv) != nullptr) {
        driveStatusEvents();
        return;
    }
    TempFolder folder;
    const std::string logPath = folder.path + "/web-gc.log";
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    std::vector<std::string> env = {std::string(kDriveEnv) + "=1", "JSC_logGC=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, exe.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run that drove the page failed (its output is above; its log: " << logPath << ")";

    const HeapLog log = readHeapLog(logPath);
    // The page's heap is the one that collected most.
    auto page = std::max_element(log.afterMiB.begin(), log.afterMiB.end(), [](auto& a, auto& b) {
        return a.second.size() < b.second.size();
    });
    ASSERT_NE(page, log.afterMiB.end()) << "the web process logged no collection";
    const std::vector<double>& after = page->second;
    const std::size_t warm = log.warmAt.contains(page->first) ? log.warmAt.at(page->first) : 0;
    ASSERT_GT(after.size(), warm + 5) << "too few collections once warm to judge";
    const double baseline = warm > 0 ? after[warm - 1] : after[warm];
    const double highest = *std::max_element(after.begin() + static_cast<long>(warm), after.end());
    std::printf("script heap once warm: %zu collections (%d full, %d young), %.1f MiB left "
                "before them, at most %.1f MiB left by them\n",
                after.size() - warm, log.full, log.young, baseline, highest);
    EXPECT_LT(highest - baseline, kHeapGrowthBoundMiB)
        << "the page's script heap kept what status events left: " << baseline << " -> " << highest
        << " MiB after its collections";
}

} // namespace
} // namespace kestravon::ruvi
