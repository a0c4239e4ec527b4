/*
 * Starts a private dbus-daemon, pipewire and wireplumber for a test process and takes them down
 * again. The constructor builds a folder under /tmp and writes a pipewire drop-in config there. It
 * then points the XDG, D-Bus and PipeWire environment variables at that folder, keeping the old
 * values. Finally it starts the three daemons in order, each gated by a poll. The first gate that
 * times out sets failure_ and stops the start. The destructor undoes this in reverse: it stops the
 * children newest first, restores the environment and deletes the folder.
 */
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/pipewire_nodes.h"

namespace kestravon::ruvi::testing {

// A private PipeWire session for one test process: dbus-daemon, pipewire and wireplumber as
// children, with their own runtime folder (mode 700), configuration and state, two null sinks at
// 48000 Hz and a fixed quantum of 128 frames. Everything is killed and reaped on destruction.
class PipeWireSession {
public:
    PipeWireSession() {
        // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path. On failure
        // root_ stays empty and the destructor deletes nothing.
        char pattern[] = "/tmp/ruvi-pipewire-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            failure_ = "cannot create a temporary folder";
            return;
        }
        root_ = pattern;
        const std::string run = root_ + "/run";
        const std::string conf = root_ + "/config/pipewire/pipewire.conf.d";
        // These overloads throw filesystem_error on failure, so such a failure leaves by exception
        // rather than through failure_.
        std::filesystem::create_directories(run);
        std::filesystem::create_directories(conf);
        std::filesystem::create_directories(root_ + "/state");
        chmod(run.c_str(), 0700);
        // ready() checks a quantum of 128 and the two node names that isNullSink accepts, so those
        // values must change together with this text.
        std::ofstream(conf + "/ruvi-null-sinks.conf") << R"conf(
context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 128
    default.clock.min-quantum = 128
    default.clock.max-quantum = 128
}
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "ruvi-null-a"
               node.description = "RUVI Null A" media.class = "Audio/Sink"
               audio.position = [ FL FR ] audio.rate = 48000 object.linger = true
               monitor.channel-volumes = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "ruvi-null-b"
               node.description = "RUVI Null B" media.class = "Audio/Sink"
               audio.position = [ FL FR ] audio.rate = 48000 object.linger = true
               monitor.channel-volumes = true } }
]
)conf";
        // The variables are set before any spawn because forked children inherit the environment.
        // saveEnv records each old value for the destructor.
        saveEnv("XDG_RUNTIME_DIR", run);
        saveEnv("XDG_CONFIG_HOME", root_ + "/config");
        saveEnv("XDG_STATE_HOME", root_ + "/state");
        saveEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus");
        saveEnv("PIPEWIRE_RUNTIME_DIR", run);
        saveEnv("PIPEWIRE_REMOTE", "pipewire-0");
        saveEnv("PIPEWIRE_DEBUG", "0");

        // The later daemons inherit DBUS_SESSION_BUS_ADDRESS naming this socket, so the socket
        // file must exist before they start.
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--address=unix:path=" + run + "/bus"});
        // A child whose exec fails exits with 127 and never creates the socket, so this shows up
        // only as a timeout of up to 30 seconds.
        if (!waitFor([&] { return std::filesystem::exists(run + "/bus"); })) {
            failure_ = "dbus-daemon did not start";
            return;
        }
        spawn({"pipewire"});
        // The socket name matches PIPEWIRE_REMOTE set above.
        if (!waitFor([&] { return std::filesystem::exists(run + "/pipewire-0"); })) {
            failure_ = "pipewire did not start";
            return;
        }
        spawn({"wireplumber"});
        // Ready when both null sinks are listed, the session manager has given each its ports and
        // published its default-node metadata.
        if (!waitFor([&] { return ready(); }, 60.0)) {
            failure_ = "wireplumber did not bring up the null sinks";
        }
    }

    ~PipeWireSession() {
        // children_ is in launch order, so reverse order signals wireplumber, then pipewire, then
        // dbus-daemon.
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            kill(*it, SIGTERM);
        }
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            int status = 0;
            bool reaped = false;
            // Each child gets up to 200 polls of 10 ms, about two seconds, before SIGKILL and a
            // blocking wait.
            for (int i = 0; i < 200 && !reaped; ++i) {
                reaped = waitpid(*it, &status, WNOHANG) == *it;
                if (!reaped) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!reaped) {
                kill(*it, SIGKILL);
                waitpid(*it, &status, 0);
            }
        }
        for (const auto& [name, value] : saved_) {
            if (value.has_value()) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        if (!root_.empty()) {
            std::error_code ignored;
            // The error_code overload keeps the destructor from throwing.
            std::filesystem::remove_all(root_, ignored);
        }
    }

    // A copy would kill and reap the same children and delete the same folder twice.
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Empty when the session runs; else why it could not start.
    const std::string& failure() const { return failure_; }

private:
    void saveEnv(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // Stores nullopt for an unset variable, so the destructor unsets it instead of setting it
        // to an empty string.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }

    void spawn(const std::vector<std::string>& args) {
        // The log path is built before fork. For example, "pipewire" logs to root_/pipewire.log.
        const std::string log = root_ + "/" + args[0] + ".log";
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a crashed test
            // If the log cannot be opened, the child keeps the test's own stdout and stderr.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (const std::string& a : args) {
                // The pointers refer to the child's copy of args, which stays alive until execvp
                // replaces the process.
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // _exit skips the atexit handlers and stdio flushing that the child's copy of the test
            // process would otherwise run.
            _exit(127);
        }
        // A failed fork (-1) is not recorded; the readiness wait for that daemon then times out.
        if (pid > 0) {
            children_.push_back(pid);
        }
    }

    bool ready() {
        // If any child has already exited, the session cannot become ready, so polling stops
        // returning true.
        if (!daemonsRunning()) {
            return false;
        }
        std::vector<PipeWireNode> nodes;
        PipeWireClock clock;
        if (!readPipeWireNodes(nodes, clock)) {
            return false;
        }
        int sinks = 0;
        for (const PipeWireNode& n : nodes) {
            // The bool expression adds 0 or 1, so only sink nodes with the two configured names
            // count.
            sinks += n.sink && isNullSink(n.name);
        }
        return sinks == 2 && clock.quantum == 128 && sessionManagerHoldsSinks();
    }

    bool daemonsRunning() {
        for (const pid_t pid : children_) {
            int status = 0;
            // WNOHANG returns the pid only for a child that has exited, and that call also reaps
            // it.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return false;
            }
        }
        return true;
    }

    static bool isNullSink(const std::string& name) {
        return name == "ruvi-null-a" || name == "ruvi-null-b";
    }

    static const nlohmann::json& member(const nlohmann::json& object, const char* key) {
        // A shared null value is returned for any missing key, so chained lookups stay valid
        // references and comparisons against strings are simply false.
        static const nlohmann::json missing;
        if (!object.is_object()) {
            return missing;
        }
        const auto it = object.find(key);
        return it != object.end() ? *it : missing;
    }

    // The session manager has taken the sinks up once it has given each its playback and monitor
    // ports (it configures a node before it links anything to it) and has published the default
    // sink in the "default" metadata; before that a stream may stay unlinked.
    static bool sessionManagerHoldsSinks() {
        // With exceptions off, bad or empty input parses to a discarded value, which is not an
        // array.
        const nlohmann::json dump = nlohmann::json::parse(readDump(), nullptr, false);
        if (!dump.is_array()) {
            return false;
        }
        // Maps a node id to the set of port directions seen for it.
        std::map<std::int64_t, std::set<std::string>> portDirections;
        std::set<std::int64_t> sinks;
        bool defaultSink = false;
        for (const nlohmann::json& object : dump) {
            const nlohmann::json& type = member(object, "type");
            const nlohmann::json& info = member(object, "info");
            const nlohmann::json& props = member(info, "props");
            const nlohmann::json& id = member(object, "id");
            if (type == "PipeWire:Interface:Node" && id.is_number_integer() &&
                member(props, "node.name").is_string() &&
                isNullSink(member(props, "node.name").get<std::string>())) {
                sinks.insert(id.get<std::int64_t>());
            } else if (type == "PipeWire:Interface:Port" &&
                       member(props, "node.id").is_number_integer() &&
                       member(info, "direction").is_string()) {
                portDirections[member(props, "node.id").get<std::int64_t>()].insert(
                    member(info, "direction").get<std::string>());
            } else if (type == "PipeWire:Interface:Metadata" &&
                       member(member(object, "props"), "metadata.name") == "default" &&
                       member(object, "metadata").is_array()) {
                for (const nlohmann::json& entry : member(object, "metadata")) {
                    // Only the presence of the key is checked, not its value.
                    defaultSink = defaultSink || member(entry, "key") == "default.audio.sink";
                }
            }
        }
        const std::set<std::string> both = {"input", "output"};
        // Requires exactly two null-sink node ids. For example, sink 42 with ports "input" and
        // "output" passes, while one with only "output" fails.
        bool ported = sinks.size() == 2;
        for (const std::int64_t sink : sinks) {
            // operator[] inserts an empty set for a sink with no ports, which then fails the
            // comparison.
            ported = ported && portDirections[sink] == both;
        }
        return ported && defaultSink;
    }

    // pw-dump's whole output; empty when it fails or hangs past its ceiling.
    static std::string readDump() {
        std::string text;
        // timeout caps pw-dump at ten seconds. Any nonzero exit, including the one from timeout,
        // yields an empty string through the pclose check below.
        FILE* out = popen("timeout 10 pw-dump 2>/dev/null", "r");
        if (out == nullptr) {
            return text;
        }
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
            text.append(buffer, n);
        }
        return pclose(out) == 0 ? text : std::string();
    }

    // The ceilings are for a daemon that never comes up; a busy machine only makes it later.
    template <typename Condition> bool waitFor(Condition condition, double seconds = 30.0) {
        // The deadline is fixed once. The condition is polled every 50 ms, and with seconds <= 0
        // it is never called.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Empty when mkdtemp failed.
    std::string root_;
    std::string failure_;
    std::vector<pid_t> children_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kestravon::ruvi::testing
