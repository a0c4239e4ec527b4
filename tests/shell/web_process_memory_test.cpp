// The web process's memory under the status events of a stage day: the real page of a 32-strip
// console with audio running, faders moving from the LAN, thousands of status events through the
// real web view at the program's own pace, and the web process (not the program: its own heap is
// bounded by the page-post tests) must stay where it was once warm. Status texts and states
// that the script engine promotes and never collects grew it by 5 to 20 MiB a minute.

#include "shell/shell_program.h"

#include "app/application.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell/request_front.h"
#include "shell_test_support.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Growth allowed over 2500 status events once warm: the flat process moves a few MiB either
// way (+3 on a loaded machine); promoted status texts that are never collected added 16.
constexpr double kWebGrowthBoundMiB = 10;

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST(WebProcessMemorySlow, StatusEventsOfA32StripConsoleLeaveTheWebProcessFlat) {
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
    EXPECT_LT(last - first, kWebGrowthBoundMiB)
        << "the web process grew from " << first << " to " << last << " MiB in "
        << samples.size() * 100 << " status events";
    program.reset();
    runFor(50ms);
}

} // namespace
} // namespace kestravon::ruvi
