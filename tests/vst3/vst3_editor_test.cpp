/*
 * Checks Vst3Effect's native editor against the "basic" test plug-in and a real X11 window, and
 * then against an installed ZamComp module. The fixture opens a 300 by 200 window and the effect,
 * then looks up two hooks the test plug-in exports: one sets its editor mode and one asks its view
 * to resize. It also takes the probe the plug-in writes what it saw into. Each test picks a mode
 * through openWithMode and then checks refusal texts, the window's recorded fits and border drops,
 * its size, and the sizes in the probe. TearDown closes the editor and puts the mode back to 0.
 */
#include "vst3/vst3_effect.h"

#include "test_plugin_support.h"
#include "x11_test_window.h"

#include <gtest/gtest.h>

#include <glib.h>

#include "pluginterfaces/base/funknown.h"

#include <memory>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace kestravon::ruvi {
namespace {

using testing::testplugBundle;
using testing::testplugProbe;
using testing::testplugSymbol;
using testing::X11TestWindow;

// Turns the default GLib main context without blocking until the deadline passes, sleeping 2 ms
// between turns. The deadline is in microseconds, so 50 ms ends 50000 µs after the start.
void iterateFor(int milliseconds) {
    const gint64 end = g_get_monotonic_time() + milliseconds * 1000;
    while (g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
}

class Vst3Editor : public ::testing::Test {
protected:
    // Any failed ASSERT here ends the test before its body runs. editorMode is asserted because
    // openWithMode and TearDown both call it.
    void SetUp() override {
        window = std::make_unique<X11TestWindow>(300, 200);
        // scripts/test runs every test on a virtual X display: without one this is a failure.
        ASSERT_TRUE(window->opened()) << "no X display";
        std::string error;
        ASSERT_TRUE(effect.open(testplugBundle("basic"), 48000.0, 128, 2, error)) << error;
        editorMode = testplugSymbol<TestplugKnobFn>("basic", "ruviTestplugSetEditorMode");
        resizeView = testplugSymbol<TestplugResizeViewFn>("basic", "ruviTestplugResizeView");
        probe = testplugProbe("basic");
        ASSERT_NE(editorMode, nullptr);
    }
    // The null check covers a SetUp that failed before the symbol lookup.
    void TearDown() override {
        effect.closeEditor();
        if (editorMode != nullptr) {
            editorMode(0);
        }
    }

    // The mode is set before openEditor, so the editor the effect opens behaves by it.
    bool openWithMode(int mode, std::string& error) {
        editorMode(mode);
        return effect.openEditor(window.get(), error);
    }

    std::unique_ptr<X11TestWindow> window;
    Vst3Effect effect;
    TestplugKnobFn editorMode = nullptr;
    TestplugResizeViewFn resizeView = nullptr;
    TestplugProbe* probe = nullptr;
};

TEST_F(Vst3Editor, Refusals) {
    struct Case {
        int mode;
        const char* message;
    };
    // Each of these modes refuses the editor with its own message. resizeEditor then fails,
    // because no editor is open.
    for (const Case c : {Case{2, "VST3 editor does not support this X11 parent."},
                         Case{3, "VST3 editor does not support this X11 parent."},
                         Case{5, "This VST3 effect has no native editor."}}) {
        SCOPED_TRACE(c.mode);
        std::string error;
        EXPECT_FALSE(openWithMode(c.mode, error));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(effect.resizeEditor(400, 300));
    }
    std::string error;
    editorMode(0);
    // A null parent, an effect that was never opened and a destroyed window all give the same
    // parent error.
    EXPECT_FALSE(effect.openEditor(nullptr, error));
    EXPECT_EQ(error, "A valid native parent window is required.");
    Vst3Effect empty;
    EXPECT_FALSE(empty.openEditor(window.get(), error));
    EXPECT_EQ(error, "A valid native parent window is required.");
    window->destroyWindow();
    EXPECT_FALSE(effect.openEditor(window.get(), error));
    EXPECT_EQ(error, "A valid native parent window is required.");
    // The window recorded no fit, so no refusal asked it to change size.
    EXPECT_TRUE(window->fits.empty());
}

TEST_F(Vst3Editor, ResizableViewFollowsTheWindowWithinItsConstraints) {
    std::string error;
    ASSERT_TRUE(openWithMode(0, error)) << error;
    EXPECT_EQ(window->borderDrops, 0);
    // Mode 0 starts the view at 400 by 300, and the window is fitted to it exactly once.
    ASSERT_EQ(window->fits.size(), 1u);
    EXPECT_EQ(window->fits[0], std::make_pair(400, 300));
    EXPECT_EQ(window->size(), std::make_pair(400, 300));

    // A zero width, a 9000 width and an 8193 height are all refused before the plug-in is asked.
    for (auto [width, height] : {std::pair{0, 300}, std::pair{9000, 300}, std::pair{300, 8193}}) {
        // -1 is a sentinel; it survives only if onSize never ran.
        probe->viewOnSizeWidth = -1;
        EXPECT_FALSE(effect.resizeEditor(width, height));
        EXPECT_EQ(probe->viewOnSizeWidth, -1); // the plug-in was not asked
    }
    EXPECT_TRUE(effect.resizeEditor(500, 400));
    EXPECT_EQ(probe->viewOnSizeWidth, 500);
    EXPECT_EQ(window->fits.size(), 1u); // the window already has that size

    // The plug-in allows at most 800 by 600: the window snaps to that.
    EXPECT_TRUE(effect.resizeEditor(1000, 700));
    EXPECT_EQ(probe->viewOnSizeWidth, 800);
    EXPECT_EQ(probe->viewOnSizeHeight, 600);
    EXPECT_EQ(window->fits.back(), std::make_pair(800, 600));
    EXPECT_EQ(window->size(), std::make_pair(800, 600));

    // Once the editor is closed, resizes fail again.
    effect.closeEditor();
    EXPECT_FALSE(effect.resizeEditor(500, 400));
}

TEST_F(Vst3Editor, FixedSizeViewDropsTheBorderAndRefusesResizes) {
    std::string error;
    ASSERT_TRUE(openWithMode(1, error)) << error;
    // In mode 1 the border is dropped once, and every resize request is refused.
    EXPECT_EQ(window->borderDrops, 1);
    EXPECT_FALSE(effect.resizeEditor(500, 400));
}

TEST_F(Vst3Editor, ViewMayResizeItselfWhileAttaching) {
    std::string error;
    ASSERT_TRUE(openWithMode(4, error)) << error;
    // In mode 4 the view calls resizeView during attach. The host answers kResultOk, and both the
    // view and the window end at 640 by 480.
    EXPECT_EQ(probe->resizeViewResult, Steinberg::kResultOk);
    EXPECT_EQ(probe->viewOnSizeWidth, 640);
    EXPECT_EQ(probe->viewOnSizeHeight, 480);
    EXPECT_EQ(window->fits.back(), std::make_pair(640, 480));
    EXPECT_EQ(window->size(), std::make_pair(640, 480));
}

TEST_F(Vst3Editor, ResizeViewOnlyFromTheEditorThread) {
    std::string error;
    ASSERT_TRUE(openWithMode(0, error)) << error;
    // A request made through the plug-in's hook with 1 as the last argument is refused.
    EXPECT_EQ(resizeView(700, 500, 1), Steinberg::kInvalidArgument);
    bool resizedElsewhere = true;
    // The resize from another thread must fail and leave the window at 400 by 300. join() comes
    // before the check, so the flag is read after the thread wrote it.
    std::thread([&] { resizedElsewhere = effect.resizeEditor(500, 400); }).join();
    EXPECT_FALSE(resizedElsewhere);
    EXPECT_EQ(window->size(), std::make_pair(400, 300));
    // On the editor's own thread a zero width is still refused, while 700 by 500 reaches both the
    // view and the window.
    EXPECT_EQ(resizeView(0, 500, 0), Steinberg::kInvalidArgument);
    EXPECT_EQ(resizeView(700, 500, 0), Steinberg::kResultOk);
    EXPECT_EQ(probe->viewOnSizeWidth, 700);
    EXPECT_EQ(window->size(), std::make_pair(700, 500));
}

TEST(ZamEditorIntegration, ZamCompDrawsIntoARealWindow) {
    X11TestWindow window(200, 100);
    ASSERT_TRUE(window.opened()) << "no X display";
#ifdef __SANITIZE_ADDRESS__
    // ZamComp's editor keeps a few allocations of its own past its module's unload; the
    // host side of the editor is leak-checked by the test plug-in's editor tests.
    __lsan::ScopedDisabler pluginEditorLeaks;
#endif
    Vst3Effect comp;
    std::string error;
    // This test needs ZamComp installed under /usr/lib/vst3; the check is that its editor grows
    // the 200 by 100 window.
    ASSERT_TRUE(comp.open("/usr/lib/vst3/ZamComp.vst3", 48000.0, 128, 1, error)) << error;
    ASSERT_TRUE(comp.openEditor(&window, error)) << error;
    const auto [width, height] = window.size();
    EXPECT_GT(width, 200);
    EXPECT_GT(height, 100);
    // The editor paints from its run-loop callbacks only; thirty seconds is an editor that
    // never paints, not one on a busy machine.
    bool painted = false;
    // 600 rounds of 50 ms each bound the wait at thirty seconds. The loop stops at the first round
    // that shows content.
    for (int round = 0; round < 600 && !painted; ++round) {
        iterateFor(50);
        painted = window.showsContent();
    }
    EXPECT_TRUE(painted);
    comp.closeEditor();
    // Gives the main loop a short turn after closing, before comp and then window are destroyed.
    iterateFor(20);
}

} // namespace
} // namespace kestravon::ruvi
