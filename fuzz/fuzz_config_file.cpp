// Fuzz target: the JSON reader and applyConfigFile on arbitrary file contents.
//
// The bytes are parsed in memory by JsonParser and also applied as a real file (an in-memory memfd
// reached through /proc/self/fd), both on a default configuration and on one a previous file already
// grew to 16 slots. Every outcome must be one of the documented error texts, or a configuration that
// keeps the invariants the frame loop relies on; anything else traps.
#include "ConfigInvariants.h"
#include "config/AppConfig.h"
#include "config/Options.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int g_fileFd = -1;
std::string g_filePath;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_config_file: %s\n", what);
    std::abort();
}

// The texts come from the option table and the reader's own list, so a new row needs no edit here;
// what this catches is a message made up outside them.
bool knownError(const std::string& error) {
    static const std::vector<std::string> fixed = config::configFileErrors();
    for (const std::string& text : fixed) {
        if (error == text) {
            return true;
        }
    }
    return error.rfind(config::FileErrorUnknownKind, 0) == 0 || error.rfind(config::FileErrorUnknownAlarm, 0) == 0 ||
           error.rfind(config::FileErrorLayoutPrefix, 0) == 0;
}

void checkInvariants(const AppConfig& config) {
    if (const char* broken = brokenConfigInvariant(config)) {
        fail(broken);
    }
}

void writeFile(const uint8_t* data, size_t size) {
    if (::ftruncate(g_fileFd, 0) != 0 || ::lseek(g_fileFd, 0, SEEK_SET) != 0) {
        fail("cannot reset the memfd");
    }
    while (size > 0) {
        const ssize_t written = ::write(g_fileFd, data, size);
        if (written <= 0) {
            fail("cannot write the memfd");
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

AppConfig defaultConfig() {
    AppConfig config;
    config::detail::applyDefaultFeeds(config);
    return config;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fileFd = ::memfd_create("gridlume-fuzz-config", MFD_CLOEXEC);
    if (g_fileFd < 0) {
        fail("memfd_create failed");
    }
    g_filePath = "/proc/self/fd/" + std::to_string(g_fileFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = config::detail::JsonParser(text).parse().has_value();

    writeFile(data, size);
    AppConfig config = defaultConfig();
    std::string error;
    const bool applied = applyConfigFile(config, g_filePath.c_str(), error);
    if (applied) {
        if (!valid) {
            fail("a text the reader rejects was applied");
        }
        checkInvariants(config);
    } else {
        if (!knownError(error)) {
            fail("undocumented error text");
        }
        if ((error == config::FileErrorInvalidJson) == valid) {
            fail("\"invalid JSON\" disagrees with the reader");
        }
    }

    // A second file on top of a 4 x 4 configuration exercises shrinking and keeping slots.
    AppConfig grown = defaultConfig();
    grown.gridCols = 4;
    grown.gridRows = 4;
    config::detail::resizeFeedsForGrid(grown);
    grown.feeds[15].kind = FeedKind::MxlSdk;
    grown.feeds[15].mxlFlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
    error.clear();
    if (applyConfigFile(grown, g_filePath.c_str(), error)) {
        checkInvariants(grown);
    } else if (!knownError(error)) {
        fail("undocumented error text on a grown configuration");
    }
    return 0;
}
