// ConfigFile: applyConfigFile, one JSON configuration file read against the option table.
//
// The root object's keys are the rows' keys, applied in the table's order; "alarms" and the "feeds"
// array (each entry a slot: the slot rows' keys, "label" and "alarms") come last. A key of the wrong
// JSON type is skipped, as if it were not there, except where its row says otherwise; a key no row
// knows is ignored.
#include "config/AppConfig.h"
#include "config/Options.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace config;
using namespace config::detail;

namespace {

// Reads the whole file. Only regular files and pipes (`--config <(...)`) are read: a directory would
// "open" on Linux and then fail every read, and a device such as /dev/zero would be read until memory
// runs out. The open itself never blocks, so a FIFO nobody writes to reads as empty instead of
// stalling start-up forever. A file (or pipe) beyond MaxConfigFileBytes is refused before it is
// held whole: tooLarge tells that apart from a file that cannot be read.
bool readWholeFile(const char* path, std::string& content, bool& tooLarge) {
    tooLarge = false;
    if (path == nullptr) {
        return false;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return false;
    }
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > MaxConfigFileBytes) {
        ::close(fd);
        tooLarge = true;
        return false;
    }
    // Back to blocking reads, so a pipe whose writer is still producing is read to its end.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    content.clear();
    char buffer[65536];
    try {
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                content.append(buffer, static_cast<size_t>(got));
                if (content.size() > MaxConfigFileBytes) {
                    ::close(fd);
                    content.clear();
                    content.shrink_to_fit();
                    tooLarge = true;
                    return false;
                }
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                ::close(fd);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        // A file larger than the memory we can get is refused, not a crash.
        ::close(fd);
        content.clear();
        content.shrink_to_fit();
        return false;
    }
    ::close(fd);
    return true;
}

// "alarms": {"lost": bool, "stalled": bool, "frozen": bool, "black": bool, "packetloss": bool,
// "silence": bool, "clip": bool, "audiolost": bool}. A
// switch of another type is skipped like any mistyped key, but an unknown alarm name is an error: a
// misspelt switch would otherwise leave on the very alarm it was meant to silence.
bool applyAlarmSwitches(AlarmSwitches& switches, const JsonValue* value, std::string& error) {
    const Object* object = value != nullptr ? std::get_if<Object>(&value->value) : nullptr;
    if (object == nullptr) {
        return true;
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
            error = FileErrorUnknownAlarm + name;
            return false;
        }
        bool on = false;
        if (jsonBool(&setting, on)) {
            *target = on;
        }
    }
    return true;
}

// One entry of "feeds": a whole slot, built from nothing, so it replaces what the slot had.
bool readFeedEntry(const Object& entry, FeedConfig& feed, std::string& error) {
    std::optional<FeedKind> statedKind;
    for (const Option& option : options()) {
        if (option.key == nullptr) {
            continue;
        }
        if (option.type == OptionType::SlotKind) {
            if (const std::string* kindText = jsonString(objectField(entry, option.key))) {
                const std::optional<FeedKind> kind = parseFeedKind(*kindText);
                if (!kind) {
                    error = FileErrorUnknownKind + *kindText;
                    return false;
                }
                feed.kind = *kind;
                statedKind = kind;
            }
        } else if (option.type == OptionType::Slot) {
            const std::string* text = jsonString(objectField(entry, option.key));
            if (text == nullptr) {
                text = jsonString(objectField(entry, option.alias));
            }
            if (text != nullptr && !option.setSlot(feed, *text)) {
                error = configFileError(option);
                return false;
            }
        }
    }
    // An entry with "sdp" is a network stream: rtp when it names no kind, refused when it names another.
    if (statedKind && *statedKind != FeedKind::Rtp && jsonString(objectField(entry, "sdp")) != nullptr) {
        error = FileErrorSdpKind;
        return false;
    }
    if (const std::string* label = jsonString(objectField(entry, "label"))) {
        feed.label = *label;
    }
    return applyAlarmSwitches(feed.alarms, objectField(entry, "alarms"), error);
}

bool applyFeedEntries(AppConfig& config, const Array& entries, std::string& error) {
    const size_t n = entries.size();
    if (n > MaxFeedCount) {
        error = FileErrorTooManyFeeds;
        return false;
    }
    // More entries than slots grows the grid to the smallest near-square shape that holds them.
    if (n > config.feeds.size()) {
        uint32_t side = 1;
        while (side * side < n) {
            ++side;
        }
        config.gridCols = side;
        config.gridRows = static_cast<uint32_t>((n + side - 1) / side);
        resizeFeedsForGrid(config);
    }
    for (size_t i = 0; i < n; ++i) {
        const Object* entry = std::get_if<Object>(&entries[i].value);
        if (entry == nullptr) {
            error = FileErrorFeedNotObject;
            return false;
        }
        FeedConfig feed;
        if (!readFeedEntry(*entry, feed, error)) {
            return false;
        }
        config.feeds[i] = std::move(feed);
    }
    return true;
}

// "cols" and "rows" come together, after "grid".
bool applyColsAndRows(AppConfig& config, const Object& root, std::string& error) {
    uint32_t cols = 0;
    uint32_t rows = 0;
    const bool haveCols = jsonUint32(objectField(root, "cols"), cols);
    const bool haveRows = jsonUint32(objectField(root, "rows"), rows);
    if (!haveCols && !haveRows) {
        return true;
    }
    if (!haveCols || !haveRows || cols == 0 || rows == 0 || cols > MaxFeedCount / rows) {
        error = FileErrorColsRows;
        return false;
    }
    config.gridCols = cols;
    config.gridRows = rows;
    resizeFeedsForGrid(config);
    return true;
}

// One row's key of the root object.
bool applyOption(AppConfig& config, const Option& option, const Object& root, std::string& error) {
    const JsonValue* value = objectField(root, option.key);
    switch (option.type) {
    case OptionType::Switch: {
        bool on = false;
        if (jsonBool(value, on)) {
            option.setSwitch(config, on);
        }
        return true;
    }
    case OptionType::Number: {
        uint32_t number = 0;
        const bool whole = jsonUint32(value, number);
        if (!whole && !(option.fileTypeChecked && value != nullptr)) {
            return true;
        }
        if (!whole || number < option.min || number > option.max) {
            error = configFileError(option);
            return false;
        }
        option.setNumber(config, number);
        return true;
    }
    case OptionType::Text:
    case OptionType::Grid:
        if (const std::string* text = jsonString(value)) {
            if (!option.setText(config, *text)) {
                error = configFileError(option);
                return false;
            }
        }
        return option.type != OptionType::Grid || applyColsAndRows(config, root, error);
    case OptionType::TextList:
        if (const Array* list = jsonArray(value)) {
            for (const JsonValue& entry : *list) {
                const std::string* text = jsonString(&entry);
                if (text != nullptr && !option.setText(config, *text)) {
                    error = configFileError(option);
                    return false;
                }
            }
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

} // namespace

bool applyConfigFile(AppConfig& config, const char* path, std::string& error) {
    std::string text;
    bool tooLarge = false;
    if (!readWholeFile(path, text, tooLarge)) {
        error = tooLarge ? FileErrorTooLarge : FileErrorUnreadable;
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
    for (const Option& option : options()) {
        if (option.key != nullptr && !applyOption(config, option, *root, error)) {
            return false;
        }
    }
    if (!applyAlarmSwitches(config.alarms, objectField(*root, "alarms"), error)) {
        return false;
    }
    if (const Array* feeds = jsonArray(objectField(*root, "feeds"))) {
        return applyFeedEntries(config, *feeds, error);
    }
    return true;
}
