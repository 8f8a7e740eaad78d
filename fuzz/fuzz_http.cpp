// Fuzz target: the remote control's HTTP front on the raw bytes one client sends on one connection
// (pipelined requests, possibly cut short), through the server's own parser limits, routing, token
// check and answers, with the loop's side played by a small wall answered as RemoteControl answers
// it, from the same body parsers and JSON writers. Every answer carries a status the API documents
// for its route, a JSON body that parses, and a bounded size; no request without the bearer token
// changes the wall; and the bytes arriving in small pieces give the same answers as all at once.
#include "app/remote/RemoteApi.h"
#include "app/remote/RemoteHttp.h"
#include "config/Json.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;

constexpr std::string_view Token = "0123456789abcdef0123456789abcdef";
// An answer echoes at most a body's fields, each byte escaped to at most six.
constexpr size_t MaxAnswerBytes = 8 * RemoteMaxBodyBytes;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_http: %s %s\n", what, detail.c_str());
    std::abort();
}

struct Answer {
    unsigned status = 0;
    std::string contentType;
    std::string body;
    bool keepAlive = false;
    bool challenge = false;
    bool refused = false; // by the parser: malformed or over a limit, the connection closed after it
    bool operator==(const Answer&) const = default;
};

// A request both malformed and over a limit is refused as the one or the other depending on how
// much of it had arrived when the parser gave up (a bad byte is seen once its header is whole,
// an oversized header while it is not), so refusals match by kind.
bool sameAnswers(const std::vector<Answer>& a, const std::vector<Answer>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Answer& x, const Answer& y) {
               return (x.refused && y.refused) || x == y;
           });
}

// The loop's side: a wall of four slots answered as RemoteControl answers the real one.
class SmallWall {
public:
    SmallWall() {
        m_wall.cols = 2;
        m_wall.rows = 2;
        m_wall.layout = gridLayout(2, 2);
        m_wall.slots.resize(4);
        for (RemoteSlot& slot : m_wall.slots) {
            slot.state = "nosignal";
        }
        m_catalog.generation = 1;
        CatalogDomain domain;
        domain.path = "/dev/shm/mxl";
        m_catalog.domains.push_back(domain);
        CatalogFlow flow;
        flow.domain = "/dev/shm/mxl";
        flow.id = "5fbec3b1-1b0d-417e-9059-8b94a47197ed";
        flow.name = "cam 1";
        flow.width = 1920;
        flow.height = 1080;
        flow.rateNumerator = 50;
        flow.rateDenominator = 1;
        m_catalog.flows.push_back(flow);
    }

    uint32_t changes() const { return m_changes; }

    Answer answer(const Route& route, const std::string& body) {
        switch (route.kind) {
        case RouteKind::Wall:
            return json(200, wallJson(m_wall));
        case RouteKind::Flows:
            return json(200, flowsJson(m_catalog));
        case RouteKind::PutSlot: {
            if (route.slot >= m_wall.slots.size()) {
                return json(404, jsonError("no such slot"));
            }
            FeedConfig feed;
            std::string error;
            if (!parseFeedObject(body, feed, error)) {
                return json(400, jsonError(error));
            }
            ++m_changes;
            RemoteSlot& slot = m_wall.slots[route.slot];
            slot.feed = std::move(feed);
            slot.state = "pending";
            return json(200, slotJson(route.slot, slot));
        }
        case RouteKind::PutLayout: {
            RemoteLayoutBody layout;
            std::string error;
            if (!parseLayoutBody(body, layout, error)) {
                return json(400, jsonError(error));
            }
            ++m_changes;
            if (!layout.preset.empty()) {
                m_wall.layoutName = layout.preset;
                return json(200, "{\"layout\":\"" + layout.preset + "\"}");
            }
            if (layout.layout) {
                m_wall.layout = *layout.layout;
                m_wall.layoutName.clear();
                return json(200, "{\"layout\":" + layoutJsonText(*layout.layout) + "}");
            }
            m_wall.cols = layout.cols;
            m_wall.rows = layout.rows;
            m_wall.layout = gridLayout(layout.cols, layout.rows);
            m_wall.layoutName = "grid";
            return json(200, "{\"grid\":\"" + std::to_string(layout.cols) + "x" + std::to_string(layout.rows) + "\"}");
        }
        case RouteKind::SaveLayout:
            ++m_changes;
            return json(202, "{\"saving\":true}");
        case RouteKind::Snapshot:
            return json(404, jsonError(route.slot < m_wall.slots.size() ? "the tile shows no picture to send"
                                                                         : "no such slot"));
        case RouteKind::Metrics: {
            RemoteMetrics metrics;
            metrics.fps = 50.0;
            for (const RemoteSlot& slot : m_wall.slots) {
                RemoteSlotMetrics one;
                one.kind = feedKindName(slot.feed.kind);
                one.alarms = slot.alarms;
                metrics.slots.push_back(one);
            }
            return Answer{200, "text/plain; version=0.0.4; charset=utf-8", metricsText(metrics), false, false, false};
        }
        default:
            return json(404, jsonError("no such resource"));
        }
    }

private:
    static Answer json(unsigned status, std::string body) {
        return Answer{status, "application/json", std::move(body), false, false, false};
    }

    RemoteWall m_wall;
    CatalogSnapshot m_catalog;
    uint32_t m_changes = 0;
};

bool oneOf(unsigned status, std::initializer_list<unsigned> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// The statuses the API documents for a request that reached its route.
bool documented(const Route& route, unsigned status) {
    if (status == 431) { // more header fields than the server takes, before any route
        return true;
    }
    switch (route.kind) {
    case RouteKind::Wall:
    case RouteKind::Flows:
    case RouteKind::Metrics:
        return status == 200;
    case RouteKind::PutSlot:
        return oneOf(status, {200, 400, 401, 404});
    case RouteKind::PutLayout:
        return oneOf(status, {200, 400, 401});
    case RouteKind::SaveLayout:
        return oneOf(status, {202, 401});
    case RouteKind::Snapshot:
    case RouteKind::Page:
        return oneOf(status, {200, 404});
    case RouteKind::Events: // 400: a handshake Beast refuses (no key, no version)
        return oneOf(status, {101, 400, 426});
    case RouteKind::NotFound:
        return status == 404;
    case RouteKind::BadMethod:
        return status == 405;
    }
    return false;
}

void checkAnswer(const Answer& answer) {
    if (answer.body.size() > MaxAnswerBytes) {
        fail("an answer beyond its bound", std::to_string(answer.body.size()));
    }
    if (answer.contentType == "application/json") {
        const std::optional<config::detail::JsonValue> value = config::detail::JsonParser(answer.body).parse();
        if (!value || !std::holds_alternative<config::detail::Object>(value->value)) {
            fail("a JSON answer that is not a JSON object:", answer.body.substr(0, 200));
        }
        const auto& object = std::get<config::detail::Object>(value->value);
        if (answer.status >= 400 && !config::detail::jsonString(config::detail::objectField(object, "error"))) {
            fail("an error without its message:", answer.body.substr(0, 200));
        }
    }
    if ((answer.status == 401) != answer.challenge) {
        fail("a 401 without the bearer challenge, or a challenge on another status");
    }
    // What goes on the wire is a response Beast writes whole, with its length.
    const HttpResponse response =
        remoteResponse(answer.status, answer.body, answer.keepAlive, answer.challenge, answer.contentType);
    if (response.result_int() != answer.status || response.payload_size().value_or(~0ull) != answer.body.size()) {
        fail("the response does not carry its answer");
    }
}

// The events stream on an upgraded connection, with what the client sent after the upgrade: the
// handshake's status as Beast answers it with the server's settings, then every message read
// and dropped, as the server's events client does.
unsigned runEvents(const HttpRequest& request, const std::string& rest) {
    boost::asio::io_context io;
    boost::beast::test::stream server(io);
    boost::beast::test::stream client(io);
    server.connect(client);
    if (!rest.empty()) {
        boost::beast::error_code ignored;
        client.write_some(boost::asio::buffer(rest), ignored);
    }
    client.close();
    boost::beast::websocket::stream<boost::beast::test::stream&> ws(server);
    ws.read_message_max(RemoteMaxEventMessageBytes);
    boost::beast::error_code ec;
    ws.accept(request, ec);
    const std::string sent(client.str());
    // "HTTP/1.1 101 Switching Protocols"
    if (sent.size() < 12 || !sent.starts_with("HTTP/1.1 ")) {
        fail("the upgrade was not answered");
    }
    const unsigned status = static_cast<unsigned>(std::atoi(sent.substr(9, 3).c_str()));
    if ((status == 101) != !ec) {
        fail("the upgrade's status does not say whether it was taken", sent.substr(0, 40));
    }
    boost::beast::flat_buffer incoming;
    while (!ec) {
        ws.read(incoming, ec);
        if (incoming.size() > RemoteMaxEventMessageBytes) {
            fail("an events message beyond its limit was taken");
        }
        incoming.consume(incoming.size());
    }
    return status;
}

struct Connection {
    std::vector<Answer> answers;
    uint32_t changes = 0;
};

// One connection's bytes as the server reads them, chunk bytes at a time (0: all at once).
Connection run(const uint8_t* data, size_t size, size_t chunk) {
    Connection out;
    SmallWall wall;
    boost::beast::flat_buffer buffer;
    size_t offset = 0;
    const auto receive = [&] {
        const size_t n = chunk == 0 ? size - offset : std::min(chunk, size - offset);
        auto space = buffer.prepare(n);
        if (n > 0) {
            std::memcpy(space.data(), data + offset, n);
        }
        buffer.commit(n);
        offset += n;
    };
    for (;;) {
        HttpRequestReader reader;
        boost::beast::error_code ec;
        HttpRead read;
        while ((read = feedRequestParser(reader, buffer, offset == size, ec)) == HttpRead::NeedMore) {
            receive();
        }
        if (read == HttpRead::Failed) {
            const HttpStep step = readFailureStep(ec);
            if (step.kind == HttpStep::Kind::Answer) {
                if (!oneOf(step.status, {400, 413, 431}) || step.keepAlive) {
                    fail("a refused request answered", std::to_string(step.status));
                }
                out.answers.push_back(Answer{step.status, step.contentType, step.body, false, step.challenge, true});
                checkAnswer(out.answers.back());
            } else if (ec != http::error::end_of_stream || reader.parser.got_some()) {
                fail("a read failure closed without an answer", ec.message());
            }
            break;
        }
        HttpRequest request = reader.parser.release();
        const Route route = routeRequest(std::string_view(request.method_string().data(), request.method_string().size()),
                                         std::string_view(request.target().data(), request.target().size()));
        const HttpStep step = requestStep(request, Token);
        Answer answer;
        bool keepAlive = step.keepAlive;
        switch (step.kind) {
        case HttpStep::Kind::Close:
            fail("a whole request closed without an answer");
        case HttpStep::Kind::Upgrade: {
            std::string rest = boost::beast::buffers_to_string(buffer.data());
            rest.append(reinterpret_cast<const char*>(data) + offset, size - offset);
            answer.status = runEvents(request, rest);
            keepAlive = false; // the connection is the events stream's from here on
            break;
        }
        case HttpStep::Kind::Answer:
            answer = Answer{step.status, step.contentType, step.body, step.keepAlive, step.challenge, false};
            break;
        case HttpStep::Kind::Queue: {
            if (route.write) {
                const auto given = request.find(http::field::authorization);
                if (given == request.end() || given->value() != "Bearer " + std::string(Token)) {
                    fail("a write went to the wall without the bearer token");
                }
            }
            const uint32_t before = wall.changes();
            answer = wall.answer(step.route, request.body());
            answer.keepAlive = step.keepAlive;
            if (!route.write && wall.changes() != before) {
                fail("a read changed the wall");
            }
            out.changes = wall.changes();
            break;
        }
        }
        if (!documented(route, answer.status)) {
            fail("a status the API does not document for its route", std::to_string(answer.status));
        }
        if (step.kind != HttpStep::Kind::Upgrade) {
            checkAnswer(answer);
        }
        out.answers.push_back(std::move(answer));
        if (!keepAlive) {
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Connection whole = run(data, size, 0);
    // TCP hands the server any split of the same bytes; the answers may not depend on it.
    const size_t chunk = 1 + (size == 0 ? 0 : data[size - 1] % 13);
    const Connection pieces = run(data, size, chunk);
    if (!sameAnswers(pieces.answers, whole.answers) || pieces.changes != whole.changes) {
        const auto statuses = [](const Connection& connection) {
            std::string text;
            for (const Answer& answer : connection.answers) {
                text += std::to_string(answer.status) + (answer.keepAlive ? "+ " : " ");
            }
            return text + "changes " + std::to_string(connection.changes);
        };
        fail("the answers depend on how the bytes arrived:",
             "whole: " + statuses(whole) + ", in pieces of " + std::to_string(chunk) + ": " + statuses(pieces));
    }
    return 0;
}
