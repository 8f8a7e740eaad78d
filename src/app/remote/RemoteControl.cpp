/*
 * Starts the HTTP server with its token and, between frames, joins it to the wall. open settles
 * the token before the server exists, so a running server has one. serve first publishes waiting
 * event lines and changed tallies, then takes a bounded batch of requests and gives each to
 * answer, which reads the slots and plan directly but passes writes on as asks and replies without
 * waiting for them. Slow work, the JPEG encode and the thread counts, is posted to the server's
 * thread with its own copy of the data.
 */
#include "app/remote/RemoteControl.h"

#include "app/control/WallControl.h"
#include "app/perf/Latency.h"
#include "app/perf/PerfLog.h"
#include "app/perf/ThreadCpu.h"
#include "app/render/TileLabels.h"
#include "app/remote/Snapshot.h"
#include "app/wall/LayoutFile.h"
#include "app/wall/SlotTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace {

constexpr size_t MaxTokenFileBytes = 4096;

int64_t wallMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RemoteSlot remoteSlot(const Slot& slot, const FeedConfig& feed, const SlotTally& tally) {
    RemoteSlot state;
    state.feed = feed;
    state.state = feedRuntimeStatusName(slot.feed().status());
    for (size_t a = 0; a < AlarmKindCount; ++a) {
        state.alarms[a] = slot.alarms().monitor().raised(static_cast<AlarmKind>(a));
    }
    state.caption = slot.alarms().caption();
    state.tally = tally;
    state.latencyMs = slot.recentLatencyMs(latencyClockNs());
    return state;
}

RemoteWall remoteWall(const SlotTable& slots, const WallControl& wall) {
    const WallPlan& plan = wall.plan();
    RemoteWall out{plan.cols, plan.rows, plan.layout, plan.layoutName, plan.fullScreenSlot, {}};
    // Stops at the shorter of the two lists, so a slot the plan has no feed for is left out: 6
    // slots and 4 feeds give 4 entries, for slots 0 to 3.
    for (uint32_t i = 0; i < slots.size() && i < plan.feeds.size(); ++i) {
        out.slots.push_back(remoteSlot(slots[i], plan.feeds[i], wall.tally()[i]));
    }
    return out;
}

RemoteReply json(unsigned status, std::string body) {
    return RemoteReply{status, "application/json", std::move(body)};
}

// The decode workers' CPU time so far, from the kernel's per-thread counts.
double decodeCpuSeconds() {
    uint64_t ticks = 0;
    for (const auto& [tid, sample] : collectThreadCpuSamples()) {
        if (sample.name == "gridlume-decode") {
            ticks += sample.ticks;
        }
    }
    // sysconf returns -1 on failure, hence the check before dividing; 250 ticks at 100 per second
    // give 2.5 seconds.
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    return perSecond > 0 ? static_cast<double>(ticks) / static_cast<double>(perSecond) : 0.0;
}

}  // namespace

std::string defaultTokenPath() {
    // A relative value is passed over, since the token would then land under whatever folder the
    // program was started in; an empty result tells open there is no place for the file.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/gridlume/http-token";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/gridlume/http-token";
    }
    return {};
}

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the
    // regular-file check below then turns it down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return false;
    }
    // One byte more than allowed is asked for, so a file that is too large shows itself: 4096
    // bytes read pass, 4097 are refused, and a larger file is not read whole.
    std::string text(MaxTokenFileBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > MaxTokenFileBytes) {
        error = "larger than 4 KiB";
        return false;
    }
    text.resize(got);
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    for (const char c : text) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // negative and be refused as if it were a control character.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            error = "the token must be printable characters without spaces";
            return false;
        }
    }
    if (text.size() < 16) {
        error = "the token must be at least 16 characters";
        return false;
    }
    token = std::move(text);
    return true;
}

bool writeTokenFile(const std::string& path, const std::string& token, std::string& error) {
    // The temporary file it renames is made with mode 0600, its missing folders 0700.
    return writeFileAtomically(path, token + "\n", error);
}

// control stays null on each path but the last, so true with a null control means HTTP was not
// asked for, and false means a message has been printed.
bool RemoteControl::open(const AppConfig& config, std::unique_ptr<RemoteControl>& control) {
    control.reset();
    if (!config.http) {
        return true;
    }
    const ListenAddress& address = *config.http;
    std::string token;
    std::string error;
    if (!config.httpTokenFile.empty()) {
        if (!readTokenFile(config.httpTokenFile, token, error)) {
            std::cerr << "--http-token-file " << config.httpTokenFile << ": " << error << std::endl;
            return false;
        }
    } else if (!isLoopbackHost(address.host)) {
        std::cerr << "--http " << address.host << " is not a loopback address: it needs --http-token-file"
                  << std::endl;
        return false;
    } else {
        const std::string path = defaultTokenPath();
        token = makeToken();
        // error is still empty when the path or the token is, since writeTokenFile is not called
        // then; that is how the message below tells the two cases apart.
        if (path.empty() || token.empty() || !writeTokenFile(path, token, error)) {
            std::cerr << "HTTP token not written path=" << sanitizeCaptionText(path) << ": "
                      << (error.empty() ? "no place for it" : sanitizeCaptionText(error)) << std::endl;
            return false;
        }
        writeLogLine("HTTP token path=" + sanitizeCaptionText(path));
    }
    std::unique_ptr<RemoteControl> made(new RemoteControl());
    made->m_server = RemoteServer::start(address, std::move(token), error);
    if (!made->m_server) {
        std::cerr << "--http " << address.host << ":" << address.port << ": " << error << std::endl;
        return false;
    }
    // The port comes from the server and not from the option, because asking for port 0 has the
    // system pick one.
    writeLogLine("HTTP listening addr=" + address.host + " port=" + std::to_string(made->m_server->port()));
    control = std::move(made);
    return true;
}

// Members are destroyed in reverse order, so m_requests, whose replies hold sessions that use the
// server's io_context, goes before m_server.
RemoteControl::~RemoteControl() = default;

void RemoteControl::serve(SlotTable& slots, WallControl& wall, double fps) {
    // Without a client the tallies are not compared and m_lastTally is left alone, so the first
    // serve after one connects publishes each slot whose tally differs from the one last
    // published.
    if (m_server->hasEventClients()) {
        const int64_t now = wallMsNow();
        for (std::string& line : m_eventLines) {
            m_server->publish(std::move(line));
        }
        const TallyTable& tally = wall.tally();
        for (uint32_t i = 0; i < slots.size(); ++i) {
            const SlotTally& was = m_lastTally[i];
            const SlotTally& is = tally[i];
            if (is.left != was.left || is.text != was.text || is.right != was.right || is.label != was.label) {
                m_server->publish(tallyEventLine(now, i, is));
                m_lastTally[i] = is;
            }
        }
    }
    // Cleared with or without clients: the moved-from strings go, and lines nobody listens to do
    // not pile up.
    m_eventLines.clear();
    // take appends, so the last frame's requests must go first or they would be answered twice.
    m_requests.clear();
    // Requests above the limit stay queued for the next frame, which bounds how many one frame has
    // to answer.
    m_server->take(m_requests, RemoteMaxRequestsPerFrame);
    for (RemoteRequest& request : m_requests) {
        answer(request, slots, wall, fps);
    }
}

void RemoteControl::noteChanges(const WallChanges& changes, const SlotTable& slots, const WallControl& wall) {
    if (!m_server->hasEventClients()) {
        return;
    }
    const int64_t now = wallMsNow();
    const WallPlan& plan = wall.plan();
    for (const WallChange& change : changes) {
        if ((change.kind == WallChange::Kind::AssignFeed || change.kind == WallChange::Kind::AddSlot) &&
            change.slot < slots.size() && change.slot < plan.feeds.size()) {
            m_server->publish(
                slotEventLine(now, change.slot, remoteSlot(slots[change.slot], plan.feeds[change.slot], wall.tally()[change.slot])));
        } else if (change.kind == WallChange::Kind::SetLayout) {
            std::string line = "{\"time_ms\":" + std::to_string(now) + ",\"event\":\"layout\",\"cols\":" +
                               std::to_string(change.cols) + ",\"rows\":" + std::to_string(change.rows) +
                               ",\"name\":" + (change.layoutName.empty() ? "null" : "\"" + change.layoutName + "\"") +
                               ",\"tiles\":" + std::to_string(change.layout.count) + "}";
            m_server->publish(std::move(line));
        }
    }
}

// Each path replies once, here or from work posted to the server's thread. The session reads
// nothing more until its reply arrives, so a path without one would leave the connection waiting
// with no deadline.
void RemoteControl::answer(RemoteRequest& request, SlotTable& slots, WallControl& wall, double fps) {
    const Route& route = request.route;
    switch (route.kind) {
    case RouteKind::Wall:
        request.reply(json(200, wallJson(remoteWall(slots, wall))));
        return;
    case RouteKind::Flows: {
        const std::shared_ptr<const CatalogSnapshot> catalog = wall.catalog();
        request.reply(json(200, flowsJson(catalog ? *catalog : CatalogSnapshot{})));
        return;
    }
    case RouteKind::PutSlot: {
        if (route.slot >= slots.size()) {
            request.reply(json(404, jsonError("no such slot")));
            return;
        }
        FeedConfig feed;
        std::string error;
        if (!parseFeedObject(request.body, feed, error)) {
            request.reply(json(400, jsonError(error)));
            return;
        }
        WallAsk ask;
        ask.slot = route.slot;
        ask.feed = feed;
        wall.ask(std::move(ask));
        RemoteSlot planned;
        // The reply echoes the feed asked for with the state "pending", as the wall has only been
        // asked; the slot's own status is not read.
        planned.feed = std::move(feed);
        planned.state = "pending";
        request.reply(json(200, slotJson(route.slot, planned)));
        return;
    }
    case RouteKind::PutLayout: {
        RemoteLayoutBody body;
        std::string error;
        if (!parseLayoutBody(request.body, body, error)) {
            request.reply(json(400, jsonError(error)));
            return;
        }
        WallAsk ask;
        std::string reply;
        // A preset wins over a layout, and a layout over a grid; cols 3 and rows 2 alone give the
        // reply {"grid":"3x2"}.
        if (!body.preset.empty()) {
            ask.kind = WallAsk::Kind::SetLayout;
            ask.layoutName = body.preset;
            reply = "{\"layout\":\"" + body.preset + "\"}";
        } else if (body.layout) {
            ask.kind = WallAsk::Kind::SetLayout;
            ask.layout = *body.layout;
            reply = "{\"layout\":" + layoutJsonText(*body.layout) + "}";
        } else {
            ask.kind = WallAsk::Kind::SetGrid;
            ask.cols = body.cols;
            ask.rows = body.rows;
            reply = "{\"grid\":\"" + std::to_string(body.cols) + "x" + std::to_string(body.rows) + "\"}";
        }
        wall.ask(std::move(ask));
        request.reply(json(200, reply));
        return;
    }
    case RouteKind::SaveLayout:
        wall.askSave();
        request.reply(json(202, "{\"saving\":true}"));
        return;
    case RouteKind::Snapshot:
        sendSnapshot(request, slots);
        return;
    case RouteKind::Metrics: {
        RemoteMetrics metrics;
        metrics.fps = fps;
        metrics.requestsDropped = m_server->requestsDropped();
        metrics.eventsDropped = m_server->eventsDropped();
        uint64_t now = 0;
        for (uint32_t i = 0; i < slots.size(); ++i) {
            const GrainCounts& counts = slots[i].grainCounts();
            RemoteSlotMetrics slot;
            slot.kind = i < wall.plan().feeds.size() ? std::string(feedKindName(wall.plan().feeds[i].kind)) : "";
            slot.shown = counts.shown;
            slot.skipped = counts.skipped;
            slot.torn = counts.torn;
            slot.lostPackets = counts.lostPackets;
            // The clock is read once, at the first slot, so the latencies are measured against one
            // instant; with no slots it is not read at all.
            now = now != 0 ? now : latencyClockNs();
            slot.latencyMs = slots[i].recentLatencyMs(now);
            for (size_t a = 0; a < AlarmKindCount; ++a) {
                slot.alarms[a] = slots[i].alarms().monitor().raised(static_cast<AlarmKind>(a));
            }
            metrics.slots.push_back(std::move(slot));
        }
        // The thread counts are read off the loop, with the encode's other work.
        m_server->post([metrics = std::move(metrics), reply = std::move(request.reply)]() mutable {
            // metrics and reply were moved in, so this work touches neither the slots nor request,
            // both of which belong to the loop.
            metrics.decodeCpuSeconds = decodeCpuSeconds();
            reply(RemoteReply{200, "text/plain; version=0.0.4; charset=utf-8", metricsText(metrics)});
        });
        return;
    }
    default:
        request.reply(json(404, jsonError("no such resource")));
        return;
    }
}

void RemoteControl::sendSnapshot(RemoteRequest& request, const SlotTable& slots) {
    if (request.route.slot >= slots.size()) {
        request.reply(json(404, jsonError("no such slot")));
        return;
    }
    // The picture is copied here, on the loop's thread, because the slot must not be used from the
    // server's. An unknown slot and one without a picture both give 404, told apart by the text.
    std::optional<SnapshotPicture> picture = copyShownPicture(slots[request.route.slot]);
    if (!picture) {
        request.reply(json(404, jsonError("the tile shows no picture to send")));
        return;
    }
    m_server->post([picture = std::move(*picture), reply = std::move(request.reply)]() mutable {
        std::string jpeg = encodeJpeg(picture);
        if (jpeg.empty()) {
            reply(json(500, jsonError("the picture could not be encoded")));
            return;
        }
        reply(RemoteReply{200, "image/jpeg", std::move(jpeg)});
    });
}
