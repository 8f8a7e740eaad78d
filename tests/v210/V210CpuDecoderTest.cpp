// The CPU v210 decoder against the reference conversion, on every SIMD target this build carries
// that the machine runs (AVX-512 and the narrower ones where the CPU has them, always the portable
// fallback). Output rows sit in a wider pitch pre-filled with a sentinel, so a store outside the
// picture shows as well as a wrong pixel; sources that must not be overrun end at an inaccessible
// page, so an overrun faults on every target, gathers included.
#include "v210/DecodePool.h"
#include "v210/PixelFormat.h"
#include "v210/V210AreaScale.h"
#include "v210/V210CpuDecoder.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint8_t SentinelByte = 0xA5; // 0xA5A5A5A5 has alpha 0xA5, never decoded
constexpr uint32_t OpaqueBlack = 0xFF000000u;

uint32_t v210Stride(uint32_t width)
{
    return (width + 47) / 48 * 128;
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

// Output rows of `pitch` bytes, every byte the sentinel until decoded.
struct Output {
    V210CpuGeometry g;
    std::vector<uint8_t> bytes;
    explicit Output(const V210CpuGeometry& geometry)
        : g(geometry), bytes(g.dstPitch * g.dstHeight, SentinelByte) {}
    uint32_t pixel(uint32_t x, uint32_t y) const
    {
        uint32_t p;
        std::memcpy(&p, bytes.data() + size_t(y) * g.dstPitch + size_t(x) * 4, 4);
        return p;
    }
};

// Rows [rowBegin, rowEnd) must equal `expected` (dstWidth x dstHeight words), every other byte must
// still be the sentinel. Reports the first few differences.
void expectRows(const Output& out, const std::vector<uint32_t>& expected, uint32_t rowBegin, uint32_t rowEnd)
{
    size_t mismatches = 0;
    for (uint32_t y = 0; y < out.g.dstHeight; ++y) {
        const bool decoded = y >= rowBegin && y < rowEnd;
        for (size_t byte = 0; byte < out.g.dstPitch; ++byte) {
            const size_t x = byte / 4;
            uint8_t want = SentinelByte;
            if (decoded && x < out.g.dstWidth) {
                want = uint8_t(expected[size_t(y) * out.g.dstWidth + x] >> (8 * (byte % 4)));
            }
            const uint8_t got = out.bytes[size_t(y) * out.g.dstPitch + byte];
            if (got != want && ++mismatches <= 5) {
                ADD_FAILURE() << "row " << y << " byte " << byte << " (pixel " << x << "): got " << int(got)
                              << ", want " << int(want);
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

std::vector<uint32_t> reference(const uint8_t* src, const V210CpuGeometry& g)
{
    std::vector<uint32_t> rgba(size_t(g.dstWidth) * g.dstHeight);
    convertV210ToRgba(src, g.srcWidth, g.srcHeight, g.srcStride, rgba.data(), g.dstWidth, g.dstHeight);
    return rgba;
}

// Runs `body` once per SIMD target compiled in and supported here, with the dispatch pinned to it.
template <typename Body>
void forEachTarget(Body body)
{
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        // The pin must reach the decoder's own dispatch, or this would test one target many times.
        ASSERT_STREQ(v210CpuDecodeTargetName(), hwy::TargetName(target));
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

// Which decodes a geometry of the table is checked with.
enum Scalers : uint8_t { Point = 1, Area = 2, Both = Point | Area };

constexpr size_t WholeGeometry = SIZE_MAX;

struct DecodeCase {
    const char* name;
    uint32_t srcWidth, srcHeight, srcStride, dstWidth, dstHeight;
    Scalers scalers;
    size_t srcBytes = WholeGeometry; // fewer: a source cut short, which must never be read past
    uint32_t bands = 1;              // the picture decoded in this many bands, each on its own
    uint32_t pitchPadding = 4;       // bytes after each output row
};

// Real strides of 1920 and 1280 lines, downscales to tile sizes, 1:1, widths that leave a partial
// last group, padded strides, strides off word boundaries, the smallest picture, odd output sizes,
// output widths below one vector and small upscales; geometries that reach past their source (every
// group wholly in the buffer decodes exactly, every other one comes out black); for area averaging
// the whole ratios that take the vector path (2, 3, 4, 6 and their multiples, widths that end inside
// a group), ratios that do not (1920 to 301, 309, 426, 1280 and 1919, 5 and 10 times, output widths
// that end inside a vector of columns) and sources cut short (black codes averaged in).
const std::vector<DecodeCase> DecodeCases = {
    {"1920x1080 to 512x288", 1920, 1080, 5120, 512, 288, Both, WholeGeometry, 1, 0},
    {"1920x1080 to 320x180 in 7 bands", 1920, 1080, 5120, 320, 180, Both, WholeGeometry, 7, 8},
    {"1920x1080 1:1", 1920, 1080, 5120, 1920, 1080, Point, WholeGeometry, 1, 0},
    {"1920x1080, padded stride, to 511x287", 1920, 1080, 6144, 511, 287, Point},
    {"1280x720 to 512x288", 1280, 720, 3456, 512, 288, Point, WholeGeometry, 1, 0},
    {"1280x720 1:1 in 2 bands", 1280, 720, 3456, 1280, 720, Both, WholeGeometry, 2, 12},
    {"1000x10 1:1", 1000, 10, v210Stride(1000), 1000, 10, Point, WholeGeometry, 1, 0},
    {"1001x7 to 333x5 in 5 bands", 1001, 7, v210Stride(1001), 333, 5, Both, WholeGeometry, 5},
    {"6x1 1:1", 6, 1, 128, 6, 1, Point},
    {"6x1 to 1x1", 6, 1, 16, 1, 1, Both, WholeGeometry, 1, 0},
    {"6x1 up to 500x300", 6, 1, 128, 500, 300, Point, WholeGeometry, 1, 0},
    {"6x1 up to 13x3", 6, 1, 16, 13, 3, Area},
    {"7x3, stride 33", 7, 3, 33, 7, 3, Point, WholeGeometry, 1, 0},
    {"7x3, stride 34", 7, 3, 34, 7, 3, Point},
    {"7x3, stride 35, to 5x2 in 2 bands", 7, 3, 35, 5, 2, Both, WholeGeometry, 2, 0},
    {"37x19, stride 115, to 17x19", 37, 19, 115, 17, 19, Point},
    {"37x19, stride 115, to 17x4", 37, 19, 115, 17, 4, Area},
    {"twice the lines", 12, 8, 128, 12, 8, Point, 128 * 4, 1, 0},
    {"a stride four times too long", 12, 4, 512, 12, 4, Point, 128 * 4, 1, 0},
    {"a line far beyond the end", 12, 1000, 128, 12, 1000, Point, 128 * 4, 1, 0},
    {"the last line cut inside its second group", 12, 4, 128, 12, 4, Point, 128 * 3 + 20, 1, 0},
    {"the last line cut inside its first group", 12, 4, 128, 12, 4, Point, 128 * 3 + 15, 1, 0},
    {"a wide line cut after 10 groups, downscaled", 1920, 2, 5120, 512, 2, Point, 5120 + 160, 1, 0},
    {"an empty buffer", 48, 2, 128, 48, 2, Point, 0, 1, 0},
    {"12x8 with 4 lines in the buffer, to 5x3", 12, 8, 128, 5, 3, Area, 128 * 4},
    {"1920x4 cut inside line 2, to 512x2", 1920, 4, 5120, 512, 2, Area, 5120 + 1000, 2},
    {"1920x1080 to 960x540", 1920, 1080, 5120, 960, 540, Area, WholeGeometry, 3},
    {"1920x1080 to 640x360", 1920, 1080, 5120, 640, 360, Area},
    {"1920x1080 to 480x270", 1920, 1080, 5120, 480, 270, Area, WholeGeometry, 4},
    {"1920x1080 to 160x90", 1920, 1080, 5120, 160, 90, Area},
    {"1920x1080 to 80x45", 1920, 1080, 5120, 80, 45, Area},
    {"1920x1080 to 301x170", 1920, 1080, 5120, 301, 170, Area},
    {"1920x1080 to 309x174", 1920, 1080, 5120, 309, 174, Area},
    {"1920x1080 to 426x240 in 3 bands", 1920, 1080, 5120, 426, 240, Area, WholeGeometry, 3},
    {"1920x1080 to 1280x720", 1920, 1080, 5120, 1280, 720, Area, WholeGeometry, 2},
    {"1920x1080 to 1919x1079", 1920, 1080, 5120, 1919, 1079, Area, WholeGeometry, 3},
    {"1920x1080, stride 5123, to 309x174", 1920, 1080, 5123, 309, 174, Area},
    {"1920x64 to 1919x63", 1920, 64, 5120, 1919, 63, Area},
    {"1920x8 to 384x8 (5 times)", 1920, 8, 5120, 384, 8, Area},
    {"1920x8 to 192x8 (10 times)", 1920, 8, 5120, 192, 8, Area},
    {"1280x720 to 320x180", 1280, 720, 3456, 320, 180, Area, WholeGeometry, 2},
    {"1280x4 to 160x2 (8 times)", 1280, 4, 3456, 160, 2, Area},
    {"18x4, stride 49, to 2x2 (9 times)", 18, 4, 49, 2, 2, Area},
    {"14x3 to 7x3, a group and a third", 14, 3, 48, 7, 3, Area},
    {"9x2, stride 33, to 3x1", 9, 2, 33, 3, 1, Area},
    {"2x1 to 1x1", 2, 1, 16, 1, 1, Area},
    {"1920x4 cut inside line 2, to 480x2", 1920, 4, 5120, 480, 2, Area, 5120 + 1000, 2},
    {"1920x4 cut after 100 groups of line 1, to 320x4", 1920, 4, 5120, 320, 4, Area, 5120 + 1600},
    {"1920x1080 with 500 lines in the buffer, to 960x540", 1920, 1080, 5120, 960, 540, Area, 5120 * 500 + 7, 2},
    {"a one-byte buffer, to 3x2", 12, 4, 128, 3, 2, Area, 1},
    {"1920x64 to 1920x32, lines only", 1920, 64, 5120, 1920, 32, Area},
    {"1920x6 to 480x6, columns only", 1920, 6, 5120, 480, 6, Area},
};

// `size` readable bytes that end where an inaccessible page begins.
class GuardedSource {
public:
    explicit GuardedSource(size_t size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_length = (size + page - 1) / page * page + page;
        void* map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            throw std::runtime_error("mmap");
        }
        m_map = static_cast<uint8_t*>(map);
        mprotect(m_map + m_length - page, page, PROT_NONE);
        m_data = m_map + m_length - page - size;
    }
    ~GuardedSource() { munmap(m_map, m_length); }
    uint8_t* data() const { return m_data; }

private:
    uint8_t* m_map = nullptr;
    size_t m_length = 0;
    uint8_t* m_data = nullptr;
};

// Every case of the table for scaler, on every target and in both byte orders: the source ends at
// an inaccessible page, and expected gives the reference picture for the source's bytes.
template <typename Expected>
void expectTableMatches(Scalers scaler, Expected expected)
{
    for (size_t i = 0; i < DecodeCases.size(); ++i) {
        const DecodeCase& c = DecodeCases[i];
        if ((c.scalers & scaler) == 0) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const size_t bytes = c.srcBytes != WholeGeometry ? c.srcBytes : size_t(c.srcStride) * c.srcHeight;
        const V210CpuGeometry g{c.srcWidth, c.srcHeight, c.srcStride, bytes,
                                c.dstWidth, c.dstHeight, size_t(c.dstWidth) * 4 + c.pitchPadding};
        const std::vector<uint8_t> content = randomBytes(bytes, uint32_t(100 + i));
        GuardedSource source(bytes);
        std::copy(content.begin(), content.end(), source.data());
        const std::vector<uint32_t> want = expected(content, g);
        // The same pixels in B, G, R, A byte order, as a B8G8R8A8 screen takes them.
        std::vector<uint32_t> wantBgra = want;
        for (uint32_t& p : wantBgra) {
            p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        }
        forEachTarget([&] {
            for (const bool bgra : {false, true}) {
                SCOPED_TRACE(bgra ? "B, G, R, A" : "R, G, B, A");
                V210CpuGeometry ordered = g;
                ordered.bgra = bgra;
                V210CpuDecoder decoder;
                ASSERT_TRUE(
                    decoder.configure(ordered, scaler == Area ? V210CpuScaler::Area : V210CpuScaler::Point));
                Output out(ordered);
                for (uint32_t band = 0; band < c.bands; ++band) {
                    const auto [begin, end] = decodeBandRows(g.dstHeight, c.bands, band);
                    decoder.decodeRows(source.data(), out.bytes.data(), begin, end);
                }
                expectRows(out, bgra ? wantBgra : want, 0, g.dstHeight);
            }
        });
    }
}

// Point sampling: the reference runs on the bytes padded out to the whole geometry; groups that are
// not wholly inside the real buffer then turn black.
TEST(V210CpuDecoder, EveryTargetMatchesTheReference)
{
    expectTableMatches(Point, [](const std::vector<uint8_t>& content, const V210CpuGeometry& g) {
        std::vector<uint8_t> padded = content;
        padded.resize(size_t(g.srcStride) * g.srcHeight, 0);
        std::vector<uint32_t> expected = reference(padded.data(), g);
        for (uint32_t dy = 0; dy < g.dstHeight; ++dy) {
            const uint64_t sy = uint64_t(dy) * g.srcHeight / g.dstHeight;
            for (uint32_t dx = 0; dx < g.dstWidth; ++dx) {
                const uint64_t sx = uint64_t(dx) * g.srcWidth / g.dstWidth;
                if (sy * g.srcStride + sx / 6 * 16 + 16 > g.srcBytes) {
                    expected[size_t(dy) * g.dstWidth + dx] = OpaqueBlack;
                }
            }
        }
        return expected;
    });
}

// Area averaging against its reference, which takes the source's real length.
TEST(V210CpuDecoder, AreaMatchesTheReference)
{
    expectTableMatches(Area, [](const std::vector<uint8_t>& content, const V210CpuGeometry& g) {
        std::vector<uint32_t> expected(size_t(g.dstWidth) * g.dstHeight);
        scaleV210AreaToRgba(content.data(), content.size(), g.srcWidth, g.srcHeight, g.srcStride, expected.data(),
                            g.dstWidth, g.dstHeight);
        return expected;
    });
}

// Every 10-bit code in every field and position: random grains rarely hit the clamps' edges and the
// rounding of codes just below the offsets on each lane.
TEST(V210CpuDecoder, EveryCodeInEveryPositionMatchesTheReference)
{
    // Line y holds Y' = Cb = Cr = y in all its twelve fields, so each group position meets each code.
    const uint32_t width = 48;
    const uint32_t height = 1024;
    const uint32_t stride = v210Stride(width);
    std::vector<uint8_t> grain(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t word = y | (y << 10) | (y << 20);
        for (uint32_t w = 0; w < width / 6 * 4; ++w) {
            std::memcpy(grain.data() + size_t(y) * stride + w * 4, &word, 4);
        }
    }
    // Cb and Cr apart from Y': a second picture with the chroma fields reversed.
    std::vector<uint8_t> mixed = grain;
    for (size_t i = 0; i + 4 <= mixed.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, mixed.data() + i, 4);
        word ^= (i / 4 % 3 == 0) ? 0x3FFu : (i / 4 % 3 == 1 ? 0x3FFu << 10 : 0x3FFu << 20);
        std::memcpy(mixed.data() + i, &word, 4);
    }
    const V210CpuGeometry g{width, height, stride, grain.size(), width, height, size_t(width) * 4};
    V210CpuDecoder decoder;
    ASSERT_TRUE(decoder.configure(g));
    forEachTarget([&] {
        for (const std::vector<uint8_t>* picture : {&grain, &mixed}) {
            Output out(g);
            decoder.decodeRows(picture->data(), out.bytes.data(), 0, height);
            expectRows(out, reference(picture->data(), g), 0, height);
        }
    });
}

// A band writes its own rows and no others, and the bands of any split cover the picture once.
TEST(V210CpuDecoder, BandsWriteOnlyTheirRowsAndCoverThePictureOnce)
{
    const V210CpuGeometry g{1280, 720, 3456, 3456u * 720, 301, 97, 301 * 4 + 4};
    const std::vector<uint8_t> grain = randomBytes(g.srcBytes, 5);
    V210CpuDecoder decoder;
    ASSERT_TRUE(decoder.configure(g));
    const std::vector<uint32_t> expected = reference(grain.data(), g);

    {
        SCOPED_TRACE("rows 10 to 33 alone");
        Output out(g);
        decoder.decodeRows(grain.data(), out.bytes.data(), 10, 33);
        expectRows(out, expected, 10, 33);
    }
    {
        SCOPED_TRACE("a range past the last row is clipped");
        Output out(g);
        decoder.decodeRows(grain.data(), out.bytes.data(), 90, 5000);
        expectRows(out, expected, 90, g.dstHeight);
    }
    for (uint32_t bands : {1u, 2u, 3u, 7u, 16u, 96u, 97u}) {
        SCOPED_TRACE("bands " + std::to_string(bands));
        std::vector<int> writes(g.dstHeight, 0);
        uint32_t next = 0;
        Output out(g);
        for (uint32_t band = 0; band < bands; ++band) {
            const auto [begin, end] = decodeBandRows(g.dstHeight, bands, band);
            EXPECT_EQ(begin, next);
            EXPECT_LE(begin, end);
            next = end;
            for (uint32_t row = begin; row < end; ++row) {
                ++writes[row];
            }
            decoder.decodeRows(grain.data(), out.bytes.data(), begin, end);
        }
        EXPECT_EQ(next, g.dstHeight);
        EXPECT_EQ(writes, std::vector<int>(g.dstHeight, 1));
        expectRows(out, expected, 0, g.dstHeight);
    }
}

// The largest sides with every field at 1023 or at 0: the sums and divisions at the ends of their
// ranges, on both passes and every column path (the tile widths of common sources too, whose row
// values divide by a multiply-high, and an odd width, which divides in floats).
TEST(V210CpuDecoder, AreaHoldsAtTheLargestSidesAndCodes)
{
    struct SideCase {
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
    };
    const SideCase cases[] = {
        {8192, 2, 2048, 1}, {8192, 2, 3, 1}, {8192, 3, 8191, 2}, {6, 8192, 3, 1}, {12, 8192, 1, 3},
        {1920, 2, 309, 1},  {1280, 2, 426, 1}, {1919, 2, 301, 1}, {3840, 2, 1279, 1},
    };
    forEachTarget([&] {
        for (const SideCase& c : cases) {
            for (const uint32_t word : {0x3FFFFFFFu, 0u, 0x3FF003FFu}) {
                SCOPED_TRACE(std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight) + " to " +
                             std::to_string(c.dstWidth) + "x" + std::to_string(c.dstHeight) + ", words " +
                             std::to_string(word));
                const uint32_t stride = v210Stride(c.srcWidth);
                std::vector<uint8_t> grain(size_t(stride) * c.srcHeight);
                for (size_t i = 0; i < grain.size(); i += 4) {
                    std::memcpy(grain.data() + i, &word, 4);
                }
                const V210CpuGeometry g{c.srcWidth, c.srcHeight, stride, grain.size(),
                                        c.dstWidth, c.dstHeight, size_t(c.dstWidth) * 4};
                std::vector<uint32_t> expected(size_t(g.dstWidth) * g.dstHeight);
                scaleV210AreaToRgba(grain.data(), grain.size(), g.srcWidth, g.srcHeight, g.srcStride,
                                    expected.data(), g.dstWidth, g.dstHeight);
                V210CpuDecoder decoder;
                ASSERT_TRUE(decoder.configure(g, V210CpuScaler::Area));
                Output out(g);
                decoder.decodeRows(grain.data(), out.bytes.data(), 0, g.dstHeight);
                expectRows(out, expected, 0, g.dstHeight);
            }
        }
    });
}

TEST(V210CpuDecoder, ConfigureRefusesWhatItCannotDecode)
{
    const struct {
        const char* name;
        V210CpuGeometry g;
        bool accepted;
    } cases[] = {
        {"1920x1080 to 512x288", {1920, 1080, 5120, 5529600, 512, 288, 2048}, true},
        {"an empty output", {1920, 1080, 5120, 5529600, 0, 0, 0}, true},
        {"no source width", {0, 1080, 5120, 5529600, 512, 288, 2048}, false},
        {"no source height", {1920, 0, 5120, 5529600, 512, 288, 2048}, false},
        {"a pitch shorter than a row", {1920, 1080, 5120, 5529600, 512, 288, 2047}, false},
        {"a line longer than 2 GiB", {0xFFFFFFF0u, 1, 0xFFFFFFF0u, 0, 4, 1, 16}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V210CpuDecoder decoder;
        EXPECT_EQ(decoder.configure(c.g), c.accepted);
        EXPECT_EQ(decoder.configured(), c.accepted);
    }
    const struct {
        const char* name;
        V210CpuGeometry g;
        bool accepted;
    } areaCases[] = {
        {"8192x8192 to 8192x1", {8192, 8192, 21888, size_t(21888) * 8192, 8192, 1, 8192 * 4}, true},
        {"a source wider than 8192", {8193, 2, 21888, 21888 * 2, 512, 1, 2048}, false},
        {"a source taller than 8192", {1920, 8193, 5120, size_t(5120) * 8193, 512, 288, 2048}, false},
        {"a pitch shorter than a row", {1920, 1080, 5120, 5529600, 512, 288, 2047}, false},
    };
    for (const auto& c : areaCases) {
        SCOPED_TRACE(std::string("area: ") + c.name);
        V210CpuDecoder decoder;
        EXPECT_EQ(decoder.configure(c.g, V210CpuScaler::Area), c.accepted);
    }
    // An unconfigured decoder writes nothing.
    V210CpuDecoder decoder;
    uint8_t out[16];
    std::memset(out, SentinelByte, sizeof(out));
    const uint8_t src[16] = {};
    decoder.decodeRows(src, out, 0, 1);
    EXPECT_EQ(out[0], SentinelByte);
}

} // namespace
