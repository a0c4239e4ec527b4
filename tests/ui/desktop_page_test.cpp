// The console page in the program's own web view, under a virtual X display: the real page
// folder, the real bridge world and the real control core on the virtual tone input and output.
// The page is driven by script in its own world, as a user's clicks would drive it.

#include "shell/shell_program.h"

#include "shell/gtk_editor_window.h"

#include "app/application.h"
#include "app/session_file_store.h"
#include "audio/endpoint_catalogue.h"
#include "audio/virtual_endpoints.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell_test_support.h"
#include "tests/vst3/plugins/test_plugin_memo.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each call builds a new core whose only endpoint provider is the default virtual set, so the
// probe in SetUp and the shell's own core are separate instances.
std::unique_ptr<Application> toneApplication() {
    return std::make_unique<Application>(std::make_shared<EndpointCatalogue>(
        std::vector<std::shared_ptr<AudioEndpointProvider>>{VirtualEndpointSet::makeDefault()}));
}

// `program` is declared last, so it is destroyed before the server, the dialogs and the folder
// whose addresses and path SetUp hands it through ShellOptions.
struct DesktopPage : ::testing::Test {
    TempFolder folder;
    ScriptedDialogs dialogs;
    RemoteServer server;
    std::unique_ptr<ShellProgram> program;

    void SetUp() override {
        // A fatal failure here stops SetUp before any window is built, and gtest then skips the
        // test body.
        ASSERT_TRUE(gtkReady()) << "no X display";
        {
            // The probe lives only inside this block, so it is gone before the shell builds its
            // own core through makeApplication.
            auto probe = toneApplication();
            // What the page asks for first: a core without them fails here, with the reply.
            for (const char* method : {"getControlState", "devices", "startAudio"}) {
                // Each request carries id 1 and no params. Only whether the core reports the
                // method as missing is checked, not whether the call succeeds, so a refused
                // startAudio does not fail the setup.
                const Json reply = probe->handleRequest({{"id", 1}, {"method", method}});
                ASSERT_FALSE(coreMethodMissing(reply)) << method << ": " << reply.dump();
            }
        }
        ShellOptions o;
        o.folder = folder.path;
        // The page is served from the ui folder of the source tree named by the build-time
        // RUVI_SOURCE_DIR.
        o.webRoot = std::string(RUVI_SOURCE_DIR) + "/ui";
        // A factory rather than a core: the shell calls it when it needs one, and each call yields
        // a new Application.
        o.makeApplication = [] { return toneApplication(); };
        // The tests queue answers in `dialogs` (wavAnswers, sessionAnswers) before clicking a
        // control that opens a dialog, and read back how many WAV dialogs were opened.
        o.dialogs = &dialogs;
        o.server = &server;
        program = std::make_unique<ShellProgram>(o);
        // SetUp returns only once the page reports itself online. A fatal assertion inside
        // waitForConsole still counts as a fatal failure of SetUp, so the test body is skipped.
        waitForConsole();
    }

    void TearDown() override {
        // The program is destroyed here, before the fixture's other members, and the thread then
        // sleeps 50 ms before the next test builds its own.
        program.reset();
        runFor(50ms);
    }

    // Every page query goes through here, so its results compare as Json values, as in
    // `eval("...disabled") == Json(false)`.
    Json eval(const std::string& script) { return evalInPage(program->webView(), script); }

    // The ceilings are for what never happens; a busy machine only makes things later.
    bool waitFor(const std::string& condition, std::chrono::milliseconds timeout = 30s) {
        // The `!!( )` wrapper turns any truthy value, such as an element returned by
        // querySelector, into true and any falsy one into false. Only an exact Json(true) ends the
        // wait, so `document.querySelector('[data-draft=in1]')` counts as soon as the element
        // exists.
        return runUntil([&] { return eval("!!(" + condition + ")") == Json(true); }, timeout);
    }

    void click(const std::string& selector) {
        // Json(selector).dump() turns the selector into a quoted script string with its inner
        // quotes escaped, so selectors like `input[aria-label="Bypass in1-fx1"]` survive. A
        // missing or disabled element returns false and fails the assertion instead of doing
        // nothing. The assertion only returns from this helper, so callers that must stop wrap
        // their helpers in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(eval("(() => { const e = document.querySelector(" + Json(selector).dump() +
                       "); if (!e || e.disabled) return false; e.click(); return true; })()"),
                  Json(true))
            << selector;
    }

    void waitForConsole() {
        // The store must exist with revision at least 0, and the connection text must read exactly
        // 'online · bridge'. On failure, the whole body text of the page is printed.
        ASSERT_TRUE(waitFor("window.__ruviStore && window.__ruviStore.revision >= 0 && "
                            "document.querySelector('[data-top=connection]').textContent === "
                            "'online · bridge'",
                            60s)) // a web process starting on a busy machine
            << eval("document.body.innerText").dump();
    }

    // New session from the devices, applied, as an engineer builds the first one.
    void applyTemplate() {
        click("[data-tab=session]");
        click("[data-action=template]");
        // Apply is clicked only once the template's draft for in1 is shown. Success means the
        // store's ui holds exactly one channel; otherwise the session result text is printed.
        ASSERT_TRUE(waitFor("document.querySelector('[data-draft=in1]')"));
        click("[data-action=applySession]");
        ASSERT_TRUE(waitFor("window.__ruviStore.ui && window.__ruviStore.ui.channels.length === 1"))
            << eval("document.querySelector('[data-result=session]').textContent").dump();
    }

    // A WAV file chosen in the Playback screen's dialog, loaded as a background job.
    void loadWavThroughTheDialog(const std::string& wav) {
        click("[data-tab=playback]");
        // The answer is queued before the click that opens the dialog, so the dialog finds it
        // waiting.
        dialogs.wavAnswers.push_back(std::vector<std::string>{wav});
        click("[data-action=loadPlayback]");
        // The load runs as a background job, hence the 60 s ceiling. The page's last error is
        // printed if the file never appears in the list.
        ASSERT_TRUE(waitFor("window.__ruviStore.status.playback.files.length === 1", 60s))
            << eval("window.__ruviStore.lastError").dump();
    }

    // The first strip takes the file's lanes instead of its device, and the session is applied.
    void feedTheFirstStripFrom(const std::string& wav) {
        click("[data-tab=session]");
        // Assigning `value` from script fires no change event, so one is dispatched by hand. The
        // option's value for a file source is the WAV's path.
        eval("(() => { const s = document.querySelector('select[aria-label=\"in1 source kind\"]'); "
             "s.value = " +
             Json(wav).dump() + "; s.dispatchEvent(new Event('change')); })()");
        click("[data-action=applySession]");
        ASSERT_TRUE(waitFor("window.__ruviStore.ui.channels[0].sourceType === 'file'"))
            << eval("document.querySelector('[data-result=session]').textContent").dump();
    }

    double peakDb(const std::string& nodeId) {
        // Math.max(0, ...) yields 0 when no meter matches the node or `meters` is absent, and
        // otherwise the larger of peakL and peakR. A zero or non-number becomes -200; any other
        // peak becomes 20·log10(peak), so 0.5 gives about -6.02 and 0.0316 about -30.
        const Json peak =
            eval("Math.max(0, ...(window.__ruviStore.status.meters || []).filter(m => "
                 "m.nodeId === " +
                 Json(nodeId).dump() + ").map(m => Math.max(m.peakL, m.peakR)))");
        return peak.is_number() && peak.get<double>() > 0 ? 20 * std::log10(peak.get<double>())
                                                          : -200;
    }
};

TEST_F(DesktopPage, TemplateAppliedAndAudioStartedFromThePageReachesTheToneStripsMeter) {
    applyTemplate();
    // The template's first strip takes its first port from the virtual tone input.
    EXPECT_EQ(eval("window.__ruviStore.ui.channels[0].sourcePorts[0].deviceId"),
              "virtual:tone-input");
    click("[data-tab=audio]");
    // This is checked separately so that a disabled Start button is reported as such, before click
    // would fail on it.
    EXPECT_EQ(eval("document.querySelector('[data-action=startAudio]').disabled"), false);
    click("[data-action=startAudio]");
    ASSERT_TRUE(waitFor("document.querySelector('[data-top=audio]').textContent === 'RUNNING'"));
    // The check polls until the in1 meter passes -30 dB, a linear peak of about 0.0316; the last
    // reading is printed on timeout.
    ASSERT_TRUE(runUntil([&] { return peakDb("in1") > -30; }, 30s)) << peakDb("in1");
    // main-lr is read once, without polling, after in1 has already passed.
    EXPECT_GT(peakDb("main-lr"), -30);
    click("[data-tab=mixer]");
    // The mixer is painted once the web view's own snapshot shows it; a busy machine paints it
    // later. The snapshot, not the display: another test's window may lie over this one.
    EXPECT_TRUE(runUntil([&] { return pageColours(program->webView()) > 20; }, 30s))
        << pageColours(program->webView());
    // Only when RUVI_UI_SHOTS names a folder is the main window captured to desktop-mixer.png
    // there. The pixbuf reference taken by gdk_pixbuf_get_from_window is dropped afterwards.
    if (const char* shots = std::getenv("RUVI_UI_SHOTS")) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(program->mainWindow()));
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                       gdk_window_get_height(window));
        ASSERT_NE(pixels, nullptr);
        gdk_pixbuf_save(pixels, (std::string(shots) + "/desktop-mixer.png").c_str(), "png", nullptr,
                        nullptr);
        g_object_unref(pixels);
    }

    // Starting again is refused, and the refusal shows in the system's own words.
    click("[data-action=startAudio]");
    // The second click itself must pass, so Start stays enabled while audio runs and the refusal
    // comes back from the core. Its text is compared word for word.
    EXPECT_TRUE(waitFor("document.querySelector('[data-refusal=audio] [data-refusal-text]')."
                        "textContent === 'Audio already running; stop before device "
                        "reconfiguration'"));
}

// What the stage computer would refuse is said before the touch: the recording folder while
// audio runs, the live controls once Stop audio has cleared the graph.
TEST_F(DesktopPage, ControlsThatWouldBeRefusedAreDisabledWithTheirReason) {
    applyTemplate();
    click("[data-tab=audio]");
    click("[data-action=startAudio]");
    ASSERT_TRUE(waitFor("document.querySelector('[data-top=audio]').textContent === 'RUNNING'"));
    click("[data-tab=recording]");
    ASSERT_TRUE(
        waitFor("document.querySelector('input[aria-label=\"Recording folder\"]').disabled"));
    // This lock text is shown beside the disabled folder input while audio runs.
    EXPECT_EQ(eval("document.querySelector('[data-lock=recorder]').textContent"),
              "Stop audio to change the recording folder or mode");
    EXPECT_EQ(eval("document.querySelector('[data-action=saveRecorderPrefs]').disabled"), true);
    // getAttribute returns text, so the fader's state is compared as the string "false", not a
    // boolean.
    EXPECT_EQ(eval("document.querySelector('.strip[data-strip=in1] .fader')"
                   ".getAttribute('aria-disabled')"),
              "false");

    click("[data-tab=audio]");
    click("[data-action=stopAudio]");
    ASSERT_TRUE(waitFor("document.querySelector('[data-top=audio]').textContent === 'STOPPED'"));
    // Once stopped, the mix lock replaces the recorder lock, and the strip's fader and mute become
    // unusable.
    ASSERT_TRUE(waitFor("document.querySelector('[data-lock=mix]').textContent === "
                        "'Start audio to change the mix'"));
    EXPECT_EQ(eval("document.querySelector('.strip[data-strip=in1] .fader')"
                   ".getAttribute('aria-disabled')"),
              "true");
    EXPECT_EQ(eval("document.querySelector('.strip[data-strip=in1] .tog.mute').disabled"), true);
    click("[data-tab=recording]");
    // With audio stopped, the folder input is enabled again.
    EXPECT_TRUE(
        waitFor("!document.querySelector('input[aria-label=\"Recording folder\"]').disabled"));
}

TEST_F(DesktopPage, AutoStartPreferenceStartsAudioWhenTheConsoleOpens) {
    applyTemplate();
    click("[data-tab=audio]");
    ASSERT_TRUE(waitFor("document.querySelector('[data-device=\"virtual:output\"]')"));
    // The box is ticked by assigning `checked` rather than by a click. The script returns the
    // value read back, which must be true before Save is pressed.
    ASSERT_EQ(eval("(() => { const c = document.querySelector('input[aria-label=\"Start audio when "
                   "the page loads\"]'); c.checked = true; return c.checked; })()"),
              Json(true));
    click("[data-action=saveDevicePrefs]");
    ASSERT_TRUE(waitFor("window.__ruviStore.ui.device.autoStart === true"));
    // Saving the preference does not start audio by itself; audio is still stopped before the
    // reload.
    EXPECT_EQ(eval("window.__ruviStore.status.audio.running"), false);

    // The reloaded page, not the one before it: the marker goes with the old page.
    eval("window.beforeReload = true; location.reload()");
    // The reloaded page has a fresh window object, so `beforeReload` is undefined only there. The
    // old page would pass waitForConsole too.
    ASSERT_TRUE(waitFor("window.beforeReload === undefined", 60s));
    waitForConsole();
    // No control is clicked on the new page; audio runs from the saved preference alone.
    ASSERT_TRUE(waitFor("window.__ruviStore.status.audio.running === true"));
    ASSERT_TRUE(runUntil([&] { return peakDb("in1") > -30; }, 30s));
}

TEST_F(DesktopPage, InsertFromThePluginListOpensItsEditorBypassesAndListsItsParameters) {
    applyTemplate();
    click("[data-action=plugins]");
    // The test needs this VST3 module installed at this path, since it waits for the module's
    // option in in1's insert list.
    const std::string module = "/usr/lib/vst3/ZamCompX2.vst3";
    ASSERT_TRUE(
        waitFor("document.querySelector('select[aria-label=\"in1 add insert\"] option[value=\"" +
                module + "\"]')"))
        << eval("document.querySelector('[data-result=session]').textContent").dump();
    // Same pattern as the source select: the value is set to the module path and the change event
    // is dispatched by hand.
    eval("(() => { const s = document.querySelector('select[aria-label=\"in1 add insert\"]'); "
         "s.value = " +
         Json(module).dump() + "; s.dispatchEvent(new Event('change')); })()");
    // A chip in in1's draft shows that the insert was added before Apply.
    ASSERT_TRUE(waitFor("document.querySelector('[data-draft=in1] .chip')"));
    click("[data-action=applySession]");
    ASSERT_TRUE(waitFor("window.__ruviStore.ui.channels[0].inserts.length === 1"))
        << eval("document.querySelector('[data-result=session]').textContent").dump();

    // Clicking the strip name shows the strip's inserts, where in1-fx1 appears once the session is
    // applied.
    click(".strip[data-strip=in1] .strip-name");
    ASSERT_TRUE(waitFor("document.querySelector('[data-insert=\"in1-fx1\"]')"));
    click("[data-insert=\"in1-fx1\"] [data-action=getVstParameters]");
    EXPECT_TRUE(waitFor("document.querySelectorAll('.vst-params input[type=range]').length > 3"));
    // The first continuous parameter: a stepped one would snap the value to its steps.
    eval("(() => { const r = document.querySelector('.vst-params "
         "input[type=range][step=\"0.001\"]:not(:disabled)'); r.value = '0.25'; "
         "r.dispatchEvent(new Event('input')); })()");
    // Success means the value written through the input event has reached the store's parameter
    // map for the insert. Both the map and the page errors are printed otherwise.
    EXPECT_TRUE(waitFor(
        "Object.values(window.__ruviStore.ui.channels[0].inserts[0].parameters).includes(0.25)"))
        << eval("JSON.stringify(window.__ruviStore.ui.channels[0].inserts[0].parameters)").dump()
        << eval("JSON.stringify(window.__ruviStore.errors)").dump();

    // The error count taken here serves as the baseline: it must be 0 now, and neither bypass nor
    // opening the editor may add to it.
    const Json errors = eval("window.__ruviStore.errors.length");
    EXPECT_EQ(errors, 0) << eval("JSON.stringify(window.__ruviStore.errors)").dump();
    click("input[aria-label=\"Bypass in1-fx1\"]");
    EXPECT_TRUE(waitFor("window.__ruviStore.ui.channels[0].inserts[0].bypass === true"));
    EXPECT_EQ(eval("window.__ruviStore.errors.length"), errors);

    click("[data-insert=\"in1-fx1\"] [data-action=showVstEditor]");
    // The editor opens asynchronously, so the shell's editor registry is polled.
    EXPECT_TRUE(runUntil([&] { return program->editors().hasEditorWindow(); }, 30s));
    EXPECT_EQ(eval("window.__ruviStore.errors.length"), errors)
        << eval("window.__ruviStore.lastError").dump();
}

TEST_F(DesktopPage, WavFilesLoadThroughTheDialogFeedAStripAndPlay) {
    const std::string wav = folder.path + "/tone440.wav";
    // sox writes a 3 s, 48 kHz, stereo, 24-bit, 440 Hz sine at amplitude 0.5, a peak of about -6
    // dBFS. std::system returns 0 only when the command succeeds.
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 -b 24 " + wav + " synth 3 sine 440 vol 0.5").c_str()),
        0);
    applyTemplate();
    // Without ASSERT_NO_FATAL_FAILURE, a failed assertion inside the helper would let the test run
    // on.
    ASSERT_NO_FATAL_FAILURE(loadWavThroughTheDialog(wav));
    // Exactly one file dialog was opened for the one load.
    EXPECT_EQ(dialogs.wavDialogs, 1);
    EXPECT_TRUE(
        waitFor("document.querySelector('[data-file]') && "
                "document.querySelector('[data-file]').textContent.includes('tone440.wav')"));
    EXPECT_TRUE(waitFor("window.__ruviStore.status.controlJob.method === 'loadPlayback' && "
                        "window.__ruviStore.status.controlJob.phase === 'complete'"));

    ASSERT_NO_FATAL_FAILURE(feedTheFirstStripFrom(wav));
    click("[data-tab=audio]");
    click("[data-action=startAudio]");
    ASSERT_TRUE(waitFor("window.__ruviStore.status.audio.running === true"))
        << eval("window.__ruviStore.lastError").dump();
    click("[data-tab=playback]");
    click("[data-action=playPlayback]");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.playback.playing === true"));
    // The -12 dB threshold is stricter than the -30 used for the tone input and still below the
    // file's -6 dB peak.
    EXPECT_TRUE(runUntil([&] { return peakDb("in1") > -12; }, 30s)) << peakDb("in1");
    click("[data-action=stopPlayback]");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.playback.playing === false"));
}

// Loading WAV files makes the page apply the session again before audio can start; that Apply
// keeps what each plug-in holds beyond its parameters and the session's block size, and the
// next save writes them.
TEST_F(DesktopPage, AnApplyAfterLoadingWavFilesKeepsPluginStateAndBlockSizeInTheSavedFile) {
    applyTemplate();
    // `local` sends requests straight to the in-process core, bypassing the page, and expects
    // "ok": true. It uses EXPECT, so a refused call does not stop the test.
    Application& app = *program->application();
    const auto local = [&](const std::string& method, const Json& params) {
        const Json reply = app.handleRequest({{"id", 1}, {"method", method}, {"params", params}});
        EXPECT_EQ(reply.value("ok", false), true) << method << ": " << reply.dump();
        return reply;
    };
    const std::string scratch = folder.path + "/scratch.kestavel";
    // Saves the core's session to a scratch file and returns the "native" part as read back from
    // disk.
    const auto savedNative = [&] {
        local("saveSession", {{"path", scratch}});
        return loadSessionFile(scratch).at("native");
    };
    // Returns a reference into the Json, so edits through it change the session; it throws if no
    // node has id "in1".
    const auto in1Of = [](Json& native) -> Json& {
        for (Json& node : native.at("nodes")) {
            if (node.at("id") == "in1") {
                return node;
            }
        }
        throw std::runtime_error("no in1");
    };

    // The engineer's session as it stands: in1 holds a plug-in whose state keeps a note beside
    // its parameters, and the session opens plug-ins for 128-frame blocks.
    const std::string module = std::string(RUVI_TESTPLUG_DIR) + "/ruvi_testplug_memo.vst3";
    // The page's ui state is copied out as a JSON string and parsed here, so the insert can be
    // added to it.
    Json ui = Json::parse(eval("JSON.stringify(window.__ruviStore.ui)").get<std::string>());
    ui["channels"][0]["inserts"] = Json::array({{{"id", "in1-fx1"},
                                                 {"modulePath", module},
                                                 {"enabled", true},
                                                 {"bypass", false},
                                                 {"parameters", Json::object()}}});
    // The native session gets the same insert, and 128-frame blocks; both are applied together
    // with the ui state.
    Json native = savedNative();
    in1Of(native)["inserts"] = Json::array(
        {{{"id", "in1-fx1"}, {"modulePath", module}, {"enabled", true}, {"bypass", false}}});
    native["maximumBlock"] = 128;
    local("applySession", {{"native", native}, {"uiState", ui}});
    // Saving again yields the plug-in's stateHex. A memo is written into that state, and the
    // session is reapplied with the native part only.
    Json withState = savedNative();
    Json& insert = in1Of(withState)["inserts"][0];
    insert["stateHex"] =
        testing::stateWithMemo(insert.at("stateHex").get<std::string>(), "mix notes");
    local("applySession", {{"native", withState}});
    // The page sees the applied insert only through the store, so the test waits for it there
    // before going on.
    ASSERT_TRUE(waitFor("window.__ruviStore.ui.channels[0].inserts?.length === 1"));

    const std::string wav = folder.path + "/backing.wav";
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 -b 24 " + wav + " synth 2 sine 440 vol 0.5").c_str()),
        0);
    ASSERT_NO_FATAL_FAILURE(loadWavThroughTheDialog(wav));
    // The Apply inside this helper is the one under test; it must keep the memo and the 128-frame
    // block size.
    ASSERT_NO_FATAL_FAILURE(feedTheFirstStripFrom(wav));

    const std::string session = folder.path + "/show.kestavel";
    // The answer for the save dialog is queued before Save is clicked.
    dialogs.sessionAnswers.push_back(session);
    click("[data-action=saveSession]");
    ASSERT_TRUE(
        waitFor("document.querySelector('[data-result=session]').textContent.startsWith('Saved')"))
        << eval("document.querySelector('[data-result=session]').textContent").dump();
    Json saved = loadSessionFile(session).at("native");
    // The saved file must still hold the block size, the module, the memo and the file source set
    // after the WAV load.
    EXPECT_EQ(saved.at("maximumBlock"), 128);
    const Json& kept = in1Of(saved).at("inserts").at(0);
    EXPECT_EQ(kept.at("modulePath"), module);
    EXPECT_EQ(testing::memoOfState(kept.at("stateHex").get<std::string>()), "mix notes");
    EXPECT_EQ(in1Of(saved).at("source").at("kind"), "file");
}

// The controls of every remaining method, each reaching the stage computer and answered "ok".
TEST_F(DesktopPage, EveryOtherMethodRunsFromItsControl) {
    applyTemplate();
    const std::string wav = folder.path + "/tone.wav";
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 -b 24 " + wav + " synth 2 sine 440 vol 0.5").c_str()),
        0);
    // This count is the baseline; noErrors compares each later count against it.
    const Json errors = eval("window.__ruviStore.errors.length");
    const auto noErrors = [&] { return eval("window.__ruviStore.errors.length") == errors; };

    click(".strip[data-strip=in1] .strip-name");
    // Toggling HPF on in1's strip must reach the core's ui state as enabled.
    click("input[aria-label=HPF]");
    ASSERT_TRUE(
        waitFor("window.__ruviStore.ui.channels[0].stripProcessing?.hpf?.enabled === true"));

    click("[data-tab=audio]");
    click("[data-action=capabilities]");
    EXPECT_TRUE(waitFor("document.querySelector('.caps').textContent.includes('Native engine')"));
    click("[data-action=startAudio]");
    ASSERT_TRUE(waitFor("window.__ruviStore.status.audio.running === true"));
    click("[data-action=stopAudio]");
    ASSERT_TRUE(waitFor("window.__ruviStore.status.audio.running === false"));

    const std::string session = folder.path + "/show.kestavel";
    click("[data-tab=session]");
    dialogs.sessionAnswers.push_back(session);
    click("[data-action=saveSession]");
    ASSERT_TRUE(
        waitFor("document.querySelector('[data-result=session]').textContent.startsWith('Saved')"))
        << eval("document.querySelector('[data-result=session]').textContent").dump();
    // The same file just saved is loaded back, as a background job.
    dialogs.sessionAnswers.push_back(session);
    click("[data-action=loadSession]");
    ASSERT_TRUE(waitFor("window.__ruviStore.status.controlJob.method === 'loadSession' && "
                        "window.__ruviStore.status.controlJob.phase === 'complete'"));

    click("[data-tab=playback]");
    dialogs.wavAnswers.push_back(std::vector<std::string>{wav});
    click("[data-action=loadPlayback]");
    ASSERT_TRUE(waitFor("window.__ruviStore.status.playback.files.length === 1", 60s));
    // The position is set to frame 24000 (0.5 s at 48 kHz). Either the requested frame or the
    // actual frame may show it first, so either one passes.
    eval("(() => { const s = document.querySelector('input[aria-label=Position]'); s.value = "
         "'24000'; "
         "s.dispatchEvent(new Event('change')); })()");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.playback.requestedFrame === 24000 || "
                        "window.__ruviStore.status.playback.frame === 24000"));
    // A loop end of 1 s at 48000 Hz is 48000 frames, which the status must report once Loop is on.
    eval("(() => { const e = document.querySelector('input[aria-label=\"Loop end (seconds)\"]'); "
         "e.value = '1'; document.querySelector('input[aria-label=Loop]').click(); })()");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.playback.looping === true && "
                        "window.__ruviStore.status.playback.loopEndFrame === 48000"));
    click("[data-action=unloadPlayback]");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.playback.files.length === 0"));

    // The variable is set in the process environment before LAN control is configured, and nothing
    // here unsets it.
    setenv("RUVI_LAN_LOOPBACK_ONLY", "1", 1);
    click("[data-tab=lan]");
    // The port, the enable box and the password are written without events; the configureRemote
    // click then sends them, and the status must report the same port.
    const unsigned port = freeLoopbackPort();
    eval("(() => { document.querySelector('input[aria-label=\"LAN control enabled\"]').checked = "
         "true; "
         "document.querySelector('input[aria-label=Port]').value = '" +
         std::to_string(port) +
         "'; document.querySelector('input[aria-label=\"LAN password\"]').value = 'stage-pass-1'; "
         "})()");
    click("[data-action=configureRemote]");
    EXPECT_TRUE(waitFor("window.__ruviStore.status.remote.enabled === true"));
    EXPECT_EQ(eval("window.__ruviStore.status.remote.port"), port);

    click("[data-tab=diagnostics]");
    click("[data-action=status]");
    click("[data-action=getControlState]");
    // Both diagnostic requests must appear in the page's traffic log with ok replies, exactly one
    // each.
    EXPECT_TRUE(waitFor("window.__ruviStore.traffic.filter(t => t.reply.ok && ['status', "
                        "'getControlState'].includes(t.request.method)).length === 2"));
    // No step of this test may have added a page error; the last error is printed otherwise.
    EXPECT_TRUE(noErrors()) << eval("window.__ruviStore.lastError").dump();
}

} // namespace
} // namespace kestravon::ruvi
