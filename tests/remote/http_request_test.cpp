/*
 * Tests the HTTP request reader, the header helpers and the response writer against in-memory
 * connections. Requests are pushed as one or more input chunks, so cases can cover bytes split
 * across reads. readHttpRequest is expected to return false, not throw, for refused or incomplete
 * requests. The cases pin the target, header-block and body limits, the accepted request-line and
 * header syntax, and the fixed response headers.
 */
#include "remote/http_request.h"
#include "remote/http_response.h"
#include "remote/memory_connection.h"
#include "remote_test_support.h"

#include <gtest/gtest.h>

namespace kestravon::ruvi {
namespace {

// Each chunk becomes a separate input on the connection, so the reader receives it in a later
// read; no abort flag is passed.
bool readFrom(const std::vector<std::string>& chunks, HttpRequest& request) {
    MemoryConnection connection;
    for (const auto& chunk : chunks) {
        connection.pushInput(chunk);
    }
    return readHttpRequest(connection, request, nullptr);
}

bool accepts(const std::string& raw) {
    HttpRequest request;
    return readFrom({raw}, request);
}

// A GET whose header block (request line to the end of the last header line) is exactly n
// bytes, padded by one header.
std::string headerBlockOfSize(std::size_t n) {
    // The prefix is 23 bytes, so n must be at least 23. The padding fills up to n, and the blank
    // line starts at offset n.
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    return start + std::string(n - start.size(), 'a') + "\r\n\r\n";
}

TEST(HttpRequestReader, ParsesMethodTargetHeadersAndBody) {
    HttpRequest request;
    // Extra spaces in the request line are skipped, header names are lowercased, and values are
    // trimmed at both ends while inner tabs are kept. Content-Length 0012 reads as 12, and the
    // body spans both chunks: 5 bytes plus 7.
    ASSERT_TRUE(readFrom({"POST  /api/rpc?x=1   HTTP/1.1\r\nHost:127.0.0.1:80\r\n"
                          "Content-Type:   application/json  \r\nX-Tab: a\tb\r\n"
                          "Content-Length: 0012\r\n\r\n{\"a\":",
                          "12345}!"},
                         request));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/rpc?x=1");
    EXPECT_EQ(request.body, "{\"a\":12345}!");
    EXPECT_EQ(request.headers.at("host"), "127.0.0.1:80");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.at("x-tab"), "a\tb");
}

TEST(HttpRequestReader, RequestLineAndHeaderRules) {
    struct Case {
        const char* raw;
        bool accepted;
    };
    // Refused: lowercase methods, PUT, HTTP/1.0, targets not starting with '/', a token after the
    // version, control bytes in the target or values, space before a colon, empty or non-token
    // names, and names repeated in another case. For the body, Transfer-Encoding, bytes beyond
    // Content-Length, eleven zeros, signs, exponents, an empty value and 2097153 are refused.
    // UTF-8 in header values is accepted.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET  /  HTTP/1.1 \r\n\r\n", true},
        {"get / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET index.html HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1 x\r\n\r\n", false},
        {"PUT / HTTP/1.1\r\n\r\n", false},
        {"GET /\x01 HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost :a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n:a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nBad(Name): a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\x0b\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nContent-Type: a\r\ncontent-type: a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n123456", false},
        {"POST / HTTP/1.1\r\nContent-Length: 00000000000\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", false}, // closed before the body
        {"GET / HTTP/1.1\r\nHost: a", false},                      // closed before the blank line
    };
    for (const auto& c : cases) {
        // The raw request is streamed into the failure message to identify the case.
        EXPECT_EQ(accepts(c.raw), c.accepted) << c.raw;
    }
}

TEST(HttpRequestReader, TargetAndBodyLimits) {
    // "/" plus 2047 bytes is a 2048-byte target and is accepted; one byte more is refused.
    EXPECT_TRUE(accepts("GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(accepts("GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n"));

    HttpRequest request;
    const std::string body(2097152, 'b');
    // Exactly 2097152 bytes is accepted, while the rule cases refuse 2097153. The body arrives in
    // 100000-byte chunks: 21 in all, the last one 97152 bytes.
    std::vector<std::string> chunks = {"POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n"};
    for (std::size_t i = 0; i < body.size(); i += 100000) {
        chunks.push_back(body.substr(i, 100000));
    }
    ASSERT_TRUE(readFrom(chunks, request));
    EXPECT_EQ(request.body.size(), 2097152u);
}

TEST(HttpRequestReader, HeaderBlockEdgeAt8192Bytes) {
    const std::string exact = headerBlockOfSize(8192);
    ASSERT_EQ(exact.find("\r\n\r\n"), 8192u);
    EXPECT_TRUE(accepts(exact));
    EXPECT_FALSE(accepts(headerBlockOfSize(8193)));

    // The final line feed arrives in a later read, after more than 8192 bytes were buffered.
    HttpRequest request;
    EXPECT_TRUE(readFrom({exact.substr(0, exact.size() - 1), "\n"}, request));
    // The terminator split in the middle.
    EXPECT_TRUE(readFrom({exact.substr(0, 8193), exact.substr(8193)}, request));
    // Byte by byte across the whole terminator.
    std::vector<std::string> bytes = {exact.substr(0, 8190)};
    // From offset 8190 each read brings one byte: the last two padding bytes, then all four
    // terminator bytes.
    for (std::size_t i = 8190; i < exact.size(); ++i) {
        bytes.push_back(exact.substr(i, 1));
    }
    EXPECT_TRUE(readFrom(bytes, request));
}

TEST(HttpRequestReader, RefusesUnterminatedHeadersOnceOverTheBound) {
    MemoryConnection connection;
    // The prefix plus 16385 padding bytes make 16404 bytes with no blank line.
    connection.pushInput("GET / HTTP/1.1\r\nX: " + std::string(16385, 'a'));
    // More input would follow, but the reader must stop at the bound, not wait for it.
    connection.pushInput("\r\n\r\n");
    HttpRequest request;
    EXPECT_FALSE(readHttpRequest(connection, request, nullptr));
}

TEST(HttpRequestReader, AbortFlagEndsTheWait) {
    MemoryConnection connection;
    connection.pushInput("GET / HTTP/1.1\r\n\r\n");
    // The flag starts false, so the reader gives up even though a complete request is already
    // buffered.
    std::atomic<bool> running{false};
    HttpRequest request;
    EXPECT_FALSE(readHttpRequest(connection, request, &running));
}

TEST(HttpHeaderHelpers, TokensTrimAndCase) {
    // Tokens are comma-separated, trimmed and matched whole without regard to case, so "upgrades"
    // does not match "upgrade".
    EXPECT_TRUE(headerHasToken("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(headerHasToken(" UPGRADE\t", "upgrade"));
    EXPECT_FALSE(headerHasToken("upgrades, keep-alive", "upgrade"));
    EXPECT_FALSE(headerHasToken("", "upgrade"));
    EXPECT_EQ(trimHeaderValue(" \t a b \t"), "a b");
    EXPECT_EQ(trimHeaderValue(" \t "), "");
    // Only ASCII letters change; the two UTF-8 bytes of É pass through untouched.
    EXPECT_EQ(toLowerAscii("AbC\xc3\x89"), "abc\xc3\x89");
}

TEST(HttpResponseWriter, FixedHeadersAndByteLength) {
    MemoryConnection connection;
    writeHttpResponse(connection, 404, "application/json", "{\"error\":\"Not found\"}", nullptr);
    const std::string& out = connection.output();
    // A non-200 status carries the reason phrase "Error", as this 404 shows.
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Error\r\n", 0), 0u);
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
    // Content-Security-Policy is expected to be the last header, directly before the blank line.
    EXPECT_NE(
        out.find("\r\nContent-Security-Policy: " + std::string(contentSecurityPolicy) + "\r\n\r\n"),
        std::string::npos);

    // Content-Length counts bytes: "h" plus the two-byte é is 3.
    const std::string ok = buildHttpResponse(200, "text/html; charset=utf-8", "h\xc3\xa9");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: 3\r\n",
                       0),
              0u);
    EXPECT_EQ(ok.substr(ok.size() - 3), "h\xc3\xa9");
}

TEST(HttpRequestReader, ReplaysTheFuzzSeedsAndKeptInputs) {
    // Each input file becomes one connection, and ASSERT_GT keeps the replay from passing with no
    // inputs.
    auto inputs = test::fuzzReplayInputs("http_request");
    ASSERT_GT(inputs.size(), 0u);
    for (auto& connection : inputs) {
        // The result is ignored; the replay only requires that no input crashes, hangs or throws.
        HttpRequest request;
        (void)readHttpRequest(connection, request, nullptr);
    }
}

} // namespace
} // namespace kestravon::ruvi
