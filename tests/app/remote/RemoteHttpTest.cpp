// A connection's bytes through the server's parser without a socket: pipelined requests give the
// same requests however the bytes are split, a request cut short is refused, a close between
// requests only ends the connection, the header limit holds for the whole header, and each
// request leads to the step its route and token say.
#include "app/remote/RemoteHttp.h"

#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

const std::string Token = "0123456789abcdef0123456789abcdef";

struct Read {
    std::vector<std::string> targets; // of the requests parsed, in order
    std::vector<std::string> bodies;
    // Also set when the bytes simply run out between requests, as end_of_stream; it is not
    // necessarily an error of the client.
    boost::beast::error_code end;     // what stopped the reading
};

// Reads every request of bytes, handed over in pieces split at each of splits.
Read readAll(const std::string& bytes, const std::vector<size_t>& splits) {
    Read out;
    // Outlives the readers below: bytes that came in after the end of one request stay here and
    // begin the next.
    boost::beast::flat_buffer buffer;
    size_t offset = 0;
    size_t next = 0;
    for (;;) {
        HttpRequestReader reader;
        HttpRead read;
        // The third argument says that no more bytes will come. Once it is true the parser has to
        // finish or fail, since another NeedMore would hand over empty pieces forever.
        while ((read = feedRequestParser(reader, buffer, offset == bytes.size(), out.end)) == HttpRead::NeedMore) {
            // After the last split the rest goes in one piece. Splits must ascend and stay within
            // the bytes, or until - offset would wrap around.
            const size_t until = next < splits.size() ? splits[next++] : bytes.size();
            auto space = buffer.prepare(until - offset);
            if (until > offset) { // an empty piece: a flat buffer's first prepare(0) gives no storage
                std::memcpy(space.data(), bytes.data() + offset, until - offset);
            }
            buffer.commit(until - offset);
            offset = until;
        }
        // The one way out of the outer loop: a clean end after the last request arrives here as a
        // failure too.
        if (read == HttpRead::Failed) {
            return out;
        }
        HttpRequest request = reader.parser.release();
        // The target is a view into the request, which is gone at the end of this round, so the
        // list takes a copy.
        out.targets.emplace_back(request.target());
        out.bodies.push_back(request.body());
    }
}

TEST(RemoteHttp, ReadsPipelinedRequestsAlikeHoweverTheBytesArrive) {
    // The bodies cover both ways to give a length: 14 bytes announced up front, and chunks of 3
    // and 2 bytes that join to {"g"}.
    const std::string bytes = "GET /api/v1/wall HTTP/1.1\r\nHost: x\r\n\r\n"
                              "PUT /api/v1/layout HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"grid\":\"2x2\"}"
                              "PUT /api/v1/layout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\n{\"g\r\n2\r\n\"}\r\n0\r\n\r\n";
    const std::vector<std::string> targets = {"/api/v1/wall", "/api/v1/layout", "/api/v1/layout"};
    const std::vector<std::string> bodies = {"", "{\"grid\":\"2x2\"}", "{\"g\"}"};
    // Both ends count: split 0 starts with an empty piece, and a split at the full size leaves
    // nothing for a second one.
    for (size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        for (const std::vector<size_t>& splits : {std::vector<size_t>{split}, std::vector<size_t>{}}) {
            const Read read = readAll(bytes, splits);
            EXPECT_EQ(read.targets, targets);
            EXPECT_EQ(read.bodies, bodies);
            EXPECT_EQ(read.end, http::error::end_of_stream);
        }
    }
    std::vector<size_t> byteByByte;
    for (size_t i = 1; i <= bytes.size(); ++i) {
        byteByByte.push_back(i);
    }
    EXPECT_EQ(readAll(bytes, byteByByte).targets, targets);
}

TEST(RemoteHttp, ARequestCutShortOrOverTheLimitsIsAnsweredAndAClosedConnectionOnlyClosed) {
    struct Case {
        std::string bytes;
        unsigned status; // 0: closed without an answer
    };
    // Where the bytes stop decides: before the first byte of a request the connection just closes,
    // inside a header or body it is a 400. The 413 comes from the announced length alone, as no
    // body follows.
    const std::vector<Case> cases = {
        {"", 0},
        {"GET /api/v1/wall HTTP/1.1\r\nHost: x\r\n\r\n", 0}, // the close after a whole request
        {"GET /api/v1/wall HTTP/1.1\r\nHost:", 400},
        {"PUT /api/v1/layout HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"gr", 400},
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(RemoteMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
        {"PUT /api/v1/layout HTTP/1.1\r\nContent-Length: " + std::to_string(RemoteMaxBodyBytes + 1) + "\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        const HttpStep step = readFailureStep(readAll(c.bytes, {}).end);
        EXPECT_EQ(step.kind, c.status == 0 ? HttpStep::Kind::Close : HttpStep::Kind::Answer);
        // A close carries status 0, so the table's marker for it is compared as it stands.
        EXPECT_EQ(step.status, c.status);
        EXPECT_FALSE(step.keepAlive);
    }
}

// Beast alone let a header a start line's length over the limit through when it came in one piece
// and refused it in several.
TEST(RemoteHttp, TheHeaderLimitCountsTheWholeHeaderHoweverItArrives) {
    const std::string start = "GET /api/v1/wall HTTP/1.1\r\nX-Big: ";
    // The limit itself is still allowed. An excess of 20 is less than the 27 bytes of the start
    // line, the range in which the pieces used to matter.
    for (const size_t size : {RemoteMaxHeaderBytes - 1, RemoteMaxHeaderBytes, RemoteMaxHeaderBytes + 1,
                              RemoteMaxHeaderBytes + 20}) {
        // The 4 is the line end and blank line after the value: start is 34 bytes, so the filler
        // is size - 38 and the header comes to exactly size.
        const std::string bytes = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(bytes.size(), size);
        std::vector<size_t> pieces;
        // Pieces of 11 bytes, with whatever remains after the last full one handed over at the
        // end.
        for (size_t at = 11; at < bytes.size(); at += 11) {
            pieces.push_back(at);
        }
        for (const std::vector<size_t>& splits : {std::vector<size_t>{}, pieces}) {
            SCOPED_TRACE(std::to_string(size) + (splits.empty() ? " whole" : " in pieces"));
            const Read read = readAll(bytes, splits);
            EXPECT_EQ(read.targets.size(), size <= RemoteMaxHeaderBytes ? 1u : 0u);
            EXPECT_EQ(read.end, size <= RemoteMaxHeaderBytes ? http::error::end_of_stream : http::error::header_limit);
        }
    }
}

TEST(RemoteHttp, EachRequestTakesTheStepItsRouteAndTokenSay) {
    const std::string bearer = "Authorization: Bearer " + Token + "\r\n";
    struct Case {
        std::string head; // the request line and headers, without the blank line
        HttpStep::Kind kind;
        unsigned status = 0; // Answer
        bool keepAlive = true;
    };
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 does not. A write needs the
    // exact token after "Bearer": one character more or a lower-case scheme gives 401. The bearer
    // line loses its line end here because the loop adds one; two in a row would end the header
    // before Host.
    const std::vector<Case> cases = {
        {"GET /api/v1/wall?x=1 HTTP/1.1", HttpStep::Kind::Queue},
        {"GET /api/v1/wall HTTP/1.1\r\nConnection: close", HttpStep::Kind::Queue, 0, false},
        {"GET /api/v1/wall HTTP/1.0", HttpStep::Kind::Queue, 0, false},
        {"PUT /api/v1/slots/3 HTTP/1.1\r\n" + bearer.substr(0, bearer.size() - 2), HttpStep::Kind::Queue},
        {"PUT /api/v1/slots/3 HTTP/1.1", HttpStep::Kind::Answer, 401},
        {"PUT /api/v1/slots/3 HTTP/1.1\r\nAuthorization: Bearer " + Token + "x", HttpStep::Kind::Answer, 401},
        {"POST /api/v1/layout/save HTTP/1.1\r\nAuthorization: bearer " + Token, HttpStep::Kind::Answer, 401},
        {"DELETE /api/v1/wall HTTP/1.1", HttpStep::Kind::Answer, 405},
        {"GET /api/v1/slots/0/snapshot HTTP/1.1", HttpStep::Kind::Answer, 404},
        {"GET /api/v1/events HTTP/1.1", HttpStep::Kind::Answer, 426},
        {"GET /api/v1/events HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13",
         HttpStep::Kind::Upgrade, 0, true},
        {"GET /app.js HTTP/1.1", HttpStep::Kind::Answer, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequestReader reader;
        boost::beast::flat_buffer buffer;
        const std::string bytes = c.head + "\r\nHost: x\r\n\r\n";
        auto space = buffer.prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        buffer.commit(bytes.size());
        boost::beast::error_code ec;
        // The whole request is in the buffer and no more is to come, so an incomplete one fails
        // here instead of asking for more.
        ASSERT_EQ(feedRequestParser(reader, buffer, true, ec), HttpRead::Done) << ec.message();
        const HttpStep step = requestStep(reader.parser.get(), Token);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.status, c.status);
        // An upgraded connection leaves plain HTTP, so the table's value for it is not compared.
        if (c.kind != HttpStep::Kind::Upgrade) {
            EXPECT_EQ(step.keepAlive, c.keepAlive);
        }
        EXPECT_EQ(step.challenge, c.status == 401);
    }
}

}  // namespace
