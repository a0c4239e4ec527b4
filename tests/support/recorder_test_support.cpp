/*
 * Helpers for recorder tests: scoped temporary folders, a folder made read-only even for a
 * privileged process, a small disk that fills up, and readers for take files, journals and decoded
 * WAV data. TakeTempDir, ReadOnlyFolder and SmallDisk each change the system in their constructor
 * and undo it in their destructor. Test audio comes from testSample, a fixed function of frame and
 * lane. TestSignalSource writes it into per-lane buffers, and firstWrongFrame checks recorded
 * interleaved float data against the same function.
 */
#include "tests/support/recorder_test_support.h"

#include "media/take_hash.h"
#include "media/take_wav_header.h"
#include "media/wav_decoder.h"
#include "media/wav_memory_stream.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <span>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestravon::ruvi::testing {

TakeTempDir::TakeTempDir() {
    // mkdtemp replaces the six X's in place, so name holds the created folder's path afterwards.
    char name[] = "/tmp/ruvi-take-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
}

TakeTempDir::~TakeTempDir() {
    std::error_code ignored;
    // The error code form of remove_all is used so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Raw capget/capset: the effective set of the calling thread only.
bool threadCapabilities(__user_cap_data_struct (&data)[2], bool set) {
    // Version 3 takes two data words, capabilities 0 to 31 in the first and 32 to 63 in the
    // second. Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

} // namespace

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    if (::chmod(folder_.c_str(), 0555) != 0) {
        throw std::runtime_error("chmod failed");
    }
    __user_cap_data_struct data[2] = {};
    if (threadCapabilities(data, false)) {
        savedEffective_[0] = data[0].effective;
        savedEffective_[1] = data[1].effective;
        // Only the first word is masked because all three capabilities are below 32. Without them,
        // a root test process would still write into the 0555 folder.
        data[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        // lowered_ records whether capset succeeded, so the destructor restores only what was
        // changed. If capget fails, the folder is read-only only by its mode bits.
        lowered_ = threadCapabilities(data, true);
    }
}

ReadOnlyFolder::~ReadOnlyFolder() {
    __user_cap_data_struct data[2] = {};
    if (lowered_ && threadCapabilities(data, false)) {
        // Only the effective sets are put back; the permitted and inheritable sets stay as they
        // were read.
        data[0].effective = savedEffective_[0];
        data[1].effective = savedEffective_[1];
        threadCapabilities(data, true);
    }
    ::chmod(folder_.c_str(), 0755);
}

SmallDisk::SmallDisk(std::uint64_t bytes) {
    char name[] = "/tmp/ruvi-small-disk-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("cannot create a folder for the small disk");
    }
    path_ = name;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // The tmpfs mount usually needs privilege. mounted_ decides which of the two ways the disk
    // fills, and so which error fullText reports.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) {
        // The fallback caps the file size for the whole process, not just this folder, until the
        // destructor runs.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        savedLimit_[0] = limit.rlim_cur;
        savedLimit_[1] = limit.rlim_max;
        // SIGXFSZ is ignored so an oversized write fails with an error instead of ending the
        // process.
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        ::umount2(path_.c_str(), MNT_DETACH);
    } else {
        // Both the soft and hard limits are restored, along with the previous SIGXFSZ handler.
        const rlimit limit{savedLimit_[0], savedLimit_[1]};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, savedHandler_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string SmallDisk::fullText() const {
    // 28 is ENOSPC from a full tmpfs; 27 is EFBIG from the file size limit.
    return mounted_ ? "(system error 28)" : "(system error 27)";
}

std::uint64_t soxFrameCount(const std::string& path) {
    // soxi -s prints the sample count per channel. If the command cannot start or prints no
    // number, the result is 0.
    FILE* pipe = ::popen(("soxi -s '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return 0;
    }
    unsigned long long frames = 0;
    const bool read = std::fscanf(pipe, "%llu", &frames) == 1;
    ::pclose(pipe);
    return read ? frames : 0;
}

namespace {

DecodedTrack interleave(const DecodedWav& wav) {
    DecodedTrack track;
    track.frames = wav.info.frames;
    track.channels = wav.info.channels;
    // Frame-major layout: frame i, channel c goes at i * channels + c. For example, with 2
    // channels, frame 3 channel 1 is at index 7.
    std::vector<float> interleaved(track.frames * track.channels);
    for (std::uint64_t i = 0; i < track.frames; ++i) {
        for (std::uint32_t c = 0; c < track.channels; ++c) {
            interleaved[i * track.channels + c] = wav.channels[c][i];
        }
    }
    track.data.assign(reinterpret_cast<const char*>(interleaved.data()),
                      interleaved.size() * sizeof(float));
    return track;
}

} // namespace

DecodedTrack decodeTrack(const std::string& path) {
    return interleave(decodeWavFile(path));
}

// Decodes only as many bytes as the RIFF size field claims, clamped to the file size. For example,
// riffSize 1000 in a 4096-byte file gives claimed = 1008, so trailing bytes are ignored.
DecodedTrack decodeClaimedTrack(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    if (bytes.size() < 8) {
        throw std::runtime_error("WAV file too short");
    }
    std::uint32_t riffSize = 0;
    std::memcpy(&riffSize, bytes.data() + 4, sizeof riffSize);
    const std::uint64_t claimed =
        std::min<std::uint64_t>(std::uint64_t{riffSize} + 8, bytes.size());
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             claimed);
    WavMemoryStream stream(span);
    DecodedWav wav;
    wav.info = parseWavHeader(stream, claimed);
    std::vector<std::uint32_t> channels;
    std::vector<float*> outputs;
    wav.channels.resize(wav.info.channels);
    for (std::uint32_t c = 0; c < wav.info.channels; ++c) {
        wav.channels[c].resize(wav.info.frames);
        channels.push_back(c);
        outputs.push_back(wav.channels[c].data());
    }
    // Decodes all frames, starting at the header's data offset, straight into each channel's
    // buffer.
    decodeWavChannels(span.data() + wav.info.dataOffset, wav.info.frames, wav.info, channels,
                      outputs);
    return interleave(wav);
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> readLines(const std::string& path) {
    const std::string text = readWholeFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A last line without a trailing newline is not returned.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<nlohmann::json> readJournal(const std::string& takeFolder) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : readLines(takeFolder + "/recovery.jsonl")) {
        // Each line must hold one JSON value, or parse throws.
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<std::uint64_t> committedFrames(const std::vector<nlohmann::json>& journal) {
    std::vector<std::uint64_t> frames;
    for (const nlohmann::json& line : journal) {
        // Only committed events count, and they keep their journal order.
        if (line.at("event") == "committed") {
            frames.push_back(line.at("frames").get<std::uint64_t>());
        }
    }
    return frames;
}

RecorderTakeConfig makeTakeConfig(const std::string& directory,
                                  const std::vector<std::uint32_t>& widths,
                                  std::uint32_t blockFrames, std::uint32_t queueSlots) {
    RecorderTakeConfig config;
    config.directory = directory;
    config.blockFrames = blockFrames;
    config.queueSlots = queueSlots;
    // Lanes are numbered consecutively across tracks: widths {2, 1} give t1 lanes 0 and 1, and t2
    // lane 2.
    std::uint32_t lane = 0;
    for (std::size_t t = 0; t < widths.size(); ++t) {
        RecorderTrackSpec track;
        track.id = "t" + std::to_string(t + 1);
        track.name = "Track " + std::to_string(t + 1);
        for (std::uint32_t c = 0; c < widths[t]; ++c) {
            track.sourceLanes.push_back(lane++);
        }
        config.tracks.push_back(track);
    }
    return config;
}

float testSample(std::uint64_t frame, std::uint32_t lane) {
    // Values lie in [-1, 1). Frame 0, lane 0 gives step 0, which is -1.0; frame 1, lane 0 gives
    // step 31, which is (31 - 32768) / 32768, about -0.99905.
    const auto step = static_cast<std::int64_t>((frame * 31 + lane * 977ULL) % 65536);
    return static_cast<float>(step - 32768) / 32768.0f;
}

TestSignalSource::TestSignalSource(std::uint32_t lanes, std::uint32_t maxFrames)
    : samples_(lanes, std::vector<float>(maxFrames)) {
    for (const auto& lane : samples_) {
        pointers_.push_back(lane.data());
    }
}

// Each call continues from position_, so consecutive blocks form one continuous signal. frames
// must not exceed the maxFrames given to the constructor.
const float* const* TestSignalSource::next(std::uint32_t frames) {
    for (std::uint32_t lane = 0; lane < samples_.size(); ++lane) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            samples_[lane][i] = testSample(position_ + i, lane);
        }
    }
    position_ += frames;
    return pointers_.data();
}

std::string trackData(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    // Drops the fixed-size header; a file shorter than the header yields empty data.
    return bytes.size() < kWavHeaderBytes ? std::string() : bytes.substr(kWavHeaderBytes);
}

std::uint64_t hashPrefix(const std::string& data, std::uint64_t bytes) {
    if (bytes > data.size()) {
        throw std::runtime_error("track data shorter than the committed frames");
    }
    // Hashes only the first bytes, so data written after the committed frames does not change the
    // result.
    return fnv1a64(kFnv1a64OffsetBasis, data.data(), bytes);
}

std::uint64_t firstWrongFrame(const std::string& data, std::uint64_t frames,
                              const std::vector<std::uint32_t>& lanes) {
    const std::size_t width = lanes.size();
    for (std::uint64_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < width; ++c) {
            // If the data ends before frame i is complete, that frame is reported as the first
            // wrong one.
            const std::size_t at = (i * width + c) * sizeof(float);
            if (at + sizeof(float) > data.size()) {
                return i;
            }
            float value;
            std::memcpy(&value, data.data() + at, sizeof value);
            if (value != testSample(i, lanes[c])) {
                return i;
            }
        }
    }
    // Returning frames means every checked frame matched.
    return frames;
}

} // namespace kestravon::ruvi::testing
