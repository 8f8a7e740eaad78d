// Headless GPU tests of the v210 compute decoder on the first Vulkan device (lavapipe in CI): every
// decoded pixel is compared with the CPU reference of its scaler (convertV210ToRgba for point
// sampling, scaleV210AreaToRgba for area averaging) on the same bytes and sizes.
// The output is read back through a test-owned storage image bound in place of the slot's own
// image (which has no transfer usage), pre-filled with a sentinel that the decoder never produces,
// so a pixel written outside the output rectangle shows up as well as a wrong one.
#include "v210/V210ComputeDecoder.h"
#include "HeadlessVulkan.h"
#include "gpu/VulkanUtils.h"
#include "v210/PixelFormat.h"
#include "v210/V210AreaScale.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Alpha 78 never comes out of the decoder, which always writes 255.
constexpr std::array<uint8_t, 4> SentinelBytes = {12, 34, 56, 78};
constexpr uint32_t Sentinel = 0x4E38220Cu;
constexpr uint32_t OpaqueBlack = 0xFF000000u;

uint32_t v210Stride(uint32_t width) {
    return (width + 47) / 48 * 128;
}

// A storage image the decode can be pointed at and copied from, with a mapped buffer to copy into.
struct Readback {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Geometry {
    uint32_t srcWidth;
    uint32_t srcHeight;
    uint32_t srcStride;
    uint32_t dstWidth;
    uint32_t dstHeight;
};

std::vector<uint8_t> randomPicture(uint32_t stride, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size_t(stride) * height);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = random();
        for (size_t b = 0; b < 4 && i + b < bytes.size(); ++b) {
            bytes[i + b] = uint8_t(word >> (8 * b));
        }
    }
    return bytes;
}

// The eight 75% bars across the width on every line, padding left zero.
std::vector<uint8_t> barsPicture(uint32_t width, uint32_t stride, uint32_t height) {
    std::vector<YCbCr10> line(width);
    for (uint32_t x = 0; x < width; ++x) {
        line[x] = rgbToYCbCr10(bars[uint64_t(x) * 8 / width].rgb75);
    }
    std::vector<uint8_t> bytes(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        encodeV210Line(line.data(), width, bytes.data() + size_t(y) * stride);
    }
    return bytes;
}

// Black and white columns of `period` pixels (half of each white), the finest detail a multiviewer
// must either resolve or turn into its mean.
std::vector<uint8_t> stripesPicture(uint32_t width, uint32_t stride, uint32_t height, uint32_t period) {
    std::vector<YCbCr10> line(width);
    for (uint32_t x = 0; x < width; ++x) {
        line[x] = YCbCr10{x % period < period / 2 ? 940u : 64u, 512, 512};
    }
    std::vector<uint8_t> bytes(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        encodeV210Line(line.data(), width, bytes.data() + size_t(y) * stride);
    }
    return bytes;
}

class V210ComputeDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vk.create({.validation = true, .compute = true, .hostImport = true}); }
    static void TearDownTestSuite() { vk.release(); }

    void SetUp() override {
        ASSERT_TRUE(vk.setupError.empty()) << vk.setupError;
        vk.validationErrors.clear();
    }

    void TearDown() override {
        for (Readback& readback : readbacks) {
            destroyReadback(readback);
        }
        for (const std::string& error : vk.validationErrors) {
            ADD_FAILURE() << "Vulkan validation: " << error;
        }
    }

    Readback& makeReadback(uint32_t width, uint32_t height) {
        Readback& r = readbacks.emplace_back();
        r.width = width;
        r.height = height;
        createImage(
            vk.device, vk.physicalDevice, width, height, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL,
            VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, r.image, r.imageMemory);
        transitionImageLayout(vk.device, vk.commandPool, vk.queue, r.image, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = r.image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(vk.device, &viewInfo, nullptr, &r.view) != VK_SUCCESS) {
            throw std::runtime_error("readback image view");
        }
        const VkDeviceSize bytes = VkDeviceSize(width) * height * 4;
        createBuffer(vk.device, vk.physicalDevice, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, r.buffer,
                     r.bufferMemory);
        if (vkMapMemory(vk.device, r.bufferMemory, 0, bytes, 0, &r.mapped) != VK_SUCCESS) {
            throw std::runtime_error("readback map");
        }
        return r;
    }

    static void destroyReadback(Readback& r) {
        vkDestroyImageView(vk.device, r.view, nullptr);
        vkDestroyImage(vk.device, r.image, nullptr);
        vkFreeMemory(vk.device, r.imageMemory, nullptr);
        vkDestroyBuffer(vk.device, r.buffer, nullptr);
        vkFreeMemory(vk.device, r.bufferMemory, nullptr);
    }

    static void bindReadback(const V210ComputeFeed& feed, const Readback& r) {
        VkDescriptorImageInfo imageInfo{VK_NULL_HANDLE, r.view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = feed.descriptorSet;
        write.dstBinding = 1;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        write.pImageInfo = &imageInfo;
        vkUpdateDescriptorSets(vk.device, 1, &write, 0, nullptr);
    }

    static void imageBarrier(VkCommandBuffer cmd, VkImage image, VkAccessFlags srcAccess,
                             VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                             VkPipelineStageFlags dstStage) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = srcAccess;
        barrier.dstAccessMask = dstAccess;
        barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // Copies the grain into the slot's mapped buffer and runs the frame's path for it (dispatch and
    // the hand-over barrier) into the readback image, cleared to the sentinel first. Returns every
    // pixel of the readback image.
    static std::vector<uint32_t> decode(const V210ComputeDecoder& decoder, const V210ComputeFeed& feed,
                                        const std::vector<uint8_t>& grain, const Geometry& g, const Readback& r,
                                        V210Scaler scaler) {
        std::memcpy(feed.input.mapped(), grain.data(), grain.size());
        return decodeInput(decoder, feed, g, r, scaler);
    }

    // The same for whatever input the feed's set is bound to.
    static std::vector<uint32_t> decodeInput(const V210ComputeDecoder& decoder, const V210ComputeFeed& feed,
                                             const Geometry& g, const Readback& r, V210Scaler scaler) {
        bindReadback(feed, r);

        VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
        VkClearColorValue clear{};
        for (int c = 0; c < 4; ++c) {
            clear.float32[c] = float(SentinelBytes[c]) / 255.0f;
        }
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL, &clear, 1, &range);
        imageBarrier(cmd, r.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);

        decoder.recordDecode(cmd, feed, g.srcWidth, g.srcHeight, g.srcStride, g.dstWidth, g.dstHeight,
                             scaler);
        decoder.recordOutputReadyForSampling(cmd, feed);

        imageBarrier(cmd, r.image, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {r.width, r.height, 1};
        vkCmdCopyImageToBuffer(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL, r.buffer, 1, &region);
        VkBufferMemoryBarrier toHost{};
        toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.buffer = r.buffer;
        toHost.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                             1, &toHost, 0, nullptr);
        endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);

        std::vector<uint32_t> pixels(size_t(r.width) * r.height);
        std::memcpy(pixels.data(), r.mapped, pixels.size() * sizeof(uint32_t));
        return pixels;
    }

    // Inside dstWidth x dstHeight every pixel must equal `expected`, outside it the sentinel must
    // survive. Reports the first few differences with their coordinates.
    static void expectImage(const std::vector<uint32_t>& actual, const Readback& r, const Geometry& g,
                            const std::vector<uint32_t>& expected) {
        size_t mismatches = 0;
        for (uint32_t y = 0; y < r.height; ++y) {
            for (uint32_t x = 0; x < r.width; ++x) {
                const bool inside = x < g.dstWidth && y < g.dstHeight;
                const uint32_t want = inside ? expected[size_t(y) * g.dstWidth + x] : Sentinel;
                const uint32_t got = actual[size_t(y) * r.width + x];
                if (got != want && ++mismatches <= 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") " << (inside ? "inside" : "outside")
                                  << ": got 0x" << std::hex << got << ", want 0x" << want << std::dec;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }

    // The area reference reads black past the grain's bytes, as the shader does past its buffer.
    static std::vector<uint32_t> reference(const std::vector<uint8_t>& grain, const Geometry& g,
                                           V210Scaler scaler = V210Scaler::Point) {
        std::vector<uint32_t> rgba(size_t(g.dstWidth) * g.dstHeight);
        if (scaler == V210Scaler::Area) {
            scaleV210AreaToRgba(grain.data(), grain.size(), g.srcWidth, g.srcHeight, g.srcStride, rgba.data(),
                                g.dstWidth, g.dstHeight);
        } else {
            convertV210ToRgba(grain.data(), g.srcWidth, g.srcHeight, g.srcStride, rgba.data(), g.dstWidth,
                              g.dstHeight);
        }
        return rgba;
    }

    static HeadlessVulkanDevice vk;
    std::deque<Readback> readbacks; // stable references while more are added
};

HeadlessVulkanDevice V210ComputeDecoderTest::vk;

enum class Content { Random, Bars, Stripes2, Stripes4 };

struct DecodeCase {
    const char* name;
    Geometry geometry;
    Content content;
    V210Scaler scaler = V210Scaler::Point;
};

constexpr V210Scaler Area = V210Scaler::Area;

// Real strides of 1920 and 1280 lines, a width that leaves a partial last group, the smallest
// picture, scaling down, up and 1:1, output sizes on and off the 16 x 16 work-group grid, and strides
// that put groups off 32-bit word boundaries.
const std::vector<DecodeCase> DecodeCases = {
    {"1920x1080 random to 512x288", {1920, 1080, 5120, 512, 288}, Content::Random},
    {"1920x1080 bars to 512x288", {1920, 1080, 5120, 512, 288}, Content::Bars},
    {"1920x1080 random to 500x300", {1920, 1080, 5120, 500, 300}, Content::Random},
    {"1280x720 random to 512x288", {1280, 720, 3456, 512, 288}, Content::Random},
    {"1280x720 bars to 500x300", {1280, 720, 3456, 500, 300}, Content::Bars},
    {"1280x720 random 1:1", {1280, 720, 3456, 1280, 720}, Content::Random},
    {"1000x10 random 1:1", {1000, 10, v210Stride(1000), 1000, 10}, Content::Random},
    {"1000x10 bars to 500x300", {1000, 10, v210Stride(1000), 500, 300}, Content::Bars},
    {"1000x10 random to 512x288", {1000, 10, v210Stride(1000), 512, 288}, Content::Random},
    {"6x1 random 1:1", {6, 1, 128, 6, 1}, Content::Random},
    {"6x1 random to 500x300", {6, 1, 128, 500, 300}, Content::Random},
    {"7x3 random, stride 33", {7, 3, 33, 7, 3}, Content::Random},
    {"7x3 random, stride 34", {7, 3, 34, 7, 3}, Content::Random},
    {"7x3 random, stride 35", {7, 3, 35, 7, 3}, Content::Random},
    // Area averaging: the tile sizes of a 1080p flow from full screen to a 4x4 grid and odd ones,
    // strong reductions, partial groups and unaligned strides, and a magnification that blends
    // neighbours.
    {"area 1920x1080 random 1:1", {1920, 1080, 5120, 1920, 1080}, Content::Random, Area},
    {"area 1920x1080 random to 512x288", {1920, 1080, 5120, 512, 288}, Content::Random, Area},
    {"area 1920x1080 random to 301x167", {1920, 1080, 5120, 301, 167}, Content::Random, Area},
    {"area 1920x1080 random to 100x50", {1920, 1080, 5120, 100, 50}, Content::Random, Area},
    {"area 1920x1080 random to 37x9", {1920, 1080, 5120, 37, 9}, Content::Random, Area},
    {"area 1280x720 bars to 500x300", {1280, 720, 3456, 500, 300}, Content::Bars, Area},
    {"area 1000x10 random to 333x7", {1000, 10, v210Stride(1000), 333, 7}, Content::Random, Area},
    {"area 7x3 random, stride 33, to 3x2", {7, 3, 33, 3, 2}, Content::Random, Area},
    {"area 7x3 random, stride 34, 1:1", {7, 3, 34, 7, 3}, Content::Random, Area},
    {"area 7x3 random, stride 35, to 5x1", {7, 3, 35, 5, 1}, Content::Random, Area},
    {"area 13x4 random, stride 36, to 6x3", {13, 4, 36, 6, 3}, Content::Random, Area},
    {"area 6x1 random to 50x30", {6, 1, 128, 50, 30}, Content::Random, Area},
    // Footprints of 512 and 205 pixels across.
    {"area 8192x5 random to 16x2", {8192, 5, v210Stride(8192), 16, 2}, Content::Random, Area},
    {"area 8192x5 random to 40x3", {8192, 5, v210Stride(8192), 40, 3}, Content::Random, Area},
    // Footprints of 2731 and 8192 lines down, the longest the column sums take.
    {"area 12x8192 random to 5x3", {12, 8192, v210Stride(12), 5, 3}, Content::Random, Area},
    {"area 7x8192 random, stride 35, to 3x1", {7, 8192, 35, 3, 1}, Content::Random, Area},
    // Stripes of period 2 and 4 at full screen, half, a 4x4 tile, 320x180 and an odd size, both modes.
    {"area stripes 2 1:1", {1920, 1080, 5120, 1920, 1080}, Content::Stripes2, Area},
    {"area stripes 2 to 960x540", {1920, 1080, 5120, 960, 540}, Content::Stripes2, Area},
    {"area stripes 2 to 480x270", {1920, 1080, 5120, 480, 270}, Content::Stripes2, Area},
    {"area stripes 2 to 320x180", {1920, 1080, 5120, 320, 180}, Content::Stripes2, Area},
    {"area stripes 2 to 301x167", {1920, 1080, 5120, 301, 167}, Content::Stripes2, Area},
    {"area stripes 4 1:1", {1920, 1080, 5120, 1920, 1080}, Content::Stripes4, Area},
    {"area stripes 4 to 960x540", {1920, 1080, 5120, 960, 540}, Content::Stripes4, Area},
    {"area stripes 4 to 480x270", {1920, 1080, 5120, 480, 270}, Content::Stripes4, Area},
    {"area stripes 4 to 320x180", {1920, 1080, 5120, 320, 180}, Content::Stripes4, Area},
    {"area stripes 4 to 301x167", {1920, 1080, 5120, 301, 167}, Content::Stripes4, Area},
    {"point stripes 2 1:1", {1920, 1080, 5120, 1920, 1080}, Content::Stripes2},
    {"point stripes 2 to 960x540", {1920, 1080, 5120, 960, 540}, Content::Stripes2},
    {"point stripes 4 to 480x270", {1920, 1080, 5120, 480, 270}, Content::Stripes4},
    {"point stripes 4 to 320x180", {1920, 1080, 5120, 320, 180}, Content::Stripes4},
    {"point stripes 4 to 301x167", {1920, 1080, 5120, 301, 167}, Content::Stripes4},
};

TEST_F(V210ComputeDecoderTest, EveryPixelMatchesTheCpuReference) {
    V210ComputeDecoder decoder;
    decoder.init(vk.device, 512, 288);

    // Which 8-bit levels went through the float store, per channel: all 256 must round-trip exactly.
    std::array<std::array<bool, 256>, 3> levelSeen{};
    for (uint32_t i = 0; i < DecodeCases.size(); ++i) {
        const DecodeCase& c = DecodeCases[i];
        const Geometry& g = c.geometry;
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> grain =
            c.content == Content::Random ? randomPicture(g.srcStride, g.srcHeight, 1000 + i)
            : c.content == Content::Bars ? barsPicture(g.srcWidth, g.srcStride, g.srcHeight)
            : stripesPicture(g.srcWidth, g.srcStride, g.srcHeight, c.content == Content::Stripes2 ? 2 : 4);

        V210ComputeFeed feed;
        decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, g.srcWidth, g.srcHeight,
                                    g.srcStride, g.dstWidth, g.dstHeight, feed);
        EXPECT_EQ(feed.srcWidth, g.srcWidth);
        EXPECT_EQ(feed.srcHeight, g.srcHeight);
        EXPECT_EQ(feed.srcStride, g.srcStride);
        ASSERT_NE(feed.input.mapped(), nullptr);
        ASSERT_NE(feed.descriptorSet, VK_NULL_HANDLE);

        // A margin on both sides of the output rectangle catches stray stores of partial work groups.
        const Readback& r = makeReadback(g.dstWidth + 21, g.dstHeight + 19);
        const std::vector<uint32_t> expected = reference(grain, g, c.scaler);
        expectImage(decode(decoder, feed, grain, g, r, c.scaler), r, g, expected);
        for (uint32_t pixel : expected) {
            for (int ch = 0; ch < 3; ++ch) {
                levelSeen[ch][(pixel >> (8 * ch)) & 0xFF] = true;
            }
        }
        decoder.destroyFeedResources(feed);
    }
    for (int ch = 0; ch < 3; ++ch) {
        for (int level = 0; level < 256; ++level) {
            EXPECT_TRUE(levelSeen[ch][level]) << "channel " << ch << " level " << level << " never decoded";
        }
    }
    decoder.destroy();
}

// A geometry that reaches past the slot's buffer must never read beyond it: lines that are not in
// the buffer come out black, the ones that are still decode exactly. Area averaging blends the
// missing lines in as black, as its reference does past the grain's bytes.
TEST_F(V210ComputeDecoderTest, GeometryBeyondTheBufferReadsNothingOutsideIt) {
    struct BoundsCase {
        const char* name;
        Geometry passed;
        uint32_t linesInBuffer; // output lines (1:1) whose source line lies in the buffer
    };
    const Geometry created{12, 4, 128, 12, 4};
    const std::vector<BoundsCase> cases = {
        {"twice the lines", {12, 8, 128, 12, 8}, 4},
        {"a stride four times too long", {12, 4, 512, 12, 4}, 1},
        {"a line far beyond the end", {12, 1000, 128, 12, 1000}, 4},
    };

    V210ComputeDecoder decoder;
    decoder.init(vk.device, 512, 288);
    V210ComputeFeed feed;
    decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, created.srcWidth,
                                created.srcHeight, created.srcStride, created.dstWidth, created.dstHeight,
                                feed);
    const std::vector<uint8_t> grain = randomPicture(created.srcStride, created.srcHeight, 7);

    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Geometry& g = c.passed;
        std::vector<uint32_t> expected(size_t(g.dstWidth) * g.dstHeight, OpaqueBlack);
        // Only the first linesInBuffer lines fit; decode them from a buffer that holds just those.
        std::vector<uint8_t> fitting(
            grain.begin(), grain.begin() + size_t(g.srcStride) * (c.linesInBuffer - 1) + created.srcStride);
        fitting.resize(size_t(g.srcStride) * c.linesInBuffer, 0);
        const Geometry fittingGeometry{g.srcWidth, c.linesInBuffer, g.srcStride, g.dstWidth, c.linesInBuffer};
        const std::vector<uint32_t> inside = reference(fitting, fittingGeometry);
        std::copy(inside.begin(), inside.end(), expected.begin());

        const Readback& r = makeReadback(g.dstWidth + 3, g.dstHeight + 3);
        expectImage(decode(decoder, feed, grain, g, r, V210Scaler::Point), r, g, expected);

        for (const Geometry& area : {g, Geometry{g.srcWidth, g.srcHeight, g.srcStride, 5, 3}}) {
            SCOPED_TRACE("area to " + std::to_string(area.dstWidth) + "x" + std::to_string(area.dstHeight));
            const Readback& ra = makeReadback(area.dstWidth + 3, area.dstHeight + 3);
            expectImage(decode(decoder, feed, grain, area, ra, V210Scaler::Area), ra, area,
                        reference(grain, area, V210Scaler::Area));
        }
    }
    decoder.destroyFeedResources(feed);
    decoder.destroy();
}

// A grain read in place: page-aligned host memory laid out like a flow's ring (three slots),
// imported once, with the dispatch pointed at the middle slot, decodes exactly like a copied grain.
// Memory that is not aligned to the device's import granularity is refused, so the caller copies.
TEST_F(V210ComputeDecoderTest, AGrainReadInPlaceFromImportedHostMemoryMatchesTheReference) {
    if (!vk.importsHostMemory) {
        GTEST_SKIP() << "the device cannot import host memory";
    }
    const Geometry g{1920, 1080, 5120, 633, 356};
    const size_t grainBytes = size_t(g.srcStride) * g.srcHeight;
    const size_t slotStride = (grainBytes + 4095) / 4096 * 4096;
    void* mapping =
        ::mmap(nullptr, 3 * slotStride, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* ring = static_cast<uint8_t*>(mapping);
    const std::vector<uint8_t> grain = randomPicture(g.srcStride, g.srcHeight, 11);
    for (int slot = 0; slot < 3; ++slot) {
        const std::vector<uint8_t> bytes =
            slot == 1 ? grain : randomPicture(g.srcStride, g.srcHeight, 20 + slot);
        std::memcpy(ring + slot * slotStride, bytes.data(), bytes.size());
    }

    V210ComputeDecoder decoder;
    decoder.init(vk.device, 512, 288, true);
    V210HostImport import;
    EXPECT_FALSE(decoder.importHostMemory(vk.physicalDevice, ring + 16, 2 * slotStride, import));
    EXPECT_FALSE(decoder.importHostMemory(vk.physicalDevice, ring, slotStride + 16, import));
    ASSERT_TRUE(decoder.importHostMemory(vk.physicalDevice, ring, 3 * slotStride, import));
    V210ComputeFeed feed;
    decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, g.srcWidth, g.srcHeight,
                                g.srcStride, g.dstWidth, g.dstHeight, feed, false);
    EXPECT_EQ(feed.input.buffer(), VK_NULL_HANDLE);
    decoder.bindInput(feed, import.buffer, slotStride, grainBytes);
    for (const V210Scaler scaler : {V210Scaler::Point, V210Scaler::Area}) {
        SCOPED_TRACE(scaler == V210Scaler::Point ? "point" : "area");
        const Readback& r = makeReadback(g.dstWidth + 3, g.dstHeight + 3);
        expectImage(decodeInput(decoder, feed, g, r, scaler), r, g, reference(grain, g, scaler));
    }
    decoder.destroyFeedResources(feed);
    decoder.destroyHostImport(import);
    decoder.destroy();
    ::munmap(mapping, 3 * slotStride);
}

// Sizes past 8192 would overflow the area sums (and stretch the footprint loops without end), so
// such a geometry decodes to black rather than to garbage or a stalled queue.
TEST_F(V210ComputeDecoderTest, AreaDecodeBeyond8192IsBlack) {
    const Geometry g{8196, 2, v210Stride(8196), 7, 2};
    V210ComputeDecoder decoder;
    decoder.init(vk.device, 512, 288);
    V210ComputeFeed feed;
    decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, g.srcWidth, g.srcHeight,
                                g.srcStride, g.dstWidth, g.dstHeight, feed);
    const std::vector<uint8_t> grain = stripesPicture(g.srcWidth, g.srcStride, g.srcHeight, 2);
    const Readback& r = makeReadback(g.dstWidth + 2, g.dstHeight + 2);
    expectImage(decode(decoder, feed, grain, g, r, V210Scaler::Area), r, g,
                std::vector<uint32_t>(size_t(g.dstWidth) * g.dstHeight, OpaqueBlack));
    decoder.destroyFeedResources(feed);
    decoder.destroy();
}

// Two feeds: each gets its own set, and each dispatch decodes its own feed's buffer.
TEST_F(V210ComputeDecoderTest, EachSlotDecodesThroughItsOwnSet) {
    V210ComputeDecoder decoder;
    decoder.init(vk.device, 512, 288);
    const Geometry g{1280, 720, 3456, 512, 288};
    V210ComputeFeed feeds[2];
    std::vector<uint8_t> grains[2];
    for (int k = 0; k < 2; ++k) {
        decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, g.srcWidth,
                                    g.srcHeight, g.srcStride, g.dstWidth, g.dstHeight, feeds[k]);
        grains[k] = randomPicture(g.srcStride, g.srcHeight, 50 + k);
    }
    EXPECT_NE(feeds[0].descriptorSet, VK_NULL_HANDLE);
    EXPECT_NE(feeds[1].descriptorSet, VK_NULL_HANDLE);
    EXPECT_NE(feeds[0].descriptorSet, feeds[1].descriptorSet);

    // The frame's path into the slots' own images, which cannot be read back: validation checks
    // their usage and layout against the descriptors at submission.
    VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
    for (int k = 0; k < 2; ++k) {
        std::memcpy(feeds[k].input.mapped(), grains[k].data(), grains[k].size());
        decoder.recordDecode(cmd, feeds[k], g.srcWidth, g.srcHeight, g.srcStride, g.dstWidth, g.dstHeight);
        decoder.recordOutputReadyForSampling(cmd, feeds[k]);
    }
    endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);

    const Readback& r0 = makeReadback(g.dstWidth, g.dstHeight);
    const Readback& r7 = makeReadback(g.dstWidth, g.dstHeight);
    const std::vector<uint32_t> out0 = decode(decoder, feeds[0], grains[0], g, r0, V210Scaler::Point);
    const std::vector<uint32_t> out7 = decode(decoder, feeds[1], grains[1], g, r7, V210Scaler::Point);
    {
        SCOPED_TRACE("first feed");
        expectImage(out0, r0, g, reference(grains[0], g));
    }
    {
        SCOPED_TRACE("second feed");
        expectImage(out7, r7, g, reference(grains[1], g));
    }
    decoder.destroyFeedResources(feeds[0]);
    decoder.destroyFeedResources(feeds[1]);
    decoder.destroy();
}

// Before init there is no device: both releases must return without touching any handle.
TEST(V210ComputeDecoderWithoutDevice, ReleasesDoNothing) {
    V210ComputeDecoder decoder;
    V210ComputeFeed feed;
    decoder.destroyFeedResources(feed);
    decoder.destroy();
    EXPECT_FALSE(feed.input);
    EXPECT_FALSE(feed.output);
}

} // namespace
