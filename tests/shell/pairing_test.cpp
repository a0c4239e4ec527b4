// The pairing hand-off at start-up, through the program with scripted boxes and its own LAN
// server on loopback.

#include "shell/pairing.h"
#include "shell/request_front.h"

#include "app/application.h"
#include "gtk_test_support.h"
#include "remote/remote_server.h"
#include "shell/shell_program.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one box every failure shows except the LAN settings' own refusals, which have their own
// texts in the table below.
constexpr const char* kGeneric = "LAN pairing failed. Use local System settings.";

// Nothing runs at SetUp: each test writes its files into the folder first, and only start() builds
// the program that reads them. The environment variable is set before any start so the LAN server
// the program enables binds to loopback, which ABootstrapAloneEnablesTheLan sees as loopbackOnly.
struct PairingFixture : ::testing::Test {
    TempFolder folder;
    ScriptedDialogs dialogs;
    RemoteServer server;
    std::unique_ptr<ShellProgram> program;

    void SetUp() override {
        ASSERT_TRUE(gtkReady());
        ::setenv("RUVI_LAN_LOOPBACK_ONLY", "1", 1);
    }
    // The program goes before the variable is cleared, so no later test inherits either.
    void TearDown() override {
        program.reset();
        ::unsetenv("RUVI_LAN_LOOPBACK_ONLY");
    }

    // Both files sit in the folder handed to the program through probeShellOptions, which is where
    // start-up looks for them.
    std::string bootstrapPath() const { return folder.path + "/" + kPairingBootstrapFile; }
    std::string sessionPath() const { return folder.path + "/" + kPairingSessionFile; }

    // Binary mode writes the text byte for byte; the temporary stream is flushed and closed at the
    // end of the statement, before start() reads the file.
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Building the program is what runs the pairing hand-off, so a program from an earlier case
    // must be reset before this is called again.
    void start() {
        program = std::make_unique<ShellProgram>(probeShellOptions(folder.path, dialogs, server));
    }
};

// With no bootstrap file there is no box, and the server stays disabled.
TEST_F(PairingFixture, NoBootstrapMeansNothingHappens) {
    start();
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(server.status().at("enabled"), false);
}

TEST_F(PairingFixture, FailuresShowOneBoxAndLeaveNoPasswordOnDisk) {
    struct Case {
        std::string bootstrap;
        // The box is the single error text expected, and bootstrapKept whether the bootstrap file
        // still exists afterwards.
        std::string session; // empty: no session file
        std::string box;
        bool bootstrapKept;
    };
    // A free port so that the good text could really bind; each case must still leave the server
    // disabled.
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string good =
        R"({"enabled": true, "port": )" + port + R"(, "password": "pairing-secret"})";
    // The good text padded with spaces to 1025 bytes, one past 1024, so only its size is wrong.
    std::string oversized = good;
    oversized.resize(1025, ' ');
    // Well-formed JSON, 65 arrays nested inside one another.
    std::string deep(65, '[');
    deep += std::string(65, ']');
    const Case cases[] = {
        // Checked for size before reading: the file stays.
        {oversized, "", kGeneric, true},
        // Read and deleted before parsing.
        {R"({"enabled": true, "password": "pairing-secret")", "", kGeneric, false},
        {deep, "", kGeneric, false},
        // A session the control core refuses ends the hand-off before the LAN settings.
        {good, R"({"native": "not a session"})", kGeneric, false},
        {good, "{ not json", kGeneric, false},
        // The LAN settings' own refusal has its own box.
        {R"({"enabled": true, "port": )" + port + R"(, "password": "1234567"})", "",
         "Enter at least 8 characters, up to 256 UTF-8 bytes; leave blank only to keep the "
         "enabled server on the same port",
         false},
        {R"({"enabled": true, "port": 80, "password": "pairing-secret"})", "",
         "Use a port from 1024 to 65535", false},
    };
    // Each case is a fresh start with cleared boxes, so the expected vector of one text proves
    // exactly one box per failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootstrap.substr(0, 60) + " | " + c.session);
        dialogs.errors.clear();
        write(bootstrapPath(), c.bootstrap);
        if (!c.session.empty()) {
            write(sessionPath(), c.session);
        }
        start();
        EXPECT_EQ(dialogs.errors, std::vector<std::string>{c.box});
        EXPECT_EQ(fs::exists(bootstrapPath()), c.bootstrapKept);
        // The session file, whether written or not, is never left behind, while the bootstrap file
        // stays only in the oversized case.
        EXPECT_FALSE(fs::exists(sessionPath()));
        EXPECT_EQ(server.status().at("enabled"), false);
        // The bootstrap is removed by hand because the oversized case keeps it and the next case
        // must start from its own file alone.
        program.reset();
        fs::remove(bootstrapPath());
    }
}

// Without a session file the hand-off still applies the LAN settings and deletes the bootstrap.
TEST_F(PairingFixture, ABootstrapAloneEnablesTheLan) {
    const unsigned port = freeLoopbackPort();
    write(bootstrapPath(),
          Json({{"enabled", true}, {"port", port}, {"password", "pairing-secret"}}).dump());
    start();
    // front() is evaluated only when the expectation fails, that is, when there is at least one
    // box.
    EXPECT_TRUE(dialogs.errors.empty()) << dialogs.errors.front();
    EXPECT_FALSE(fs::exists(bootstrapPath()));
    const Json status = server.status();
    EXPECT_EQ(status.at("enabled"), true);
    EXPECT_EQ(status.at("port"), port);
    EXPECT_EQ(status.at("loopbackOnly"), true);
}

TEST_F(PairingFixture, ABootstrapWithAStarterSessionPairsALanClient) {
    const unsigned port = freeLoopbackPort();
    write(bootstrapPath(),
          Json({{"enabled", true}, {"port", port}, {"password", "pairing-secret"}}).dump());
    std::ifstream starter(std::string(RUVI_SHELL_TEST_DIR) + "/starter_session.json");
    // The starter session's bytes copied whole into the session file.
    write(sessionPath(), std::string(std::istreambuf_iterator<char>(starter), {}));
    start();
    EXPECT_FALSE(fs::exists(bootstrapPath()));
    EXPECT_FALSE(fs::exists(sessionPath()));
    // The starter session applied without a word to the user.
    ASSERT_EQ(dialogs.errors, std::vector<std::string>{});
    const Json state =
        program->front()->localRequest({{"method", "getControlState"}, {"params", {{"after", 0}}}});
    ASSERT_EQ(state.value("ok", false), true) << state.dump();
    // Revision 1: the starter session is the one change the control state has seen.
    EXPECT_EQ(state.at("result").at("revision"), 1);
    EXPECT_EQ(server.status().at("enabled"), true);

    // The login asks the UI thread for the control state: run the loop while curl waits.
    std::string token;
    // The login is answered on the UI thread, which is this one, so curl runs on its own thread
    // while runUntil drives the loop.
    std::atomic<bool> done{false};
    std::thread client([&] {
        token = curlLogin(port, "pairing-secret");
        done.store(true);
    });
    runUntil([&] { return done.load(); }, 60s); // a ceiling for a client that never ends
    client.join();
    // A successful login yields a 64-character token; a failed one yields a token of another
    // length.
    EXPECT_EQ(token.size(), 64u);
}

} // namespace
} // namespace kestravon::ruvi
