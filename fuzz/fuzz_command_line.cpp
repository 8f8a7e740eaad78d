// Fuzz target: parseAppConfig on arbitrary argument vectors.
//
// The input is split into words at NUL and newline bytes; argv[0] is "gridlume". Every '/' in a word
// becomes '_', and a word that follows "--config" (and does not begin with '-') is taken relative to
// a private scratch directory holding a few configuration files ("good.json", "grid.json",
// "bad.json", a directory "dir"), so the target never reads the machine's other files (a FIFO or
// /dev/zero would block or never end). The usage text and error lines are swallowed by putting the
// standard C++ streams into a failed state; file descriptors 1 and 2 stay open so that libFuzzer's and
// the sanitizers' own reports still appear.
#include "ConfigInvariants.h"
#include "config/AppConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

std::filesystem::path g_scratch;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_command_line: %s\n", what);
    std::abort();
}

void writeFixture(const char* name, const char* content) {
    std::ofstream out(g_scratch / name, std::ios::binary);
    out << content;
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

void checkInvariants(const AppConfig& config) {
    if (const char* broken = brokenConfigInvariant(config)) {
        fail(broken);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "gridlume-fuzz-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp failed");
    }
    g_scratch = pattern;
    std::atexit(removeScratch);
    writeFixture("good.json",
                 "{\"grid\": \"3x2\", \"fpsCap\": 30, \"present\": \"fifo\", \"feeds\": ["
                 "{\"kind\": \"smpte\"}, {\"flow\": \"0d6a1f0e-2b1c-4e57-9a51-3f1f0c9e7b11\", \"domain\": \"d\"},"
                 "{\"kind\": \"mxl\"}]}");
    writeFixture("grid.json", "{\"cols\": 4, \"rows\": 4, \"noFps\": true}");
    writeFixture("bad.json", "{\"grid\": \"3x2\",}");
    std::filesystem::create_directory(g_scratch / "dir");
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.emplace_back();
        } else {
            words.back().push_back(c == '/' ? '_' : c);
        }
    }
    if (size == 0) {
        words.clear();
    }
    for (size_t i = words.size(); i-- > 1;) {
        if (words[i - 1] == "--config" && (words[i].empty() || words[i][0] != '-')) {
            words[i] = (g_scratch / words[i]).string();
        }
    }
    std::vector<const char*> argv;
    argv.push_back("gridlume");
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);

    const ConfigParseResult result = parseAppConfig(static_cast<int>(argv.size() - 1), argv.data());
    if (result.shouldExit) {
        if (result.exitCode != 0 && result.exitCode != 1) {
            fail("exit code other than 0 or 1");
        }
    } else {
        if (result.exitCode != 0) {
            fail("non-zero exit code without exit");
        }
        checkInvariants(result.config);
    }
    return 0;
}
