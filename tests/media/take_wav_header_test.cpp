/*
 * Checks the 92-byte WAV header built by makeWavHeader against hand-written byte layouts, and how
 * writeWavHeader and rewriteWavHeader place it in an open RecordingFile. Expected headers are
 * written as spaced hex and turned into bytes by fromHex, with cases on both sides of the change
 * from the RIFF form to the RF64 form. Further tests check the file position left after a header
 * write, a sparse file whose data end lies past 32 bits, and the error text thrown when a write or
 * a seek fails.
 */
#include "media/take_wav_header.h"

#include "media/take_file_io.h"
#include "tests/support/recorder_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestravon::ruvi {
namespace {

using testing::readWholeFile;
using testing::TakeTempDir;

// Spaces only group the digits for reading and are stripped first; each remaining pair of
// characters is parsed as one base-16 byte.
WavHeaderBytes fromHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    WavHeaderBytes bytes{};
    // A literal that is too short or too long throws rather than leaving part of the array zeroed
    // and comparing against that.
    if (digits.size() != bytes.size() * 2) {
        throw std::invalid_argument("header literal must hold 92 bytes");
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
    }
    return bytes;
}

// One expected header: the inputs given to makeWavHeader and the hex of the whole header they must
// produce.
struct HeaderCase {
    const char* label;
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint64_t frames;
    const char* hex;
};

// Offsets: RIFF/RF64, size, WAVE, JUNK/ds64, 28, three 64-bit ds64 sizes, table length, fmt
// chunk, fact chunk, data chunk header.
const HeaderCase kHeaderCases[] = {
    {"empty mono track", 48000, 1, 0,
     "52494646 54000000 57415645 4A554E4B 1C000000 0000000000000000 0000000000000000 "
     "0000000000000000 00000000 666D7420 10000000 0300 0100 80BB0000 00EE0200 0400 2000 "
     "66616374 04000000 00000000 64617461 00000000"},
    {"stereo 1000 frames", 48000, 2, 1000,
     "52494646 941F0000 57415645 4A554E4B 1C000000 0000000000000000 0000000000000000 "
     "0000000000000000 00000000 666D7420 10000000 0300 0200 80BB0000 00DC0500 0800 2000 "
     "66616374 04000000 E8030000 64617461 401F0000"},
    {"largest RIFF", 48000, 1, 1073741802,
     "52494646 FCFFFFFF 57415645 4A554E4B 1C000000 0000000000000000 0000000000000000 "
     "0000000000000000 00000000 666D7420 10000000 0300 0100 80BB0000 00EE0200 0400 2000 "
     "66616374 04000000 EAFFFF3F 64617461 A8FFFFFF"},
    {"first RF64", 48000, 1, 1073741803,
     "52463634 FFFFFFFF 57415645 64733634 1C000000 0000000001000000 ACFFFFFF00000000 "
     "EBFFFF3F00000000 00000000 666D7420 10000000 0300 0100 80BB0000 00EE0200 0400 2000 "
     "66616374 04000000 EBFFFF3F 64617461 FFFFFFFF"},
    {"frame count past 32 bits", 96000, 2, 0x100000005ULL,
     "52463634 FFFFFFFF 57415645 64733634 1C000000 7C00000008000000 2800000008000000 "
     "0500000001000000 00000000 666D7420 10000000 0300 0200 00770100 00B80B00 0800 2000 "
     "66616374 04000000 FFFFFFFF 64617461 FFFFFFFF"},
};

// The "largest RIFF" and "first RF64" cases differ by one frame, pinning the exact frame count at
// which the header changes form.
TEST(TakeWavHeader, MatchesTheLayoutByteForByte) {
    for (const HeaderCase& c : kHeaderCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(makeWavHeader(c.rate, c.channels, c.frames), fromHex(c.hex));
    }
}

// Both writers put the header in place between appends: the data keeps going where it left off,
// at the end of what was written.
TEST(TakeWavHeader, RewritingInPlaceLeavesTheWritePositionAtTheDataEnd) {
    // A function pointer lets both header writers run through the same steps and checks.
    struct Writer {
        const char* label;
        void (*write)(const RecordingFile&, std::uint32_t, std::uint32_t, std::uint64_t);
    };
    const Writer writers[] = {{"writeWavHeader", &writeWavHeader},
                              {"rewriteWavHeader", &rewriteWavHeader}};
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.label);
        TakeTempDir dir;
        const RecordingFile file = openRecordingFile(dir / "t.wav");
        // Starts with a zero-frame header, then appends four floats, which is two stereo frames or
        // 16 bytes.
        writeWavHeader(file, 48000, 2, 0);
        const float first[4] = {0.25f, -0.25f, 0.5f, -0.5f};
        writeRecordingBytes(file, first, sizeof first);
        // After the header is written again for 2 frames, the position must be 92 + 16 = 108, so
        // the next append extends the data instead of overwriting the header or the samples.
        writer.write(file, 48000, 2, 2);
        EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 92 + 16);
        const float second[2] = {0.75f, -0.75f};
        writeRecordingBytes(file, second, sizeof second);

        // The header counts only the first two frames, because it was written before the second
        // append.
        const WavHeaderBytes header = makeWavHeader(48000, 2, 2);
        std::string expected(header.begin(), header.end());
        expected.append(reinterpret_cast<const char*>(first), sizeof first);
        expected.append(reinterpret_cast<const char*>(second), sizeof second);
        EXPECT_EQ(readWholeFile(dir / "t.wav"), expected);
    }
}

// A sparse file reaches the RF64 sizes without writing 4 GiB: the data end lies past 32 bits.
TEST(TakeWavHeader, SeeksPastFourGibibytesForRf64Sizes) {
    TakeTempDir dir;
    const RecordingFile file = openRecordingFile(dir / "big.wav");
    // Data for this frame count ends at 92 + 1073741803 * 4 = 4294967304 bytes, past 2^32, so
    // writeWavHeader must leave the position there for the tail float to land at that offset.
    const std::uint64_t frames = 1073741803;
    writeWavHeader(file, 48000, 1, frames);
    const float tail = 1.0f;
    writeRecordingBytes(file, &tail, sizeof tail);

    struct stat info {};
    ASSERT_EQ(::fstat(file.fd(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), 92 + frames * 4 + 4);
    // Fewer than 1024 allocated blocks shows the gap up to the data end was skipped by seeking,
    // not filled with written zeros.
    EXPECT_LT(info.st_blocks, 1024); // sparse: only the header and the tail hold blocks
    const WavHeaderBytes expected = makeWavHeader(48000, 1, frames);
    char head[92];
    // pread reads the header at offset 0 without moving the file position.
    ASSERT_EQ(::pread(file.fd(), head, sizeof head, 0), 92);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), reinterpret_cast<std::uint8_t*>(head)));
}

// A read-only descriptor makes both writers fail with a write error, while a pipe makes
// writeWavHeader fail with a seek error; each message carries the system error number.
TEST(TakeWavHeader, ReportsSeekAndWriteFailuresWithTheSystemError) {
    TakeTempDir dir;
    { const RecordingFile created = openRecordingFile(dir / "ro.wav"); }
    const RecordingFile readOnly(::open((dir / "ro.wav").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.isOpen());
    try {
        writeWavHeader(readOnly, 48000, 1, 0);
        ADD_FAILURE() << "write to a read-only file succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Recording write failed (system error 9)");
    }
    try {
        rewriteWavHeader(readOnly, 48000, 2, 3);
        ADD_FAILURE() << "rewrite of a read-only file succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Recording write failed (system error 9)");
    }

    // The read end is kept open alongside the write end; only the write end is handed to
    // writeWavHeader, and the expected failure is reported as a seek error rather than a write
    // error.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const RecordingFile readEnd(ends[0]);
    const RecordingFile writeEnd(ends[1]);
    try {
        writeWavHeader(writeEnd, 48000, 1, 0);
        ADD_FAILURE() << "seek on a pipe succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Recording seek failed (system error 29)");
    }
}

} // namespace
} // namespace kestravon::ruvi
