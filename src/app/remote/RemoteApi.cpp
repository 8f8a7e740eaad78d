/*
 * Sorts remote-control requests into routes, checks tokens and layout bodies, and writes the JSON
 * and metrics text of the answers. routeRequest only classifies: its flags say whether a route
 * needs the token and whether the loop answers it, and acting on them is left to the caller. The
 * JSON writers append to one growing string through shared helpers, so a slot reads the same in
 * the wall, on its own and in an event line. Slots count from 0 in the code and from 1 in paths
 * and output. No state is kept between calls.
 */
#include "app/remote/RemoteApi.h"

#include "config/Json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

using namespace config::detail;

namespace {

constexpr std::string_view ApiPrefix = "/api/v1/";

// "12" as a slot number counted from 1; nothing for anything else.
std::optional<uint32_t> slotNumber(std::string_view text) {
    // Two digits at most keep the sum below far from overflow. Refusing a leading zero gives each
    // slot a single spelling, so "01" is not slot 1.
    if (text.empty() || text.size() > 2 || text.front() == '0') {
        return std::nullopt;
    }
    uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n < 1 || n > MaxFeedCount) {
        return std::nullopt;
    }
    // The path counts from 1 and the code from 0: "12" becomes index 11.
    return n - 1;
}

// Called once the path is known, so a wrong method gives BadMethod rather than NotFound. The
// comparison is exact and case-sensitive, and a HEAD request does not pass for GET.
Route byMethod(std::string_view method, std::string_view wanted, Route route) {
    if (method != wanted) {
        return Route{RouteKind::BadMethod, 0, {}, false, false};
    }
    return route;
}

const char* tallyName(TallyColor color) {
    switch (color) {
    case TallyColor::Red:
        return "red";
    case TallyColor::Green:
        return "green";
    case TallyColor::Amber:
        return "amber";
    // Off leaves the switch and shares the final return with any value outside the enumeration, so
    // the result is never null.
    case TallyColor::Off:
        break;
    }
    return "off";
}

void appendString(std::string& out, std::string_view text) {
    appendJsonString(out, text, JsonControlBytes::Unicode);
}

// The colours are fixed words from tallyName and go in unescaped; the label is free text and must
// pass through appendString.
void appendTally(std::string& out, const SlotTally& tally) {
    out += "{\"left\":\"";
    out += tallyName(tally.left);
    out += "\",\"text\":\"";
    out += tallyName(tally.text);
    out += "\",\"right\":\"";
    out += tallyName(tally.right);
    out += "\",\"label\":";
    appendString(out, tally.label);
    out += '}';
}

// Appends the members without the surrounding braces, so that slotJson can wrap them alone and
// slotEventLine can put its time and event name in front. The caller must have opened the object
// and ended any earlier member with a comma.
void appendSlotFields(std::string& out, uint32_t slot, const RemoteSlot& state) {
    out += "\"slot\":" + std::to_string(slot + 1) + ",\"kind\":";
    appendString(out, feedKindName(state.feed.kind));
    out += ",\"domain\":";
    appendString(out, state.feed.mxlDomain);
    out += ",\"flow\":";
    appendString(out, state.feed.mxlFlowId);
    // The key is left out when there is no path, unlike domain and flow, which are written even
    // when empty.
    if (!state.feed.sdpPath.empty()) {
        out += ",\"sdp\":";
        appendString(out, state.feed.sdpPath);
    }
    out += ",\"label\":";
    appendString(out, state.feed.label);
    out += ",\"state\":";
    appendString(out, state.state);
    out += ",\"alarms\":[";
    // The comma depends on whether an alarm has been written, not on the index, because the first
    // raised alarm may stand anywhere in the array.
    bool first = true;
    for (size_t a = 0; a < AlarmKindCount; ++a) {
        if (state.alarms[a]) {
            out += first ? "\"" : ",\"";
            out += alarmName(static_cast<AlarmKind>(a));
            out += '"';
            first = false;
        }
    }
    out += "],\"caption\":";
    appendString(out, state.caption);
    out += ",\"tally\":";
    appendTally(out, state.tally);
    out += ",\"latencyMs\":";
    // A slot without a figure gets null, so a reader can tell it from a latency of 0.
    out += state.latencyMs ? std::to_string(*state.latencyMs) : std::string("null");
}

// A label value of the exposition format: backslash, quote and newline escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Six significant digits without trailing zeros: 59.94006 becomes "59.9401" and 25.0 becomes "25".
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

// Matches the path from the fixed names down to the numbered slots. For the script and the style
// sheet the returned page is a view into target, so the text behind target must outlive the Route.
Route routeRequest(std::string_view method, std::string_view target) {
    // The query is cut first, so "/api/v1/wall?x=1" takes the same route as "/api/v1/wall".
    if (const size_t query = target.find('?'); query != std::string_view::npos) {
        target = target.substr(0, query);
    }
    if (target == "/" || target == "/index.html") {
        return byMethod(method, "GET", Route{RouteKind::Page, 0, "index.html", false, false});
    }
    if (target == "/app.js" || target == "/style.css") {
        return byMethod(method, "GET", Route{RouteKind::Page, 0, target.substr(1), false, false});
    }
    if (target == "/metrics") {
        return byMethod(method, "GET", Route{RouteKind::Metrics, 0, {}, false, true});
    }
    if (!target.starts_with(ApiPrefix)) {
        return Route{};
    }
    const std::string_view path = target.substr(ApiPrefix.size());
    if (path == "wall") {
        return byMethod(method, "GET", Route{RouteKind::Wall, 0, {}, false, true});
    }
    if (path == "flows") {
        return byMethod(method, "GET", Route{RouteKind::Flows, 0, {}, false, true});
    }
    if (path == "events") {
        return byMethod(method, "GET", Route{RouteKind::Events, 0, {}, false, false});
    }
    if (path == "layout") {
        return byMethod(method, "PUT", Route{RouteKind::PutLayout, 0, {}, true, true});
    }
    if (path == "layout/save") {
        return byMethod(method, "POST", Route{RouteKind::SaveLayout, 0, {}, true, true});
    }
    if (path.starts_with("slots/")) {
        std::string_view rest = path.substr(6);
        const size_t slash = rest.find('/');
        // For "3/snapshot" slash is 1 and the number is "3", giving index 2. Without a slash the
        // position is npos and substr takes the whole rest.
        const std::optional<uint32_t> slot = slotNumber(rest.substr(0, slash));
        // The number is checked before the method, so a slot out of range is NotFound whatever the
        // method.
        if (!slot) {
            return Route{};
        }
        if (slash == std::string_view::npos) {
            return byMethod(method, "PUT", Route{RouteKind::PutSlot, *slot, {}, true, true});
        }
        // Any other tail, a lone trailing slash included, falls through to NotFound.
        if (rest.substr(slash) == "/snapshot") {
            return byMethod(method, "GET", Route{RouteKind::Snapshot, *slot, {}, false, true});
        }
    }
    return Route{};
}

bool bearerMatches(std::string_view header, std::string_view token) {
    constexpr std::string_view Scheme = "Bearer ";
    // An empty token must match nothing; otherwise a header of "Bearer " alone would pass when no
    // token is set. The scheme is matched with its exact case and one blank.
    if (token.empty() || !header.starts_with(Scheme)) {
        return false;
    }
    const std::string_view given = header.substr(Scheme.size());
    // The loop below indexes both strings by the token's length, so the lengths must agree first.
    if (given.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        // Differences are gathered instead of returning at the first one, so the loop's running
        // time does not tell how many leading characters were right.
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

std::string makeToken() {
    unsigned char bytes[32];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    size_t got = 0;
    while (got < sizeof bytes) {
        // A read may deliver fewer bytes than asked for, so the loop goes on behind those already
        // there. An error or end of file closes the descriptor and gives an empty token, which
        // bearerMatches never accepts.
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0) {
            ::close(fd);
            return {};
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // The high half of the byte comes first, so 0x3f gives "3f", and 32 bytes make 64
        // characters.
        token += Hex[b >> 4];
        token += Hex[b & 15];
    }
    return token;
}

// Works on numeric addresses only: a name such as "localhost" is not resolved and gives false.
bool isLoopbackHost(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string jsonError(std::string_view message) {
    std::string out = "{\"error\":";
    appendString(out, message);
    out += "}";
    return out;
}

std::string slotJson(uint32_t slot, const RemoteSlot& state) {
    std::string out = "{";
    appendSlotFields(out, slot, state);
    out += '}';
    return out;
}

// Writes the layout with its tiles, then the slots in index order. The tile count comes from
// layout.count and the slot count from the vector, so the two lists may differ in length.
std::string wallJson(const RemoteWall& wall) {
    // cols and rows are the canvas the tiles lie on; for the grid, the grid itself.
    std::string out = "{\"layout\":{\"cols\":" + std::to_string(wall.layout.cols) +
                      ",\"rows\":" + std::to_string(wall.layout.rows) + ",\"grid\":\"" + std::to_string(wall.cols) +
                      "x" + std::to_string(wall.rows) + "\",\"name\":";
    // An empty name stands for a layout that is no preset and is written as null rather than "".
    if (wall.layoutName.empty()) {
        out += "null";
    } else {
        appendString(out, wall.layoutName);
    }
    out += ",\"tiles\":[";
    for (uint32_t i = 0; i < wall.layout.count; ++i) {
        const LayoutTile& tile = wall.layout.tiles[i];
        // The std::string around the comma is needed because two plain character pointers cannot
        // be joined with +.
        out += std::string(i > 0 ? "," : "") + "{\"col\":" + std::to_string(tile.col) +
               ",\"row\":" + std::to_string(tile.row) + ",\"cols\":" + std::to_string(tile.cols) +
               ",\"rows\":" + std::to_string(tile.rows) + ",\"inset\":" + (tile.inset ? "true" : "false") + "}";
    }
    out += std::string("],\"fullScreen\":") +
           (wall.fullScreenSlot ? std::to_string(*wall.fullScreenSlot + 1) : std::string("null")) + "},\"slots\":[";
    for (uint32_t i = 0; i < wall.slots.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += slotJson(i, wall.slots[i]);
    }
    out += "]}";
    return out;
}

// Paths, ids and names come from the catalog and are escaped; the state is a word from
// domainStateName and goes in as it is.
std::string flowsJson(const CatalogSnapshot& catalog) {
    std::string out = "{\"domains\":[";
    for (size_t i = 0; i < catalog.domains.size(); ++i) {
        out += i > 0 ? ",{\"path\":" : "{\"path\":";
        appendString(out, catalog.domains[i].path);
        out += ",\"state\":\"";
        out += domainStateName(catalog.domains[i].state);
        out += "\"}";
    }
    out += "],\"flows\":[";
    for (size_t i = 0; i < catalog.flows.size(); ++i) {
        const CatalogFlow& flow = catalog.flows[i];
        out += i > 0 ? ",{\"domain\":" : "{\"domain\":";
        appendString(out, flow.domain);
        out += ",\"id\":";
        appendString(out, flow.id);
        out += ",\"name\":";
        appendString(out, flow.name);
        // The rate stays a fraction in a string, such as "30000/1001", because a decimal number
        // would round it.
        out += ",\"width\":" + std::to_string(flow.width) + ",\"height\":" + std::to_string(flow.height) +
               ",\"rate\":\"" + std::to_string(flow.rateNumerator) + "/" + std::to_string(flow.rateDenominator) +
               "\",\"live\":" + (flow.live ? "true" : "false") + "}";
    }
    out += "]}";
    return out;
}

std::string slotEventLine(int64_t wallMs, uint32_t slot, const RemoteSlot& state) {
    std::string out = "{\"time_ms\":" + std::to_string(wallMs) + ",\"event\":\"slot\",";
    appendSlotFields(out, slot, state);
    out += '}';
    return out;
}

std::string tallyEventLine(int64_t wallMs, uint32_t slot, const SlotTally& tally) {
    std::string out =
        "{\"time_ms\":" + std::to_string(wallMs) + ",\"event\":\"tally\",\"slot\":" + std::to_string(slot + 1) + ",\"tally\":";
    appendTally(out, tally);
    out += '}';
    return out;
}

// Takes the first form that fits, in the order layout, grid, then cols and rows, so a body with
// several is judged by the earliest. On false, error holds the text for the client and layout must
// not be used.
bool parseLayoutBody(std::string_view body, RemoteLayoutBody& layout, std::string& error) {
    // object points into root, so root has to stay alive until the function returns.
    const std::optional<JsonValue> root = JsonParser(body).parse();
    const Object* object = root ? std::get_if<Object>(&root->value) : nullptr;
    if (object == nullptr) {
        error = "the body must be a JSON object";
        return false;
    }
    uint32_t& cols = layout.cols;
    uint32_t& rows = layout.rows;
    if (const JsonValue* given = objectField(*object, "layout")) {
        if (const std::string* name = jsonString(given)) {
            Layout unused;
            // The preset is built on a 1 by 1 grid only to learn whether the name exists. Just the
            // name is passed on, and cols and rows stay untouched.
            if (!layoutFromPreset(*name, 1, 1, unused)) {
                error = "layout must be one of " + layoutPresetList();
                return false;
            }
            layout.preset = *name;
            return true;
        }
        Layout made;
        // layoutFromJson fills made, so a refused layout never reaches the caller's struct.
        if (!layoutFromJson(*given, made, error)) {
            return false;
        }
        layout.layout = made;
        return true;
    }
    if (const std::string* grid = jsonString(objectField(*object, "grid"))) {
        // cols and rows are references into layout, so a parsed grid lands there directly.
        if (!parseGrid(*grid, cols, rows)) {
            error = "grid must be <cols>x<rows> with 1-64 tiles";
            return false;
        }
        return true;
    }
    uint32_t c = 0, r = 0;
    if (!jsonUint32(objectField(*object, "cols"), c) || !jsonUint32(objectField(*object, "rows"), r)) {
        error = "the body needs \"grid\" or \"cols\" and \"rows\"";
        return false;
    }
    // Each side is bounded before the product is formed. Otherwise 65536 by 65536 would wrap to 0
    // in 32 bits and pass as a small grid.
    if (c < 1 || r < 1 || c > MaxFeedCount || r > MaxFeedCount || c * r > MaxFeedCount) {
        error = "grid must be <cols>x<rows> with 1-64 tiles";
        return false;
    }
    cols = c;
    rows = r;
    return true;
}

// Builds the whole exposition in one string. The format wants the samples of one metric together
// under their HELP and TYPE lines, which is why the metric is the outer loop and the slot the
// inner one.
std::string metricsText(const RemoteMetrics& metrics) {
    std::string out;
    out += "# HELP gridlume_fps Frames the wall presented per second, over the last second.\n"
           "# TYPE gridlume_fps gauge\n"
           "gridlume_fps " + number(metrics.fps) + "\n";
    out += "# HELP gridlume_decode_cpu_seconds_total CPU time of the decode workers.\n"
           "# TYPE gridlume_decode_cpu_seconds_total counter\n"
           "gridlume_decode_cpu_seconds_total " + number(metrics.decodeCpuSeconds) + "\n";
    out += "# HELP gridlume_remote_requests_dropped_total Requests refused because the loop's queue was full.\n"
           "# TYPE gridlume_remote_requests_dropped_total counter\n"
           "gridlume_remote_requests_dropped_total " + std::to_string(metrics.requestsDropped) + "\n";
    out += "# HELP gridlume_remote_events_dropped_total Event lines a slow WebSocket client missed.\n"
           "# TYPE gridlume_remote_events_dropped_total counter\n"
           "gridlume_remote_events_dropped_total " + std::to_string(metrics.eventsDropped) + "\n";
    struct Counter {
        const char* name;
        const char* help;
        // A pointer to member picks the figure to print, so another per-slot counter needs only a
        // new row in the table.
        uint64_t RemoteSlotMetrics::*field;
        bool networkOnly;
    };
    static constexpr Counter Counters[] = {
        {"gridlume_grains_shown_total", "Grains put on the tile.", &RemoteSlotMetrics::shown, false},
        {"gridlume_grains_skipped_total", "Grains the publisher wrote that the tile never showed.",
         &RemoteSlotMetrics::skipped, false},
        {"gridlume_grains_torn_total", "Grains overwritten while they were read.", &RemoteSlotMetrics::torn, false},
        {"gridlume_packets_lost_total", "RTP packets missing from the grains of a network slot.",
         &RemoteSlotMetrics::lostPackets, true},
    };
    for (const Counter& counter : Counters) {
        out += std::string("# HELP ") + counter.name + " " + counter.help + "\n# TYPE " + counter.name + " counter\n";
        for (size_t i = 0; i < metrics.slots.size(); ++i) {
            const RemoteSlotMetrics& slot = metrics.slots[i];
            // Slots of another kind get no packet-loss sample at all, rather than a 0 that would
            // look like a measured figure.
            if (counter.networkOnly && slot.kind != "rtp") {
                continue;
            }
            out += std::string(counter.name) + "{slot=\"" + std::to_string(i + 1) + "\",kind=\"" + labelValue(slot.kind) +
                   "\"} " + std::to_string(slot.*counter.field) + "\n";
        }
    }
    out += "# HELP gridlume_alarm Whether an alarm is raised on a slot (1) or not (0).\n"
           "# TYPE gridlume_alarm gauge\n";
    for (size_t i = 0; i < metrics.slots.size(); ++i) {
        for (size_t a = 0; a < AlarmKindCount; ++a) {
            // Each pair of slot and alarm gets a line, raised or not, so a series drops to 0 when
            // an alarm clears instead of vanishing.
            out += "gridlume_alarm{slot=\"" + std::to_string(i + 1) + "\",alarm=\"" +
                   alarmName(static_cast<AlarmKind>(a)) + "\"} " + (metrics.slots[i].alarms[a] ? "1" : "0") + "\n";
        }
    }
    out += "# HELP gridlume_latency_seconds The median time from a grain's commit to the present that first "
           "showed it, over the last second; slots without a figure are left out.\n"
           "# TYPE gridlume_latency_seconds gauge\n";
    for (size_t i = 0; i < metrics.slots.size(); ++i) {
        if (const std::optional<uint32_t> ms = metrics.slots[i].latencyMs) {
            // Dividing by 1000.0 keeps the fraction: 40 ms is written as 0.04, where an integer
            // division would give 0.
            out += "gridlume_latency_seconds{slot=\"" + std::to_string(i + 1) + "\",kind=\"" +
                   labelValue(metrics.slots[i].kind) + "\"} " + number(*ms / 1000.0) + "\n";
        }
    }
    return out;
}
