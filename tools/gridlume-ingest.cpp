// gridlume-ingest: publishes the video of a file, a URL or a camera as a v210 flow into an mxl
// domain, until the file ends or SIGINT/SIGTERM arrives (src/ingest/Ingest.h does the work).
#include "ingest/Ingest.h"

#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

} // namespace

int main(int argc, char** argv)
{
    const ingest::ParsedArgs parsed = ingest::parseIngestArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ingest::runIngest(*parsed.options, g_stop);
}
