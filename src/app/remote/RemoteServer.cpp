/*
 * Runs the HTTP and WebSocket side of the remote control on one thread of its own. accept makes an
 * HttpSession per connection, which parses a request and then answers it, hands its stream to an
 * EventClient, or queues it; the frame loop collects the queue with take and calls each reply,
 * which posts back to the session's executor. publish and post cross over the same way, so
 * connections and clients need no lock and only the queue has one. Sessions and clients live as
 * long as a pending handler or a queued reply holds them.
 */
#include "app/remote/RemoteServer.h"

#include "app/remote/RemoteHttp.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class EventClient;

}  // namespace

struct RemoteServer::Impl {
    RemoteServer& owner;
    std::string token;
    RemoteLimits limits;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    size_t connections = 0; // server thread only
    std::vector<std::weak_ptr<EventClient>> eventClients; // server thread only
    std::mutex queueMutex;
    std::deque<RemoteRequest> queue; // guarded by queueMutex
    std::thread thread;

    explicit Impl(RemoteServer& server) : owner(server) {}
    void eventDropped() { owner.m_eventsDropped.fetch_add(1); }
    void countEventClient(int change) { owner.m_eventClients.fetch_add(change); }
    void accept();
    bool enqueue(RemoteRequest request);
};

namespace {

using Request = HttpRequest;
using Response = HttpResponse;

// One connection's count in the server's total, held as long as the connection lives.
struct ConnectionSlot {
    RemoteServer::Impl& server;
    explicit ConnectionSlot(RemoteServer::Impl& s) : server(s) { ++server.connections; }
    ~ConnectionSlot() { --server.connections; }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

// One WebSocket client of the events stream. The handlers of its read and write hold it; once both
// have ended it is destroyed, and the destructor takes it off the count.
class EventClient : public std::enable_shared_from_this<EventClient> {
public:
    EventClient(RemoteServer::Impl& server, beast::tcp_stream&& stream, std::shared_ptr<ConnectionSlot> slot)
        : m_server(server), m_ws(std::move(stream)), m_slot(std::move(slot)) {}

    void start(Request request) {
        // The stream's own deadline is switched off because the WebSocket layer brings its own
        // timeouts with the option below, and the two would interfere.
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(RemoteMaxEventMessageBytes);
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->accepted(ec); });
    }

    // Queues one line; a client that lets RemoteEventBacklog lines pile up loses the newest.
    void send(const std::shared_ptr<const std::string>& line) {
        if (!m_open) {
            return;
        }
        if (m_pending.size() >= RemoteEventBacklog) {
            m_server.eventDropped();
            return;
        }
        m_pending.push_back(line);
        // A size of one means no write was under way, so one is started; otherwise the running
        // write's handler will get to the line. Beast allows one write at a time: with A and then
        // B queued, B is written from A's handler.
        if (m_pending.size() == 1) {
            writeNext();
        }
    }

    ~EventClient() {
        // m_open cannot be used here: it goes false when a read or write fails, while the count
        // was raised once at the accept.
        if (m_counted) {
            m_server.countEventClient(-1);
        }
    }

private:
    void accepted(beast::error_code ec) {
        if (ec) {
            return;
        }
        m_open = true;
        m_counted = true;
        m_server.countEventClient(1);
        m_server.eventClients.push_back(weak_from_this());
        m_ws.text(true);
        read();
    }

    // What the client sends is read and dropped; the read ends with the connection.
    void read() {
        m_ws.async_read(m_incoming, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->m_open = false;
                return;
            }
            self->m_incoming.consume(self->m_incoming.size());
            self->read();
        });
    }

    void writeNext() {
        m_ws.async_write(asio::buffer(*m_pending.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->m_open = false;
                self->m_pending.clear();
                return;
            }
            self->m_pending.pop_front();
            if (!self->m_pending.empty()) {
                self->writeNext();
            }
        });
    }

    RemoteServer::Impl& m_server;
    websocket::stream<beast::tcp_stream> m_ws;
    std::shared_ptr<ConnectionSlot> m_slot;
    beast::flat_buffer m_incoming;
    std::deque<std::shared_ptr<const std::string>> m_pending;
    bool m_open = false;
    bool m_counted = false;
};

// One HTTP connection, handling one request at a time: readRequest, parse, handleRequest, answer,
// and back to readRequest while the connection is kept. It must be owned by a shared_ptr before
// start, since the steps take shared_from_this for their handlers.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(RemoteServer::Impl& server, tcp::socket&& socket)
        : m_server(server), m_stream(std::move(socket)), m_slot(std::make_shared<ConnectionSlot>(server)) {}

    void start() { readRequest(); }

private:
    // What one read asks of the socket at most; the parser's limits bound what is kept.
    static constexpr size_t ReadChunkBytes = 16 * 1024;

    std::chrono::milliseconds requestTime() const { return std::chrono::milliseconds(m_server.limits.requestTimeMs); }

    void readRequest() {
        // A Beast parser reads a single message, so each request gets a new one. m_buffer is kept,
        // as it may already hold the start of the next request, which is why parsing comes before
        // reading.
        m_reader.emplace();
        // Set once for the whole request and not renewed by later reads, so a peer sending a byte
        // at a time gets no more than requestTimeMs; it also ends a kept connection that stays
        // idle.
        m_stream.expires_after(requestTime());
        parse(false);
    }

    // Parses what the buffer holds and reads more until the request is whole or refused.
    void parse(bool eof) {
        beast::error_code ec;
        switch (feedRequestParser(*m_reader, m_buffer, eof, ec)) {
        case HttpRead::Done:
            handleRequest();
            return;
        case HttpRead::Failed:
            carryOut(readFailureStep(ec));
            return;
        case HttpRead::NeedMore:
            break;
        }
        m_stream.async_read_some(m_buffer.prepare(ReadChunkBytes),
                                 [self = shared_from_this()](beast::error_code readError, size_t got) {
                                     self->m_buffer.commit(got);
                                     if (readError == asio::error::eof) {
                                         self->parse(true);
                                     } else if (readError) {
                                         self->carryOut(readFailureStep(readError));
                                     } else {
                                         self->parse(false);
                                     }
                                 });
    }

    void handleRequest() {
        Request request = m_reader->parser.release();
        HttpStep step = requestStep(request, m_server.token);
        m_keepAlive = step.keepAlive;
        switch (step.kind) {
        case HttpStep::Kind::Upgrade:
            m_stream.expires_never();
            // The client shares m_slot, so the connection stays counted across the change, and
            // this session ends once the current handler has finished.
            std::make_shared<EventClient>(m_server, std::move(m_stream), m_slot)->start(std::move(request));
            return;
        case HttpStep::Kind::Queue:
            break;
        default:
            carryOut(std::move(step));
            return;
        }
        RemoteRequest queued;
        queued.route = step.route;
        queued.body = std::move(request.body());
        // The reply comes from the loop's thread and is carried out on the server's.
        queued.reply = [self = shared_from_this()](RemoteReply reply) {
            asio::post(self->m_stream.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->answer(reply.status, std::move(reply.body), self->m_keepAlive, false,
                             std::move(reply.contentType));
            });
        };
        // Nothing more is read until the answer went out: one request at a time per connection.
        m_stream.expires_never();
        // A full queue gives 503 at once. The refused request is dropped together with its reply,
        // so this is the only answer sent.
        if (!m_server.enqueue(std::move(queued))) {
            answer(503, jsonError("the viewer is busy"), m_keepAlive);
        }
    }

    // An answer the server gives itself, or a close.
    void carryOut(HttpStep step) {
        if (step.kind != HttpStep::Kind::Answer) {
            close();
            return;
        }
        answer(step.status, std::move(step.body), step.keepAlive, step.challenge, std::move(step.contentType));
    }

    void answer(unsigned status, std::string body, bool keepAlive, bool challenge = false,
                std::string contentType = "application/json") {
        auto response =
            std::make_shared<Response>(remoteResponse(status, std::move(body), keepAlive, challenge, std::move(contentType)));
        m_stream.expires_after(requestTime());
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keepAlive](beast::error_code ec, size_t) {
                              if (ec || !keepAlive) {
                                  self->close();
                                  return;
                              }
                              self->readRequest();
                          });
    }

    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.close();
    }

    RemoteServer::Impl& m_server;
    beast::tcp_stream m_stream;
    std::shared_ptr<ConnectionSlot> m_slot;
    beast::flat_buffer m_buffer;
    std::optional<HttpRequestReader> m_reader;
    bool m_keepAlive = false;
};

}  // namespace

void RemoteServer::Impl::accept() {
    // One accept is pending at a time: the handler starts the next after taking, refusing or
    // failing one, and stops only when the accept is cancelled.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec) {
            // At the limit the new socket is closed without a response: with a limit of 2 and 2
            // open, a third is refused until one ends. Event clients count too.
            if (connections >= limits.connections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpSession>(*this, std::move(socket))->start();
            }
        }
        accept();
    });
}

bool RemoteServer::Impl::enqueue(RemoteRequest request) {
    std::lock_guard lock(queueMutex);
    if (queue.size() >= limits.queue) {
        owner.m_requestsDropped.fetch_add(1);
        return false;
    }
    queue.push_back(std::move(request));
    return true;
}

std::unique_ptr<RemoteServer> RemoteServer::start(const ListenAddress& address, std::string token, std::string& error,
                                                  RemoteLimits limits) {
    std::unique_ptr<RemoteServer> server(new RemoteServer());
    server->m_impl = std::make_unique<Impl>(*server);
    Impl& impl = *server->m_impl;
    impl.token = std::move(token);
    impl.limits = limits;
    beast::error_code ec;
    // make_address takes numeric addresses only and looks up no names. After it, each step runs
    // only while ec is clear, so the first failure is the one reported.
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec) {
        error = address.host + ": " + ec.message();
        return nullptr;
    }
    const tcp::endpoint endpoint(ip, address.port);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        impl.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = ec.message();
        return nullptr;
    }
    server->m_port = impl.acceptor.local_endpoint().port();
    // Comes before the thread starts, since run returns at once when io has no work; the pending
    // accept keeps it going.
    impl.accept();
    impl.thread = std::thread([&impl] {
        pthread_setname_np(pthread_self(), "gridlume-http");
        impl.io.run();
    });
    return server;
}

RemoteServer::~RemoteServer() {
    if (!m_impl) {
        return;
    }
    // stop makes run return without running what is still posted, so late replies, lines and
    // snapshots are dropped. The join has to come before the queue is emptied, so that no handler
    // can add to it.
    m_impl->io.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
    // The requests the loop never took hold their sessions, whose sockets go before the io_context.
    std::deque<RemoteRequest> left;
    {
        std::lock_guard lock(m_impl->queueMutex);
        left.swap(m_impl->queue);
    }
    left.clear();
    m_impl.reset();
}

void RemoteServer::take(std::vector<RemoteRequest>& out, size_t max) {
    std::lock_guard lock(m_impl->queueMutex);
    while (max-- > 0 && !m_impl->queue.empty()) {
        out.push_back(std::move(m_impl->queue.front()));
        m_impl->queue.pop_front();
    }
}

void RemoteServer::publish(std::string line) {
    // One string is shared by the clients instead of a copy for each, and lives until the last of
    // them has written or dropped it.
    auto shared = std::make_shared<const std::string>(std::move(line));
    asio::post(m_impl->io, [impl = m_impl.get(), shared] {
        auto& clients = impl->eventClients;
        for (auto it = clients.begin(); it != clients.end();) {
            if (const std::shared_ptr<EventClient> client = it->lock()) {
                // This runs on io itself and not on the client's own strand, so it relies on a
                // single thread running io; with a second thread, send would have to be posted to
                // each client's executor.
                client->send(shared);
                ++it;
            } else {
                it = clients.erase(it);
            }
        }
    });
}

// The work runs on the one server thread, so while it lasts no connection is read or answered; it
// must not use what belongs to the loop.
void RemoteServer::post(std::function<void()> work) {
    asio::post(m_impl->io, std::move(work));
}
