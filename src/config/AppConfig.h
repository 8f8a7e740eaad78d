// AppConfig: the viewer's configuration record and how it is filled at start-up.
//
// parseAppConfig reads the command line and every "--config" JSON file named on it, and yields either
// a complete AppConfig (read-only for the rest of the run) or a request to exit with a status code.
// User errors are reported on stderr and returned as values; nothing here throws or exits.
//
// Where things are: the options themselves (names, keys, ranges, help and error texts) are the rows
// of config/Options.cpp; CommandLine.cpp and ConfigFile.cpp read them, Values.cpp parses the value
// texts both share, Json.h is the JSON reader and writer.
#pragma once

#include "config/Json.h"
#include "config/Layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Product identity and grid limits ----
inline constexpr const char* AppName = "Gridlume";
inline constexpr uint32_t AppVersionMajor = 0;
inline constexpr uint32_t AppVersionMinor = 1;
inline constexpr uint32_t AppVersionPatch = 0;
inline constexpr uint32_t DefaultGridCols = 2;
inline constexpr uint32_t DefaultGridRows = 2;
inline constexpr uint32_t MaxMemoryBudgetMiB = 1048576;      // 1 TiB
inline constexpr uint64_t MaxConfigFileBytes = 16u << 20;    // larger files are refused unread

// ---- Configuration record ----
enum class FeedKind : uint32_t { NoSignal = 0, MxlPlaceholder = 1, SmpteBars = 2, MxlSdk = 3, Rtp = 4, Clock = 5, Ingest = 6 };

// The guides drawn over a picture, as bits: the action- and graphics-safe areas (93% and 90%), a
// centre cross, and where a 4:3 or 14:9 picture cut from it would end.
enum MarkerBits : uint32_t { MarkerSafe = 1, MarkerCentre = 2, Marker4x3 = 4, Marker14x9 = 8 };


// Mapped by the frame loop to the Vulkan present mode the swapchain prefers.
enum class PresentModeConfig : uint32_t { Fifo = 0, Mailbox = 1, Immediate = 2 };

// Which monitoring alarms of a live slot are on. An unset switch defers to the level above: a slot's
// own switches to the ones for all slots, and those to on.
struct AlarmSwitches {
    std::optional<bool> lost;
    std::optional<bool> stalled;
    std::optional<bool> frozen;
    std::optional<bool> black;
    std::optional<bool> packetloss = {};
    std::optional<bool> silence = {};
    std::optional<bool> clip = {};
    std::optional<bool> audiolost = {};
    bool operator==(const AlarmSwitches&) const = default;
};

inline constexpr uint32_t MaxAlarmHoldMs = 86400000; // a day
inline constexpr uint32_t DefaultLostHoldMs = 1000;
inline constexpr uint32_t DefaultFreezeHoldMs = 2000;
inline constexpr uint32_t DefaultBlackHoldMs = 2000;
inline constexpr uint32_t DefaultLossHoldMs = 0; // a frame with lost packets raises the alarm at once
inline constexpr uint32_t DefaultSilenceHoldMs = 5000;
inline constexpr size_t MaxInterfaceNameBytes = 15; // IFNAMSIZ less its terminating NUL
inline constexpr size_t MaxLabelBytes = 256;        // a longer label is cut when it is read
// How live v210 pictures are scaled to their tile: mean over each pixel's footprint, or nearest pixel.
enum class ScalerConfig : uint32_t { Area = 0, Point = 1 };

// The audio meters' ballistics (IEC 60268-10): Type IIa (the BBC's) or Type I (DIN).
enum class PpmConfig : uint32_t { TypeIIa = 0, TypeI = 1 };

// Where live v210 is decoded: auto picks the CPU when the Vulkan device is the CPU, else the GPU.
enum class DecodeConfig : uint32_t { Auto = 0, Gpu = 1, Cpu = 2 };

// Where a tile's caption band goes: over the picture's bottom, or beside it, the picture fitted to the rest.
enum class CaptionPosition : uint32_t { Over = 0, Below = 1, Above = 2 };
inline constexpr size_t MaxCaptionTemplateBytes = 256;
// Text with {slot}, {name}, {label}, {width}, {height}, {rate}, {state}, {alarm}, {timecode} and
// {latency} fields ("{{" and "}}" for braces), no longer than MaxCaptionTemplateBytes; empty is fine.
bool validCaptionTemplate(std::string_view text);
std::optional<CaptionPosition> parseCaptionPosition(std::string_view word); // below, over, above
const char* captionPositionWord(CaptionPosition position);

// One grid slot; domain and flow are only used by FeedKind::MxlSdk, the SDP file by FeedKind::Rtp, the
// input by FeedKind::Ingest.
struct FeedConfig {
    FeedKind kind = FeedKind::NoSignal;
    std::string mxlDomain;
    std::string mxlFlowId;
    std::string label = {}; // operator's caption text for the slot; empty shows the feed's own description
    AlarmSwitches alarms = {}; // this slot's own switches, over AppConfig::alarms
    std::string sdpPath = {};  // the stream's SDP file
    std::string sdp2Path = {}; // the SDP file of its second path (ST 2022-7); empty: one path, or the DUP pair of sdpPath
    bool utc = false;          // a clock: UTC instead of local time
    std::optional<bool> timecode = {};  // the grain's timecode in the caption; unset: AppConfig::timecode
    std::optional<uint32_t> markers = {}; // MarkerBits over the picture; unset: AppConfig::markers
    std::string audioFlowId = {}; // the slot's audio flow; empty: the one grouped with its video flow
    std::string ingestInput = {}; // what gridlume-ingest opens: a file, a URL or a camera
    std::optional<std::string> caption = {};  // the caption's template; unset: AppConfig::caption
    std::optional<CaptionPosition> captionPosition = {}; // unset: AppConfig::captionPosition
    std::string sdpAudioPath = {}; // an SDP file of the stream's sound alone; empty: the audio section of sdpPath, if any
    bool operator==(const FeedConfig&) const = default;
};

// A numeric IPv4 or IPv6 address and a port, as given to "--tsl" ("[...]" around an IPv6 address;
// "localhost" stands for 127.0.0.1).
struct ListenAddress {
    std::string host; // the address text without brackets
    uint16_t port = 0;
    bool operator==(const ListenAddress&) const = default;
};

struct AppConfig {
    bool logFps = true;                  // once-per-second FPS line
    bool logPerf = false;                // per-frame timing breakdown
    bool verbose = false;                // chatty start-up and SDK lines
    bool paceUploads = false;            // pace v210 uploads by each feed's frame rate
    uint32_t fpsCap = 60;                // 1-240
    uint32_t maxV210UploadsPerFrame = 0; // 0-64, 0 = unlimited
    uint32_t gridCols = DefaultGridCols;
    uint32_t gridRows = DefaultGridRows;
    // What the wall shows: the grid above, a preset or a layout of its own ("layout"); layoutName
    // is the preset's name, empty for a layout given as an object.
    Layout layout = gridLayout(DefaultGridCols, DefaultGridRows);
    std::string layoutName = "grid";
    bool timecode = false;               // every live tile's caption carries its grain's timecode
    uint32_t markers = 0;                // MarkerBits on every picture
    std::string caption;                 // every caption's template; empty: slot and name (or state)
    CaptionPosition captionPosition = CaptionPosition::Over;
    PresentModeConfig presentMode = PresentModeConfig::Mailbox;
    uint32_t memoryBudgetMiB = 0;        // all grain buffers together; 0 = a quarter of physical memory
    ScalerConfig scaler = ScalerConfig::Area;
    DecodeConfig decode = DecodeConfig::Auto;
    std::vector<FeedConfig> feeds;       // slot i shows in layout tile i
    std::optional<ListenAddress> tsl;    // TSL UMD receiver; none = off
    uint16_t tslScreen = 0;              // TSL screen whose displays address our slots
    std::vector<std::string> tslFrom;    // numeric addresses TSL is taken from; empty = any sender
    std::string layoutFile;              // where the layout is saved; empty = the per-user default
    std::vector<std::string> browseDomains; // extra domains the flow browser lists, beside the slots' own
    // Alarm holds in milliseconds; an unset stall hold follows the flow's rate (10 grains, >= 200 ms).
    uint32_t lostHoldMs = DefaultLostHoldMs;
    std::optional<uint32_t> stallHoldMs;
    uint32_t freezeHoldMs = DefaultFreezeHoldMs;
    uint32_t blackHoldMs = DefaultBlackHoldMs;
    uint32_t lossHoldMs = DefaultLossHoldMs;
    uint32_t silenceHoldMs = DefaultSilenceHoldMs;
    PpmConfig ppm = PpmConfig::TypeIIa;
    bool loudness = false;               // the LUFS figures under the meters
    AlarmSwitches alarms;                // for all slots
    // Alarm event log, "-" for standard output; unset: none. An empty path counts as given, so a
    // "--events \"$UNSET\"" fails at start-up instead of logging nothing.
    std::optional<std::string> eventsPath;
    std::string interfaceName;           // where network streams join multicast; empty = the system's choice
    std::optional<ListenAddress> http;   // the remote-control server; none = off; port 0 = the system's choice
    std::string httpTokenFile;           // the bearer token for writes; empty = one made at start
    std::vector<uint32_t> trustUsers;    // uids whose domains are shown beside our own and root's
    bool operator==(const AppConfig&) const = default;
};

// With shouldExit the caller ends the process with exitCode before opening a window.
struct ConfigParseResult {
    AppConfig config;
    bool shouldExit = false;
    int exitCode = 0;
};

// ---- Public entry points ----
ConfigParseResult parseAppConfig(int argc, const char* const argv[]);
std::optional<FeedKind> parseFeedKind(std::string_view text);                 // exact keywords
std::optional<PresentModeConfig> parsePresentMode(std::string_view text);     // "fifo" | "mailbox" | "immediate"
std::optional<ScalerConfig> parseScaler(std::string_view text);               // "area" | "point"
std::optional<DecodeConfig> parseDecode(std::string_view text);               // "auto" | "gpu" | "cpu"
std::string_view feedKindName(FeedKind kind);                                 // "nosignal" for unknown values
std::optional<ListenAddress> parseHttpAddress(std::string_view text);         // as parseListenAddress, port 0 too
// One slot as an entry of the config file's "feeds" array gives it (a JSON object's text); false
// with the config file's message in error.
bool parseFeedObject(std::string_view json, FeedConfig& feed, std::string& error);
std::optional<ListenAddress> parseListenAddress(std::string_view text);       // "<ipv4>:<port>" | "[<ipv6>]:<port>" | "localhost:<port>"
bool listenHostIsName(std::string_view text); // "<name>:<port>" with a host name other than localhost
// "<addr>[,<addr>...]", each a numeric IPv4 or IPv6 address, appended to out; false (out unchanged) if any is not.
bool parseAddressList(std::string_view text, std::vector<std::string>& out);
void printUsage(const char* executableName);                                  // usage text to stdout, flushed
// Applies one JSON configuration file on top of config; false with a message in error on failure.
// What the file gets away with (unknown keys, a grid grown for its feeds, a label cut) goes into
// warnings, one text each, when given.
bool applyConfigFile(AppConfig& config, const char* path, std::string& error,
                     std::vector<std::string>* warnings = nullptr);

// ---- Internals shared by the command line and the file loader (exposed for tests) ----
namespace config::detail {

bool parseUint32(const char* text, uint32_t& value);                      // decimal digits only; value kept on failure
bool parseFeedIndex(const char* text, uint32_t maxFeeds, uint32_t& index); // a number below maxFeeds
bool parseGrid(std::string_view text, uint32_t& cols, uint32_t& rows);     // "<cols>x<rows>", 1-64 slots
bool parseMarkers(std::string_view text, uint32_t& markers);               // "safe,centre,4:3,14:9", "none"
bool isFlowId(std::string_view text);                                       // 8-4-4-4-12 hex digits, either case
std::optional<uint32_t> userId(std::string_view name);                      // the uid of a user name the system knows
uint32_t feedCount(const AppConfig& config);                               // the layout's tiles
void applyDefaultFeeds(AppConfig& config);                                 // feedCount default slots
void resizeFeedsForGrid(AppConfig& config);                                // keep, pad with defaults or drop
// Makes the named preset the layout (the grid follows --grid from then on); false for an unknown name.
bool setLayoutPreset(AppConfig& config, std::string_view name);

} // namespace config::detail
