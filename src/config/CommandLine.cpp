// CommandLine: parseAppConfig, the command line read against the option table.
//
// Order of application: help and version (wherever they are), then every --config file in turn, then
// --grid and --layout, then the other options from left to right, and last the positional feed kinds. A value is
// always the next argument, whatever it looks like.
#include "config/AppConfig.h"
#include "config/Options.h"

#include <iostream>

using namespace config;
using namespace config::detail;

namespace {

// Every diagnostic is its own flushed line so it survives whatever happens next.
void printError(const std::string& message) {
    std::cerr << message << std::endl;
}

// Takes the result by value, so the caller gets a copy that still holds whatever settings were
// applied before the exit.
ConfigParseResult exitWith(ConfigParseResult result, int exitCode) {
    result.shouldExit = true;
    result.exitCode = exitCode;
    return result;
}

// -h and -v are the only short forms.
bool isOptionOfType(std::string_view arg, OptionType type) {
    // The short forms are matched before the table lookup, so they don't depend on findOption.
    if ((type == OptionType::Help && arg == "-h") || (type == OptionType::Version && arg == "-v")) {
        return true;
    }
    const Option* option = findOption(arg);
    return option != nullptr && option->type == type;
}

// How many arguments after the option belong to it. The main loop in parseAppConfig checks this
// against what is left before it reads them, then steps over that many; a Slot or SlotKind row
// takes an index and a value. The switch has no default, so a new type must be added here or it
// counts as taking nothing.
size_t operandCount(OptionType type) {
    switch (type) {
    case OptionType::Slot:
    case OptionType::SlotKind:
        return 2;
    case OptionType::Number:
    case OptionType::Text:
    case OptionType::TextList:
    case OptionType::Grid:
    case OptionType::Layout:
    case OptionType::Words:
    case OptionType::Config:
        return 1;
    case OptionType::Switch:
    case OptionType::Help:
    case OptionType::Version:
        break;
    }
    return 0;
}

// Where the row has a missing text, it completes the sentence "<name> requires ..."; a null one
// falls back to the row's general error.
std::string missingValueError(const Option& option) {
    return option.missing != nullptr ? std::string(option.name) + " requires " + option.missing
                                     : commandLineError(option);
}

} // namespace

// Returns the filled configuration, or shouldExit with code 0 after help or version and code 1
// after the first error. On an error the configuration may be partly applied. The passes depend on
// their order: each one works on what the earlier ones left in config.
ConfigParseResult parseAppConfig(int argc, const char* const argv[]) {
    ConfigParseResult result;
    AppConfig& config = result.config;
    // The defaults go in first so that files and options can overwrite them.
    applyDefaultFeeds(config);

    const char* executableName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "gridlume";
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        // args leaves out the program name, so args[k] is argv[k + 1] and the value of the option
        // at i is args[i + 1] or, as a C string, argv[i + 2]. A null pointer becomes an empty
        // argument.
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    const size_t count = args.size();

    // Help and version win over everything, wherever they appear, even as another option's value.
    for (std::string_view arg : args) {
        if (isOptionOfType(arg, OptionType::Help)) {
            printUsage(executableName);
            return exitWith(result, 0);
        }
    }
    // A second pass rather than one shared loop, so help beats version in either order: "-v -h"
    // prints the usage.
    for (std::string_view arg : args) {
        if (isOptionOfType(arg, OptionType::Version)) {
            std::cout << AppName << ' ' << AppVersionMajor << '.' << AppVersionMinor << '.' << AppVersionPatch
                      << std::endl;
            return exitWith(result, 0);
        }
    }

    // Files first, then the grid, so options and feed arguments are checked against the final slots.
    for (size_t i = 0; i < count; ++i) {
        const Option* option = findOption(args[i]);
        if (option == nullptr || option->type != OptionType::Config) {
            continue;
        }
        if (i + 1 >= count) {
            printError(missingValueError(*option));
            return exitWith(result, 1);
        }
        std::string error;
        std::vector<std::string> warnings;
        // Each file is applied to the same config, so a later file builds on the earlier ones.
        // Warnings are printed before the result is checked, so they show even when the file then
        // fails.
        const bool applied = applyConfigFile(config, argv[i + 2], error, &warnings);
        for (const std::string& warning : warnings) {
            printError("warning: " + std::string(args[i + 1]) + ": " + warning);
        }
        if (!applied) {
            printError(std::string(option->name) + " " + std::string(args[i + 1]) + ": " + error);
            return exitWith(result, 1);
        }
        // Steps over the path, so a path that itself reads "--config" is not taken as another
        // option.
        ++i;
    }
    // Runs after the files, so a grid or layout given here replaces theirs; among several, the
    // last one is applied last.
    for (size_t i = 0; i < count; ++i) {
        const Option* option = findOption(args[i]);
        if (option == nullptr || (option->type != OptionType::Grid && option->type != OptionType::Layout)) {
            continue;
        }
        if (i + 1 >= count) {
            printError(missingValueError(*option));
            return exitWith(result, 1);
        }
        if (!option->setText(config, args[i + 1])) {
            printError(commandLineError(*option, args[i + 1]));
            return exitWith(result, 1);
        }
        ++i;
    }

    // The slot count is final here, because the loop below skips the options handled by the
    // earlier passes. With 4 slots, lastSlot is "3".
    const uint32_t slots = feedCount(config);
    const std::string lastSlot = std::to_string(slots - 1);
    std::vector<std::string_view> feedArgs;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view arg = args[i];
        const Option* option = findOption(arg);
        if (option == nullptr) {
            // Feed kinds are words; a "--" word is a misspelt or unsupported option, not a kind.
            if (arg.starts_with("--")) {
                printError("Unknown option: " + std::string(arg));
                printUsage(executableName);
                return exitWith(result, 1);
            }
            // Only collected here and applied after the loop, once the options have settled which
            // slots are bound. A word with a single dash also lands here and is judged as a feed
            // kind.
            feedArgs.push_back(arg);
            continue;
        }
        const size_t remaining = count - i - 1;
        const size_t operands = operandCount(option->type);
        if (option->type == OptionType::Config || option->type == OptionType::Grid ||
            option->type == OptionType::Layout) {
            // Steps over the value too; otherwise the "3x2" of a grid option would be collected as
            // a feed kind.
            i += remaining >= 1 ? 1 : 0; // already applied above
            continue;
        }
        // Guards the reads of args[i + 1], args[i + 2] and their argv counterparts in the switch
        // below.
        if (remaining < operands) {
            printError(missingValueError(*option));
            return exitWith(result, 1);
        }
        switch (option->type) {
        case OptionType::Switch:
            option->setSwitch(config, true);
            break;
        case OptionType::Number: {
            uint32_t number = 0;
            // Text that doesn't parse and a number outside the row's inclusive min to max get the
            // same message.
            if (!parseUint32(argv[i + 2], number) || number < option->min || number > option->max) {
                printError(commandLineError(*option));
                return exitWith(result, 1);
            }
            option->setNumber(config, number);
            break;
        }
        case OptionType::Text:
        case OptionType::TextList:
        case OptionType::Words:
            if (!option->setText(config, args[i + 1])) {
                printError(commandLineError(*option, args[i + 1]));
                return exitWith(result, 1);
            }
            break;
        case OptionType::Slot:
        case OptionType::SlotKind: {
            uint32_t index = 0;
            if (!parseFeedIndex(argv[i + 2], slots, index)) {
                printError(std::string(option->name) + " index must be 0-" + lastSlot);
                return exitWith(result, 1);
            }
            FeedConfig& feed = config.feeds[index];
            const std::string_view text = args[i + 2];
            // A SlotKind row sets the kind directly and doesn't use setSlot; an unknown kind
            // prints the usage, as for a positional one.
            if (option->type == OptionType::SlotKind) {
                const std::optional<FeedKind> kind = parseFeedKind(text);
                if (!kind) {
                    printError("Unknown feed kind: " + std::string(text));
                    printUsage(executableName);
                    return exitWith(result, 1);
                }
                feed.kind = *kind;
            } else if (!option->setSlot(feed, text)) {
                printError(commandLineError(*option, text));
                return exitWith(result, 1);
            }
            break;
        }
        case OptionType::Config:
        case OptionType::Grid:
        case OptionType::Layout:
        case OptionType::Help:
        case OptionType::Version:
            break; // applied before this loop
        }
        // The loop's own ++i steps over the option itself: with i at 3 and two operands, i becomes
        // 5 and the next argument read is 6.
        i += operands;
    }

    // Positional feed kinds fill the slots in order, passing over slots already bound to an MXL flow or
    // a network stream.
    if (feedArgs.size() > config.feeds.size()) {
        printError("Too many feed arguments");
        printUsage(executableName);
        return exitWith(result, 1);
    }
    size_t feedArgIndex = 0;
    // slot moves on every turn, feedArgIndex only when a slot takes a word. With 4 slots, slot 1
    // being Rtp, two words go to slots 0 and 2, and slot 3 keeps its kind.
    for (size_t slot = 0; slot < config.feeds.size() && feedArgIndex < feedArgs.size(); ++slot) {
        FeedConfig& feed = config.feeds[slot];
        if (feed.kind == FeedKind::MxlSdk || feed.kind == FeedKind::Rtp) {
            continue;
        }
        std::optional<FeedKind> kind = parseFeedKind(feedArgs[feedArgIndex]);
        if (!kind) {
            printError("Unknown feed kind: " + std::string(feedArgs[feedArgIndex]));
            printUsage(executableName);
            return exitWith(result, 1);
        }
        // Replaces only the kind, so the slot's other settings from files and options stay. It
        // also overrides a kind set by an option, unless that made the slot a bound one.
        feed.kind = *kind;
        ++feedArgIndex;
    }
    // Words are left over when bound slots took up room: 4 words for 4 slots with one Rtp pass the
    // first check, but only 3 find a place.
    if (feedArgIndex < feedArgs.size()) {
        printError("Too many feed arguments for available slots");
        printUsage(executableName);
        return exitWith(result, 1);
    }
    return result;
}
