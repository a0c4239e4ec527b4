/*
 * Lays out the fixed-size WAV header of a float32 track and writes it at the start of a file.
 * HeaderWriter fills a byte array field by field, little-endian, behind a moving cursor;
 * makeWavHeader picks RIFF or RF64 from the data size, and the two write functions differ only in
 * where they leave the file position.
 */
#include "media/take_wav_header.h"

#include "media/take_file_io.h"

#include <cstring>
#include <unistd.h>

namespace kestravon::ruvi {

namespace {

class HeaderWriter {
public:
    explicit HeaderWriter(WavHeaderBytes& bytes) : bytes_(bytes) {}
    void tag(const char (&text)[5]) {
        std::memcpy(bytes_.data() + at_, text, 4);
        at_ += 4;
    }
    void u16(std::uint32_t value) { put(value, 2); }
    void u32(std::uint64_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }

private:
    // Lowest byte first, whatever the host order: 0x0102 written as u16 becomes 02 01.
    void put(std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    WavHeaderBytes& bytes_;
    std::size_t at_ = 0;
};

} // namespace

WavHeaderBytes makeWavHeader(std::uint32_t rate, std::uint32_t channels,
                             std::uint64_t frames) noexcept {
    const std::uint64_t dataBytes = frames * channels * 4;
    // The RIFF size counts everything after its first 8 bytes: 2 channels of 1000 frames give 8000
    // data bytes and a size of 8084.
    const std::uint64_t riffSize = dataBytes + (kWavHeaderBytes - 8);
    const bool rf64 = riffSize > kRiffSizeLimit;
    constexpr std::uint64_t kAll32 = 0xFFFFFFFFULL;

    WavHeaderBytes bytes{};
    HeaderWriter out(bytes);
    out.tag(rf64 ? "RF64" : "RIFF");
    out.u32(rf64 ? kAll32 : riffSize);
    out.tag("WAVE");
    // JUNK and ds64 share the same 28-byte body (three u64 and a u32), so a header can switch to
    // RF64 without moving the audio.
    out.tag(rf64 ? "ds64" : "JUNK");
    out.u32(28);
    out.u64(rf64 ? riffSize : 0);
    out.u64(rf64 ? dataBytes : 0);
    out.u64(rf64 ? frames : 0);
    out.u32(0); // ds64 table length
    out.tag("fmt ");
    out.u32(16);
    out.u16(3); // IEEE float
    out.u16(channels);
    out.u32(rate);
    // Bytes per second, e.g. 48000 Hz stereo gives 384000.
    out.u32(static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 4));
    out.u16(channels * 4);
    out.u16(32);
    out.tag("fact");
    out.u32(4);
    // The fact count is clamped at the 32-bit maximum; such a count only occurs with RF64, whose
    // ds64 holds the true one.
    out.u32(frames > kAll32 ? kAll32 : frames);
    out.tag("data");
    out.u32(rf64 ? kAll32 : dataBytes);
    return bytes;
}

void writeWavHeader(const RecordingFile& file, std::uint32_t rate, std::uint32_t channels,
                    std::uint64_t frames) {
    const WavHeaderBytes bytes = makeWavHeader(rate, channels, frames);
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) {
        throwRecordingIoError("Recording seek failed");
    }
    writeRecordingBytes(file, bytes.data(), bytes.size());
    // Seeking to the data end makes the next append land after the existing audio.
    const auto end = static_cast<off_t>(kWavHeaderBytes + frames * channels * 4);
    if (::lseek(file.fd(), end, SEEK_SET) != end) {
        throwRecordingIoError("Recording seek failed");
    }
}

void rewriteWavHeader(const RecordingFile& file, std::uint32_t rate, std::uint32_t channels,
                      std::uint64_t frames) {
    const WavHeaderBytes bytes = makeWavHeader(rate, channels, frames);
    writeRecordingBytesAt(file, 0, bytes.data(), bytes.size());
}

} // namespace kestravon::ruvi
