// Options: the table of the viewer's options, the keyword tables (feed kinds, present modes, scalers,
// decode paths) and the usage text made from them.
#include "config/Options.h"

#include <iostream>

using namespace config;
using namespace config::detail;

namespace {

// Descriptions in --help start in column 25; a longer name and operand push them one space on.
constexpr size_t UsageNameWidth = 21;

// One row per option, in the order --help lists them. Files apply their keys in this order too, so
// when a file holds several bad values the first row's error is the one reported.
constexpr Option Table[] = {
    {.name = "--no-fps", .key = "noFps", .type = OptionType::Switch, .fileLenient = true,
     .help = "Disable FPS logging",
     .setSwitch = [](AppConfig& c, bool on) { c.logFps = !on; }},
    {.name = "--perf", .key = "perf", .type = OptionType::Switch, .fileLenient = true,
     .help = "Log per-frame CPU timing breakdown",
     .setSwitch = [](AppConfig& c, bool on) { c.logPerf = on; }},
    {.name = "--verbose", .key = "verbose", .type = OptionType::Switch, .fileLenient = true,
     .help = "Enable detailed startup and SDK logs",
     .setSwitch = [](AppConfig& c, bool on) { c.verbose = on; }},
    {.name = "--pace-uploads", .key = "paceUploads", .type = OptionType::Switch, .fileLenient = true,
     .help = "Pace v210 uploads by feed frame rate",
     .setSwitch = [](AppConfig& c, bool on) { c.paceUploads = on; }},
    {.name = "--config", .type = OptionType::Config, .operand = "<path>", .missing = "<path>",
     .help = "Load JSON feed configuration"},
    // A file also takes "cols" and "rows" together, right after "grid".
    {.name = "--grid", .key = "grid", .type = OptionType::Grid, .fileLenient = true,
     .operand = "<cols>x<rows>", .byDefault = "2x2",
     .help = "Set multiview grid (default 2x2, max 64 feeds)",
     .error = "must be <cols>x<rows> with 1-64 total feeds",
     .setText = [](AppConfig& c, std::string_view text) {
         // The new size must be in c before resizeFeedsForGrid runs, since c is all that it is
         // given. A text that parseGrid refuses returns first, so the feeds are not resized for
         // it.
         if (!parseGrid(text, c.gridCols, c.gridRows)) {
             return false;
         }
         resizeFeedsForGrid(c);
         return true;
     }},
    // A file also takes a layout object here ({"cols", "rows", "tiles"}).
    {.name = "--layout", .key = "layout", .type = OptionType::Layout, .operand = "<preset>", .missing = "<preset>",
     .byDefault = "grid", .help = "Wall layout: grid, 1+5, 1+7, 2+8, 1+12, 3+4, pip (default grid)",
     .error = "must be grid, 1+5, 1+7, 2+8, 1+12, 3+4 or pip",
     .setText = [](AppConfig& c, std::string_view name) { return setLayoutPreset(c, name); }},
    {.name = "--fps-cap", .key = "fpsCap", .type = OptionType::Number, .fileLenient = true,
     .operand = "<fps>", .missing = "<fps>",
     .min = 1, .max = 240, .byDefault = "60", .help = "Limit render loop FPS (default 60)",
     .setNumber = [](AppConfig& c, uint32_t fps) { c.fpsCap = fps; }},
    {.name = "--max-v210-uploads", .key = "maxV210UploadsPerFrame", .type = OptionType::Number,
     .fileLenient = true, .operand = "<n>", .missing = "<count>", .min = 0, .max = MaxFeedCount,
     .help = "Limit v210 uploads per frame (0 = unlimited)",
     .setNumber = [](AppConfig& c, uint32_t uploads) { c.maxV210UploadsPerFrame = uploads; }},
    {.name = "--present", .key = "present", .type = OptionType::Text, .fileLenient = true,
     .operand = "<mode>", .missing = "<mode>",
     .byDefault = "mailbox", .help = "Present mode: fifo, mailbox, immediate (default mailbox)",
     .error = "must be fifo, mailbox, or immediate",
     .setText = [](AppConfig& c, std::string_view text) {
         const std::optional<PresentModeConfig> mode = parsePresentMode(text);
         // On an unknown word value_or puts the present value back, so the setting survives a
         // refusal, and has_value tells the caller that the text was bad. The setters of --scaler
         // and --decode work the same way.
         c.presentMode = mode.value_or(c.presentMode);
         return mode.has_value();
     }},
    // 0, a quarter of physical memory, is the default only: it cannot be asked for.
    {.name = "--memory-budget", .key = "memoryBudget", .type = OptionType::Number, .operand = "<MiB>",
     .missing = "<MiB>", .min = 1, .max = MaxMemoryBudgetMiB, .unit = " MiB",
     .help = "Memory for all flows' grain buffers (default 1/4 of RAM)",
     .setNumber = [](AppConfig& c, uint32_t mib) { c.memoryBudgetMiB = mib; }},
    {.name = "--scaler", .key = "scaler", .type = OptionType::Text, .operand = "<mode>", .missing = "<mode>",
     .byDefault = "area", .help = "Live video scaling: area, point (default area)",
     .error = "must be area or point",
     .setText = [](AppConfig& c, std::string_view text) {
         const std::optional<ScalerConfig> scaler = parseScaler(text);
         c.scaler = scaler.value_or(c.scaler);
         return scaler.has_value();
     }},
    {.name = "--decode", .key = "decode", .type = OptionType::Text, .operand = "<where>", .missing = "<where>",
     .byDefault = "auto", .help = "Live video decode: auto, gpu, cpu (default auto)",
     .error = "must be auto, gpu or cpu",
     .setText = [](AppConfig& c, std::string_view text) {
         const std::optional<DecodeConfig> decode = parseDecode(text);
         c.decode = decode.value_or(c.decode);
         return decode.has_value();
     }},
    {.name = "--feed", .key = "kind", .type = OptionType::SlotKind, .fileLenient = true,
     .operand = "<idx> <kind>",
     .missing = "<index> <kind>", .help = "Set feed slot kind explicitly"},
    {.name = "--domain", .key = "domain", .type = OptionType::Slot, .fileLenient = true,
     .operand = "<idx> <path>",
     .missing = "<index> <path>", .help = "Set MXL domain for feed slot",
     .setSlot = [](FeedConfig& feed, std::string_view path) {
         // Sets the path alone and leaves kind as it is, unlike the setters of --flow and --sdp: a
         // domain by itself does not turn the slot into a live feed.
         feed.mxlDomain = path;
         return true;
     }},
    // An empty id is kept (the slot then says it lacks one); a malformed one is refused here, not
    // retried by its feed for ever.
    {.name = "--flow", .key = "flow", .alias = "flowId", .type = OptionType::Slot, .fileLenient = true,
     .operand = "<idx> <uuid>",
     .missing = "<index> <uuid>", .help = "Set MXL flow UUID for feed slot",
     .error = "uuid must be a UUID (8-4-4-4-12 hex digits)",
     .fileError = "flowId must be a UUID (8-4-4-4-12 hex digits)",
     .setSlot = [](FeedConfig& feed, std::string_view id) {
         // Nothing in feed is written before this test, so a refused id leaves the slot's flow and
         // kind alone.
         if (!id.empty() && !isFlowId(id)) {
             return false;
         }
         feed.mxlFlowId = id;
         // Naming a flow also makes the slot a live MXL feed. The setters of --sdp, --sdp2,
         // --sdp-audio and --ingest choose a kind too, and the one applied last decides: --flow
         // after --sdp leaves sdpPath filled but the kind MxlSdk.
         feed.kind = FeedKind::MxlSdk;
         return true;
     }},
    {.name = "--sdp", .key = "sdp", .type = OptionType::Slot, .operand = "<idx> <path>",
     .missing = "<index> <path>", .help = "Set SDP file of a network stream for feed slot",
     .setSlot = [](FeedConfig& feed, std::string_view path) {
         feed.sdpPath = path;
         feed.kind = FeedKind::Rtp;
         return true;
     }},
    {.name = "--sdp2", .key = "sdp2", .type = OptionType::Slot, .operand = "<idx> <path>",
     .missing = "<index> <path>", .help = "Set SDP file of the stream's second path (ST 2022-7) for feed slot",
     .setSlot = [](FeedConfig& feed, std::string_view path) {
         feed.sdp2Path = path;
         // The second path alone is enough to make the slot Rtp; this setter does not ask whether
         // sdpPath is set. The one for --sdp-audio does the same, so the three can be given in any
         // order.
         feed.kind = FeedKind::Rtp;
         return true;
     }},
    {.name = "--sdp-audio", .key = "sdpAudio", .type = OptionType::Slot, .operand = "<idx> <path>",
     .missing = "<index> <path>", .help = "Set SDP file of the stream's sound (ST 2110-30) for feed slot",
     .setSlot = [](FeedConfig& feed, std::string_view path) {
         feed.sdpAudioPath = path;
         feed.kind = FeedKind::Rtp;
         return true;
     }},
    {.name = "--audio", .key = "audioFlowId", .type = OptionType::Slot, .operand = "<idx> <uuid>",
     .missing = "<index> <uuid>", .help = "Set the audio flow metered for feed slot (default its group's)",
     .error = "uuid must be a UUID (8-4-4-4-12 hex digits)",
     .fileError = "audioFlowId must be a UUID (8-4-4-4-12 hex digits)",
     .setSlot = [](FeedConfig& feed, std::string_view id) {
         // The same id rule as --flow, but kind is not touched: the flow to meter says nothing
         // about where the picture comes from.
         if (!id.empty() && !isFlowId(id)) {
             return false;
         }
         feed.audioFlowId = id;
         return true;
     }},
    {.name = "--ppm", .key = "ppm", .type = OptionType::Text, .operand = "<type>", .missing = "<type>",
     .byDefault = "type2a", .help = "Audio meter ballistics: type2a, type1 (default type2a)",
     .error = "must be type2a or type1",
     .setText = [](AppConfig& c, std::string_view text) {
         // Both words are checked before the assignment, so the choice below has just two cases
         // left: type1 gives TypeI, and what remains can only be type2a. A third type has to be
         // added in both places and in this row's help and error texts.
         if (text != "type2a" && text != "type1") {
             return false;
         }
         c.ppm = text == "type1" ? PpmConfig::TypeI : PpmConfig::TypeIIa;
         return true;
     }},
    {.name = "--loudness", .key = "loudness", .type = OptionType::Switch,
     .help = "Show momentary and short-term loudness (LUFS) under the meters",
     .setSwitch = [](AppConfig& c, bool on) { c.loudness = on; }},
    // The input is outside text: it reaches the publisher as one argument, never through a shell.
    {.name = "--ingest", .key = "ingest", .type = OptionType::Slot, .operand = "<idx> <input>",
     .missing = "<index> <input>", .help = "Ingest a file, URL or camera (gridlume-ingest) for feed slot",
     .error = "must name an input",
     .setSlot = [](FeedConfig& feed, std::string_view input) {
         // Unlike the SDP setters, this one refuses an empty text, and does so before it touches
         // the slot: otherwise the kind would become Ingest with nothing to ingest.
         if (input.empty()) {
             return false;
         }
         feed.ingestInput = input;
         feed.kind = FeedKind::Ingest;
         return true;
     }},
    {.name = "--interface", .key = "interface", .type = OptionType::Text, .operand = "<name>",
     .missing = "<name>", .help = "Network interface to join multicast on (default the system's choice)",
     .error = "must name a network interface",
     .setText = [](AppConfig& c, std::string_view name) {
         // A name that is too long is refused, not cut, since a shortened name could be that of
         // another interface. The row's one error text serves both cases.
         if (name.empty() || name.size() > MaxInterfaceNameBytes) {
             return false;
         }
         c.interfaceName = name;
         return true;
     }},
    // Added to the domains of the files and earlier uses.
    {.name = "--browse", .key = "browse", .type = OptionType::TextList, .operand = "<dir>", .missing = "<dir>",
     .help = "Also list the flows of this MXL domain (repeatable)",
     .setText = [](AppConfig& c, std::string_view dir) {
         // Appends without looking for the same directory, so one given twice is in the list
         // twice.
         c.browseDomains.emplace_back(dir);
         return true;
     }},
    // Looked up at once, so that a misspelt name stops the start instead of trusting nobody.
    {.name = "--trust-user", .key = "trustUsers", .type = OptionType::TextList, .operand = "<name>",
     .missing = "<name>", .help = "Also show domains owned by this user (repeatable)",
     .error = "must name a user of this system",
     .setText = [](AppConfig& c, std::string_view name) {
         // The numeric id is what is kept, not the name. An unknown name adds nothing to
         // trustUsers; a known one is appended even if its id is already there.
         const std::optional<uint32_t> uid = userId(name);
         if (uid) {
             c.trustUsers.push_back(*uid);
         }
         return uid.has_value();
     }},
    {.name = "--tsl", .key = "tsl", .type = OptionType::Text, .operand = "<addr>:<port>",
     .missing = "<address>:<port>", .help = "Receive TSL UMD v5.0 tally and labels over UDP (default off)",
     .error = "must be <address>:<port>",
     .refusal = [](std::string_view text) { return listenHostIsName(text) ? RefusalNumericAddress : nullptr; },
     .setText = [](AppConfig& c, std::string_view text) {
         // c.tsl is assigned only after the parse succeeded, so a refused text leaves an address
         // set earlier in place. When the host is a name, the row's refusal supplies the message
         // instead of the general error.
         std::optional<ListenAddress> address = parseListenAddress(text);
         if (!address) {
             return false;
         }
         c.tsl = std::move(address);
         return true;
     }},
    {.name = "--tsl-screen", .key = "tslScreen", .type = OptionType::Number, .operand = "<n>",
     .missing = "<screen>", .min = 0, .max = 65535, .byDefault = "0",
     .help = "TSL screen addressing the slots (default 0)",
     .setNumber = [](AppConfig& c, uint32_t screen) { c.tslScreen = static_cast<uint16_t>(screen); }},
    // The protocol has no authentication: naming the switchers is the only way to keep others out.
    {.name = "--tsl-from", .key = "tslFrom", .type = OptionType::TextList, .operand = "<addrs>",
     .missing = "<addresses>", .help = "Take TSL only from these senders, comma-separated (default any)",
     .error = "must be numeric addresses separated by commas",
     .setText = [](AppConfig& c, std::string_view text) { return parseAddressList(text, c.tslFrom); }},
    {.name = "--layout-file", .key = "layoutFile", .type = OptionType::Text, .operand = "<path>",
     .missing = "<path>", .help = "Where the layout is saved (default ~/.config/gridlume/layout.json)",
     .setText = [](AppConfig& c, std::string_view path) {
         c.layoutFile = path;
         return true;
     }},
    {.name = "--timecode", .key = "timecode", .type = OptionType::Switch,
     .help = "Show each live tile's grain timecode in its caption",
     .setSwitch = [](AppConfig& c, bool on) { c.timecode = on; }},
    {.name = "--caption", .key = "caption", .type = OptionType::Text, .operand = "<template>",
     .missing = "<template>",
     .help = "Caption text from {slot}, {name}, {rate}, ... (default \"{slot}: {name}\")",
     .error = "must name only known {fields}, at most 256 bytes",
     .setText = [](AppConfig& c, std::string_view text) {
         // Tested before it is stored, so a refused template leaves the caption in force as it
         // was.
         if (!validCaptionTemplate(text)) {
             return false;
         }
         c.caption = text;
         return true;
     }},
    {.name = "--caption-position", .key = "captionPosition", .type = OptionType::Text, .operand = "<where>",
     .missing = "<where>", .byDefault = "over", .help = "Caption below, over or above the picture (default over)",
     .error = "must be below, over or above",
     .setText = [](AppConfig& c, std::string_view word) {
         // An unknown word leaves the position as it was, as in --present, only by an early return
         // in place of value_or.
         const std::optional<CaptionPosition> position = parseCaptionPosition(word);
         if (!position) {
             return false;
         }
         c.captionPosition = *position;
         return true;
     }},
    {.name = "--markers", .key = "markers", .type = OptionType::Words, .operand = "<list>", .missing = "<list>",
     .help = "Markers on every picture: safe, centre, 4:3, 14:9 or none (comma-separated)",
     .error = "must be safe, centre, 4:3, 14:9 or none, comma-separated",
     .setText = [](AppConfig& c, std::string_view list) { return parseMarkers(list, c.markers); }},
    {.name = "--lost-hold", .key = "lostHold", .type = OptionType::Number, .operand = "<ms>", .missing = "<ms>",
     .min = 0, .max = MaxAlarmHoldMs, .byDefault = "1000",
     .help = "Alarm after a flow is lost this long (default 1000)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.lostHoldMs = ms; }},
    {.name = "--stall-hold", .key = "stallHold", .type = OptionType::Number, .operand = "<ms>", .missing = "<ms>",
     .min = 0, .max = MaxAlarmHoldMs, .help = "Alarm after no new grain this long (default 10 grains, min 200)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.stallHoldMs = ms; }},
    {.name = "--freeze-hold", .key = "freezeHold", .type = OptionType::Number, .operand = "<ms>",
     .missing = "<ms>", .min = 0, .max = MaxAlarmHoldMs, .byDefault = "2000",
     .help = "Alarm after an unchanged picture this long (default 2000)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.freezeHoldMs = ms; }},
    {.name = "--black-hold", .key = "blackHold", .type = OptionType::Number, .operand = "<ms>", .missing = "<ms>",
     .min = 0, .max = MaxAlarmHoldMs, .byDefault = "2000",
     .help = "Alarm after a black picture this long (default 2000)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.blackHoldMs = ms; }},
    {.name = "--loss-hold", .key = "lossHold", .type = OptionType::Number, .operand = "<ms>", .missing = "<ms>",
     .min = 0, .max = MaxAlarmHoldMs, .byDefault = "0",
     .help = "Alarm after packets are lost this long (default 0, at once)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.lossHoldMs = ms; }},
    {.name = "--silence-hold", .key = "silenceHold", .type = OptionType::Number, .operand = "<ms>",
     .missing = "<ms>", .min = 0, .max = MaxAlarmHoldMs, .byDefault = "5000",
     .help = "Alarm after all audio channels stay below -60 dBFS this long (default 5000)",
     .setNumber = [](AppConfig& c, uint32_t ms) { c.silenceHoldMs = ms; }},
    {.name = "--events", .key = "events", .type = OptionType::Text, .operand = "<path>", .missing = "<path>",
     .help = "Append alarm events as JSON lines (- for stdout)",
     .setText = [](AppConfig& c, std::string_view path) {
         c.eventsPath = std::string(path);
         return true;
     }},
    {.name = "--http", .key = "http", .type = OptionType::Text, .operand = "<addr>:<port>",
     .missing = "<address>:<port>", .help = "Serve remote control over HTTP (default off; port 0: any)",
     .error = "must be <address>:<port>",
     .setText = [](AppConfig& c, std::string_view text) {
         // Parsed by parseHttpAddress, where --tsl uses parseListenAddress, so compare what the
         // two accept before sharing code between the rows. A refusal leaves c.http as it was.
         std::optional<ListenAddress> address = parseHttpAddress(text);
         if (!address) {
             return false;
         }
         c.http = std::move(address);
         return true;
     }},
    {.name = "--http-token-file", .key = "httpTokenFile", .type = OptionType::Text, .operand = "<path>",
     .missing = "<path>", .help = "Bearer token for remote writes (default one made at start)",
     .error = "must name a file",
     .setText = [](AppConfig& c, std::string_view path) {
         // Refused before the assignment, so httpTokenFile cannot be set to an empty path through
         // this option.
         if (path.empty()) {
             return false;
         }
         c.httpTokenFile = path;
         return true;
     }},
    {.name = "--version", .type = OptionType::Version, .help = "Print version"},
    {.name = "--help", .type = OptionType::Help, .help = "Print this help"},
};

// The one source of the kind words: parseFeedKind, feedKindName and printUsage read them here. The
// first word of a row is the name feedKindName gives back and the others are further spellings, so
// "none" and "fake" parse to NoSignal, which is then named "nosignal". A word may stand in one row
// only, as the first match wins. A row with fewer words leaves the remaining places null, and
// loops over words must skip those.
constexpr FeedKindWords FeedKindTable[] = {
    {FeedKind::NoSignal, {"nosignal", "none", "fake"}, "the no-signal card"},
    {FeedKind::MxlPlaceholder, {"mxl"}, "an animated placeholder (reads no flow)"},
    {FeedKind::SmpteBars, {"smpte"}, "colour bars"},
    {FeedKind::MxlSdk, {"mxlsdk"}, "a live flow from a domain (--domain, --flow)"},
    {FeedKind::Rtp, {"rtp"}, "a network stream described by an SDP file (--sdp)"},
    {FeedKind::Clock, {"clock"}, "an analogue and digital clock (local time; \"utc\": true in a file)"},
    {FeedKind::Ingest, {"ingest"}, "a file, stream or camera through gridlume-ingest (--ingest)"},
};

// Joins the words of one kind, such as "nosignal, none, fake". The separator goes in front of each
// word but the first, which is told by the text still being empty.
std::string joinedWords(const FeedKindWords& kind) {
    std::string text;
    for (const char* word : kind.words) {
        if (word != nullptr) {
            text += text.empty() ? word : std::string(", ") + word;
        }
    }
    return text;
}

std::string usageColumns(std::string left, const char* help) {
    // Pads to 21 characters: "--grid <cols>x<rows>" has 20 and gets one space, so with the two in
    // front and the one after, the help starts in column 25. "--max-v210-uploads <n>" has 22 and
    // gets no padding; its help starts in column 26. The comparison is needed because 21 - 22
    // would wrap as an unsigned number and ask for a huge append.
    left.append(left.size() < UsageNameWidth ? UsageNameWidth - left.size() : 0, ' ');
    return "  " + left + " " + help;
}

} // namespace

// ---- The option table ----

namespace config {

// Table has static storage, so the span and pointers into it stay good for the whole run.
std::span<const Option> options() {
    return Table;
}

// Searches by the command-line name with its dashes, not by key or alias. The match is exact, so
// "--grid" finds its row while "grid" and "--gri" give null. The pointer leads into the static
// table and may be kept.
const Option* findOption(std::string_view name) {
    for (const Option& option : Table) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

namespace {

// The part of a message after the option's name, shared by the command-line and file forms. A
// number row builds it from min, max and unit, so a changed limit shows up by itself: --fps-cap
// gives "must be 1-240", and --memory-budget ends in " MiB". An error text on a number row would
// not be shown. Rows of other types use their own error, which must be worded to follow the name.
std::string errorTail(const Option& option) {
    if (option.type == OptionType::Number) {
        return "must be " + std::to_string(option.min) + "-" + std::to_string(option.max) + option.unit;
    }
    return option.error;
}

} // namespace

// Puts the name in front with its dashes: "--scaler must be area or point".
std::string commandLineError(const Option& option) {
    return std::string(option.name) + " " + errorTail(option);
}

// Lets the row give a closer reason for this very text; only --tsl has such a refusal, for a host
// given as a name. A null function and a null result both lead to the general message, so a
// refusal may return null whenever it has nothing to add.
std::string commandLineError(const Option& option, std::string_view refused) {
    const char* why = option.refusal != nullptr ? option.refusal(refused) : nullptr;
    return why != nullptr ? std::string(option.name) + " " + why : commandLineError(option);
}

// Makes the same choice for files, with the key in place of the option name. A reason from refusal
// goes before fileError, which is looked at only in the overload without a refused text.
std::string configFileError(const Option& option, std::string_view refused) {
    const char* why = option.refusal != nullptr ? option.refusal(refused) : nullptr;
    return why != nullptr ? std::string(option.key != nullptr ? option.key : "") + " " + why : configFileError(option);
}

std::string configFileError(const Option& option) {
    // fileError replaces the whole message, so it has to name the key itself. --flow needs that:
    // its error begins with "uuid", the operand on the command line, while the file message speaks
    // of flowId. Without fileError the key is put in front, as in "scaler must be area or point".
    // A row without a key contributes an empty string, because a std::string must not be made from
    // a null pointer.
    if (option.fileError != nullptr) {
        return option.fileError;
    }
    return std::string(option.key != nullptr ? option.key : "") + " " + errorTail(option);
}

std::string configFileTypeError(const Option& option) {
    // The wording for a value of the wrong JSON type, as opposed to one out of range or unknown.
    // Types without a case below share this start value, so a new type that takes something other
    // than a string needs its own case.
    const char* wanted = "a string";
    switch (option.type) {
    case OptionType::Switch: wanted = "true or false"; break;
    case OptionType::Number: wanted = "a number"; break;
    case OptionType::TextList: wanted = "a list of strings"; break;
    default: break;
    }
    return std::string(option.key != nullptr ? option.key : "") + " must be " + wanted;
}

// The switches under "alarms" have no rows in Table, so their message is made here from the bare
// name: "black" gives "alarms.black must be true or false".
std::string alarmSwitchError(std::string_view alarm) {
    return "alarms." + std::string(alarm) + " must be true or false";
}

std::string usageLine(const Option& option) {
    std::string left = option.name;
    // The first character is read without a null test, so a row without an operand must hold an
    // empty string, not null. Such a row prints its name alone, as --perf does.
    if (option.operand[0] != '\0') {
        left += std::string(" ") + option.operand;
    }
    return usageColumns(std::move(left), option.help);
}

std::vector<std::string> configFileErrors() {
    // Gathers the file messages in one list from three sources: fixed texts, one text per alarm,
    // and texts made from Table. The first two are kept by hand, so a new FileError constant or
    // alarm name has to be added here; a new row of Table comes in through the loop.
    std::vector<std::string> texts = {FileErrorUnreadable,      FileErrorNotRegular,      FileErrorTooLarge,
                                      FileErrorInvalidJson,     FileErrorRootNotObject,   FileErrorColsRows,
                                      FileErrorTooManyFeeds,    FileErrorFeedNotObject,   FileErrorSdpKind,
                                      FileErrorIngestKind,
                                      FileErrorAlarmsNotObject, FileErrorLabelNotString,  FileErrorFeedsOverLayout,
                                      FileErrorFeedMarkers,     FileErrorFeedUtc,         FileErrorFeedTimecode,
                                      FileErrorFeedCaption,     FileErrorFeedCaptionPosition};
    for (const char* alarm : {"lost", "stalled", "frozen", "black", "packetloss", "silence", "clip", "audiolost"}) {
        texts.push_back(alarmSwitchError(alarm));
    }
    for (const Option& option : Table) {
        // Rows without a key, such as --config and --help, have no file form and are passed over.
        // Lenient rows add no type message. Grid, Layout and Words are left out because
        // configFileTypeError would say "a string" for them, which does not fit a layout that may
        // also be an object.
        if (option.key != nullptr && !option.fileLenient && option.type != OptionType::Grid &&
            option.type != OptionType::Layout && option.type != OptionType::Words) {
            texts.push_back(configFileTypeError(option));
        }
        // A number row always has a range to miss; a row of another type counts only if it carries
        // a text for a refused value. So scaler adds two messages, "scaler must be a string" above
        // and "scaler must be area or point" here, while fpsCap, being lenient, adds only "fpsCap
        // must be 1-240".
        const bool canFail = option.type == OptionType::Number || option.error[0] != '\0' || option.fileError != nullptr;
        if (option.key != nullptr && canFail && option.type != OptionType::SlotKind) {
            texts.push_back(configFileError(option));
        }
        if (option.key != nullptr && option.refusal != nullptr) {
            // Named directly, because refusal needs a refused value and this list has none. That
            // holds as long as each refusal gives this one reason, as the one of --tsl does; a
            // refusal with another reason needs its text added here too.
            texts.push_back(std::string(option.key) + " " + RefusalNumericAddress);
        }
    }
    return texts;
}

std::span<const FeedKindWords> feedKinds() {
    return FeedKindTable;
}

} // namespace config

// ---- Keyword tables ----

std::optional<FeedKind> parseFeedKind(std::string_view text) {
    for (const FeedKindWords& kind : FeedKindTable) {
        for (const char* word : kind.words) {
            // The null test must come first, since comparing a string_view with a null pointer is
            // undefined. The match is exact, so "SMPTE" finds nothing.
            if (word != nullptr && text == word) {
                return kind.kind;
            }
        }
    }
    return std::nullopt;
}

std::string_view feedKindName(FeedKind kind) {
    for (const FeedKindWords& entry : FeedKindTable) {
        if (entry.kind == kind) {
            // parseFeedKind turns this word back into the same kind, so a name written out can be
            // read in again. It relies on each row having at least one word.
            return entry.words[0];
        }
    }
    // Reached only for a kind without a row in FeedKindTable. Add the row together with a new
    // enumerator, or the new kind will be named as if it were no signal.
    return "nosignal";
}

// Words are matched exactly and in lower case; an empty or unknown text gives no value, and no
// default is chosen here, so the caller can keep its present one. The words also stand in the help
// and error texts of the --present row, so a new mode has to be added there as well.
std::optional<PresentModeConfig> parsePresentMode(std::string_view text) {
    if (text == "fifo") {
        return PresentModeConfig::Fifo;
    }
    if (text == "mailbox") {
        return PresentModeConfig::Mailbox;
    }
    if (text == "immediate") {
        return PresentModeConfig::Immediate;
    }
    return std::nullopt;
}

// Follows parsePresentMode: no value for an unknown word, and the same words repeated by hand in
// the --scaler row.
std::optional<ScalerConfig> parseScaler(std::string_view text) {
    if (text == "area") {
        return ScalerConfig::Area;
    }
    if (text == "point") {
        return ScalerConfig::Point;
    }
    return std::nullopt;
}

// "auto" is a value like the other two, not the absence of one: it gives DecodeConfig::Auto, while
// an empty text gives no value and is refused by the --decode row.
std::optional<DecodeConfig> parseDecode(std::string_view text) {
    if (text == "auto") {
        return DecodeConfig::Auto;
    }
    if (text == "gpu") {
        return DecodeConfig::Gpu;
    }
    if (text == "cpu") {
        return DecodeConfig::Cpu;
    }
    return std::nullopt;
}

// ---- Usage text ----

void printUsage(const char* executableName) {
    // A null name is printed as nothing, since streaming a null char pointer is undefined.
    std::cout << "Usage: " << (executableName != nullptr ? executableName : "") << " [options] [feed...]\n"
              << "Options:\n";
    for (const Option& option : Table) {
        std::cout << usageLine(option) << '\n';
    }
    // The words are shown twice: first all of them on one line, "nosignal, none, fake, mxl, smpte"
    // and so on, then one line per kind with its help, in the same columns as the options.
    std::string allWords;
    for (const FeedKindWords& kind : FeedKindTable) {
        allWords += (allWords.empty() ? "" : ", ") + joinedWords(kind);
    }
    std::cout << "Feed kinds: " << allWords << '\n';
    for (const FeedKindWords& kind : FeedKindTable) {
        std::cout << usageColumns(joinedWords(kind), kind.help) << '\n';
    }
    // Fixed text, not made from Table: a change of the default grid or of the default kind has to
    // be made here too, besides the byDefault and help of the --grid row.
    std::cout << "Default: 2x2 grid, all slots nosignal\n";
    // Sends the text out now, so it does not wait in the buffer while something else is written to
    // another stream.
    std::cout.flush();
}
