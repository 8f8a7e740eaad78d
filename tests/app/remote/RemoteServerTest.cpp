// The remote-control server on the loopback address, spoken to over raw sockets and a WebSocket
// client: routes and their answers, the token, malformed and oversized requests, a client too slow
// to send its request, the connection limit, a full queue, and the events stream; the layout
// bodies a write may carry.
#include "app/remote/RemoteServer.h"

#include "app/control/WallChanges.h"
#include "app/remote/RemoteApi.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string Token = "0123456789abcdef0123456789abcdef";
// Upper bound for the waits that use it, so that a server that does not react fails a test instead
// of hanging it. A passing run leaves these waits as soon as the awaited thing happens.
constexpr auto Deadline = 20s;

// A socket to the server; closes itself.
class Client {
public:
    explicit Client(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept for the test to look at, because a fatal gtest assertion cannot be
        // used in a constructor.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    // A copy would close the same descriptor a second time, perhaps after the system had given its
    // number to another socket.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    // Without MSG_NOSIGNAL, sending to a connection the server has already closed could raise
    // SIGPIPE and end the whole test program; with it the call returns an error.
    void send(const std::string& text) const { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

    // Everything until the server closes the connection or the deadline passes.
    std::string readUntilClosed() const {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + Deadline;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            // Waits at most 100 ms at a time, so that the deadline is looked at again even when
            // the server sends nothing; a plain recv would block past it.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // 0 is an orderly close and a negative value an error such as a reset connection. Both
            // count as closed, and what came before is still returned.
            if (n <= 0) {
                m_closed = true;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Stays false when readUntilClosed gave up at the deadline, which the returned text alone does
    // not tell.
    bool closed() const { return m_closed; }

private:
    int m_fd;
    bool m_connected = false;
    mutable bool m_closed = false;
};

std::string statusLine(const std::string& response) {
    // Without a line end find gives npos and the whole text is returned, so an empty response
    // gives an empty status line.
    return response.substr(0, response.find("\r\n"));
}

std::string body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class RemoteServerTest : public testing::Test {
protected:
    void start(RemoteLimits limits = {}, bool answering = true) {
        std::string error;
        // Port 0 lets the system pick a free port, so runs side by side do not collide; clients
        // ask port() for the number.
        m_server = RemoteServer::start(ListenAddress{"127.0.0.1", 0}, Token, error, limits);
        ASSERT_TRUE(m_server) << error;
        if (answering) {
            // Stands in for the frame loop: answers every request with its route.
            m_loop = std::thread([this] {
                std::vector<RemoteRequest> requests;
                while (!m_stop.load()) {
                    // Emptied before the next take, so that no request answered in the last round
                    // is answered again.
                    requests.clear();
                    m_server->take(requests, RemoteMaxRequestsPerFrame);
                    for (RemoteRequest& request : requests) {
                        // The answer names the route by its enum value and repeats the body, which
                        // lets a test see from the response alone where a request was sent: 0 for
                        // the wall, 2 for a slot and 3 for the layout.
                        request.reply(RemoteReply{200, "application/json",
                                                  "{\"route\":" + std::to_string(static_cast<int>(request.route.kind)) +
                                                      ",\"body\":\"" + request.body + "\"}"});
                    }
                    // Leaves the processor to others between rounds, at the price of up to about 2
                    // ms more before an answer.
                    std::this_thread::sleep_for(2ms);
                }
            });
        }
    }

    void TearDown() override {
        // The order matters: the loop's thread uses m_server, so it has to be stopped and joined
        // before the server is destroyed. A test started without answering has no thread to join.
        m_stop.store(true);
        if (m_loop.joinable()) {
            m_loop.join();
        }
        m_server.reset();
    }

    // One request on a connection of its own, closed after the answer.
    std::string exchange(const std::string& request) {
        // The request must make the server close the connection, by "Connection: close" or by
        // being refused; on one kept alive the read would last until the deadline.
        Client client(m_server->port());
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.readUntilClosed();
    }

    std::unique_ptr<RemoteServer> m_server;
    std::thread m_loop;
    // Written by the test's thread and read by the loop's, hence atomic.
    std::atomic<bool> m_stop{false};
};

std::string request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& content = "") {
    // extra has to be whole header lines, each with its line end, as the next header or the blank
    // line follows directly.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    // With no content no length is sent, and the request ends at the blank line.
    if (!content.empty()) {
        text += "Content-Length: " + std::to_string(content.size()) + "\r\n";
    }
    return text + "\r\n" + content;
}

TEST_F(RemoteServerTest, AnswersEachRequestAsItsRouteAndTokenSay) {
    start();
    const std::string bearer = "Authorization: Bearer " + Token + "\r\n";
    struct Case {
        std::string request;
        std::string status;
        std::string body; // a part of the answer's body
    };
    // The token has to come with its scheme: the bare token is refused like a wrong one. Reading
    // the wall needs none. Slot 65 and paths with "..", plain or percent-encoded, are not found.
    // 9000 bytes in one header field and a body of 70000 go over the limits for header and body,
    // which have different statuses.
    const std::vector<Case> cases = {
        {request("GET", "/api/v1/wall"), "HTTP/1.1 200 OK", "{\"route\":0,"},
        {request("GET", "/api/v1/wall?x=1"), "HTTP/1.1 200 OK", "{\"route\":0,"},
        {request("PUT", "/api/v1/layout", "", "{\"grid\":\"2x2\"}"), "HTTP/1.1 401 Unauthorized", "bearer token"},
        {request("PUT", "/api/v1/layout", "Authorization: Bearer wrong\r\n", "{}"), "HTTP/1.1 401 Unauthorized", "token"},
        {request("PUT", "/api/v1/layout", "Authorization: " + Token + "\r\n", "{}"), "HTTP/1.1 401 Unauthorized", "token"},
        {request("PUT", "/api/v1/layout", bearer, "{\"grid\":\"2x2\"}"), "HTTP/1.1 200 OK", "\"route\":3"},
        {request("PUT", "/api/v1/slots/3", bearer, "{}"), "HTTP/1.1 200 OK", "\"route\":2"},
        {request("POST", "/api/v1/layout/save", ""), "HTTP/1.1 401 Unauthorized", "token"},
        {request("DELETE", "/api/v1/wall"), "HTTP/1.1 405 Method Not Allowed", "{\"error\":\"method not allowed\"}"},
        {request("GET", "/api/v1/slots/65/snapshot"), "HTTP/1.1 404 Not Found", "{\"error\":"},
        {request("GET", "/../../etc/passwd"), "HTTP/1.1 404 Not Found", "{\"error\":"},
        {request("GET", "/%2e%2e/app.js"), "HTTP/1.1 404 Not Found", "{\"error\":"},
        {request("GET", "/api/v1/events"), "HTTP/1.1 426 Upgrade Required", "WebSocket"},
        {request("GET", "/"), "HTTP/1.1 200 OK", "<!doctype html>"},
        {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", "{\"error\":\"malformed request\"}"},
        {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "{\"error\":"},
        {request("GET", "/", "X-Big: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 431", "too large"},
        {request("PUT", "/api/v1/layout", bearer, std::string(70000, ' ')), "HTTP/1.1 413", "too large"},
    };
    for (const Case& c : cases) {
        const std::string response = exchange(c.request);
        // Compared by its beginning, so a row may give just the number, as those for 431 and 413
        // do.
        EXPECT_TRUE(statusLine(response).starts_with(c.status)) << statusLine(response) << " for " << c.request.substr(0, 60);
        EXPECT_NE(body(response).find(c.body), std::string::npos) << c.request.substr(0, 60) << "\n" << response;
        // Without this header a browser does not let a page from another origin read the answer;
        // the check covers refusals as well as successes.
        EXPECT_EQ(response.find("Access-Control-Allow-Origin"), std::string::npos);
    }
    // Browsers run and apply the page's files only with their own types.
    for (const auto& [path, type] : {std::pair<std::string, std::string>{"/", "text/html; charset=utf-8"},
                                     {"/app.js", "text/javascript; charset=utf-8"},
                                     {"/style.css", "text/css; charset=utf-8"}}) {
        // The line end is part of the search, so a type with something added after it does not
        // pass.
        EXPECT_NE(exchange(request("GET", path)).find("Content-Type: " + type + "\r\n"), std::string::npos) << path;
    }
    std::string manyFields;
    // Seventy short fields, about 690 bytes together, are refused with the same status as the
    // single field of 9000 bytes above.
    for (int i = 0; i < 70; ++i) {
        manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
    }
    EXPECT_EQ(statusLine(exchange(request("GET", "/api/v1/wall", manyFields))), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(RemoteServerTest, CutsOffAClientTooSlowToSendItsRequest) {
    RemoteLimits limits;
    // Far below the 20 s the client waits, so the close comes from this limit and not from the
    // test giving up.
    limits.requestTimeMs = 300;
    start(limits);
    Client slow(m_server->port());
    ASSERT_TRUE(slow.connected());
    // The blank line that would end the header is missing, so the request stays unfinished however
    // long the server waits.
    slow.send("GET /api/v1/wall HTTP/1.1\r\nHost: x\r\n");
    slow.readUntilClosed();
    EXPECT_TRUE(slow.closed()) << "the half-sent request held its connection";
    // The server goes on answering others.
    EXPECT_EQ(statusLine(exchange(request("GET", "/api/v1/wall"))), "HTTP/1.1 200 OK");
}

TEST_F(RemoteServerTest, RefusesConnectionsBeyondTheLimitAndTakesThemAgainOnceOneCloses) {
    RemoteLimits limits;
    limits.connections = 2;
    // Longer than the test's own deadline of 20 s, so that the two held connections are not cut
    // off for being idle and a place comes free by the reset below alone.
    limits.requestTimeMs = 60000;
    start(limits);
    // Held by pointer so that it can be closed in the middle of the test, while second stays open
    // to its end.
    auto first = std::make_unique<Client>(m_server->port());
    Client second(m_server->port());
    // Both are held: a request each, answered with the connection kept alive.
    const std::string keep = "GET /api/v1/wall HTTP/1.1\r\nHost: x\r\n\r\n";
    first->send(keep);
    second.send(keep);
    Client third(m_server->port());
    third.send(keep);
    // What the third client reads is not compared; the test asks just that its connection is
    // closed while the other two are held.
    third.readUntilClosed();
    EXPECT_TRUE(third.closed());
    first.reset();
    // The slot the first one held comes free once the server has seen it close.
    bool answered = false;
    // Closing a socket and the server noticing it are not one step, so the request is tried again
    // until it is answered. An attempt refused for the limit does not give the 200 line and leads
    // to another round.
    for (auto end = std::chrono::steady_clock::now() + Deadline; !answered && std::chrono::steady_clock::now() < end;) {
        answered = statusLine(exchange(request("GET", "/api/v1/wall"))) == "HTTP/1.1 200 OK";
    }
    EXPECT_TRUE(answered);
}

TEST_F(RemoteServerTest, AFullQueueAnswersBusyAndCountsTheDrop) {
    RemoteLimits limits;
    limits.queue = 2;
    // No loop takes requests here, so those of the first two clients stay in the queue and fill
    // both its places.
    start(limits, false);
    Client a(m_server->port()), b(m_server->port());
    a.send(request("GET", "/api/v1/wall"));
    b.send(request("GET", "/api/v1/wall"));
    // Sending returns before the server has queued anything, so the extra request may arrive ahead
    // of one of the first two and take a place itself. It then waits without an answer, and one of
    // the others is the request dropped.
    for (auto end = std::chrono::steady_clock::now() + Deadline;
         m_server->requestsDropped() == 0 && std::chrono::steady_clock::now() < end;) {
        const std::string response = exchange(request("GET", "/api/v1/flows"));
        // An empty response belongs to such a queued request, or to a connection that ended
        // unanswered, and says nothing about the busy answer.
        if (!response.empty()) {
            EXPECT_EQ(statusLine(response), "HTTP/1.1 503 Service Unavailable");
            EXPECT_NE(body(response).find("busy"), std::string::npos);
        }
    }
    // The loop ends at the first drop seen, and the dropped request is not in the queue: a take of
    // up to 10 finds just the two that fitted.
    EXPECT_EQ(m_server->requestsDropped(), 1u);
    std::vector<RemoteRequest> taken;
    m_server->take(taken, 10);
    EXPECT_EQ(taken.size(), 2u);
}

TEST_F(RemoteServerTest, SendsPublishedLinesToEveryEventsClient) {
    start();
    namespace beast = boost::beast;
    // Not run by the test: connect, handshake and read below are the blocking calls, which do
    // their work in this thread.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<beast::websocket::stream<boost::asio::ip::tcp::socket>>> clients;
    for (int i = 0; i < 2; ++i) {
        auto ws = std::make_unique<beast::websocket::stream<boost::asio::ip::tcp::socket>>(io);
        ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), m_server->port()});
        ws->handshake("127.0.0.1", "/api/v1/events");
        clients.push_back(std::move(ws));
    }
    // A handshake finished on the client's side does not mean that the server already counts the
    // client. A line published before it does could miss it, so both have to show in the count
    // first.
    for (auto end = std::chrono::steady_clock::now() + Deadline;
         m_server->eventClientCount() < 2 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(m_server->eventClientCount(), 2);
    m_server->publish("{\"event\":\"raised\",\"slot\":1}");
    for (auto& ws : clients) {
        beast::flat_buffer buffer;
        // Returns with one whole message, whatever frames it came in, so the comparison below is
        // with the complete line.
        ws->read(buffer);
        EXPECT_TRUE(ws->got_text());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"event\":\"raised\",\"slot\":1}");
    }
}

}  // namespace

// PUT /api/v1/layout's bodies: a grid, a preset by name, a layout object as the configuration file
// takes it, and the refusals; the preset then reaches the wall as the keys' SetLayout does.
TEST(RemoteLayoutBody, TakesAGridAPresetOrALayoutObject) {
    struct Case {
        std::string body;
        std::string error = {};  // empty: taken
        std::string preset = {}; // what a taken body asks for
        uint32_t tiles = 0;  // a layout object's tiles; 0 with no preset: a grid
        uint32_t cols = 0, rows = 0;
    };
    // The three forms leave different fields set: a grid gives cols and rows, a preset its name,
    // an object its tiles. In the overlap row the first tile covers columns 0 and 1, where the
    // second also starts; the message counts tiles from 1. 9x9 would be 81 tiles, above 64.
    const std::vector<Case> cases = {
        {R"({"grid":"3x2"})", "", "", 0, 3, 2},
        {R"({"cols":4,"rows":4})", "", "", 0, 4, 4},
        {R"({"layout":"1+5"})", "", "1+5"},
        {R"({"layout":"grid"})", "", "grid"},
        {R"({"layout":{"cols":2,"rows":1,"tiles":[{"col":0,"row":0},{"col":1,"row":0}]}})", "", "", 2},
        {R"({"layout":"1+99"})", "layout must be one of grid, 1+5, 1+7, 2+8, 1+12, 3+4, pip"},
        {R"({"layout":{"cols":2,"rows":1,"tiles":[{"col":0,"row":0,"cols":2},{"col":1,"row":0}]}})",
         "layout tile 2 overlaps tile 1"},
        {R"({"layout":7})", "layout must be a preset name (grid, 1+5, 1+7, 2+8, 1+12, 3+4, pip) or an object"},
        {R"({"grid":"9x9"})", "grid must be <cols>x<rows> with 1-64 tiles"},
        {R"([])", "the body must be a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        RemoteLayoutBody layout;
        std::string error;
        const bool taken = parseLayoutBody(c.body, layout, error);
        EXPECT_EQ(taken, c.error.empty());
        // Holds for taken bodies too, where the error text must stay empty.
        EXPECT_EQ(error, c.error);
        if (!taken) {
            continue;
        }
        EXPECT_EQ(layout.preset, c.preset);
        // A missing layout object counts as 0 tiles, so this also checks that a grid or a preset
        // does not set one.
        EXPECT_EQ(layout.layout ? layout.layout->count : 0u, c.tiles);
        if (c.preset.empty() && c.tiles == 0) {
            EXPECT_EQ(layout.cols, c.cols);
            EXPECT_EQ(layout.rows, c.rows);
        }
    }

    // A 2x2 wall asked for "1+5" keeps its four feeds and gains two tiles; a layout object after it
    // in the same frame takes the wall down to its own two tiles, the last first.
    AppConfig config;
    config::detail::applyDefaultFeeds(config);
    // Marks one of the four feeds with a kind of its own, so that it can be recognised after the
    // wall has grown.
    config.feeds[2].kind = FeedKind::SmpteBars;
    WallPlan plan = wallPlanFor(config);
    OperatorState state;
    OperatorAsk ask;
    WallAsk preset;
    preset.kind = WallAsk::Kind::SetLayout;
    preset.layoutName = "1+5";
    ask.asks.push_back(preset);
    // The plan is changed in place along with the list returned: it holds six feeds afterwards.
    // "1+5" has 6 tiles and the wall 4, so two slots are added, and the layout is set after them,
    // once there is a feed for each tile.
    WallChanges changes = decideWallChanges(ask, 4, plan, state);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, WallChange::Kind::AddSlot);
    EXPECT_EQ(changes[1].kind, WallChange::Kind::AddSlot);
    EXPECT_EQ(changes[2].kind, WallChange::Kind::SetLayout);
    EXPECT_EQ(wallChangeLogLine(changes[2]), "WALL layout=1+5 tiles=6");
    EXPECT_EQ(plan.feeds.size(), 6u);
    EXPECT_EQ(plan.feeds[2].kind, FeedKind::SmpteBars);

    RemoteLayoutBody own;
    std::string error;
    ASSERT_TRUE(parseLayoutBody(R"({"layout":{"cols":2,"rows":1,"tiles":[{"col":0,"row":0},{"col":1,"row":0}]}})",
                                own, error));
    WallAsk custom;
    custom.kind = WallAsk::Kind::SetLayout;
    custom.layout = *own.layout;
    ask.asks = {preset, custom};
    // The call above left the plan at six feeds, so the second run needs a new one to start from
    // four again.
    plan = wallPlanFor(config);
    changes = decideWallChanges(ask, 4, plan, state);
    std::vector<std::pair<WallChange::Kind, uint32_t>> seen;
    for (const WallChange& change : changes) {
        seen.emplace_back(change.kind, change.slot);
    }
    // The asks are carried out in order, the second on the result of the first: from 4 slots to 6,
    // then down to 2. Removal goes 5, 4, 3, 2, so the slot removed is the last at that moment and
    // the numbers of the others do not shift.
    const std::vector<std::pair<WallChange::Kind, uint32_t>> expected = {
        {WallChange::Kind::AddSlot, 4},    {WallChange::Kind::AddSlot, 5},    {WallChange::Kind::SetLayout, 0},
        {WallChange::Kind::RemoveSlot, 5}, {WallChange::Kind::RemoveSlot, 4}, {WallChange::Kind::RemoveSlot, 3},
        {WallChange::Kind::RemoveSlot, 2}, {WallChange::Kind::SetLayout, 0}};
    EXPECT_EQ(seen, expected);
    // A layout object brings no name, so the log line calls it custom.
    EXPECT_EQ(wallChangeLogLine(changes.back()), "WALL layout=custom tiles=2");
    EXPECT_EQ(plan.feeds.size(), 2u);
}
