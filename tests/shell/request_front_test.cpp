// The native request front on a real Application and a real LAN server, with scripted dialogs.

#include "shell/request_front.h"

#include "app/application.h"
#include "remote/remote_server.h"
#include "shell/remote_settings.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;

struct FrontFixture : ::testing::Test {
    std::unique_ptr<Application> app = headlessApplication();
    ScriptedDialogs dialogs;
    CountingEditorHost editors;
    RemoteServer server;
    std::vector<std::string> lanMethods;
    RequestFront front{*app,
                       dialogs,
                       editors,
                       server,
                       [this](const Json& request) {
                           // Enough of a control state for a login to be issued a token.
                           lanMethods.push_back(request.value("method", std::string()));
                           return Json{{"id", request.value("id", 0)},
                                       {"ok", true},
                                       {"result",
                                        {{"revision", 1},
                                         {"status", Json::object()},
                                         {"uiState", {{"strips", Json::array()}}}}}};
                       },
                       FrontConfig{probeWebRoot(), true}};

    Json call(const Json& request) { return front.localRequest(request); }
};

// Each text fails before its method is read: the id is a string, one past the largest signed
// 32-bit value (2147483648), one below the smallest (-2147483649), or a fraction, or the request
// is an array, a string or null. With no id it can trust, the front answers every one with id 0
// and the same error.
TEST_F(FrontFixture, UnreadableRequestsAreAnsweredWithIdZero) {
    const Json refused = {{"id", 0}, {"ok", false}, {"error", "Invalid request id"}};
    for (const char* text :
         {R"({"id": "1", "method": "status"})",
          R"({"id": 2147483648, "method": "configureRemote"})",
          R"({"id": -2147483649, "method": "showVstEditor"})",
          R"({"id": 0.5, "method": "saveSession"})", R"([1, 2])", R"("status")", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(call(Json::parse(text)), refused);
    }
    // None of these requests opened a dialog, though saveSession would otherwise ask for a file,
    // so the refusal comes before any method runs.
    EXPECT_EQ(dialogs.saveDialogs + dialogs.openDialogs + dialogs.wavDialogs, 0);
    // A method that is not a string is an error reply that keeps the id.
    const Json reply = call({{"id", 9}, {"method", 12}});
    EXPECT_EQ(reply.at("id"), 9);
    EXPECT_EQ(reply.at("ok"), false);
    // Only the presence of an error text is checked here, not its wording.
    EXPECT_FALSE(reply.at("error").get<std::string>().empty());
}

TEST_F(FrontFixture, ConfigureRemoteRefusesBadSettingsInOrder) {
    // `words` is the one message for a password whose length is out of range, and also for a blank
    // password when no server is running on that port.
    const std::string words = "Enter at least 8 characters, up to 256 UTF-8 bytes; leave blank "
                              "only to keep the enabled server on the same port";
    struct Case {
        Json params;
        std::string error;
    };
    // Each case passes every earlier check and fails exactly one, which pins the order: enabled
    // (missing or not a bool), then port (1023 and 65536 just outside the range, 8080.5 and "8080"
    // not integers, or missing), then password (missing or not a string), then length. Seven
    // characters is one short, 257 bytes is one over, and "" is refused because nothing is running
    // yet.
    const Case cases[] = {
        {Json::array(), "Choose whether LAN control is enabled"},
        {{{"enabled", "yes"}, {"port", 8080}}, "Choose whether LAN control is enabled"},
        {{{"enabled", true}, {"port", 1023}, {"password", "12345678"}},
         "Use a port from 1024 to 65535"},
        {{{"enabled", true}, {"port", 65536}, {"password", "12345678"}},
         "Use a port from 1024 to 65535"},
        {{{"enabled", true}, {"port", 8080.5}, {"password", "12345678"}},
         "Use a port from 1024 to 65535"},
        {{{"enabled", true}, {"port", "8080"}, {"password", "12345678"}},
         "Use a port from 1024 to 65535"},
        {{{"enabled", true}, {"password", "12345678"}}, "Use a port from 1024 to 65535"},
        {{{"enabled", true}, {"port", 8080}}, "Enter a password with at least 8 characters"},
        {{{"enabled", true}, {"port", 8080}, {"password", 12345678}},
         "Enter a password with at least 8 characters"},
        {{{"enabled", true}, {"port", 8080}, {"password", "1234567"}}, words},
        {{{"enabled", true}, {"port", 8080}, {"password", std::string(257, 'p')}}, words},
        {{{"enabled", true}, {"port", 8080}, {"password", ""}}, words},
    };
    for (const Case& c : cases) {
        // Cutting the dump at 80 characters keeps the 257-byte password from filling the trace.
        SCOPED_TRACE(c.params.dump().substr(0, 80));
        EXPECT_EQ(call({{"id", 4}, {"method", "configureRemote"}, {"params", c.params}}),
                  Json({{"id", 4}, {"ok", false}, {"error", c.error}}));
    }
    // After every refusal the server is still off, so a refused configureRemote started nothing.
    EXPECT_EQ(server.status().at("enabled"), false);
    // A LAN client cannot change the LAN settings, whatever it sends.
    EXPECT_EQ(
        call({{"id", 5},
              {"method", "configureRemote"},
              {"_remote", true},
              {"params", {{"enabled", false}}}}),
        Json({{"id", 5}, {"ok", false}, {"error", "Configure LAN control on the stage computer"}}));
}

// One server goes through four steps in order: started, kept with its token, refused a move to
// another port, restarted with a new password, then stopped.
TEST_F(FrontFixture, ConfigureRemoteRestartsKeepsAndStops) {
    const unsigned port = freeLoopbackPort();
    const std::string password(256, 'k'); // the longest accepted, in bytes
    Json reply = call({{"id", 1},
                       {"method", "configureRemote"},
                       {"params", {{"enabled", true}, {"port", port}, {"password", password}}}});
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    EXPECT_EQ(reply.at("result").at("enabled"), true);
    EXPECT_EQ(reply.at("result").at("port"), port);
    EXPECT_EQ(reply.at("result").at("loopbackOnly"), true);

    const std::string token = curlLogin(port, password);
    ASSERT_EQ(token.size(), 64u);
    // This status call is the first that reaches the fixture's LAN handler and lands in
    // lanMethods.
    EXPECT_EQ(curlPost(port, "/api/rpc", R"({"id": 3, "method": "status"})", token).status, 200);

    // A blank password on the running port keeps the server and the token it issued.
    reply = call({{"id", 2},
                  {"method", "configureRemote"},
                  {"params", {{"enabled", true}, {"port", port}, {"password", ""}}}});
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    EXPECT_EQ(curlPost(port, "/api/rpc", R"({"id": 4, "method": "status"})", token).status, 200);
    // ...but not on another port.
    reply = call({{"id", 3},
                  {"method", "configureRemote"},
                  {"params", {{"enabled", true}, {"port", port + 1}, {"password", ""}}}});
    // A blank password cannot move the server to port + 1. The reply fails, and the server stays
    // up on its first port.
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_EQ(server.status().at("enabled"), true);

    // A new password restarts: the old token is gone.
    reply = call({{"id", 4},
                  {"method", "configureRemote"},
                  {"params", {{"enabled", true}, {"port", port}, {"password", "another-one"}}}});
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    // The restart dropped the first token, so the call is refused with 401 before it reaches the
    // handler.
    EXPECT_EQ(curlPost(port, "/api/rpc", R"({"id": 5, "method": "status"})", token).status, 401);
    EXPECT_EQ(curlLogin(port, "another-one").size(), 64u);
    // Two status calls reached the handler: id 3 and id 4, both made with the first token. Id 5
    // stopped at the 401, so it is not counted.
    EXPECT_EQ(std::count(lanMethods.begin(), lanMethods.end(), "status"), 2);

    reply = call({{"id", 5}, {"method", "configureRemote"}, {"params", {{"enabled", false}}}});
    // Disabling answers with the server's own status as the result.
    EXPECT_EQ(reply, Json({{"id", 5}, {"ok", true}, {"result", server.status()}}));
    EXPECT_EQ(server.status().at("enabled"), false);
}

// This front passes only the web root to FrontConfig. Its loopbackOnly reply comes from the
// environment variable alone, which is set just for the one call.
TEST_F(FrontFixture, TheEnvironmentSwitchMakesEveryEnableLoopbackOnly) {
    RequestFront open{*app,
                      dialogs,
                      editors,
                      server,
                      [](const Json&) { return Json::object(); },
                      FrontConfig{probeWebRoot()}};
    const unsigned port = freeLoopbackPort();
    const Json settings = {{"enabled", true}, {"port", port}, {"password", "12345678"}};
    ::setenv("RUVI_LAN_LOOPBACK_ONLY", "1", 1);
    const Json reply = open.localRequest({{"method", "configureRemote"}, {"params", settings}});
    ::unsetenv("RUVI_LAN_LOOPBACK_ONLY");
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    EXPECT_EQ(reply.at("result").at("loopbackOnly"), true);
    // The variable was removed right after the call, so reading it now gives false and nothing
    // leaks into later tests.
    EXPECT_FALSE(lanLoopbackOnlyFromEnvironment());
    // The call started the fixture's server on a real port, and this stops it before the test
    // ends.
    server.disable();
}

// The answer queues start empty, so each dialog returns no path. The front treats that as a cancel
// and replies ok with cancelled true.
TEST_F(FrontFixture, SessionDialogsChooseCancelAndStayLocal) {
    // Cancelled dialogs answer "cancelled" for both directions.
    EXPECT_EQ(call({{"id", 6}, {"method", "saveSession"}, {"params", Json::object()}}),
              Json({{"id", 6}, {"ok", true}, {"result", {{"cancelled", true}}}}));
    EXPECT_EQ(call({{"id", 7}, {"method", "loadSession"}}),
              Json({{"id", 7}, {"ok", true}, {"result", {{"cancelled", true}}}}));
    EXPECT_EQ(dialogs.saveDialogs, 1);
    EXPECT_EQ(dialogs.openDialogs, 1);

    // A LAN request never opens a dialog; the method set refuses it on its own.
    Json reply = call({{"id", 8}, {"method", "saveSession"}, {"_remote", true}});
    EXPECT_EQ(reply.at("ok"), false);
    reply = call({{"id", 9}, {"method", "loadSession"}, {"_remote", true}});
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_EQ(dialogs.saveDialogs, 1);
    EXPECT_EQ(dialogs.openDialogs, 1);

    // A name that is not UTF-8 is refused, not repaired into another file's name.
    TempFolder folder;
    // The queued name's bytes are not valid UTF-8. The folder stays empty, so the save was refused
    // before any file was written.
    dialogs.sessionAnswers.push_back(folder.path + "/bad\xff.kestavel");
    EXPECT_EQ(call({{"id", 10}, {"method", "saveSession"}}),
              Json({{"id", 10}, {"ok", false}, {"error", "Invalid UTF-8 file path"}}));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST_F(FrontFixture, SaveSessionWritesTheChosenFileWithItsExtension) {
    std::ifstream starter(std::string(RUVI_SHELL_TEST_DIR) + "/starter_session.json");
    // The starter session is applied through the same localRequest path, so there is a session to
    // save.
    const Json applied = call({{"method", "applySession"}, {"params", Json::parse(starter)}});
    ASSERT_EQ(applied.value("ok", false), true) << applied.dump();
    TempFolder folder;
    // The answer has no extension. The file is written with .kestavel appended, and no file exists
    // under the bare name.
    dialogs.sessionAnswers.push_back(folder.path + "/rehearsal");
    const Json reply = call({{"id", 11}, {"method", "saveSession"}, {"params", Json::object()}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path + "/rehearsal.kestavel"));
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/rehearsal"));

    // The name with the extension exists now: declining asks for another name.
    dialogs.sessionAnswers.push_back(folder.path + "/rehearsal");
    dialogs.sessionAnswers.push_back(folder.path + "/second.kestavel");
    dialogs.replaceAnswers.push_back(false);
    const Json second = call({{"id", 12}, {"method", "saveSession"}});
    ASSERT_EQ(second.at("ok"), true) << second.dump();
    // Only one question was asked, and it names the extended path; second.kestavel did not exist,
    // so it was written without asking.
    EXPECT_EQ(dialogs.replaceQuestions,
              std::vector<std::string>{folder.path + "/rehearsal.kestavel"});
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path + "/second.kestavel"));
}

TEST_F(FrontFixture, PlaybackDialogAcceptsAtMost128Files) {
    // An empty wavAnswers queue cancels the dialog, the same as the session dialogs.
    EXPECT_EQ(call({{"id", 13}, {"method", "loadPlayback"}}),
              Json({{"id", 13}, {"ok", true}, {"result", {{"cancelled", true}}}}));

    TempFolder folder;
    std::vector<std::string> many;
    // The 129 paths are one over the limit. The files are never created, so the count is checked
    // before anything is read.
    for (int k = 0; k < 129; ++k) {
        many.push_back(folder.path + "/lane" + std::to_string(k) + ".wav");
    }
    dialogs.wavAnswers.push_back(many);
    EXPECT_EQ(call({{"id", 14}, {"method", "loadPlayback"}, {"params", Json::object()}}),
              Json({{"id", 14}, {"ok", false}, {"error", "Select at most 128 WAV files"}}));
    // The refused list started no job and armed no pending reply.
    EXPECT_FALSE(app->jobRunning());
    EXPECT_FALSE(front.jobReplyArmed());

    dialogs.wavAnswers.push_back(std::vector<std::string>{folder.path + "/\xc3\x28.wav"});
    EXPECT_EQ(call({{"id", 15}, {"method", "loadPlayback"}}),
              Json({{"id", 15}, {"ok", false}, {"error", "Invalid UTF-8 file path"}}));

    // Dropping the last path leaves exactly 128 (lane0 to lane127), which is the limit.
    many.pop_back();
    dialogs.wavAnswers.push_back(many);
    // 128 are accepted: the job starts (the files are read by the job, not here).
    const Json reply = call({{"id", 16}, {"method", "loadPlayback"}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    // The reply is pending although none of the files exist, because the job reads them after the
    // reply.
    EXPECT_EQ(reply.at("result").at("pending"), true);
    EXPECT_TRUE(front.jobReplyArmed());
    EXPECT_TRUE(front.pageOwnsJob());
    // Four WAV dialogs ran, one each for ids 13, 14, 15 and 16; the refused answers were counted
    // too.
    EXPECT_EQ(dialogs.wavDialogs, 4);
}

// The server's status appears in three places: capabilities reports remote true, status carries it
// as result.remote, and getControlState carries it under result.status.remote. The pushed status
// event carries it as well.
TEST_F(FrontFixture, TheLanStatusJoinsThreeReplies) {
    const Json capabilities = call({{"id", 1}, {"method", "capabilities"}});
    const Json status = call({{"id", 2}, {"method", "status"}});
    const Json state = call({{"id", 3}, {"method", "getControlState"}, {"params", {{"after", 0}}}});
    for (const Json* reply : {&capabilities, &status, &state}) {
        ASSERT_EQ(reply->value("ok", false), true) << reply->dump();
    }
    EXPECT_EQ(capabilities.at("result").at("remote"), true);
    EXPECT_EQ(status.at("result").at("remote"), server.status());
    EXPECT_EQ(state.at("result").at("status").at("remote"), server.status());
    const Json event = front.statusEvent();
    EXPECT_EQ(event.at("event"), "status");
    // No configureRemote ran in this test, so the event shows the server off.
    EXPECT_EQ(event.at("result").at("status").at("remote").at("enabled"), false);
    // The tick's text form writes the same bytes, without and with a UI document.
    EXPECT_EQ(front.statusEventText(), front.statusEvent().dump());
    std::ifstream starter(std::string(RUVI_SHELL_TEST_DIR) + "/starter_session.json");
    const Json applied = call({{"method", "applySession"}, {"params", Json::parse(starter)}});
    ASSERT_EQ(applied.at("ok"), true) << applied.dump();
    // After applySession, the event also holds the session's uiState.
    const Json withUi = front.statusEvent();
    ASSERT_TRUE(withUi.at("result").contains("uiState"));
    EXPECT_EQ(front.statusEventText(), withUi.dump());
    EXPECT_EQ(front.statusEventText(), withUi.dump()) << "from the kept text";
}

// The first case is refused because it is remote and carries a fixed message. The others lack
// params, lack slotId, or have a nodeId that is not a string, and they fail with the JSON
// library's own text, which is not pinned here.
TEST_F(FrontFixture, EditorRequestsThatCannotOpenLeaveNoWindow) {
    struct Case {
        Json request;
        std::string error; // empty: the json library's text
    };
    const Case cases[] = {
        {{{"id", 1},
          {"method", "showVstEditor"},
          {"_remote", true},
          {"params", {{"nodeId", "in1"}, {"slotId", "a"}}}},
         "Use Parameters on remote devices; native editor opens on the stage computer"},
        {{{"id", 1}, {"method", "showVstEditor"}}, ""},
        {{{"id", 1}, {"method", "showVstEditor"}, {"params", {{"nodeId", "in1"}}}}, ""},
        {{{"id", 1}, {"method", "showVstEditor"}, {"params", {{"nodeId", 3}, {"slotId", "a"}}}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const Json reply = call(c.request);
        EXPECT_EQ(reply.at("ok"), false);
        // Every refusal keeps the request's id (1), unlike the unreadable requests answered with
        // id 0.
        EXPECT_EQ(reply.at("id"), 1);
        if (!c.error.empty()) {
            EXPECT_EQ(reply.at("error"), c.error);
        }
    }
    // No case reached the editor host, so a window the user already had open would be left alone.
    EXPECT_EQ(editors.created, 0);
    EXPECT_EQ(editors.destroyed, 0) << "the user's open editor must stay";

    // While a file job runs the editor waits, and no window is made.
    TempFolder folder;
    // One second of mono audio at 48 kHz, which is 48000 frames.
    writeWav(folder.path + "/a.wav", 48000, 1, 48000);
    const Json started = call(
        {{"id", 2}, {"method", "loadPlayback"}, {"params", {{"paths", {folder.path + "/a.wav"}}}}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    // Only the status tick collects a finished job, and none runs here: however fast the load
    // is, the job counts as running until the end of the test.
    ASSERT_TRUE(app->jobRunning());
    // The editor request is refused while the job is running, and the host is still never asked
    // for a window.
    EXPECT_EQ(call({{"id", 3},
                    {"method", "showVstEditor"},
                    {"params", {{"nodeId", "in1"}, {"slotId", "a"}}}}),
              Json({{"id", 3},
                    {"ok", false},
                    {"error", "Wait for the file operation before opening a plugin editor"}}));
    EXPECT_EQ(editors.created, 0);
    EXPECT_EQ(editors.destroyed, 0);
}

} // namespace
} // namespace kestravon::ruvi
