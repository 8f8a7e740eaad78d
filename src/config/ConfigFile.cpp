// ConfigFile: applyConfigFile, one JSON configuration file read against the option table.
//
// The root object's keys are the rows' keys, applied in the table's order; "alarms" and the "feeds"
// array (each entry a slot: the slot rows' keys, "label", "alarms", "utc", "timecode" and
// "markers") come last. A key of the wrong
// JSON type is an error naming the type wanted, but for the rows that skip it as if it were not there
// (the keys older files may hold with any type); a key nobody knows is a warning, so a misspelt key
// is seen while older files still open.
#include "config/AppConfig.h"
#include "config/Options.h"

#include <cerrno>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace config;
using namespace config::detail;

namespace {

enum class ReadResult { Read, Unreadable, NotRegular, TooLarge };

// Reads the whole file. Only regular files are read: a FIFO or a pipe could hold start-up for as
// long as its writer stays silent, a directory would "open" and then fail every read, and a device
// such as /dev/zero would be read until memory runs out. The path is looked at before it is opened,
// and the open never blocks, so a FIFO swapped in between is caught by fstat instead of stalling.
// A file beyond MaxConfigFileBytes is refused before it is held whole, also one that grows while
// it is read.
ReadResult readWholeFile(const char* path, std::string& content) {
    if (path == nullptr) {
        return ReadResult::Unreadable;
    }
    struct stat info {};
    if (::stat(path, &info) != 0) {
        return ReadResult::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        return ReadResult::NotRegular;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return ReadResult::Unreadable;
    }
    ReadResult result = ReadResult::Read;
    if (::fstat(fd, &info) != 0) {
        result = ReadResult::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        result = ReadResult::NotRegular;
    } else if (static_cast<uint64_t>(info.st_size) > MaxConfigFileBytes) {
        result = ReadResult::TooLarge;
    }
    content.clear();
    char buffer[65536];
    try {
        while (result == ReadResult::Read) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                content.append(buffer, static_cast<size_t>(got));
                if (content.size() > MaxConfigFileBytes) {
                    result = ReadResult::TooLarge;
                }
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                result = ReadResult::Unreadable;
            }
        }
    } catch (const std::bad_alloc&) {
        // A file larger than the memory we can get is refused, not a crash.
        result = ReadResult::Unreadable;
    }
    ::close(fd);
    if (result != ReadResult::Read) {
        content.clear();
        content.shrink_to_fit();
    }
    return result;
}

// What one file's keys are applied with: the record, the first error, and the warnings that do not
// stop it (unknown keys, a grid grown for its feeds, a label cut short).
struct FileContext {
    AppConfig& config;
    std::string& error;
    std::vector<std::string>* warnings;

    void warn(std::string text) const {
        if (warnings != nullptr) {
            warnings->push_back(std::move(text));
        }
    }
    bool fail(std::string text) const {
        error = std::move(text);
        return false;
    }
};

// An explicit null is as good as leaving the key out.
bool absent(const JsonValue* value) {
    return value == nullptr || std::holds_alternative<std::nullptr_t>(value->value);
}

// A key as a warning shows it: quoted, its bytes outside printable ASCII as '?', a long one cut,
// so a hostile file cannot write to the terminal through our stderr.
std::string quotedKey(std::string_view key) {
    constexpr size_t MaxShown = 64;
    std::string text = "\"";
    for (size_t i = 0; i < key.size() && i < MaxShown; ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        text += byte >= 0x20 && byte < 0x7f ? key[i] : '?';
    }
    return text + (key.size() > MaxShown ? "...\"" : "\"");
}

void warnUnknownKeys(const FileContext& file, const Object& object, const std::set<std::string_view>& known,
                     const std::string& place) {
    for (const auto& entry : object) {
        if (known.count(entry.first) == 0) {
            file.warn("unknown key " + quotedKey(entry.first) + " " + place);
        }
    }
}

std::set<std::string_view> rootKeys() {
    std::set<std::string_view> keys = {"cols", "rows", "alarms", "feeds"};
    for (const Option& option : options()) {
        if (option.key != nullptr && option.type != OptionType::Slot && option.type != OptionType::SlotKind) {
            keys.insert(option.key);
        }
    }
    return keys;
}

std::set<std::string_view> feedKeys() {
    std::set<std::string_view> keys = {"label", "alarms", "utc", "timecode", "markers", "caption", "captionPosition"};
    for (const Option& option : options()) {
        if (option.type == OptionType::Slot || option.type == OptionType::SlotKind) {
            for (const char* key : {option.key, option.alias}) {
                if (key != nullptr) {
                    keys.insert(key);
                }
            }
        }
    }
    return keys;
}

// The longest start of text, up to MaxLabelBytes, that does not end inside a UTF-8 character.
std::string_view cutLabel(std::string_view text) {
    if (text.size() <= MaxLabelBytes) {
        return text;
    }
    size_t end = MaxLabelBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// "alarms": {"lost": bool, "stalled": bool, "frozen": bool, "black": bool, "packetloss": bool,
// "silence": bool, "clip": bool, "audiolost": bool}. An
// unknown alarm name is an error, and so is a switch that is no bool: either would otherwise leave on
// the very alarm it was meant to silence.
bool applyAlarmSwitches(const FileContext& file, AlarmSwitches& switches, const JsonValue* value) {
    if (absent(value)) {
        return true;
    }
    const Object* object = std::get_if<Object>(&value->value);
    if (object == nullptr) {
        return file.fail(FileErrorAlarmsNotObject);
    }
    for (const auto& [name, setting] : *object) {
        std::optional<bool>* target = name == "lost"      ? &switches.lost
                                      : name == "stalled" ? &switches.stalled
                                      : name == "frozen"  ? &switches.frozen
                                      : name == "black"   ? &switches.black
                                      : name == "packetloss" ? &switches.packetloss
                                      : name == "silence"    ? &switches.silence
                                      : name == "clip"       ? &switches.clip
                                      : name == "audiolost"  ? &switches.audiolost
                                                             : nullptr;
        if (target == nullptr) {
            return file.fail(FileErrorUnknownAlarm + name);
        }
        bool on = false;
        if (jsonBool(&setting, on)) {
            *target = on;
        } else if (!absent(&setting)) {
            return file.fail(alarmSwitchError(name));
        }
    }
    return true;
}

// Words as a file gives them, an array of strings or the command line's comma-separated text, as
// that text; false for anything else (an empty array is "none").
bool joinedWords(const JsonValue& value, std::string& text) {
    if (const std::string* given = jsonString(&value)) {
        text = *given;
        return true;
    }
    const Array* words = jsonArray(&value);
    if (words == nullptr) {
        return false;
    }
    text.clear();
    for (const JsonValue& word : *words) {
        const std::string* given = jsonString(&word);
        if (given == nullptr || given->find(',') != std::string::npos) {
            return false;
        }
        text += (text.empty() ? "" : ",") + *given;
    }
    if (text.empty()) {
        text = "none";
    }
    return true;
}

bool markerWords(const JsonValue& value, uint32_t& bits) {
    std::string words;
    return joinedWords(value, words) && parseMarkers(words, bits);
}

// A row's value in an object: its key, else its alias; a value of the wrong type counts as absent
// for the rows a file always took that way.
const JsonValue* rowValue(const Object& object, const Option& option) {
    const JsonValue* value = objectField(object, option.key);
    if (absent(value) || (option.fileLenient && jsonString(value) == nullptr)) {
        if (const JsonValue* alias = objectField(object, option.alias)) {
            return alias;
        }
    }
    return value;
}

// One entry of "feeds": a whole slot, built from nothing, so it replaces what the slot had.
bool readFeedEntry(const FileContext& file, const Object& entry, size_t index, FeedConfig& feed) {
    const std::string place = "feeds[" + std::to_string(index) + "]";
    warnUnknownKeys(file, entry, feedKeys(), "in " + place);
    std::optional<FeedKind> statedKind;
    for (const Option& option : options()) {
        if (option.key == nullptr || (option.type != OptionType::Slot && option.type != OptionType::SlotKind)) {
            continue;
        }
        const JsonValue* value = rowValue(entry, option);
        const std::string* text = jsonString(value);
        if (text == nullptr) {
            if (!absent(value) && !option.fileLenient) {
                return file.fail(configFileTypeError(option));
            }
            continue;
        }
        if (option.type == OptionType::SlotKind) {
            const std::optional<FeedKind> kind = parseFeedKind(*text);
            if (!kind) {
                return file.fail(FileErrorUnknownKind + *text);
            }
            feed.kind = *kind;
            statedKind = kind;
        } else if (!option.setSlot(feed, *text)) {
            return file.fail(configFileError(option, *text));
        }
    }
    // An entry with "sdp", "sdp2" or "sdpAudio" is a network stream: rtp when it names no kind,
    // refused when it names another; one with "ingest" likewise an ingest slot.
    if (statedKind && *statedKind != FeedKind::Rtp &&
        (jsonString(objectField(entry, "sdp")) != nullptr || jsonString(objectField(entry, "sdp2")) != nullptr ||
         jsonString(objectField(entry, "sdpAudio")) != nullptr)) {
        return file.fail(FileErrorSdpKind);
    }
    if (statedKind && *statedKind != FeedKind::Ingest && jsonString(objectField(entry, "ingest")) != nullptr) {
        return file.fail(FileErrorIngestKind);
    }
    const JsonValue* label = objectField(entry, "label");
    if (const std::string* text = jsonString(label)) {
        feed.label = cutLabel(*text);
        if (feed.label.size() < text->size()) {
            file.warn("label in " + place + " cut to " + std::to_string(feed.label.size()) + " bytes (it had " +
                      std::to_string(text->size()) + ")");
        }
    } else if (!absent(label)) {
        return file.fail(FileErrorLabelNotString);
    }
    bool on = false;
    if (jsonBool(objectField(entry, "utc"), on)) {
        feed.utc = on;
    } else if (!absent(objectField(entry, "utc"))) {
        return file.fail(FileErrorFeedUtc);
    }
    if (jsonBool(objectField(entry, "timecode"), on)) {
        feed.timecode = on;
    } else if (!absent(objectField(entry, "timecode"))) {
        return file.fail(FileErrorFeedTimecode);
    }
    if (const JsonValue* markers = objectField(entry, "markers"); !absent(markers)) {
        uint32_t bits = 0;
        if (!markerWords(*markers, bits)) {
            return file.fail(FileErrorFeedMarkers);
        }
        feed.markers = bits;
    }
    if (const JsonValue* caption = objectField(entry, "caption"); !absent(caption)) {
        const std::string* text = jsonString(caption);
        if (text == nullptr || !validCaptionTemplate(*text)) {
            return file.fail(FileErrorFeedCaption);
        }
        feed.caption = *text;
    }
    if (const JsonValue* position = objectField(entry, "captionPosition"); !absent(position)) {
        const std::string* word = jsonString(position);
        const std::optional<CaptionPosition> parsed = word != nullptr ? parseCaptionPosition(*word) : std::nullopt;
        if (!parsed) {
            return file.fail(FileErrorFeedCaptionPosition);
        }
        feed.captionPosition = *parsed;
    }
    return applyAlarmSwitches(file, feed.alarms, objectField(entry, "alarms"));
}

// More entries than slots grows the grid to the smallest near-square shape that holds them; where
// the file named its own grid, it says so, as that grid is then not the one shown.
bool applyFeedEntries(const FileContext& file, const Array& entries, bool fileNamedGrid) {
    AppConfig& config = file.config;
    const size_t n = entries.size();
    if (n > MaxFeedCount) {
        return file.fail(FileErrorTooManyFeeds);
    }
    // A layout of other shapes than the grid has the tiles it has.
    if (n > config.feeds.size() && config.layoutName != "grid") {
        return file.fail(FileErrorFeedsOverLayout);
    }
    if (n > config.feeds.size()) {
        const std::string before = std::to_string(config.gridCols) + "x" + std::to_string(config.gridRows);
        uint32_t side = 1;
        while (side * side < n) {
            ++side;
        }
        config.gridCols = side;
        config.gridRows = static_cast<uint32_t>((n + side - 1) / side);
        resizeFeedsForGrid(config);
        if (fileNamedGrid) {
            file.warn("grid " + before + " holds fewer slots than the " + std::to_string(n) +
                      " feeds; grown to " + std::to_string(config.gridCols) + "x" + std::to_string(config.gridRows));
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const Object* entry = std::get_if<Object>(&entries[i].value);
        if (entry == nullptr) {
            return file.fail(FileErrorFeedNotObject);
        }
        FeedConfig feed;
        if (!readFeedEntry(file, *entry, i, feed)) {
            return false;
        }
        config.feeds[i] = std::move(feed);
    }
    return true;
}

// "cols" and "rows" come together, after "grid".
bool applyColsAndRows(const FileContext& file, const Object& root) {
    uint32_t cols = 0;
    uint32_t rows = 0;
    const bool haveCols = jsonUint32(objectField(root, "cols"), cols);
    const bool haveRows = jsonUint32(objectField(root, "rows"), rows);
    if (!haveCols && !haveRows) {
        return true;
    }
    if (!haveCols || !haveRows || cols == 0 || rows == 0 || cols > MaxFeedCount / rows) {
        return file.fail(FileErrorColsRows);
    }
    file.config.gridCols = cols;
    file.config.gridRows = rows;
    resizeFeedsForGrid(file.config);
    return true;
}

// One row's key of the root object. A value of another JSON type is skipped for the rows that say
// so (the keys a file has always taken that way) and an error for every other row.
bool applyOption(const FileContext& file, const Option& option, const Object& root) {
    AppConfig& config = file.config;
    const JsonValue* value = objectField(root, option.key);
    const bool mistyped = !absent(value) && !option.fileLenient;
    switch (option.type) {
    case OptionType::Switch: {
        bool on = false;
        if (jsonBool(value, on)) {
            option.setSwitch(config, on);
        } else if (mistyped) {
            return file.fail(configFileTypeError(option));
        }
        return true;
    }
    case OptionType::Number: {
        uint32_t number = 0;
        if (jsonUint32(value, number)) {
            if (number < option.min || number > option.max) {
                return file.fail(configFileError(option));
            }
            option.setNumber(config, number);
        } else if (mistyped) {
            // A negative or fractional number is out of range; anything else is not a number at all.
            const bool isNumber = std::holds_alternative<double>(value->value);
            return file.fail(isNumber ? configFileError(option) : configFileTypeError(option));
        }
        return true;
    }
    case OptionType::Text:
    case OptionType::Grid:
        if (const std::string* text = jsonString(value)) {
            if (!option.setText(config, *text)) {
                return file.fail(configFileError(option, *text));
            }
        } else if (mistyped) {
            return file.fail(configFileTypeError(option));
        }
        return option.type != OptionType::Grid || applyColsAndRows(file, root);
    case OptionType::Layout:
        if (const std::string* name = jsonString(value)) {
            if (!option.setText(config, *name)) {
                return file.fail(configFileError(option, *name));
            }
        } else if (!absent(value)) {
            // An object, or the error that says what a layout may be.
            if (!layoutFromJson(*value, config.layout, file.error)) {
                return false;
            }
            config.layoutName.clear();
            config.feeds.resize(feedCount(config));
        }
        return true;
    case OptionType::Words:
        if (!absent(value)) {
            std::string words;
            if (!joinedWords(*value, words) || !option.setText(config, words)) {
                return file.fail(configFileError(option));
            }
        }
        return true;
    case OptionType::TextList:
        if (const Array* list = jsonArray(value)) {
            for (const JsonValue& entry : *list) {
                const std::string* text = jsonString(&entry);
                if (text == nullptr && !option.fileLenient) {
                    return file.fail(configFileTypeError(option));
                }
                if (text != nullptr && !option.setText(config, *text)) {
                    return file.fail(configFileError(option, *text));
                }
            }
        } else if (mistyped) {
            return file.fail(configFileTypeError(option));
        }
        return true;
    case OptionType::Slot:
    case OptionType::SlotKind: // keys of the feed entries
    case OptionType::Config:
    case OptionType::Help:
    case OptionType::Version:
        break;
    }
    return true;
}

// Whether the file itself says how many slots it wants.
bool namesGrid(const Object& root) {
    uint32_t unused = 0;
    return jsonString(objectField(root, "grid")) != nullptr || jsonUint32(objectField(root, "cols"), unused) ||
           jsonUint32(objectField(root, "rows"), unused);
}

} // namespace

bool applyConfigFile(AppConfig& config, const char* path, std::string& error, std::vector<std::string>* warnings) {
    std::string text;
    switch (readWholeFile(path, text)) {
    case ReadResult::Read:
        break;
    case ReadResult::Unreadable:
        error = FileErrorUnreadable;
        return false;
    case ReadResult::NotRegular:
        error = FileErrorNotRegular;
        return false;
    case ReadResult::TooLarge:
        error = FileErrorTooLarge;
        return false;
    }
    std::optional<JsonValue> parsed = JsonParser(text).parse();
    if (!parsed) {
        error = FileErrorInvalidJson;
        return false;
    }
    const Object* root = std::get_if<Object>(&parsed->value);
    if (root == nullptr) {
        error = FileErrorRootNotObject;
        return false;
    }
    const FileContext file{config, error, warnings};
    warnUnknownKeys(file, *root, rootKeys(), "at the top level");
    for (const Option& option : options()) {
        if (option.key != nullptr && !applyOption(file, option, *root)) {
            return false;
        }
    }
    if (!applyAlarmSwitches(file, config.alarms, objectField(*root, "alarms"))) {
        return false;
    }
    if (const Array* feeds = jsonArray(objectField(*root, "feeds"))) {
        return applyFeedEntries(file, *feeds, namesGrid(*root));
    }
    return true;
}

bool parseFeedObject(std::string_view json, FeedConfig& feed, std::string& error) {
    const std::optional<JsonValue> root = JsonParser(json).parse();
    const Object* entry = root ? std::get_if<Object>(&root->value) : nullptr;
    if (entry == nullptr) {
        error = FileErrorFeedNotObject;
        return false;
    }
    AppConfig scratch;
    const FileContext context{scratch, error, nullptr};
    FeedConfig parsed;
    if (!readFeedEntry(context, *entry, 0, parsed)) {
        return false;
    }
    feed = std::move(parsed);
    return true;
}
