/*
 * Tests the WebSocket helpers and the WebSocketFrameReader, which is fed bytes through append()
 * and hands back parsed events through next(). The handshake-key, close-payload and
 * header-encoding helpers are checked against fixed expected values. Reader input is built by
 * masked(), which can announce a length that differs from the payload and can force a length form.
 * That lets tests create headers that are malformed or oversized. Most reader cases go through
 * firstEvent() on a fresh reader, while the fragment tests feed the reader byte by byte or in
 * large chunks.
 */
#include "remote/web_socket_frame.h"

#include "remote/memory_connection.h"
#include "remote_test_support.h"

#include <gtest/gtest.h>

namespace kestravon::ruvi {
namespace {

using Kind = WebSocketEvent::Kind;

// Builds a masked client frame whose first byte is taken as given. An announced value other than
// SIZE_MAX replaces the written length without changing the payload. A nonzero lengthForm (7, 16
// or 64) forces that form; for example, 100 bytes with form 16 writes 126, then 0x00 0x64.
std::string masked(int first, const std::string& payload, std::size_t announced = SIZE_MAX,
                   int lengthForm = 0) {
    const std::size_t length = announced == SIZE_MAX ? payload.size() : announced;
    std::string frame(1, static_cast<char>(first));
    // The shortest form that fits: 125 uses 7 bits, 126 needs 16 bits, and 65536 needs 64 bits.
    const int form = lengthForm != 0 ? lengthForm : (length <= 125 ? 7 : length <= 65535 ? 16 : 64);
    if (form == 7) {
        // 0x80 is the mask bit; the "unmasked" case shows that a client frame without it fails
        // with 1002.
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (form == 16) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        // Writes the 64-bit length big-endian, most significant byte first.
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(
                static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
        }
    }
    const char key[4] = {0x0a, 0x1b, 0x2c, 0x3d};
    frame.append(key, 4);
    // Each payload byte is XORed with key[i % 4], the masking the reader must undo.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
    return frame;
}

// Expects the reader to accept the whole buffer, then returns only the first event; any later
// frames are left unread.
WebSocketEvent firstEvent(const std::string& bytes) {
    WebSocketFrameReader reader;
    EXPECT_TRUE(reader.append(bytes.data(), bytes.size()));
    return reader.next();
}

TEST(WebSocketHandshake, AcceptValueAndKeyRules) {
    // The sample of RFC 6455 section 1.3.
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A valid key is 24 base64 characters ending in "==" with the unused bits zero; each rejected
    // key breaks one of these rules.
    EXPECT_TRUE(isValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_FALSE(isValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ="));  // 23 characters
    EXPECT_FALSE(isValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQA=")); // one "=" only
    EXPECT_FALSE(isValidWebSocketKey("dGhlIHNhbXBsZSBub25jZR==")); // spare bits set
    EXPECT_FALSE(isValidWebSocketKey("dGhlIHNhbXBsZSBub25jZ*==")); // not base64
    EXPECT_FALSE(isValidWebSocketKey(""));
}

// 0 means the close payload is acceptable; otherwise the result is the code to fail with. That is
// 1002 for a one-byte payload or a disallowed code, and 1007 for a reason that is not UTF-8, like
// "\xff".
TEST(WebSocketClose, PayloadCodes) {
    struct Case {
        std::string payload;
        int result;
    };
    const Case cases[] = {
        {"", 0},
        {"\x03", 1002},
        {std::string("\x03\xe8", 2), 0}, // 1000
        {std::string("\x03\xe8ok", 4), 0},
        {std::string("\x03\xed", 2), 1002}, // 1005
        {std::string("\x03\xec", 2), 1002}, // 1004
        {std::string("\x03\xf6", 2), 0},    // 1014
        {std::string("\x03\xf7", 2), 1002}, // 1015
        {std::string("\x0b\xb8", 2), 0},    // 3000
        {std::string("\x13\x87", 2), 0},    // 4999
        {std::string("\x13\x88", 2), 1002}, // 5000
        {std::string("\x03\xe8\xff", 3), 1007},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateClosePayload(c.payload), c.result) << ::testing::PrintToString(c.payload);
    }
}

// Server headers set FIN, carry no mask bit and always use the shortest length form.
TEST(WebSocketFrameHeader, ShortestLengthForm) {
    EXPECT_EQ(encodeFrameHeader(1, 125), std::string("\x81\x7d", 2));
    EXPECT_EQ(encodeFrameHeader(1, 126), std::string("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(encodeFrameHeader(9, 0), std::string("\x89\x00", 2));
    EXPECT_EQ(encodeFrameHeader(1, 65536), std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10));
}

TEST(WebSocketFrameReader, ProtocolViolationsAndTheirCodes) {
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        int code;
    };
    const std::string unmasked = std::string("\x81\x02hi", 4);
    // Control frames must be final and at most 125 bytes, and lengths not in their shortest form
    // fail. An oversized announced length fails with 1009 from the header alone. A close frame
    // with a bad code still yields Kind::close, carrying the code 1002.
    const Case cases[] = {
        {"unmasked", unmasked, Kind::fail, 1002},
        {"rsv bit", masked(0xC1, "x"), Kind::fail, 1002},
        {"opcode 3", masked(0x83, "x"), Kind::fail, 1002},
        {"opcode 11", masked(0x8B, "x"), Kind::fail, 1002},
        {"binary", masked(0x82, "x"), Kind::fail, 1003},
        {"fragmented ping", masked(0x09, "x"), Kind::fail, 1002},
        {"long ping", masked(0x89, std::string(126, 'p')), Kind::fail, 1002},
        {"16-bit length 100", masked(0x81, std::string(100, 'a'), SIZE_MAX, 16), Kind::fail, 1002},
        {"64-bit length 1000", masked(0x81, std::string(1000, 'a'), SIZE_MAX, 64), Kind::fail,
         1002},
        {"64-bit top bit", masked(0x81, "", 0x8000000000010000ull, 64), Kind::fail, 1002},
        {"3 MiB text, header only", masked(0x81, "", 3 * 1048576), Kind::fail, 1009},
        {"stray continuation", masked(0x80, "x"), Kind::fail, 1002},
        {"close 1005", masked(0x88, std::string("\x03\xed", 2)), Kind::close, 1002},
        {"close 1000 with reason",
         masked(0x88, std::string("\x03\xe8"
                                  "bye",
                                  5)),
         Kind::close, 0},
        {"ping", masked(0x89, "abc"), Kind::ping, 0},
        {"text", masked(0x81, "{}"), Kind::message, 0},
        {"incomplete", masked(0x81, "hello").substr(0, 8), Kind::none, 0},
    };
    for (const auto& c : cases) {
        const WebSocketEvent event = firstEvent(c.bytes);
        EXPECT_EQ(event.kind, c.kind) << c.name;
        EXPECT_EQ(event.code, c.code) << c.name;
    }
    // Ping and close events carry their raw payload in text; for close this includes the two code
    // bytes.
    EXPECT_EQ(firstEvent(masked(0x89, "abc")).text, "abc");
    EXPECT_EQ(firstEvent(masked(0x88, std::string("\x03\xe8"
                                                  "bye",
                                                  5)))
                  .text,
              std::string("\x03\xe8"
                          "bye",
                          5));
}

TEST(WebSocketFrameReader, AssemblesFragmentsAroundControlFrames) {
    WebSocketFrameReader reader;
    // A text fragment, then a ping, a pong and two continuations. Only two events are expected, so
    // the pong yields none and the ping is delivered before the message completes.
    const std::string stream = masked(0x01, "{\"a\":") + masked(0x89, "p") + masked(0x8A, "") +
                               masked(0x00, "1") + masked(0x80, "}");
    // Byte by byte: every partial frame must wait for more.
    std::vector<WebSocketEvent> events;
    for (char c : stream) {
        ASSERT_TRUE(reader.append(&c, 1));
        // Drains every event after each byte, so an event that appeared early or more than once
        // would change the count.
        for (auto e = reader.next(); e.kind != Kind::none; e = reader.next()) {
            events.push_back(e);
        }
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::ping);
    EXPECT_EQ(events[1].kind, Kind::message);
    EXPECT_EQ(events[1].text, "{\"a\":1}");
}

TEST(WebSocketFrameReader, FragmentRulesAndSizeBound) {
    {
        WebSocketFrameReader reader;
        // A new text frame while a fragmented message is still open is a protocol error.
        const std::string bytes = masked(0x01, "a") + masked(0x81, "b");
        ASSERT_TRUE(reader.append(bytes.data(), bytes.size()));
        const auto e = reader.next();
        EXPECT_EQ(e.kind, Kind::fail);
        EXPECT_EQ(e.code, 1002);
    }
    {
        // Two 1.5 MiB fragments pass 2 MiB together.
        WebSocketFrameReader reader;
        // 1572864 bytes is 1.5 MiB; each fragment fits alone, but together they make 3 MiB.
        const std::string half(1572864, 'x');
        const std::string first = masked(0x01, half);
        const std::string second = masked(0x80, half);
        ASSERT_TRUE(reader.append(first.data(), first.size()));
        // The first fragment produces no event, because the reader waits for its continuation.
        EXPECT_EQ(reader.next().kind, Kind::none);
        ASSERT_TRUE(reader.append(second.data(), second.size()));
        const auto e = reader.next();
        EXPECT_EQ(e.kind, Kind::fail);
        EXPECT_EQ(e.code, 1009);
    }
    {
        // A full 2 MiB message is still accepted.
        WebSocketFrameReader reader;
        const std::string bytes = masked(0x81, std::string(maxWebSocketPayload, 'y'));
        ASSERT_TRUE(reader.append(bytes.data(), bytes.size()));
        const auto e = reader.next();
        EXPECT_EQ(e.kind, Kind::message);
        EXPECT_EQ(e.text.size(), maxWebSocketPayload);
    }
    {
        WebSocketFrameReader reader;
        // append() itself refuses a chunk that fills the buffer to maxWebSocketBuffer, before
        // next() parses anything.
        const std::string filler(maxWebSocketBuffer, '\0');
        EXPECT_FALSE(reader.append(filler.data(), filler.size()));
    }
}

TEST(WebSocketFrameReader, ReplaysTheFuzzSeedsAndKeptInputs) {
    auto inputs = test::fuzzReplayInputs("ws_frame");
    ASSERT_GT(inputs.size(), 0u);
    for (auto& connection : inputs) {
        WebSocketFrameReader reader;
        // There are no expectations inside the loop. Each input passes if the reader stops on a
        // fail or close event, end of input, or a refused append, without crashing or hanging.
        bool ended = false;
        char chunk[64];
        while (!ended) {
            // Reads at most 64 bytes at a time; how each input is split is up to the
            // MemoryConnection.
            const long n = connection.receive(chunk, sizeof chunk);
            if (n <= 0 || !reader.append(chunk, static_cast<std::size_t>(n))) {
                break;
            }
            for (auto e = reader.next(); e.kind != Kind::none && !ended; e = reader.next()) {
                ended = e.kind == Kind::fail || e.kind == Kind::close;
            }
        }
    }
}

} // namespace
} // namespace kestravon::ruvi
