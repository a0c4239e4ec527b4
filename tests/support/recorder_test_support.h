#pragma once

#include "media/take_config.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestravon::ruvi::testing {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TakeTempDir {
public:
    TakeTempDir();
    ~TakeTempDir();
    TakeTempDir(const TakeTempDir&) = delete;
    TakeTempDir& operator=(const TakeTempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

// Makes `folder` read-only for this thread and the threads it starts while the object lives:
// mode 0555, and the calling thread's capabilities that override file permissions lowered (tests
// may run as root). Both are restored when it goes.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::string folder_;
    std::uint32_t savedEffective_[2] = {};
    bool lowered_ = false;
};

// A folder whose disk fills after `bytes`: a tmpfs of that size mounted on a fresh folder where the
// process may mount (root), else a plain folder with a file size limit of `bytes` in force for the
// whole process and SIGXFSZ ignored, so writes past it fail with EFBIG as a full disk fails them
// with ENOSPC. Unmounted or lifted, and removed, when the object goes.
class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    // The error a write past the end reports: "(system error 28)" or "(system error 27)".
    [[nodiscard]] std::string fullText() const;

private:
    std::string path_;
    bool mounted_ = false;
    std::uint64_t savedLimit_[2] = {};
    void (*savedHandler_)(int) = nullptr;
};

// The frame count that sox reports for a file; 0 when sox cannot read it.
[[nodiscard]] std::uint64_t soxFrameCount(const std::string& path);

// A track file as our own WAV reader decodes it: its frame count and its samples interleaved by
// frame as float32 bytes, the layout of trackData. Throws the reader's messages.
struct DecodedTrack {
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    std::string data;
};
[[nodiscard]] DecodedTrack decodeTrack(const std::string& path);
// The same for the bytes the file's RIFF header claims, as a reader that stops at the end of the
// RIFF payload sees a file with more bytes after it (a take killed between commits).
[[nodiscard]] DecodedTrack decodeClaimedTrack(const std::string& path);

[[nodiscard]] std::string readWholeFile(const std::string& path);
[[nodiscard]] std::vector<std::string> readLines(const std::string& path);
// Every complete line of recovery.jsonl, parsed; a torn last line (no line feed) is left out.
[[nodiscard]] std::vector<nlohmann::json> readJournal(const std::string& takeFolder);
// The "frames" of every "committed" line, in order.
[[nodiscard]] std::vector<std::uint64_t>
committedFrames(const std::vector<nlohmann::json>& journal);

// A take of `widths.size()` tracks named t1, t2, ...; lanes are handed out in order from 0.
[[nodiscard]] RecorderTakeConfig makeTakeConfig(const std::string& directory,
                                                const std::vector<std::uint32_t>& widths,
                                                std::uint32_t blockFrames = 512,
                                                std::uint32_t queueSlots = 256);

// The known signal of input lane `lane` at frame `frame`: a multiple of 2^-15 in [-1, 1), so it
// survives any reader that passes through 32-bit integers.
[[nodiscard]] float testSample(std::uint64_t frame, std::uint32_t lane);

// Planar input buffers of `lanes` channels, refilled with the known signal block by block.
class TestSignalSource {
public:
    TestSignalSource(std::uint32_t lanes, std::uint32_t maxFrames);
    // Fills `frames` frames starting at the next frame of the signal.
    const float* const* next(std::uint32_t frames);
    [[nodiscard]] std::uint64_t position() const { return position_; }

private:
    std::vector<std::vector<float>> samples_;
    std::vector<const float*> pointers_;
    std::uint64_t position_ = 0;
};

// The data bytes (after the 92-byte header) of a track file.
[[nodiscard]] std::string trackData(const std::string& path);

// FNV-1a 64 over the first `bytes` bytes of `data`.
[[nodiscard]] std::uint64_t hashPrefix(const std::string& data, std::uint64_t bytes);

// Index of the first frame whose samples differ from the known signal of `lanes`, or `frames`.
[[nodiscard]] std::uint64_t firstWrongFrame(const std::string& data, std::uint64_t frames,
                                            const std::vector<std::uint32_t>& lanes);

} // namespace kestravon::ruvi::testing
