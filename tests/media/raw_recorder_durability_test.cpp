#include "media/raw_recorder.h"

#include "media/take_journal.h"
#include "media/take_wav_header.h"
#include "tests/support/recorder_test_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestravon::ruvi {
namespace {

using namespace std::chrono_literals;
using testing::committedFrames;
using testing::decodeClaimedTrack;
using testing::DecodedTrack;
using testing::decodeTrack;
using testing::firstWrongFrame;
using testing::hashPrefix;
using testing::makeTakeConfig;
using testing::readJournal;
using testing::readWholeFile;
using testing::soxFrameCount;
using testing::TakeTempDir;
using testing::TestSignalSource;
using testing::trackData;

std::string headerString(std::uint32_t rate, std::uint32_t channels, std::uint64_t frames) {
    const WavHeaderBytes bytes = makeWavHeader(rate, channels, frames);
    return std::string(bytes.begin(), bytes.end());
}

std::uint64_t laneCountOf(const RecorderTakeConfig& config) {
    std::uint64_t lanes = 0;
    for (const auto& track : config.tracks) {
        lanes += track.sourceLanes.size();
    }
    return lanes;
}

// Pushes `blocks` blocks of `frames` frames at `speed` times real time, the way a device period
// thread would: on a fixed schedule, never retrying a refused block. Returns the refused count.
int pushLikeAnAudioThread(RawRecorder& recorder, TestSignalSource& source, std::uint64_t lanes,
                          std::uint32_t rate, std::uint32_t frames, long blocks, double speed) {
    const auto period = std::chrono::duration<double>(frames / (rate * speed));
    auto next = std::chrono::steady_clock::now();
    int refused = 0;
    for (long b = 0; b < blocks; ++b) {
        refused += recorder.pushBlock(source.next(frames), lanes, frames) ? 0 : 1;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    return refused;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Twenty seconds of a known signal through the tap, read back by sox, an independent reader.
TEST(RawRecorderEndToEndIntegration, SoxReadsBackEverySampleAndHash) {
    TakeTempDir dir;
    // A ring that holds the whole take: a loaded machine may stall the writer, never the check.
    const RecorderTakeConfig config = makeTakeConfig(dir / "Take-1", {1, 1, 2, 1, 2, 1}, 128, 8192);
    const std::uint64_t lanes = laneCountOf(config);
    RawRecorder live;
    live.begin(config);

    const long blocks = 7500; // 20 s of 128-frame periods, fitting the ring
    int refused = -1;
    std::thread audio([&] {
        TestSignalSource source(static_cast<std::uint32_t>(lanes), 128);
        refused = pushLikeAnAudioThread(live, source, lanes, 48000, 128, blocks, 5.0);
    });
    audio.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(live.requestStop(), RecorderState::Recording);
    live.stopWriter();

    const std::uint64_t frames = blocks * 128;
    const RecorderStatus status = live.status();
    ASSERT_EQ(status.state, RecorderState::Complete);
    EXPECT_EQ(status.writtenFrames, frames);
    const auto journal = readJournal(config.directory);
    EXPECT_EQ(committedFrames(journal).size(), 2u + 19u + 1u); // prepare, 19 drains, the end
    const nlohmann::json& last = journal[journal.size() - 2];
    ASSERT_EQ(last.at("frames"), frames);

    for (std::size_t t = 0; t < config.tracks.size(); ++t) {
        const auto& track = config.tracks[t];
        SCOPED_TRACE(track.id);
        const std::string file = config.directory + "/" + takeTrackFileName(t, track);
        const std::string quoted = "'" + file + "'";
        EXPECT_EQ(commandOutput("sox --i -r " + quoted), "48000");
        EXPECT_EQ(commandOutput("sox --i -c " + quoted), std::to_string(track.sourceLanes.size()));
        EXPECT_EQ(commandOutput("sox --i -s " + quoted), std::to_string(frames));
        EXPECT_EQ(commandOutput("sox --i -b " + quoted), "32");
        EXPECT_EQ(commandOutput("sox --i -e " + quoted), "Floating Point PCM");

        const std::string raw = dir / (track.id + ".raw");
        ASSERT_EQ(std::system(("sox " + quoted + " -t raw -e floating-point -b 32 -L '" + raw +
                               "' 2>/dev/null")
                                  .c_str()),
                  0);
        const std::string decoded = readWholeFile(raw);
        ASSERT_EQ(decoded.size(), frames * track.sourceLanes.size() * 4);
        EXPECT_EQ(firstWrongFrame(decoded, frames, track.sourceLanes), frames);
        EXPECT_EQ(hashPrefix(decoded, decoded.size()),
                  last.at("hashes").at(t).get<std::uint64_t>());
    }
}

// A take killed outright keeps readable files and every frame up to the last commit.
TEST(RawRecorderCrash, SigkilledTakeKeepsEveryCommittedFrame) {
    TakeTempDir dir;
    // The ring holds far more than the child records, so only the kill ends its take.
    const RecorderTakeConfig config = makeTakeConfig(dir / "Take-1", {1, 2, 1}, 128, 8192);
    const std::uint64_t lanes = laneCountOf(config);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            RawRecorder live;
            live.begin(config);
            TestSignalSource source(static_cast<std::uint32_t>(lanes), 128);
            pushLikeAnAudioThread(live, source, lanes, 48000, 128, 1L << 40, 4.0);
        } catch (...) {
        }
        ::_exit(3);
    }

    // Kill it between two commits once three seconds are committed: when the journal says so
    // and the last track, written last in each batch, holds audio past that commit.
    const auto& lastTrack = config.tracks.back();
    const std::string lastFile =
        config.directory + "/" + takeTrackFileName(config.tracks.size() - 1, lastTrack);
    const std::uint64_t lastFrameBytes = lastTrack.sourceLanes.size() * 4;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::uint64_t committed = 0;
    bool pastCommit = false;
    while (!pastCommit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        if (std::filesystem::exists(config.directory + "/recovery.jsonl")) {
            const auto frames = committedFrames(readJournal(config.directory));
            committed = frames.empty() ? 0 : frames.back();
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(lastFile, error);
            pastCommit = committed >= 3 * 48000 && !error &&
                         size > kWavHeaderBytes + committed * lastFrameBytes;
        }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(child, &waitStatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "the recording child ended by itself";
    ASSERT_TRUE(pastCommit) << "no audio past a commit of three seconds; last commit " << committed;

    EXPECT_EQ(nlohmann::json::parse(readWholeFile(config.directory + "/take.json")),
              takeManifestJson(config));
    const auto journal = readJournal(config.directory);
    const nlohmann::json* last = nullptr;
    for (const auto& line : journal) {
        EXPECT_NE(line.at("event"), "finalized");
        if (line.at("event") == "committed") {
            last = &line;
        }
    }
    ASSERT_NE(last, nullptr);
    const auto frames = last->at("frames").get<std::uint64_t>();
    for (std::size_t t = 0; t < config.tracks.size(); ++t) {
        const auto& track = config.tracks[t];
        SCOPED_TRACE(track.id);
        const std::string file = config.directory + "/" + takeTrackFileName(t, track);
        const std::size_t width = track.sourceLanes.size();
        const std::string data = trackData(file);
        ASSERT_GE(data.size(), frames * width * 4);
        EXPECT_EQ(hashPrefix(data, frames * width * 4),
                  last->at("hashes").at(t).get<std::uint64_t>());
        const std::uint64_t onDisk = data.size() / (width * 4);
        EXPECT_EQ(firstWrongFrame(data, onDisk, track.sourceLanes), onDisk);
        // Ordinary readers open the file as it was left: its header claims at least the frames
        // of the last commit (the kill may fall between a header and its journal line) and never
        // more than reached the file. What was written after that header follows its RIFF
        // payload, which sox passes over and our own reader reads up to.
        const DecodedTrack decoded = decodeClaimedTrack(file);
        EXPECT_EQ(decoded.channels, width);
        EXPECT_GE(decoded.frames, frames);
        EXPECT_LE(decoded.frames, onDisk);
        EXPECT_EQ(firstWrongFrame(decoded.data, decoded.frames, track.sourceLanes), decoded.frames);
        EXPECT_EQ(soxFrameCount(file), decoded.frames);
        std::cout << "track " << track.id << ": " << frames << " committed frames intact, "
                  << onDisk - frames << " more frames survived after the last commit\n";
        ::testing::Test::RecordProperty("framesAfterCommit_" + track.id,
                                        std::to_string(onDisk - frames));
    }
}

// Keeps a file size limit in force for the scope, with the signal it raises ignored, so writes
// past it fail with EFBIG like a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

TEST(RawRecorderDiskFailure, WriteErrorEndsTheWriterAndKeepsWhatWasWritten) {
    TakeTempDir dir;
    const RecorderTakeConfig config = makeTakeConfig(dir / "Take-1", {1, 1}, 512, 1024);
    RawRecorder live;
    live.begin(config);
    constexpr rlim_t kLimit = 200000; // a little over one second of a mono track
    {
        const FileSizeLimit limit(kLimit);
        TestSignalSource source(2, 512);
        int accepted = 0;
        for (int b = 0; b < 400; ++b) { // more than the limit holds, less than the ring
            accepted += live.pushBlock(source.next(512), 2, 512) ? 1 : 0;
            std::this_thread::sleep_for(200us);
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (live.status().state != RecorderState::Failed &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // The tap stays closed and answers at once.
        EXPECT_FALSE(live.pushBlock(source.next(512), 2, 512));
        // What failed is said at once, while the writer is not yet joined.
        const RecorderStatus failed = live.status();
        ASSERT_EQ(failed.state, RecorderState::Failed);
        EXPECT_EQ(failed.faultText, "Recording write failed (system error 27)");
        EXPECT_EQ(failed.acceptedFrames, accepted * 512u);
        live.stopWriter();
    }

    const RecorderStatus status = live.status();
    EXPECT_TRUE(status.incomplete);
    EXPECT_EQ(status.faultText, "Recording write failed (system error 27)");
    EXPECT_EQ(status.firstDroppedFrame, status.writtenFrames);
    EXPECT_EQ(status.droppedFrames, status.acceptedFrames - status.writtenFrames);
    EXPECT_EQ(status.committedFrames, 48128u); // the first block end past one second

    const auto journal = readJournal(config.directory);
    EXPECT_EQ(journal.back(),
              journalWriterFailed("Recording write failed (system error 27)", status.writtenFrames,
                                  48128, status.droppedFrames, status.writtenFrames));
    // The first track reached the limit; the failure cut it back to the committed frames.
    EXPECT_EQ(readWholeFile(config.directory + "/1-t1.wav").size(), 92u + 48128u * 4u);
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const std::string file = config.directory + "/" + takeTrackFileName(t, config.tracks[t]);
        // The headers were set back to the committed frames, which readers then open.
        EXPECT_EQ(readWholeFile(file).substr(0, 92), headerString(48000, 1, 48128));
        const DecodedTrack decoded = decodeTrack(file);
        EXPECT_EQ(decoded.frames, 48128u);
        EXPECT_EQ(firstWrongFrame(decoded.data, 48128, config.tracks[t].sourceLanes), 48128u);
        EXPECT_EQ(soxFrameCount(file), 48128u);
        const std::string data = trackData(file);
        ASSERT_EQ(data.size(), 48128u * 4u);
        EXPECT_EQ(hashPrefix(data, 48128 * 4),
                  journal[journal.size() - 2].at("hashes").at(t).get<std::uint64_t>());
    }
}

// The process's descriptor open on `path`, or -1.
int descriptorOf(const std::string& path) {
    const std::filesystem::path target = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == target) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// A failed writer sets every track back to the last commit even when that fails for one track:
// the tracks before and after it still end at the commit, and the journal names what failed on
// which track. The middle track's descriptor is swapped for a read-only one on the same file, so
// its next write fails, and so do its header rewrite and its cut.
TEST(RawRecorderDiskFailure, ATrackThatCannotBeSetBackLeavesTheOthersAtTheCommit) {
    TakeTempDir dir;
    const RecorderTakeConfig config = makeTakeConfig(dir / "Take-1", {1, 2, 1}, 512, 1024);
    RawRecorder live;
    live.begin(config);
    TestSignalSource source(4, 512);
    const auto waitFor = [&](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done(live.status()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return done(live.status());
    };
    // A second and a half, all written: one commit at the first block end past a second, and
    // half a second past it in every track.
    constexpr int kBlocks = 141;
    for (int b = 0; b < kBlocks; ++b) {
        ASSERT_TRUE(live.pushBlock(source.next(512), 4, 512));
    }
    ASSERT_TRUE(waitFor([](const RecorderStatus& s) { return s.writtenFrames == kBlocks * 512; }));
    ASSERT_EQ(live.status().committedFrames, 48128u);

    const std::string middle = config.directory + "/2-t2.wav";
    const int held = descriptorOf(middle);
    ASSERT_GE(held, 0);
    const int readOnly = ::open(middle.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ASSERT_EQ(::dup2(readOnly, held), held);
    ::close(readOnly);
    for (int b = 0; b < 8; ++b) {
        ASSERT_TRUE(live.pushBlock(source.next(512), 4, 512));
    }
    ASSERT_TRUE(waitFor([](const RecorderStatus& s) { return s.state == RecorderState::Failed; }));
    live.stopWriter();

    const RecorderStatus status = live.status();
    EXPECT_EQ(status.faultText, "Recording write failed (system error 9)"); // the first failure
    EXPECT_EQ(status.committedFrames, 48128u);
    EXPECT_EQ(status.writtenFrames, kBlocks * 512u);
    const auto journal = readJournal(config.directory);
    EXPECT_EQ(journal.back(),
              journalWriterFailed("Recording write failed (system error 9)", status.writtenFrames,
                                  48128, status.droppedFrames, status.writtenFrames,
                                  "Recording write failed (system error 9) on track 2; Recording "
                                  "truncate failed (system error 22) on track 2"));
    for (const std::size_t t : {0u, 2u}) {
        SCOPED_TRACE(t);
        const std::string file = config.directory + "/" + takeTrackFileName(t, config.tracks[t]);
        EXPECT_EQ(readWholeFile(file).substr(0, 92), headerString(48000, 1, 48128));
        const std::string data = trackData(file);
        ASSERT_EQ(data.size(), 48128u * 4u);
        EXPECT_EQ(hashPrefix(data, data.size()),
                  journal[journal.size() - 2].at("hashes").at(t).get<std::uint64_t>());
        EXPECT_EQ(soxFrameCount(file), 48128u);
        const DecodedTrack decoded = decodeTrack(file);
        EXPECT_EQ(firstWrongFrame(decoded.data, 48128, config.tracks[t].sourceLanes), 48128u);
    }
}

// Writes into files unlinked from their folder succeed and reach nobody: a take whose folder is
// deleted, or one of whose files is replaced by another of the same name, fails at its next
// commit and says so. A folder moved elsewhere keeps its files: the take fails too, says they
// were moved, and leaves them at the last commit where they went. A take whose folder stays
// records on.
TEST(RawRecorderFilesGone, ATakeWhoseFilesLeaveTheirFolderFailsAndSaysSo) {
    // Each change returns the folder that holds the take's journal afterwards ("" for none).
    const auto replaceTrack = [](const std::string& folder) {
        const std::string other = folder + "/2-t2.wav.other";
        std::FILE* file = std::fopen(other.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fputs("not this take", file);
            std::fclose(file);
        }
        EXPECT_EQ(std::rename(other.c_str(), (folder + "/2-t2.wav").c_str()), 0);
        return folder;
    };
    const auto moveFolder = [](const std::string& folder) {
        const std::string moved = folder + "-moved";
        EXPECT_EQ(std::rename(folder.c_str(), moved.c_str()), 0);
        return moved;
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> change;
        const char* text;                    // the failure, or nullptr when the take records on
        std::vector<std::size_t> keptTracks; // the take's own track files in that folder
    } cases[] = {
        {"folder removed",
         [](const std::string& folder) {
             std::filesystem::remove_all(folder);
             return std::string();
         },
         kTakeFilesGoneText,
         {}},
        {"track file replaced", replaceTrack, kTakeFilesGoneText, {0}},
        {"folder moved", moveFolder, kTakeFilesMovedText, {0, 1}},
        {"folder left alone", [](const std::string& folder) { return folder; }, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakeTempDir dir;
        const RecorderTakeConfig config = makeTakeConfig(dir / "Take-1", {1, 2}, 128, 8192);
        RawRecorder live;
        live.begin(config);
        std::atomic<bool> stop{false};
        std::thread audio([&] {
            TestSignalSource source(3, 128);
            while (!stop.load()) {
                (void)live.pushBlock(source.next(128), 3, 128);
                std::this_thread::sleep_for(500us); // about five times real time
            }
        });
        const auto waitFor = [&](const auto& done) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!done(live.status()) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        };
        waitFor([](const RecorderStatus& s) { return s.committedFrames >= 48000; });
        const std::uint64_t before = live.status().committedFrames;
        const std::string folder = c.change(config.directory);
        // Failed, or two more commits past the change when nothing is wrong.
        waitFor([&](const RecorderStatus& s) {
            return s.state == RecorderState::Failed || s.committedFrames >= before + 2 * 48000;
        });
        stop.store(true);
        audio.join();
        live.requestStop();
        live.stopWriter();

        const RecorderStatus status = live.status();
        if (c.text == nullptr) {
            EXPECT_EQ(status.state, RecorderState::Complete);
            EXPECT_EQ(status.faultText, "");
            EXPECT_EQ(readJournal(config.directory).back().at("event"), "finalized");
            continue;
        }
        ASSERT_EQ(status.state, RecorderState::Failed);
        EXPECT_TRUE(status.incomplete);
        EXPECT_EQ(status.faultText, c.text);
        EXPECT_GE(status.committedFrames, before);
        if (folder.empty()) {
            EXPECT_FALSE(std::filesystem::exists(config.directory));
            continue;
        }
        // The journal is still in the folder: it ends with the failure, and the take's track
        // files there open with exactly the committed frames.
        const auto journal = readJournal(folder);
        EXPECT_EQ(journal.back().at("event"), "writer-failed");
        EXPECT_EQ(journal.back().at("error"), std::string(c.text));
        EXPECT_EQ(journal.back().at("committedFrames"), status.committedFrames);
        for (const std::size_t t : c.keptTracks) {
            SCOPED_TRACE(t);
            const std::string file = folder + "/" + takeTrackFileName(t, config.tracks[t]);
            EXPECT_EQ(soxFrameCount(file), status.committedFrames);
            const DecodedTrack decoded = decodeTrack(file);
            EXPECT_EQ(decoded.frames, status.committedFrames);
            EXPECT_EQ(firstWrongFrame(decoded.data, decoded.frames, config.tracks[t].sourceLanes),
                      decoded.frames);
            EXPECT_EQ(trackData(file).size(), decoded.data.size());
        }
    }
}

} // namespace
} // namespace kestravon::ruvi
