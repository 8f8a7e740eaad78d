// gridlume-flows: lists the flows of an mxl domain: first whose the domain is,
//   domain <DIR>  owner <user>
// (its owner decides whose flows it holds), then one line per flow:
//   <id>  <W>x<H>  <N>/<D>  head=<index>  live|stale  <name>
// or "no flows in <DIR>" when there are none. "--wait SECONDS" first waits for the domain to hold one.
// "stale" marks a flow whose writer has ended without removing it (or is still setting it up).
#include "feeds/DomainTrust.h"
#include "feeds/PrintableText.h"
#include "mxl/mxl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

int collect(const char* flowId, void* user)
{
    static_cast<std::vector<std::string>*>(user)->emplace_back(flowId);
    return 0;
}

int domainError(const char* domain, int err)
{
    std::fprintf(stderr, "gridlume-flows: cannot read domain '%s': %s\n", domain, std::strerror(err));
    return 1;
}

constexpr const char* Usage = "usage: gridlume-flows [--wait SECONDS] DIR\n";

// "--wait SECONDS": whole seconds, at most a day.
bool parseSeconds(const char* text, unsigned& seconds)
{
    if (text[0] == '\0' || std::strlen(text) > 5) return false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 86400) return false;
    seconds = value;
    return true;
}

// The flow ids of the domain, sorted; 0 or the errno that says why the domain cannot be read.
int listFlows(const char* domain, mxlInstance*& instance, std::vector<std::string>& ids)
{
    ids.clear();
    if (instance == nullptr) {
        struct stat st {};
        if (::stat(domain, &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        instance = mxlCreateInstance(domain, nullptr);
        if (instance == nullptr) return EINVAL;
    }
    const mxlStatus listed = mxlForEachFlow(instance, collect, &ids);
    if (listed != MXL_STATUS_OK) return listed == MXL_ERR_FLOW_NOT_FOUND ? ENOENT : errno;
    std::sort(ids.begin(), ids.end());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%sLists the flows of the mxl domain DIR.\n"
                    "  --wait SECONDS  Wait up to SECONDS for the domain to hold a flow (default 0)\n",
                    Usage);
        return 0;
    }
    unsigned waitSeconds = 0;
    int arg = 1;
    if (argc == 4 && std::strcmp(argv[1], "--wait") == 0) {
        if (!parseSeconds(argv[2], waitSeconds)) {
            std::fputs("gridlume-flows: --wait must be 0-86400 seconds\n", stderr);
            return 2;
        }
        arg = 3;
    } else if (argc != 2 || argv[1][0] == '-') {
        std::fputs(Usage, stderr);
        return 2;
    }
    const char* domain = argv[arg];

    // With --wait, a domain that is not there yet or holds no flow yet is looked at again every
    // 100 ms until the deadline; then it is reported as it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    mxlInstance* instance = nullptr;
    std::vector<std::string> ids;
    int err = listFlows(domain, instance, ids);
    while ((err != 0 || ids.empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        err = listFlows(domain, instance, ids);
    }
    if (err != 0) {
        if (instance != nullptr) mxlDestroyInstance(instance);
        return domainError(domain, err);
    }
    struct stat st {};
    ::stat(domain, &st);
    std::printf("domain %s  owner %s\n", feeds::printableText(domain).c_str(),
                feeds::printableText(userName(st.st_uid)).c_str());
    size_t shown = 0;
    for (const std::string& id : ids) {
        mxlFlowSummary s{};
        const mxlStatus status = mxlInspectFlow(instance, id.c_str(), &s);
        if (status == MXL_ERR_FLOW_NOT_FOUND) continue; // removed while we looked
        ++shown;
        if (status != MXL_STATUS_OK) {
            std::fprintf(stderr, "gridlume-flows: %s: unreadable flow (%s)\n", id.c_str(), mxlStatusName(status));
            continue;
        }
        std::string line = std::string(s.id) + "  " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                           "  " + std::to_string(s.grainRate.numerator) + "/" +
                           std::to_string(s.grainRate.denominator) + "  head=" + std::to_string(s.headIndex) +
                           "  " + (s.live ? "live" : "stale");
        if (s.name[0] != '\0') line += "  " + feeds::printableText(s.name);
        std::puts(line.c_str());
    }
    // An empty listing would look the same as a wrong path or a tool that printed nothing.
    if (shown == 0) std::printf("no flows in %s\n", feeds::printableText(domain).c_str());
    std::fflush(stdout);
    mxlDestroyInstance(instance);
    return 0;
}
