// gridlume-copybw: this machine's single-thread memory-copy bandwidth, measured the way the viewer
// moves a grain: one memcpy of a whole grain, from memory that is not in the cache.
//
// The blocks rotate over a pool as large as sixteen 1920x1080 v210 grains on each side (about
// 177 MB together), so every copy streams from and to main memory, as the copies of sixteen live
// sources do. Rounds of at least 0.1 s run until the time is up; the best round is the figure the
// benchmark compares against (the physical limit), the median shows how steady it was.
//
// usage: gridlume-copybw [--block BYTES] [--blocks N] [--seconds S]
// prints one line: copybw block=<bytes> blocks=<n> copies=<n> best=<MB/s> median=<MB/s>
// (MB = 10^6 bytes)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage = "usage: gridlume-copybw [--block BYTES] [--blocks N] [--seconds S]\n";

bool parseNumber(const char* text, double minValue, double maxValue, double& value)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= minValue) || !(v <= maxValue)) return false;
    value = v;
    return true;
}

// Keeps the compiler from dropping copies whose destination is never read.
void touch(const std::vector<uint8_t>& block, uint64_t& sink) { sink += block[block.size() / 2]; }

} // namespace

int main(int argc, char** argv)
{
    double blockBytes = 5529600; // one 1920x1080 v210 grain: 1080 lines of 5120 bytes
    double blocks = 16;
    double seconds = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        const struct {
            const char* name;
            double* value;
            double minValue, maxValue;
        } options[] = {{"--block", &blockBytes, 1, 1e9}, {"--blocks", &blocks, 1, 1024}, {"--seconds", &seconds, 0.01, 60}};
        bool parsed = false;
        for (const auto& o : options)
            if (arg == o.name && i + 1 < argc) parsed = parseNumber(argv[i + 1], o.minValue, o.maxValue, *o.value);
        if (!parsed) {
            std::fprintf(stderr, "gridlume-copybw: bad option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
        ++i;
    }

    const size_t size = static_cast<size_t>(blockBytes);
    const size_t count = static_cast<size_t>(blocks);
    std::vector<std::vector<uint8_t>> sources, targets;
    for (size_t b = 0; b < count; ++b) {
        // Distinct non-zero contents, so every page is really backed before the clock starts.
        sources.emplace_back(size, static_cast<uint8_t>(b + 1));
        targets.emplace_back(size, static_cast<uint8_t>(b + 2));
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<double> rounds; // MB/s
    uint64_t copies = 0, sink = 0;
    size_t next = 0;
    do {
        const auto start = Clock::now();
        uint64_t roundCopies = 0;
        double elapsed = 0;
        do {
            std::memcpy(targets[next].data(), sources[next].data(), size);
            touch(targets[next], sink);
            next = (next + 1) % count;
            ++roundCopies;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 0.1);
        copies += roundCopies;
        rounds.push_back(static_cast<double>(roundCopies) * static_cast<double>(size) / elapsed / 1e6);
    } while (Clock::now() < deadline);

    std::sort(rounds.begin(), rounds.end());
    std::printf("copybw block=%zu blocks=%zu copies=%llu best=%.1f median=%.1f\n", size, count,
                static_cast<unsigned long long>(copies), rounds.back(), rounds[rounds.size() / 2]);
    return sink == 0 ? 1 : 0; // sink is never 0: every block holds non-zero bytes
}
