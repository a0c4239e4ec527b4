/*
 * Tests the WAV header parser by building RIFF and RF64 files in memory and checking each result.
 * Malformed files are named cases whose bytes are built on demand, and each must be refused with
 * an exact runtime_error message. Supported layouts must parse into the expected tag, width,
 * channels, frame count, data offset and sizes. Further tests cover a stream shorter than the size
 * it claims, path-based playback inspection, the stream seek helpers, and a replay of every fuzzer
 * input kept in the source tree.
 */
#include "media/wav_header.h"

#include "media/wav_file_stream.h"
#include "media/wav_memory_stream.h"
#include "wav_test_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace kestravon::ruvi {
namespace {

using test::Bytes;
using test::TestChunk;
using test::TestFormat;

// The buffer's own length is passed as the file size, so the parser's size checks compare the RIFF
// fields against exactly these bytes.
WavFileInfo parseBytes(const Bytes& bytes) {
    WavMemoryStream stream(bytes);
    return parseWavHeader(stream, bytes.size());
}

// Returns the parser's runtime_error message, or "accepted" when parsing succeeds, so each case
// compares a single string. Any other exception type escapes and fails the test.
std::string refusalOf(const Bytes& bytes) {
    try {
        parseBytes(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "accepted";
}

// Sets only sample width and channel count; every other field keeps the writer's default, and the
// acceptance cases expect those defaults to yield a 48000 Hz rate.
TestFormat pcm(std::uint32_t bits, std::uint32_t channels = 1) {
    TestFormat f;
    f.bits = bits;
    f.channels = channels;
    return f;
}

// Switches to tag 0xFFFE and sets the speaker mask. With the subformat left unchanged, the
// acceptance cases expect the file to be reported with format tag 1.
TestFormat extensible(std::uint32_t bits, std::uint32_t channels, std::uint32_t mask) {
    TestFormat f = pcm(bits, channels);
    f.tag = 0xFFFE;
    f.channelMask = mask;
    return f;
}

TestChunk fmt(const TestFormat& f) {
    return {"fmt ", test::fmtBody(f)};
}
TestChunk data(std::size_t bytes) {
    return {"data", Bytes(bytes, 0x11)};
}
TestChunk fact(std::uint32_t count) {
    Bytes b;
    test::putU32(b, count);
    return {"fact", b};
}
// The 32-bit size is set to 0xFFFFFFFF, so the parser must take the real data size from the ds64
// chunk that buildRf64 writes.
TestChunk rf64Data() {
    return {"data", Bytes(8, 0), 0xFFFFFFFFu};
}

// Each case builds its bytes through a function, so a file is made only when the loop reaches it,
// and a case can edit the built bytes before returning them.
struct Refusal {
    const char* name;
    std::function<Bytes()> file;
    const char* message;
};

TEST(WavHeader, RefusesEveryMalformedFileWithItsMessage) {
    const TestFormat p16 = pcm(16);
    // Turns a format into a generator for a file that holds only that format chunk and 64 data
    // bytes, so the format cases differ in nothing else.
    const auto withFormat = [](TestFormat f) {
        return [f] { return test::buildRiff({fmt(f), data(64)}); };
    };
    const std::vector<Refusal> cases = {
        {"shorter than a header", [] { return Bytes(43, 0); }, "WAV file too short"},
        {"big-endian RIFX",
         [&] {
             // Index 3 is the last letter of the RIFF tag, so this yields a RIFX file whose chunks
             // are otherwise valid.
             Bytes b = test::buildRiff({fmt(p16), data(8)});
             b[3] = 'X';
             return b;
         },
         "Only RIFF/RF64 WAVE files are supported"},
        {"not a WAVE form",
         [&] {
             return test::buildRiff({fmt(p16), data(8)}, {}, "AVI ");
         },
         "Only RIFF/RF64 WAVE files are supported"},
        {"bytes after the RIFF payload",
         [&] {
             Bytes b = test::buildRiff({fmt(p16), data(8)});
             b.push_back(0);
             return b;
         },
         "RIFF size does not match complete file"},
        {"truncated data",
         [&] {
             Bytes b = test::buildRiff({fmt(p16), data(64)});
             // Dropping 10 bytes leaves the RIFF size field claiming more than the file holds.
             b.resize(b.size() - 10);
             return b;
         },
         "RIFF size does not match complete file"},
        {"RF64 without size sentinel",
         [&] {
             Bytes b = test::buildRf64({{}, 8, 4}, {fmt(p16), rf64Data()});
             // Clearing the first byte of the RIFF size field breaks the all-ones value that an
             // RF64 header must carry there.
             b[4] = 0;
             return b;
         },
         "RF64 lacks RIFF size sentinel"},
        {"fewer than 8 bytes left for a chunk header",
         [&] {
             // The 4-byte tail is too short for an 8-byte chunk header and is expected to count as
             // a broken chunk list, not as ignorable slack.
             return test::withTrailer(test::buildRiff({fmt(p16), data(8)}), 4);
         },
         "Invalid/oversized WAV chunk catalogue"},
        {"more than 65536 chunks",
         [&] {
             // 65536 empty chunks plus the format and data chunks make 65538 chunks in the
             // catalogue.
             std::vector<TestChunk> chunks(65536, TestChunk{"junk", Bytes{}});
             chunks.insert(chunks.begin(), {fmt(p16), data(8)});
             return test::buildRiff(chunks);
         },
         "Invalid/oversized WAV chunk catalogue"},
        {"extended size in a RIFF file",
         [&] {
             return test::buildRiff({fmt(p16), {"data", Bytes(8, 0), 0xFFFFFFFFu}});
         },
         "Unsupported RF64 extended chunk table"},
        {"extended size on an RF64 chunk other than data",
         [&] {
             return test::buildRf64({{}, 8, 4}, {{"LIST", Bytes(8, 0), 0xFFFFFFFFu}});
         },
         "Unsupported RF64 extended chunk table"},
        {"chunk larger than the payload",
         [&] {
             // A declared size of 100 for an 8-byte body runs past the end of the RIFF payload.
             return test::buildRiff({fmt(p16), {"data", Bytes(8, 0), 100}});
         },
         "WAV chunk extends beyond RIFF boundary"},
        {"odd last chunk without its pad byte",
         [&] {
             // The false flag omits the pad byte, so the odd 3-byte chunk, rounded up to 4, ends
             // one byte beyond the payload.
             return test::buildRiff({fmt(p16), data(8), {"junk", Bytes(3, 0), {}, false}});
         },
         "WAV chunk extends beyond RIFF boundary"},
        {"RF64 data size beyond the file",
         [&] {
             // ds64 claims 4096 data bytes while the file holds only 8.
             return test::buildRf64({{}, 4096, 0}, {fmt(p16), rf64Data()});
         },
         "WAV chunk extends beyond RIFF boundary"},
        {"ds64 in a RIFF file",
         [&] {
             // 28 bytes is a well-formed ds64 body, so the refusal comes only from its appearance
             // in a plain RIFF file.
             return test::buildRiff({{"ds64", Bytes(28, 0)}, fmt(p16), data(8)});
         },
         "Unsupported/malformed RF64 ds64 chunk"},
        {"ds64 of the wrong size",
         [&] {
             // buildRawRf64 writes no ds64 of its own, so this 24-byte chunk is the only ds64 and
             // fails on its size.
             return test::buildRawRf64({{"ds64", Bytes(24, 0)}, fmt(p16), data(8)});
         },
         "Unsupported/malformed RF64 ds64 chunk"},
        {"ds64 after another chunk",
         [&] {
             return test::buildRawRf64({{"junk", Bytes{}}, {"ds64", Bytes(28, 0)}, fmt(p16)});
         },
         "Unsupported/malformed RF64 ds64 chunk"},
        {"second ds64",
         [&] {
             // buildRf64 already writes a ds64 first, which makes this one the second.
             return test::buildRf64({{}, 8, 4}, {{"ds64", Bytes(28, 0)}, fmt(p16)});
         },
         "Unsupported/malformed RF64 ds64 chunk"},
        {"ds64 RIFF size off by one",
         [&] {
             // The probe has the same layout, so its length minus 8 is the correct RIFF size;
             // minus 7 is one byte too many.
             Bytes probe = test::buildRf64({{}, 8, 4}, {fmt(p16), rf64Data()});
             return test::buildRf64({probe.size() - 7, 8, 4}, {fmt(p16), rf64Data()});
         },
         "RF64 length/table is unsupported or corrupt"},
        {"ds64 RIFF size near 2^64",
         [&] {
             // 2^64 - 4 must be refused even though adding the 8-byte header to it would wrap
             // around to 4.
             return test::buildRf64({~0ull - 3, 8, 4}, {fmt(p16), rf64Data()});
         },
         "RF64 length/table is unsupported or corrupt"},
        {"ds64 with a chunk table",
         [&] {
             // The fourth ds64 field is the chunk table length; a table of one entry is refused.
             return test::buildRf64({{}, 8, 4, 1}, {fmt(p16), rf64Data()});
         },
         "RF64 length/table is unsupported or corrupt"},
        {"format chunk too small",
         [&] {
             // 14 bytes is shorter than the 16-byte PCM format body.
             return test::buildRiff({{"fmt ", Bytes(14, 0)}, data(8)});
         },
         "Malformed/duplicate WAV format chunk"},
        {"format chunk too large",
         [&] {
             return test::buildRiff({{"fmt ", Bytes(4098, 0)}, data(8)});
         },
         "Malformed/duplicate WAV format chunk"},
        {"two format chunks",
         [&] {
             return test::buildRiff({fmt(p16), fmt(p16), data(8)});
         },
         "Malformed/duplicate WAV format chunk"},
        {"extensible chunk shorter than 40 bytes",
         [&] {
             // Cutting the extensible body to 38 bytes leaves it short of the 40 bytes the
             // extensible layout needs.
             Bytes body = test::fmtBody(extensible(16, 1, 0));
             body.resize(38);
             return test::buildRiff({{"fmt ", body}, data(8)});
         },
         "Unsupported WAV extensible subformat"},
        {"extensible extension below 22",
         [&] {
             TestFormat f = extensible(16, 1, 0);
             // Declares a 0-byte extension while the extensible fields need 22.
             f.extensionSize = 0;
             return test::buildRiff({fmt(f), data(8)});
         },
         "Unsupported WAV extensible subformat"},
        {"extensible valid bits above the container",
         [&] {
             TestFormat f = extensible(16, 1, 0);
             f.validBits = 17;
             return test::buildRiff({fmt(f), data(8)});
         },
         "Unsupported WAV extensible subformat"},
        {"extensible foreign subformat GUID",
         [&] {
             // With standardGuid false the writer emits a non-standard subformat GUID, and only
             // the standard one is accepted.
             TestFormat f = extensible(16, 1, 0);
             f.standardGuid = false;
             return test::buildRiff({fmt(f), data(8)});
         },
         "Unsupported WAV extensible subformat"},
        {"channel mask of two speakers on one channel", withFormat(extensible(16, 1, 0x3)),
         "WAV channel mask does not match channels"},
        {"16-bit with block align 3", withFormat([] {
             // 16-bit mono needs a block align of 2.
             TestFormat f = pcm(16);
             f.blockAlign = 3;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"24-bit with byte rate off by one", withFormat([] {
             TestFormat f = pcm(24);
             // 24-bit mono at 48000 Hz needs 48000 * 3 = 144000 bytes per second, so 144001 must
             // be refused.
             f.byteRate = 48000 * 3 + 1;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"8-bit PCM", withFormat(pcm(8)), "Unsupported/corrupt WAV PCM format"},
        {"40-bit PCM", withFormat(pcm(40)), "Unsupported/corrupt WAV PCM format"},
        {"64-bit float", withFormat([] {
             TestFormat f = pcm(64);
             // Tag 3 is IEEE float; the acceptance cases take it at 32 bits, while this case
             // expects 64 bits to be refused.
             f.tag = 3;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"ADPCM tag", withFormat([] {
             TestFormat f = pcm(16);
             f.tag = 2;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"extensible float with 24 bits", withFormat([] {
             TestFormat f = extensible(24, 1, 0);
             // A float subformat with 24-bit samples is refused, while 32-bit extensible float is
             // accepted further down.
             f.subformatTag = 3;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"no channels", withFormat(pcm(16, 0)), "Unsupported/corrupt WAV PCM format"},
        {"129 channels", withFormat(pcm(16, 129)), "Unsupported/corrupt WAV PCM format"},
        {"rate 7999", withFormat([] {
             TestFormat f = pcm(16);
             // 7999 here and 192001 below each sit one step outside 8000 to 192000.
             f.rate = 7999;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"rate 192001", withFormat([] {
             TestFormat f = pcm(16);
             f.rate = 192001;
             return f;
         }()),
         "Unsupported/corrupt WAV PCM format"},
        {"fact chunk of 2 bytes",
         [&] {
             // A fact body must hold a 4-byte sample count, which 2 bytes cannot.
             return test::buildRiff({fmt(p16), {"fact", Bytes(2, 0)}, data(8)});
         },
         "Malformed/duplicate WAV fact chunk"},
        {"two fact chunks",
         [&] {
             return test::buildRiff({fmt(p16), fact(4), fact(4), data(8)});
         },
         "Malformed/duplicate WAV fact chunk"},
        {"two data chunks",
         [&] {
             return test::buildRiff({fmt(p16), data(8), data(8)});
         },
         "Multiple WAV data chunks unsupported"},
        {"no data chunk",
         [&] {
             // The LIST chunk keeps the file at 64 bytes, so the refusal comes from the missing
             // data chunk and not from the too-short check.
             return test::buildRiff({fmt(p16), {"LIST", Bytes(20, 0)}});
         },
         "Incomplete/unaligned WAV payload"},
        {"no format chunk",
         [&] {
             // Without the LIST chunk the file would be 40 bytes and fail the length check
             // instead.
             return test::buildRiff({{"LIST", Bytes(8, 0)}, data(20)});
         },
         "Incomplete/unaligned WAV payload"},
        {"empty data chunk",
         [&] {
             return test::buildRiff({fmt(p16), {"LIST", Bytes(8, 0)}, data(0)});
         },
         "Incomplete/unaligned WAV payload"},
        {"data not a whole number of frames",
         [&] {
             // Stereo 16-bit frames are 4 bytes each, and 10 bytes is two and a half frames.
             return test::buildRiff({fmt(pcm(16, 2)), data(10)});
         },
         "Incomplete/unaligned WAV payload"},
        {"RF64 without ds64",
         [&] {
             // Without a ds64, an RF64 file is refused even though its data chunk carries an
             // ordinary 32-bit size.
             return test::buildRawRf64({fmt(p16), data(16)});
         },
         "Incomplete/unaligned WAV payload"},
        {"RF64 sample count off",
         [&] {
             // 8 data bytes of 16-bit mono make 4 frames, so a ds64 sample count of 5 is off by
             // one.
             return test::buildRf64({{}, 8, 5}, {fmt(p16), rf64Data()});
         },
         "RF64 sample count does not match data"},
        {"fact count off",
         [&] {
             // The same 4-frame file, checked against a fact count of 5 instead.
             return test::buildRiff({fmt(p16), fact(5), data(8)});
         },
         "WAV fact sample count does not match data"},
    };
    for (const auto& c : cases) {
        // Streaming the name into the failure message identifies which case mismatched.
        EXPECT_EQ(refusalOf(c.file()), c.message) << c.name;
    }
}

TEST(WavHeader, ShortReadIsTruncated) {
    const Bytes file = test::buildRiff({fmt(pcm(16)), data(64)});
    // The stream holds less than the size the file system reported.
    const Bytes cut(file.begin(), file.begin() + 30);
    WavMemoryStream stream(cut);
    try {
        // Passing the full length as the file size gets the 30-byte stream past the too-short
        // check, so the failure comes from the read itself and carries a different message.
        parseWavHeader(stream, file.size());
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Truncated or unreadable WAV");
    }
}

struct Accepted {
    const char* name;
    Bytes file;
    std::uint32_t formatTag, bits, channels;
    std::uint64_t frames, dataOffset;
};

TEST(WavHeader, AcceptsEverySupportedLayout) {
    TestFormat f32 = pcm(32, 2);
    f32.tag = 3;
    // Extensible float is expected to report format tag 3, the subformat's tag, not 0xFFFE.
    TestFormat extFloat = extensible(32, 2, 0x3);
    extFloat.subformatTag = 3;
    // Data offsets sum the 12-byte RIFF header, 8-byte chunk headers, and a 16-byte PCM or 40-byte
    // extensible format body: 12+24+8 = 44 and 12+48+8 = 68. A fact chunk adds 12 (56), RF64's
    // ds64 adds 36 (80). Frames are data bytes over block align, e.g. 60 bytes of 24-bit stereo is
    // 60/6 = 10.
    const std::vector<Accepted> cases = {
        {"PCM 16", test::buildRiff({fmt(pcm(16)), data(20)}), 1, 16, 1, 10, 44},
        {"PCM 24 stereo", test::buildRiff({fmt(pcm(24, 2)), data(60)}), 1, 24, 2, 10, 44},
        {"PCM 32", test::buildRiff({fmt(pcm(32)), data(40)}), 1, 32, 1, 10, 44},
        {"float 32", test::buildRiff({fmt(f32), data(80)}), 3, 32, 2, 10, 44},
        {"extensible float", test::buildRiff({fmt(extFloat), data(80)}), 3, 32, 2, 10, 68},
        {"extensible, mask 0", test::buildRiff({fmt(extensible(24, 3, 0)), data(90)}), 1, 24, 3, 10,
         68},
        {"odd chunk with pad, then LIST, then data",
         test::buildRiff({fmt(pcm(16)), {"junk", Bytes(3, 7)}, {"LIST", Bytes(12, 0)}, data(4)}), 1,
         16, 1, 2, 44 + 12 + 20},
        {"fact count unknown", test::buildRiff({fmt(pcm(16)), fact(0xFFFFFFFFu), data(8)}), 1, 16,
         1, 4, 56},
        {"fact count matching", test::buildRiff({fmt(pcm(16)), fact(4), data(8)}), 1, 16, 1, 4, 56},
        {"RF64", test::buildRf64({{}, 8, 4}, {fmt(pcm(16)), rf64Data()}), 1, 16, 1, 4, 80},
        {"RF64 sample count 0", test::buildRf64({{}, 8, 0}, {fmt(pcm(16)), rf64Data()}), 1, 16, 1,
         4, 80},
        {"RF64 data with a 32-bit size", test::buildRf64({{}, 0, 0}, {fmt(pcm(16)), data(8)}), 1,
         16, 1, 4, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WavFileInfo info;
        // ASSERT ends the test on a throw, since the field checks below would otherwise read an
        // unparsed result.
        ASSERT_NO_THROW(info = parseBytes(c.file));
        EXPECT_EQ(info.formatTag, c.formatTag);
        EXPECT_EQ(info.bitsPerSample, c.bits);
        EXPECT_EQ(info.channels, c.channels);
        // Block align is checked as channels times bytes per sample, e.g. 2 * 24 / 8 = 6.
        EXPECT_EQ(info.blockAlign, c.channels * c.bits / 8);
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_EQ(info.dataOffset, c.dataOffset);
        EXPECT_EQ(info.dataBytes, c.frames * info.blockAlign);
        EXPECT_EQ(info.fileSize, c.file.size());
        // Every case uses the writer's default rate.
        EXPECT_EQ(info.sampleRate, 48000u);
    }
}

TEST(WavHeader, FileInspectionChecksPathAndFile) {
    test::TempDir dir;
    // 600 bytes of 24-bit stereo is 600 / 6 = 100 frames.
    const std::string good = dir.write("tone.wav", test::buildRiff({fmt(pcm(24, 2)), data(600)}));
    const WavInspection in = inspectPlaybackWav(good);
    EXPECT_EQ(in.channels, 2u);
    EXPECT_EQ(in.sampleRate, 48000u);
    EXPECT_EQ(in.frames, 100u);

    const auto refusal = [](const std::string& path) -> std::string {
        try {
            inspectPlaybackWav(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refusal(""), "Invalid playback inspection path");
    // A path of 4097 characters is refused by the path check, not by the open.
    EXPECT_EQ(refusal("/" + std::string(4096, 'a')), "Invalid playback inspection path");
    EXPECT_EQ(refusal(dir.file("missing.wav")), "Cannot open playback WAV for metadata inspection");
    // An empty file name inside the directory passes the path check but must fail at the open
    // step.
    EXPECT_EQ(refusal(dir.file("")), "Cannot open playback WAV for metadata inspection");
    // The 20-byte file opens and then fails with the header parser's own length message.
    EXPECT_EQ(refusal(dir.write("short.wav", Bytes(20, 0))), "WAV file too short");
}

TEST(WavHeader, StreamHelpersReportTheirFailures) {
    // A default-constructed stream has no file open, so seeks on it fail.
    WavFileStream closed;
    const auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "ok";
    };
    // 2^63 is one past the largest signed 64-bit offset. This range refusal is reported ahead of
    // the closed-stream seek failure checked next.
    EXPECT_EQ(message([&] { seekWavStream(closed, 1ull << 63); }),
              "WAV offset exceeds file addressing");
    EXPECT_EQ(message([&] { seekWavStream(closed, 0); }), "WAV seek failed");
    // The path overload reports a missing file through std::filesystem rather than with a WAV
    // message.
    EXPECT_THROW(parseWavHeader(closed, std::string("/nonexistent/ruvi.wav")),
                 std::filesystem::filesystem_error);
}

// Inputs the header fuzzer once crashed or hung on stay refused or parsed, never worse.
// The fuzzer's seed corpus and the crash inputs kept for it parse or are refused cleanly.
TEST(WavHeader, FuzzSeedsAndKeptInputsParseCleanly) {
    // Inputs are read from the fuzz directory under RUVI_SOURCE_DIR.
    const std::filesystem::path root = std::filesystem::path(RUVI_SOURCE_DIR) / "fuzz";
    std::size_t inputs = 0;
    for (const auto& dir : {root / "corpus" / "wav_header", root / "regressions" / "wav_header"}) {
        // A missing directory is skipped, but the count check at the end still fails if neither
        // directory exists.
        if (!std::filesystem::exists(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            WavMemoryStream stream(bytes);
            try {
                // Only runtime_error refusals are tolerated; any other exception or a crash fails
                // the test.
                parseWavHeader(stream, bytes.size());
            } catch (const std::runtime_error&) {
            }
            ++inputs;
        }
    }
    // Keeps the test from passing vacuously when no input files were found.
    EXPECT_GT(inputs, 0u);
}

} // namespace
} // namespace kestravon::ruvi
