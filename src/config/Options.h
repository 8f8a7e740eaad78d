// Options: the viewer's options, one row each, and the feed kinds a slot can take.
//
// A row says everything about one option: its command-line name and config-file key, what value it
// takes and in which range, its --help line, its default and its error text. The command line
// (CommandLine.cpp), the config file (ConfigFile.cpp), --help, the man page's check and the fuzz
// targets all read these rows, so a new option is a new row (docs/ARCHITECTURE.md says how).
#pragma once

#include "config/AppConfig.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

enum class OptionType {
    Switch,   // no operand; a file gives true or false
    Number,   // decimal digits within [min, max]; a file gives a whole number
    Text,     // one word, which setText may refuse; a file gives a string
    TextList, // like Text, once per use; a file gives an array of strings (others are skipped)
    Slot,     // a slot index, then a word for that slot; in a file, a key of a "feeds" entry
    SlotKind, // a slot index, then a feed kind; in a file, a feeds entry's "kind"
    Grid,     // "<cols>x<rows>", applied before the other options so they see the final slots
    Layout,   // a preset's name, applied with the grid; a file also gives a layout object
    Words,    // comma-separated words, which setText may refuse; a file gives an array of strings
    Config,   // a JSON file, applied before everything else
    Help,
    Version,
};

struct Option {
    const char* name;                // on the command line: "--fps-cap"
    const char* key = nullptr;       // in a config file: "fpsCap"; none: command line only
    const char* alias = nullptr;     // a second file key, read when key is not there
    OptionType type = OptionType::Switch;
    bool fileLenient = false;        // a file value of another JSON type is skipped, not an error
                                     // (the keys older files may hold with any type)
    const char* operand = "";        // as --help shows it: "<fps>"
    const char* missing = nullptr;   // "--fps-cap requires <fps>"; none: a missing value gets the error text
    uint32_t min = 0;                // Number
    uint32_t max = 0;                // Number
    const char* unit = "";           // Number: after the range in the error text (" MiB")
    const char* byDefault = nullptr; // the default as it would be typed, where there is one; help says it
    const char* help = "";           // --help's text after the operand
    const char* error = "";          // after the name or key; Number rows derive "must be <min>-<max>"
    const char* fileError = nullptr; // a file's whole error text, where it is not key + error
    // For a value setText refused: a text more telling than error (after the name or key), or null.
    const char* (*refusal)(std::string_view text) = nullptr;
    void (*setSwitch)(AppConfig&, bool) = nullptr;
    void (*setNumber)(AppConfig&, uint32_t) = nullptr;
    bool (*setText)(AppConfig&, std::string_view) = nullptr;  // false: the text is refused
    bool (*setSlot)(FeedConfig&, std::string_view) = nullptr; // false: the text is refused
};

std::span<const Option> options();                    // in the order --help lists them
const Option* findOption(std::string_view name);      // by command-line name
std::string commandLineError(const Option& option);   // "--fps-cap must be 1-240"
std::string commandLineError(const Option& option, std::string_view refused); // "--tsl needs a numeric address"
std::string configFileError(const Option& option);    // "fpsCap must be 1-240"
std::string configFileError(const Option& option, std::string_view refused);  // "tsl needs a numeric address"
std::string configFileTypeError(const Option& option); // "tsl must be a string"
std::string alarmSwitchError(std::string_view alarm); // "alarms.frozen must be true or false"
std::string usageLine(const Option& option);          // "  --fps-cap <fps>       Limit ..."

// A config file's errors that belong to no one row: the file itself, its shape, and the kind and
// alarm names in it.
// What a refusal may say, beside a row's error.
inline constexpr const char* RefusalNumericAddress = "needs a numeric address";

inline constexpr const char* FileErrorUnreadable = "failed to open config file";
inline constexpr const char* FileErrorNotRegular = "not a regular file";
inline constexpr const char* FileErrorTooLarge = "config file larger than 16 MiB";
inline constexpr const char* FileErrorInvalidJson = "invalid JSON";
inline constexpr const char* FileErrorRootNotObject = "config root must be an object";
inline constexpr const char* FileErrorColsRows = "cols and rows must describe 1-64 total feeds";
inline constexpr const char* FileErrorTooManyFeeds = "feeds array exceeds 64 entries";
inline constexpr const char* FileErrorFeedNotObject = "each feed must be an object";
inline constexpr const char* FileErrorSdpKind = "a feed with sdp must be of kind rtp";
inline constexpr const char* FileErrorIngestKind = "a feed with ingest must be of kind ingest";
inline constexpr const char* FileErrorAlarmsNotObject = "alarms must be an object";
inline constexpr const char* FileErrorLabelNotString = "label must be a string";
inline constexpr const char* FileErrorUnknownKind = "unknown feed kind: ";  // + the kind as written
inline constexpr const char* FileErrorUnknownAlarm = "unknown alarm: ";     // + the name as written
inline constexpr const char* FileErrorLayoutPrefix = "layout";              // what layoutError says begins so
inline constexpr const char* FileErrorFeedsOverLayout = "feeds array has more entries than the layout has tiles";
inline constexpr const char* FileErrorFeedMarkers = "a feed's markers must be safe, centre, 4:3, 14:9 or none";
inline constexpr const char* FileErrorFeedUtc = "utc must be true or false";
inline constexpr const char* FileErrorFeedTimecode = "timecode must be true or false";
inline constexpr const char* FileErrorFeedCaption = "a feed's caption must name only known {fields}, at most 256 bytes";
inline constexpr const char* FileErrorFeedCaptionPosition = "a feed's captionPosition must be below, over or above";
// Every text applyConfigFile can fail with, but for the two that go on with a name from the file.
std::vector<std::string> configFileErrors();

// The feed kinds: the words that name each (the first is the one written back) and their --help text.
struct FeedKindWords {
    FeedKind kind;
    const char* words[3];
    const char* help;
};
std::span<const FeedKindWords> feedKinds();

} // namespace config
