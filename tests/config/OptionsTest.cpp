// The option table against what is written elsewhere: the man page lists the same options and feed
// kinds in the same order, the defaults --help names are the ones the configuration starts with, and
// every row can be applied by both parsers without reaching a setter it lacks.
#include "config/Options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace config;

namespace {

// The words of a roff macro line joined as man prints them: ".BI \-\-tsl " addr" : port" is
// "--tsl addr:port" (alternating fonts, no spaces between the arguments).
std::string rendered(const std::string& line) {
    std::string text;
    bool quoted = false;
    for (size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
            text += '-';
            ++i;
        } else if (c != ' ' || quoted) {
            text += c;
        }
    }
    return text;
}

// The tag lines (".B", ".BI", ".BR" after ".TP") of one section of the man page.
std::vector<std::string> manTags(const std::string& section) {
    std::ifstream in(std::string(GRIDLUME_SOURCE_DIR) + "/docs/man/gridlume.1");
    EXPECT_TRUE(in.is_open());
    std::vector<std::string> tags;
    std::string line;
    bool inSection = false;
    bool afterTp = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inSection = line == ".SH " + section;
        } else if (inSection && afterTp) {
            tags.push_back(rendered(line));
        }
        afterTp = line == ".TP";
    }
    return tags;
}

std::string withoutBrackets(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '<' && *p != '>') {
            out += *p;
        }
    }
    return out;
}

ConfigParseResult parseQuietly(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "gridlume");
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ConfigParseResult result = parseAppConfig(static_cast<int>(argv.size() - 1), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return result;
}

} // namespace

TEST(OptionTable, TheManPageListsEveryOptionAndFeedKind) {
    std::vector<std::string> expected;
    for (const Option& option : options()) {
        const std::string operand = withoutBrackets(option.operand);
        expected.push_back(std::string(option.name) + (operand.empty() ? "" : " " + operand));
    }
    EXPECT_EQ(manTags("OPTIONS"), expected) << "docs/man/gridlume.1 and the rows of src/config/Options.cpp";

    std::vector<std::string> kinds;
    for (const FeedKindWords& kind : feedKinds()) {
        std::string words;
        for (const char* word : kind.words) {
            if (word != nullptr) {
                words += (words.empty() ? "" : ", ") + std::string(word);
            }
        }
        kinds.push_back(words);
    }
    EXPECT_EQ(manTags("FEED KINDS"), kinds);
}

// A default that --help names must be what an empty command line gives, and asking for it must
// change nothing.
TEST(OptionTable, DefaultsInTheHelpAreTheConfigurationsOwn) {
    const AppConfig defaults = parseQuietly({}).config;
    for (const Option& option : options()) {
        if (option.byDefault == nullptr) {
            continue;
        }
        SCOPED_TRACE(option.name);
        EXPECT_NE(std::string(option.help).find(std::string("(default ") + option.byDefault), std::string::npos);
        const ConfigParseResult result = parseQuietly({option.name, option.byDefault});
        ASSERT_FALSE(result.shouldExit);
        EXPECT_TRUE(result.config == defaults);
    }
}

// Names and keys are unique (a second row would never be reached) and each row has the setter its
// type needs (a missing one would be a null call on the first use).
TEST(OptionTable, RowsAreComplete) {
    std::set<std::string> names;
    std::set<std::string> keys = {"cols", "rows", "alarms", "feeds", "label"};
    for (const Option& option : options()) {
        SCOPED_TRACE(option.name);
        EXPECT_TRUE(names.insert(option.name).second);
        for (const char* key : {option.key, option.alias}) {
            if (key != nullptr) {
                EXPECT_TRUE(keys.insert(key).second) << key;
            }
        }
        EXPECT_EQ(findOption(option.name), &option);
        EXPECT_NE(option.help[0], '\0');
        switch (option.type) {
        case OptionType::Switch: EXPECT_NE(option.setSwitch, nullptr); break;
        case OptionType::Number:
            EXPECT_NE(option.setNumber, nullptr);
            EXPECT_LE(option.min, option.max);
            break;
        case OptionType::Text:
        case OptionType::TextList:
        case OptionType::Layout:
        case OptionType::Words:
        case OptionType::Grid: EXPECT_NE(option.setText, nullptr); break;
        case OptionType::Slot: EXPECT_NE(option.setSlot, nullptr); break;
        case OptionType::SlotKind:
        case OptionType::Config:
        case OptionType::Help:
        case OptionType::Version: break;
        }
        if (option.type != OptionType::Switch && option.type != OptionType::Help &&
            option.type != OptionType::Version) {
            EXPECT_NE(option.operand[0], '\0');
        }
    }
}

#ifdef GRIDLUME_RX_BIN
// Each tool's --help against its man page: every option the help names is described there.
TEST(OptionTable, EveryOptionInAToolsHelpIsInItsManPage) {
    for (const std::string bin : {GRIDLUME_TESTSRC_BIN, GRIDLUME_FLOWS_BIN, GRIDLUME_RX_BIN}) {
        const std::string name = std::filesystem::path(bin).filename().string();
        SCOPED_TRACE(name);
        std::string help;
        if (FILE* pipe = ::popen(("'" + bin + "' --help").c_str(), "r")) {
            char buffer[4096];
            for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
                help.append(buffer, got);
            }
            EXPECT_EQ(::pclose(pipe), 0);
        }
        std::ifstream in(std::string(GRIDLUME_SOURCE_DIR) + "/docs/man/" + name + ".1");
        ASSERT_TRUE(in.is_open());
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
        const std::regex option("--[a-z0-9][a-z0-9-]*");
        size_t found = 0;
        for (std::sregex_iterator it(help.begin(), help.end(), option), last; it != last; ++it, ++found) {
            EXPECT_NE(page.find(it->str()), std::string::npos) << it->str() << " is in --help, not in the man page";
        }
        EXPECT_GT(found, 0u) << help;
    }
}
#endif
