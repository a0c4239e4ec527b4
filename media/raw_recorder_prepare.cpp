/*
 * Builds a take to the side: it validates the configuration, sizes the ring and the writer's
 * scratch, creates the take folder with its manifest, recovery journal and one WAV file per track,
 * and records a first commit of zero frames. The result is a recorder holding those files open
 * with prepared set, ready for installPrepared to adopt. Every failure throws and the cancel
 * callback is checked between steps; whatever was created before a throw stays on disk.
 */
#include "media/raw_recorder_impl.h"
#include "media/take_hash.h"
#include "media/take_journal.h"
#include "media/take_queue_budget.h"
#include "media/take_wav_header.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace kestravon::ruvi {

// Accepts 1 to 96 ASCII letters, digits, underscores or hyphens; any other byte, including
// non-ASCII, is refused.
bool isValidRecorderTrackId(const std::string& id) noexcept {
    if (id.empty() || id.size() > 96) {
        return false;
    }
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

// Returns the sum of track widths as the lane count: tracks of widths 2, 1 and 2 give 5. Duplicate
// IDs are caught by comparing each track with every earlier one.
std::uint64_t checkTakeConfig(const RecorderTakeConfig& config) {
    const bool valid = !config.directory.empty() && config.sampleRate >= 8000 &&
                       config.sampleRate <= 384000 && config.blockFrames >= 1 &&
                       config.blockFrames <= 65536 && config.queueSlots >= 2 &&
                       config.queueSlots <= 65536 && !config.tracks.empty() &&
                       config.tracks.size() <= 128 && config.tap == kRecorderTap;
    if (!valid) {
        throw std::runtime_error("Invalid raw recorder configuration");
    }
    std::uint64_t laneCount = 0;
    for (std::size_t t = 0; t < config.tracks.size(); ++t) {
        const RecorderTrackSpec& track = config.tracks[t];
        bool repeated = false;
        for (std::size_t u = 0; u < t; ++u) {
            repeated = repeated || config.tracks[u].id == track.id;
        }
        const std::size_t width = track.sourceLanes.size();
        if (!isValidRecorderTrackId(track.id) || repeated ||
            track.name.size() > kRecorderTrackNameMaxBytes || width < 1 || width > 2) {
            throw std::runtime_error("Invalid recorder track ID/width/name");
        }
        for (const std::uint32_t lane : track.sourceLanes) {
            if (lane > 4095) {
                throw std::runtime_error("Source lane exceeds recorder budget");
            }
        }
        laneCount += width;
    }
    // The new ring is counted together with the caller's retained reserve against the budget.
    if (!recorderQueueFitsBudget(config.queueSlots, config.blockFrames, laneCount,
                                 config.retainedQueueBytes)) {
        throw std::runtime_error("Combined old/new recorder queues exceed 512 MiB budget");
    }
    return laneCount;
}

void createTakeFolder(const std::string& directory) {
    // An existing folder gets its own message, so a take never writes into a folder already there;
    // any other errno becomes a filesystem_error carrying that code.
    if (::mkdir(directory.c_str(), 0755) == 0) {
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        throw std::runtime_error("Recording directory already exists");
    }
    throw std::filesystem::filesystem_error("create_directory", directory,
                                            std::error_code(error, std::generic_category()));
}

std::string inFolder(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

} // namespace

RawRecorder RawRecorder::prepareTake(const RecorderTakeConfig& config,
                                     const std::function<bool()>& cancel) {
    throwIfPreparationCancelled(cancel);
    const std::uint64_t laneCount = checkTakeConfig(config);

    RawRecorder recorder;
    Impl& m = *recorder.impl_;
    m.directory = config.directory;
    m.sampleRate = config.sampleRate;
    m.blockFrames = config.blockFrames;
    m.queueSlots = config.queueSlots;
    m.tracks = config.tracks;
    m.tap = config.tap;
    m.firstSourceFrame = config.firstSourceFrame;
    m.retainedQueueBytes = config.retainedQueueBytes;
    m.laneCount = laneCount;
    // For 512-frame blocks and 5 lanes a slot holds 2560 floats; a writer batch is 4096 frames, or
    // one whole block when blocks are larger.
    m.slotStride = std::uint64_t{config.blockFrames} * laneCount;
    m.batchFrames = std::max(config.blockFrames, kWriterBatchFrames);
    // Zero-filled here so the audio thread never touches a fresh page.
    m.slotSamples.assign(m.slotStride * config.queueSlots, 0.0f);
    m.trackScratch.assign(m.batchFrames * laneCount, 0.0f);
    m.slotFrames.assign(config.queueSlots, 0);
    m.minBlockFrames.store(config.blockFrames);
    m.shownRate.store(config.sampleRate);
    m.shownBlockFrames.store(config.blockFrames);
    m.shownSlots.store(config.queueSlots);
    m.shownQueueBytes.store(m.slotSamples.size() * sizeof(float));
    m.shownDirectory = config.directory;

    createTakeFolder(config.directory);
    m.prepared = true;
    throwIfPreparationCancelled(cancel);

    // The manifest is flushed before the journal exists and is closed only at the end; the journal
    // stays open for the writer.
    RecordingFile manifest = openRecordingFile(inFolder(config.directory, "take.json"));
    appendJournalLine(manifest, takeManifestJson(config));
    flushRecordingFile(manifest);

    m.journalPath = inFolder(config.directory, "recovery.jsonl");
    m.journal = openRecordingFile(m.journalPath);
    appendJournalLine(m.journal, journalPrepared());
    flushRecordingFile(m.journal);

    m.trackFiles.reserve(config.tracks.size());
    m.trackPaths.reserve(config.tracks.size());
    for (std::size_t t = 0; t < config.tracks.size(); ++t) {
        throwIfPreparationCancelled(cancel);
        const RecorderTrackSpec& track = config.tracks[t];
        m.trackPaths.push_back(inFolder(config.directory, takeTrackFileName(t, track)));
        RecordingFile file = openRecordingFile(m.trackPaths.back());
        const auto width = static_cast<std::uint32_t>(track.sourceLanes.size());
        // Each track file starts with a header claiming 0 frames, flushed at once.
        writeWavHeader(file, config.sampleRate, width, 0);
        flushRecordingFile(file);
        m.trackFiles.push_back(std::move(file));
        m.trackChannels.push_back(width);
        for (std::uint32_t c = 0; c < width; ++c) {
            // Each lane maps into trackScratch at its track's run, which starts after earlier
            // tracks' lanes times batchFrames, interleaved by width: widths 2 and 1 with
            // 4096-frame batches give track 0 offsets 0 and 1 with stride 2, and track 1 offset
            // 8192 with stride 1.
            m.laneRunOffset.push_back(m.sourceLanes.size() * m.batchFrames + c);
            m.laneRunStride.push_back(width);
        }
        m.trackHashes.push_back(kFnv1a64OffsetBasis);
        m.sourceLanes.insert(m.sourceLanes.end(), track.sourceLanes.begin(),
                             track.sourceLanes.end());
    }

    throwIfPreparationCancelled(cancel);
    // A commit of zero frames checks the files and journals the starting hashes before the take is
    // handed over.
    commitRecording(m, 0);
    throwIfPreparationCancelled(cancel);
    manifest.close();
    return recorder;
}

} // namespace kestravon::ruvi
