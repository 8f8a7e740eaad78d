// RemoteApi: what the remote-control server answers, decided without a socket — which route a
// request takes, whether it may write, the JSON of the wall and the flows, the bodies of the
// writes, the lines of the events stream and the /metrics text. The server (RemoteServer.h) and
// the loop's side (RemoteControl.h) are thin around these.
#pragma once

#include "app/monitor/Alarms.h"
#include "app/wall/Tally.h"
#include "config/AppConfig.h"
#include "feeds/FlowCatalog.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Limits on what one client may ask of the server.
inline constexpr size_t RemoteMaxHeaderBytes = 8 * 1024;
inline constexpr size_t RemoteMaxBodyBytes = 64 * 1024;
inline constexpr size_t RemoteMaxHeaderFields = 64;
// A whole request, headers and body, from the end of the last answer on its connection (or the
// connection's start); a client slower than that is cut off.
inline constexpr uint32_t RemoteRequestTimeoutMs = 5000;
inline constexpr size_t RemoteMaxConnections = 64;      // HTTP and WebSocket together
inline constexpr size_t RemoteQueueCapacity = 64;       // requests waiting for the loop
inline constexpr size_t RemoteMaxRequestsPerFrame = 8;  // answered by the loop between two frames
inline constexpr size_t RemoteEventBacklog = 256;       // lines a slow WebSocket client may lag behind
inline constexpr size_t RemoteMaxEventMessageBytes = 4096; // a message an events client sends (read, dropped)

enum class RouteKind {
    Wall, Flows, PutSlot, PutLayout, SaveLayout, Snapshot, Events, Metrics, Page, NotFound, BadMethod
};

struct Route {
    RouteKind kind = RouteKind::NotFound;
    uint32_t slot = 0;       // PutSlot, Snapshot: the slot's index (the path counts from 1)
    std::string_view page;   // Page: the file's name in the page bundle
    bool write = false;      // needs the bearer token
    bool loop = false;       // answered by the loop between frames
};

// The route of method and target (query string ignored); a slot number outside 1..MaxFeedCount is
// NotFound, a known path with another method BadMethod.
Route routeRequest(std::string_view method, std::string_view target);

// True when the Authorization header value is "Bearer <token>"; compared in constant time.
bool bearerMatches(std::string_view header, std::string_view token);

// A token of 32 random bytes as 64 hex digits, from the kernel's random source; empty on failure.
std::string makeToken();

// True for an address of the loopback network (127.0.0.0/8, ::1).
bool isLoopbackHost(const std::string& host);

// {"error":"message"}
std::string jsonError(std::string_view message);

struct RemoteSlot {
    FeedConfig feed;
    std::string state;                            // feedRuntimeStatusName: "live", "nosignal", ...
    std::array<bool, AlarmKindCount> alarms{};                 // by AlarmKind
    std::string caption;                          // the alarm the tile shows, empty for none
    SlotTally tally;
    std::optional<uint32_t> latencyMs;            // the last second's median, as a caption's {latency}
};

struct RemoteWall {
    uint32_t cols = 1;                  // the grid (key 1's layout)
    uint32_t rows = 1;
    Layout layout = gridLayout(1, 1);   // the tiles shown
    std::string layoutName = "grid";    // a preset's name; empty for a layout of its own
    std::optional<uint32_t> fullScreenSlot;
    std::vector<RemoteSlot> slots;
};

std::string wallJson(const RemoteWall& wall);
std::string flowsJson(const CatalogSnapshot& catalog);
// One slot as the wall's JSON lists it, slot counted from 0.
std::string slotJson(uint32_t slot, const RemoteSlot& state);

// The events stream's lines besides the alarm log's own: a slot's new feed, a slot's tally.
std::string slotEventLine(int64_t wallMs, uint32_t slot, const RemoteSlot& state);
std::string tallyEventLine(int64_t wallMs, uint32_t slot, const SlotTally& tally);

// What PUT /api/v1/layout asks for: a grid, a preset, or a layout of its own.
struct RemoteLayoutBody {
    uint32_t cols = 0, rows = 0;  // a grid, when neither of the others is given
    std::string preset;           // a preset's name
    std::optional<Layout> layout; // a layout of its own
};
// {"grid":"3x3"} or {"cols":3,"rows":3} (at most MaxFeedCount tiles), {"layout":"1+5"} (a preset),
// or {"layout":{"cols":4,"rows":3,"tiles":[...]}} as in the configuration file.
bool parseLayoutBody(std::string_view body, RemoteLayoutBody& layout, std::string& error);

struct RemoteSlotMetrics {
    std::string kind;
    uint64_t shown = 0, skipped = 0, torn = 0, lostPackets = 0;
    std::array<bool, AlarmKindCount> alarms{};
    std::optional<uint32_t> latencyMs; // as RemoteSlot's
};

struct RemoteMetrics {
    double fps = 0.0;
    double decodeCpuSeconds = 0.0;
    uint64_t requestsDropped = 0;
    uint64_t eventsDropped = 0;
    std::vector<RemoteSlotMetrics> slots;
};

// The Prometheus text exposition format (version 0.0.4).
std::string metricsText(const RemoteMetrics& metrics);
