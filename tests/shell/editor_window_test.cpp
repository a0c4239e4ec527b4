// The plug-in editor window under a virtual X display, with real plug-ins: ZamComp, and the
// project's test plug-in for a view that constrains its size.

#include "shell/gtk_editor_window.h"

#include "app/application.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell/request_front.h"
#include "shell/shell_program.h"
#include "shell_test_support.h"
#include "test_plugin_support.h"
#include "vst3/editor_window.h"
#include "vst3/vst3_effect.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A ceiling for what a loaded machine delays but a working editor window always does: a resize
// reaching the view, a size settling, a first paint.
constexpr auto kEditorCeiling = 30s;

constexpr const char* kEditorTitle = "KESTRAVON RUVI — VST3 editor";

int editorWindowsOnScreen() {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* title = gtk_window_get_title(window);
        if (title != nullptr && std::string(title) == kEditorTitle &&
            gtk_widget_get_visible(GTK_WIDGET(window))) {
            ++count;
        }
    }
    g_list_free(windows);
    return count;
}

constexpr const char* kZamComp = "/usr/lib/vst3/ZamComp.vst3";

// One input strip, with the plug-in as its insert "comp" or with no insert, into the main bus.
Json sessionWith(const std::string& modulePath) {
    Json strip = {{"id", "strip-1"}, {"kind", "input"}};
    if (!modulePath.empty()) {
        strip["inserts"] = {{{"id", "comp"}, {"modulePath", modulePath}}};
    }
    return Json{{"native",
                 {{"format", "kestravon-live-native-0.1"},
                  {"nodes", {strip, {{"id", "main-lr"}, {"kind", "bus"}, {"width", 2}}}}}},
                {"uiState", {{"schemaVersion", 2}, {"scenes", Json::array()}}}};
}

std::pair<int, int> clientSize(GtkWindow* window) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return {width, height};
}

struct EditorFixture : ::testing::Test {
    GtkWidget* owner = nullptr;
    Vst3Effect effect;
    std::unique_ptr<GtkEditorHost> host;

    void SetUp() override {
        ASSERT_TRUE(gtkReady());
        owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(owner), 640, 480);
        gtk_widget_show_all(owner);
        host = std::make_unique<GtkEditorHost>(
            GTK_WINDOW(owner), EditorCalls{[this] { effect.closeEditor(); },
                                           [this](int width, int height) {
                                               return effect.resizeEditor(width, height);
                                           }});
    }
    void TearDown() override {
        host.reset();
        if (owner != nullptr) {
            gtk_widget_destroy(owner);
        }
        runFor(30ms);
    }

    EditorWindow* openIn(std::string& error) {
        EditorWindow* window = host->createEditorWindow(error);
        if (window == nullptr || !effect.openEditor(window, error)) {
            return nullptr;
        }
        host->showEditorWindow();
        return window;
    }
};

TEST_F(EditorFixture, ZamCompShowsInItsOwnWindowAtItsViewsSize) {
#ifdef __SANITIZE_ADDRESS__
    // ZamComp's editor keeps allocations of its own past its module's unload.
    __lsan::ScopedDisabler pluginEditorLeaks;
#endif
    std::string error;
    ASSERT_TRUE(effect.open(kZamComp, 48000.0, 128, 1, error)) << error;
    EditorWindow* window = openIn(error);
    ASSERT_NE(window, nullptr) << error;
    GtkWindow* editor = host->editorGtkWindow();
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(editor)) != FALSE; },
                         kEditorCeiling));
    EXPECT_STREQ(gtk_window_get_title(editor), kEditorTitle);
    EXPECT_EQ(windowClass(editor), "KestravonVstEditor/KestravonVstEditor");
    EXPECT_EQ(gtk_window_get_transient_for(editor), GTK_WINDOW(owner));

    // The window takes the view's own size, not its default 1250 by 870.
    const auto view = firstChildSize(window->x11Window());
    EXPECT_GT(view.first, 100);
    EXPECT_GT(view.second, 50);
    EXPECT_TRUE(runUntil([&] { return clientSize(editor) == view; }, kEditorCeiling))
        << clientSize(editor).first << "x" << clientSize(editor).second;
    // The editor paints from its run-loop callbacks.
    EXPECT_TRUE(runUntil([&] { return distinctColours(editor) > 1; }, kEditorCeiling));

    // Showing again leaves exactly one editor window. Windows are made and destroyed only
    // inside these calls, so no second one can turn up after the count settles.
    effect.closeEditor();
    ASSERT_NE(openIn(error), nullptr) << error;
    EXPECT_TRUE(runUntil([] { return editorWindowsOnScreen() == 1; }, kEditorCeiling))
        << editorWindowsOnScreen() << " editor windows";

    // The window goes with its view closed first.
    host->destroyEditorWindow();
    EXPECT_FALSE(host->hasEditorWindow());
    EXPECT_FALSE(effect.resizeEditor(300, 200)) << "the view must be closed";
    EXPECT_TRUE(runUntil([] { return editorWindowsOnScreen() == 0; }, kEditorCeiling));
}

TEST_F(EditorFixture, AConstrainingViewRefitsTheWindowTheUserDragged) {
    std::string error;
    ASSERT_TRUE(effect.open(testing::testplugBundle("basic"), 48000.0, 128, 2, error)) << error;
    auto* probe = testing::testplugProbe("basic");
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(openIn(error), nullptr) << error;
    GtkWindow* editor = host->editorGtkWindow();
    ASSERT_TRUE(
        runUntil([&] { return clientSize(editor) == std::make_pair(400, 300); }, kEditorCeiling));

    // The user drags the window to 1000 by 700; the view allows at most 800 by 600.
    gtk_window_resize(editor, 1000, 700);
    EXPECT_TRUE(runUntil([&] { return probe->viewOnSizeWidth == 800; }, kEditorCeiling));
    EXPECT_EQ(probe->viewOnSizeHeight, 600);
    EXPECT_TRUE(
        runUntil([&] { return clientSize(editor) == std::make_pair(800, 600); }, kEditorCeiling))
        << clientSize(editor).first << "x" << clientSize(editor).second;

    // A size inside the limits reaches the view unchanged.
    gtk_window_resize(editor, 500, 400);
    EXPECT_TRUE(runUntil([&] { return probe->viewOnSizeWidth == 500; }, kEditorCeiling));
    EXPECT_EQ(probe->viewOnSizeHeight, 400);
    host->destroyEditorWindow();
}

// Through the program: the front's editor path on an applied session with ZamComp.
TEST(EditorThroughTheProgram, ShowVstEditorOpensOneWindowAndCloseTakesItFirst) {
    ASSERT_TRUE(gtkReady());
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler pluginEditorLeaks;
#endif
    TempFolder folder;
    ScriptedDialogs dialogs;
    RemoteServer server;
    ShellProgram program(probeShellOptions(folder.path, dialogs, server));
    RequestFront& front = *program.front();
    const Json applied = front.localRequest(
        {{"id", 1}, {"method", "applySession"}, {"params", sessionWith(kZamComp)}});
    ASSERT_EQ(applied.value("ok", false), true) << applied.dump();

    const Json show = {{"id", 2},
                       {"method", "showVstEditor"},
                       {"params", {{"nodeId", "strip-1"}, {"slotId", "comp"}}}};
    Json reply = front.localRequest(show);
    ASSERT_EQ(reply, Json({{"id", 2}, {"ok", true}, {"result", {{"shown", true}}}}));
    reply = front.localRequest(show);
    ASSERT_EQ(reply.at("ok"), true);
    // The first window has gone. Windows are made only inside a request, so no second one can
    // turn up after the count settles.
    EXPECT_TRUE(runUntil([] { return editorWindowsOnScreen() == 1; }, kEditorCeiling))
        << editorWindowsOnScreen() << " editor windows";

    // Refusals after that keep the user's editor open.
    Json remote = show;
    remote["_remote"] = true;
    EXPECT_EQ(front.localRequest(remote).at("ok"), false);
    EXPECT_EQ(front.localRequest({{"id", 3}, {"method", "showVstEditor"}}).at("ok"), false);
    EXPECT_TRUE(program.editors().hasEditorWindow());
    // An insert that is not there: no window is left behind.
    reply = front.localRequest({{"id", 4},
                                {"method", "showVstEditor"},
                                {"params", {{"nodeId", "strip-1"}, {"slotId", "nothing"}}}});
    EXPECT_EQ(reply, Json({{"id", 4}, {"ok", false}, {"error", "Applied insert missing"}}));
    EXPECT_FALSE(program.editors().hasEditorWindow());

    ASSERT_EQ(front.localRequest(show).at("ok"), true);
    program.requestClose();
    EXPECT_TRUE(program.closed());
    EXPECT_TRUE(runUntil([] { return editorWindowsOnScreen() == 0; }, kEditorCeiling));
}

// When the insert's plug-in goes, the window that showed its editor goes with it: an empty black
// window with no way to close it (no window manager on a stage machine) is what stayed before.
// Whatever the plug-in does with a window of its own: ZamComp destroys its window when its view is
// removed; the test plug-in's view makes none, and here a window made in its place on a connection
// of its own is hidden and kept, as a plug-in that keeps its window for the next open does.
TEST(EditorThroughTheProgram, TheWindowClosesWhenItsPlugInGoes) {
    ASSERT_TRUE(gtkReady());
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler pluginEditorLeaks;
#endif
    struct PlugIn {
        const char* name;
        std::string modulePath;
        bool keepsAWindow;
    };
    const PlugIn plugIns[] = {
        {"ZamComp", kZamComp, false},
        {"a plug-in that keeps its window", testing::testplugBundle("basic"), true},
    };
    struct Road {
        const char* name;
        // Makes the plug-in go; the request's immediate answer must be "ok".
        std::function<Json(RequestFront&, const std::string& folder)> take;
    };
    const Road roads[] = {
        {"audio stopped",
         [](RequestFront& front, const std::string&) {
             return front.localRequest({{"id", 10}, {"method", "stopAudio"}, {"params", {}}});
         }},
        {"a session applied without it",
         [&](RequestFront& front, const std::string&) {
             return front.localRequest(
                 {{"id", 11}, {"method", "applySession"}, {"params", sessionWith("")}});
         }},
        {"another session opened",
         [&](RequestFront& front, const std::string& folder) {
             // The session on disk holds the same insert: opening it still replaces the instance.
             const std::string path = folder + "/other.kestavel";
             Json saved = front.localRequest(
                 {{"id", 12}, {"method", "saveSession"}, {"params", {{"path", path}}}});
             if (!saved.value("ok", false)) {
                 return saved;
             }
             return front.localRequest(
                 {{"id", 13}, {"method", "loadSession"}, {"params", {{"path", path}}}});
         }},
    };
    for (const PlugIn& plugIn : plugIns) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(plugIn.name) + ", " + road.name);
            TempFolder folder;
            ScriptedDialogs dialogs;
            RemoteServer server;
            ShellProgram program(probeShellOptions(folder.path, dialogs, server));
            RequestFront& front = *program.front();
            Json applied = front.localRequest({{"id", 1},
                                               {"method", "applySession"},
                                               {"params", sessionWith(plugIn.modulePath)}});
            ASSERT_EQ(applied.value("ok", false), true) << applied.dump();
            const Json show = {{"id", 2},
                               {"method", "showVstEditor"},
                               {"params", {{"nodeId", "strip-1"}, {"slotId", "comp"}}}};
            ASSERT_EQ(front.localRequest(show).at("ok"), true);
            GtkWindow* editor = program.editors().editorGtkWindow();
            ASSERT_NE(editor, nullptr);
            ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(editor)) != FALSE; },
                                 kEditorCeiling));
            std::optional<KeptPluginWindow> kept;
            if (plugIn.keepsAWindow) {
                ASSERT_TRUE(kept.emplace(editor).made());
            }
            const Json answer = road.take(front, folder.path);
            EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
            EXPECT_TRUE(runUntil(
                [&] {
                    program.tick();
                    return !program.editors().hasEditorWindow() && editorWindowsOnScreen() == 0;
                },
                kEditorCeiling))
                << "the editor window outlived its plug-in";
        }
    }
}

} // namespace
} // namespace kestravon::ruvi
