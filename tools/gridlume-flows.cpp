// gridlume-flows: lists the flows of an mxl domain: first whose the domain is,
//   domain <DIR>  owner <user>
// (its owner decides whose flows it holds), then one line per flow:
//   <id>  <W>x<H>  <N>/<D>  head=<index>  live|stale  <name>
// or "no flows in <DIR>" when there are none.
// "stale" marks a flow whose writer has ended without removing it (or is still setting it up).
#include "feeds/DomainTrust.h"
#include "feeds/PrintableText.h"
#include "mxl/mxl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: gridlume-flows DIR\nLists the flows of the mxl domain DIR.");
        return 0;
    }
    if (argc != 2) {
        std::fputs("usage: gridlume-flows DIR\n", stderr);
        return 2;
    }
    const char* domain = argv[1];
    struct stat st {};
    if (::stat(domain, &st) != 0) return domainError(domain, errno);
    if (!S_ISDIR(st.st_mode)) return domainError(domain, ENOTDIR);
    mxlInstance* instance = mxlCreateInstance(domain, nullptr);
    if (instance == nullptr) return domainError(domain, EINVAL);

    std::vector<std::string> ids;
    const mxlStatus listed = mxlForEachFlow(instance, collect, &ids);
    if (listed != MXL_STATUS_OK) {
        const int err = listed == MXL_ERR_FLOW_NOT_FOUND ? ENOENT : errno;
        mxlDestroyInstance(instance);
        return domainError(domain, err);
    }
    std::sort(ids.begin(), ids.end());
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
