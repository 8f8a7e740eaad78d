// RemoteServer: the remote-control server's network side — HTTP/1.1 and the events WebSocket on
// one port, through Boost.Beast, on a thread of its own. It checks what it can without the wall:
// the limits (header size and count, body size, time to send a request, connections), the route,
// the bearer token of a write, and serves the page itself. Everything about the wall goes into a
// bounded queue the frame loop drains between frames (take); the loop answers each request
// through its reply, from its own thread. A full queue answers 503 at once and counts the drop.
//
// Ownership: the server thread owns the sockets, the sessions and the WebSocket clients; the loop
// owns the requests it took. reply, publish and post may be called from any thread.
#pragma once

#include "app/remote/RemoteApi.h"
#include "config/AppConfig.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct RemoteReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
};

struct RemoteRequest {
    Route route;
    std::string body;
    std::function<void(RemoteReply)> reply; // once; a request dropped unanswered closes its connection
};

// What one server allows; the defaults are the viewer's.
struct RemoteLimits {
    uint32_t requestTimeMs = RemoteRequestTimeoutMs;
    size_t connections = RemoteMaxConnections;
    size_t queue = RemoteQueueCapacity;
};

class RemoteServer {
public:
    // Listens on address with token guarding the writes; null with the reason in error.
    static std::unique_ptr<RemoteServer> start(const ListenAddress& address, std::string token, std::string& error,
                                               RemoteLimits limits = {});
    ~RemoteServer(); // stops the thread, closes every connection
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    uint16_t port() const { return m_port; }
    // Moves up to max waiting requests into out; never blocks beyond a short lock.
    void take(std::vector<RemoteRequest>& out, size_t max);
    // Sends one line to every events client; a client too far behind loses lines (counted).
    void publish(std::string line);
    // Runs work on the server thread (a snapshot's encode), off the loop.
    void post(std::function<void()> work);
    bool hasEventClients() const { return m_eventClients.load() > 0; }
    int eventClientCount() const { return m_eventClients.load(); }
    uint64_t requestsDropped() const { return m_requestsDropped.load(); }
    uint64_t eventsDropped() const { return m_eventsDropped.load(); }

    struct Impl;

private:
    RemoteServer() = default;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
    std::atomic<int> m_eventClients{0};
    std::atomic<uint64_t> m_requestsDropped{0};
    std::atomic<uint64_t> m_eventsDropped{0};
};
