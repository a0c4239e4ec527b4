#include "media/raw_recorder_impl.h"
#include "media/take_hash.h"
#include "media/take_journal.h"
#include "media/take_wav_header.h"

#include <bit>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestravon::ruvi {

static_assert(std::endian::native == std::endian::little,
              "track files hold little-endian float32 written straight from memory");

namespace {

using Impl = RawRecorder::Impl;

// All track files of a take live in one folder, so one file-system flush covers them. Flushing
// them one by one costs about 4 ms each here: 128 tracks would spend half of every second of
// audio in flushes while the ring fills.
void flushTrackFiles(const Impl& m) {
    if (!m.trackFiles.empty()) {
        flushRecordingFileSystem(m.trackFiles.front());
    }
}

// Writes each track's run of the batch to its file and continues its hash over the same bytes,
// four equally wide tracks at a time.
void hashAndWriteRuns(Impl& m, std::uint64_t batchFrames) {
    const std::uint64_t capacity = m.batchFrames;
    const float* scratch = m.trackScratch.data();
    const std::size_t tracks = m.trackFiles.size();
    std::size_t t = 0;
    std::uint64_t p = 0;
    while (t < tracks) {
        const std::uint32_t width = m.trackChannels[t];
        const std::uint64_t bytes = batchFrames * width * sizeof(float);
        const void* runs[4];
        std::size_t group = 0;
        while (group < 4 && t + group < tracks && m.trackChannels[t + group] == width) {
            runs[group] = scratch + (p + group * width) * capacity;
            writeRecordingBytes(m.trackFiles[t + group], runs[group], bytes);
            ++group;
        }
        if (group == 4) {
            fnv1a64x4(&m.trackHashes[t], runs, bytes);
        } else {
            for (std::size_t g = 0; g < group; ++g) {
                m.trackHashes[t + g] = fnv1a64(m.trackHashes[t + g], runs[g], bytes);
            }
        }
        t += group;
        p += group * width;
    }
}

// Writes as many consecutive queued blocks as fit one batch (at least one slot, up to
// kWriterBatchFrames frames), without passing a commit point, so each track gets one write per
// batch and commits still fall on the first block end a second after the previous one. Returns
// false when the ring was empty.
bool writeNextBatch(Impl& m, std::uint64_t& written, std::uint64_t lastCommit) {
    const std::uint64_t consumed = m.consumedBlocks.load(std::memory_order_relaxed);
    const std::uint64_t produced = m.producedBlocks.load(std::memory_order_acquire);
    if (consumed == produced) {
        return false;
    }
    const std::size_t lanes = m.laneCount;
    const std::uint64_t capacity = m.batchFrames;
    float* scratch = m.trackScratch.data();

    std::uint64_t batchFrames = 0;
    std::uint64_t blocks = 0;
    while (consumed + blocks < produced) {
        const std::uint64_t slot = (consumed + blocks) % m.queueSlots;
        const std::uint32_t frames = m.slotFrames[slot];
        if (batchFrames + frames > capacity) {
            break;
        }
        // Regroup frame-interleaved lanes into one contiguous run per track: lane position j of
        // a track whose runs start at lane position p, of width w, lands at
        // p * capacity + frame * w + (j - p). Done in tiles of 16 frames so the runs, a power of
        // two apart, are written a cache line at a time instead of evicting one another.
        const float* source = m.slotSamples.data() + slot * m.slotStride;
        const std::uint64_t* offset = m.laneRunOffset.data();
        const std::uint32_t* stride = m.laneRunStride.data();
        constexpr std::uint32_t kTile = 16;
        for (std::uint32_t first = 0; first < frames; first += kTile) {
            const std::uint32_t count = frames - first < kTile ? frames - first : kTile;
            const float* tile = source + std::size_t{first} * lanes;
            for (std::size_t j = 0; j < lanes; ++j) {
                float* run = scratch + offset[j] + (batchFrames + first) * stride[j];
                for (std::uint32_t i = 0; i < count; ++i) {
                    run[i * stride[j]] = tile[i * lanes + j];
                }
            }
        }
        batchFrames += frames;
        ++blocks;
        if (written + batchFrames - lastCommit >= m.sampleRate) {
            break;
        }
    }

    hashAndWriteRuns(m, batchFrames);
    written += batchFrames;
    m.writtenFrames.fetch_add(batchFrames);
    m.consumedBlocks.store(consumed + blocks, std::memory_order_release);
    return true;
}

// Stop or fault first, then no producer inside, then an empty ring: checked in this order, a
// block accepted after the ring looked empty can no longer be missed.
bool takeIsOver(const Impl& m) {
    if (!m.stopRequested.load() && m.fault.load() == 0) {
        return false;
    }
    if (m.activeProducers.load() != 0) {
        return false;
    }
    return m.producedBlocks.load() == m.consumedBlocks.load();
}

void finalize(Impl& m, std::uint64_t frames) {
    m.state.store(static_cast<std::int32_t>(RecorderState::Finalizing));
    commitRecording(m, frames);
    for (std::size_t t = 0; t < m.trackFiles.size(); ++t) {
        writeWavHeader(m.trackFiles[t], m.sampleRate, m.trackChannels[t], frames);
    }
    flushTrackFiles(m);
    const std::int32_t fault = m.fault.load();
    appendJournalLine(m.journal, journalFinalized(fault, frames, m.droppedFrames.load(),
                                                  m.firstDroppedFrame.load()));
    flushRecordingFile(m.journal);
    m.state.store(
        static_cast<std::int32_t>(fault != 0 ? RecorderState::Failed : RecorderState::Complete));
}

// One kind of failure while the tracks are set back, and the tracks it hit.
struct SetBackFailure {
    std::string text;
    std::vector<std::size_t> tracks; // indexes, in order
};

void noteSetBackFailure(std::vector<SetBackFailure>& failures, std::string text,
                        std::size_t track) {
    for (SetBackFailure& failure : failures) {
        if (failure.text == text) {
            failure.tracks.push_back(track);
            return;
        }
    }
    failures.push_back({std::move(text), {track}});
}

// "Recording write failed (system error 9) on tracks 1-3, 7; Recording flush failed (system error
// 5)": each failure once, with the numbers its track files' names start with, runs as ranges, so
// 128 tracks failing alike still make one short line.
std::string describeSetBackFailures(const std::vector<SetBackFailure>& failures) {
    std::string out;
    for (const SetBackFailure& failure : failures) {
        if (!out.empty()) {
            out += "; ";
        }
        out += failure.text;
        const std::vector<std::size_t>& tracks = failure.tracks;
        if (tracks.empty()) {
            continue;
        }
        out += tracks.size() == 1 ? " on track " : " on tracks ";
        for (std::size_t i = 0; i < tracks.size();) {
            std::size_t j = i;
            while (j + 1 < tracks.size() && tracks[j + 1] == tracks[j] + 1) {
                ++j;
            }
            out += (i == 0 ? "" : ", ") + std::to_string(tracks[i] + 1);
            if (j > i) {
                out += "-" + std::to_string(tracks[j] + 1);
            }
            i = j + 1;
        }
    }
    return out;
}

// Sets every track header back to the frames of the last commit and cuts the file there, so each
// file opens, in any reader, with exactly the audio the journal vouches for. Neither needs free
// space. A step that fails on one track is still tried on every other. Returns what failed, or
// "" when all went well.
std::string rewriteHeadersForCommit(const Impl& m, std::uint64_t frames) noexcept {
    try {
        std::vector<SetBackFailure> failures;
        const auto attempt = [&](std::size_t track, const auto& step) {
            try {
                step();
            } catch (const std::exception& error) {
                noteSetBackFailure(failures, error.what(), track);
            }
        };
        for (std::size_t t = 0; t < m.trackFiles.size(); ++t) {
            const std::uint32_t channels = m.trackChannels[t];
            attempt(t, [&] { rewriteWavHeader(m.trackFiles[t], m.sampleRate, channels, frames); });
            attempt(t, [&] {
                const auto end = static_cast<off_t>(kWavHeaderBytes + frames * channels * 4);
                if (::ftruncate(m.trackFiles[t].fd(), end) != 0) {
                    throwRecordingIoError("Recording truncate failed");
                }
            });
        }
        try {
            flushTrackFiles(m);
        } catch (const std::exception& error) {
            failures.push_back({error.what(), {}});
        }
        return describeSetBackFailures(failures);
    } catch (...) {
        return "Unknown recording writer failure";
    }
}

void failWriter(Impl& m, const std::string& text) noexcept {
    try {
        std::lock_guard lock(m.textMutex);
        m.errorText = text;
    } catch (...) {
    }
    m.accepting.store(false);
    m.waitForProducersToLeave();
    m.fault.exchange(static_cast<std::int32_t>(RecorderFault::DiskWriter));
    const std::uint64_t written = m.writtenFrames.load();
    m.firstDroppedFrame.store(written);
    m.droppedFrames.store(m.acceptedFrames.load() - written);
    const std::uint64_t committed = m.committedFrames.load();
    try {
        // A header may already claim a commit that failed before its journal line; the line
        // below names the frames the headers are set back to.
        const std::string headerError = rewriteHeadersForCommit(m, committed);
        appendJournalLine(m.journal,
                          journalWriterFailed(text, written, committed, m.droppedFrames.load(),
                                              written, headerError));
        flushRecordingFile(m.journal);
    } catch (...) {
        // The first failure's text stands.
    }
    m.state.store(static_cast<std::int32_t>(RecorderState::Failed));
}

void writerLoop(Impl& m) {
    std::uint64_t written = 0;
    std::uint64_t lastCommit = 0;
    for (;;) {
        if (!m.holdWriter.load()) {
            while (writeNextBatch(m, written, lastCommit)) {
                if (written - lastCommit >= m.sampleRate) {
                    commitRecording(m, written);
                    lastCommit = written;
                }
            }
            if (takeIsOver(m)) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finalize(m, written);
}

} // namespace

void commitRecording(Impl& m, std::uint64_t frames) {
    // Writes that succeed into unlinked files reach nobody: a take whose files left their folder
    // fails here, before another second is written into them. Files that were only moved keep
    // their audio where they went; the take still stops, as its folder no longer holds them, but
    // says they were moved, not lost. One lost file makes the take's text the loss.
    TakeFilePlace worst = takeFilePlace(m.journal, m.journalPath);
    for (std::size_t t = 0; t < m.trackFiles.size() && worst != TakeFilePlace::Gone; ++t) {
        const TakeFilePlace place = takeFilePlace(m.trackFiles[t], m.trackPaths[t]);
        worst = place == TakeFilePlace::AtPath ? worst : place;
    }
    if (worst == TakeFilePlace::Gone) {
        throw std::runtime_error(kTakeFilesGoneText);
    }
    if (worst == TakeFilePlace::Moved) {
        throw std::runtime_error(kTakeFilesMovedText);
    }
    // Data first, then the headers that claim it: after a crash at any point a header describes
    // at most the frames that reached the disk.
    flushTrackFiles(m);
    for (std::size_t t = 0; t < m.trackFiles.size(); ++t) {
        rewriteWavHeader(m.trackFiles[t], m.sampleRate, m.trackChannels[t], frames);
    }
    flushTrackFiles(m);
    appendJournalLine(m.journal, journalCommitted(frames, m.trackHashes));
    flushRecordingFile(m.journal);
    m.committedFrames.store(frames, std::memory_order_release);
}

void runRecorderWriter(Impl& m) noexcept {
    while (!m.started.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    try {
        writerLoop(m);
    } catch (const std::exception& error) {
        const std::string text = error.what();
        failWriter(m, text.empty() ? "Unknown recording writer failure" : text);
    } catch (...) {
        failWriter(m, "Unknown recording writer failure");
    }
}

} // namespace kestravon::ruvi
