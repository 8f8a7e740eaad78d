// Feed textures drawn through the real tile pipeline into an offscreen target and read back: what a
// feed produced must come out of the tile unchanged, at start-up and after a per-frame upload.
#include "HeadlessVulkan.h"

#include "gpu/FeedTexture.h"
#include "gpu/RenderPipeline.h"
#include "gpu/TileLayout.h"
#include "gpu/VulkanUtils.h"
#include "v210/PixelFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Feed frames and the target share this size, so a full-target quad maps one texel to one pixel
// and the results can be compared exactly.
constexpr uint32_t Width = 512;
constexpr uint32_t Height = 288;
constexpr VkDeviceSize ImageSize = VkDeviceSize{Width} * Height * 4;
// Coherent memory lets the mapped pointers be used with plain memcpy, without explicit flush or
// invalidate calls.
constexpr VkMemoryPropertyFlags HostFlags =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Builds a frame whose channels vary by position and wrap at 256. With seed 0, pixel (300, 2) is
// red 44, green 6, blue 46; the seed shifts all three, so frames with different seeds below 256
// differ at every pixel.
VideoFrame patternFrame(uint32_t seed) {
    VideoFrame frame;
    frame.width = Width;
    frame.height = Height;
    frame.pixels.resize(size_t{Width} * Height);
    for (uint32_t y = 0; y < Height; ++y) {
        for (uint32_t x = 0; x < Width; ++x) {
            frame.pixels[x + y * Width] = packRgba8(RgbColor{static_cast<uint8_t>(x + seed), static_cast<uint8_t>(y * 3 + seed),
                                                    static_cast<uint8_t>((x ^ y) + seed)});
        }
    }
    return frame;
}

// An offscreen colour target of the feed size, drawn with the tile pipeline and read back.
class FeedTextureDraw : public HeadlessVulkan {
protected:
    void SetUp() override {
        HeadlessVulkan::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be tested here before the device is used.
        if (HasFatalFailure()) {
            return;
        }
        // The format must match the target image and its view. UNORM applies no sRGB conversion,
        // which would alter the bytes being compared.
        pipeline = std::make_unique<RenderPipeline>(device, VK_FORMAT_R8G8B8A8_UNORM);
        createImage(device, physicalDevice, Width, Height, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL,
                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                    VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, target, targetMemory);
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = target;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(device, &viewInfo, nullptr, &targetView), VK_SUCCESS);
        VkFramebufferCreateInfo fbInfo{};
        fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        // The framebuffer has to be compatible with the render pass that draw begins, so it is
        // built from the pipeline's own.
        fbInfo.renderPass = pipeline->renderPass();
        fbInfo.attachmentCount = 1;
        fbInfo.pAttachments = &targetView;
        fbInfo.width = Width;
        fbInfo.height = Height;
        fbInfo.layers = 1;
        ASSERT_EQ(vkCreateFramebuffer(device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);

        // Room for one quad as two triangles. Both this buffer and the readback buffer stay mapped
        // until their memory is freed.
        createBuffer(device, physicalDevice, 6 * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, HostFlags,
                     vertexBuffer, vertexMemory);
        vkMapMemory(device, vertexMemory, 0, 6 * sizeof(Vertex), 0, &vertexData);
        createBuffer(device, physicalDevice, ImageSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT, HostFlags, readBuffer,
                     readMemory);
        vkMapMemory(device, readMemory, 0, ImageSize, 0, &readData);

        // The pool holds a single set with one sampler, so a test can have just one texture bound
        // through the fixture at a time.
        VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &poolSize;
        ASSERT_EQ(vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool), VK_SUCCESS);
        const VkDescriptorSetLayout layout = pipeline->descriptorSetLayout();
        VkDescriptorSetAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocInfo.descriptorPool = descriptorPool;
        allocInfo.descriptorSetCount = 1;
        allocInfo.pSetLayouts = &layout;
        ASSERT_EQ(vkAllocateDescriptorSets(device, &allocInfo, &descriptorSet), VK_SUCCESS);
    }

    // Also cleans up after a partial SetUp: handles that were never created are still
    // VK_NULL_HANDLE, which the Vulkan destroy and free calls ignore.
    void TearDown() override {
        if (device != VK_NULL_HANDLE) {
            // Nothing may be destroyed while the GPU could still be using it.
            vkDeviceWaitIdle(device);
            // Destroying the pool also frees descriptorSet, so the set needs no call of its own.
            vkDestroyDescriptorPool(device, descriptorPool, nullptr);
            vkDestroyBuffer(device, readBuffer, nullptr);
            vkFreeMemory(device, readMemory, nullptr);
            vkDestroyBuffer(device, vertexBuffer, nullptr);
            vkFreeMemory(device, vertexMemory, nullptr);
            // Framebuffer, view, image, memory: each object goes before the one it refers to.
            vkDestroyFramebuffer(device, framebuffer, nullptr);
            vkDestroyImageView(device, targetView, nullptr);
            vkDestroyImage(device, target, nullptr);
            vkFreeMemory(device, targetMemory, nullptr);
            if (pipeline) {
                // Has to come before the base TearDown, while the device is still there.
                pipeline->release();
            }
        }
        HeadlessVulkan::TearDown();
    }

    // Records uploadCommands (may be empty), then draws quad with texture's set, in one submission
    // like the frame loop; returns the target's pixels.
    std::vector<uint32_t> draw(const std::vector<Vertex>& quad, const FeedTexture& texture,
                               const FeedTexture* upload = nullptr) {
        // The quad must hold exactly six vertices: the buffer has no room for more, and the draw
        // below reads six.
        std::memcpy(vertexData, quad.data(), quad.size() * sizeof(Vertex));
        VkCommandBuffer cmd = beginSingleTimeCommands(device, commandPool);
        // Recorded ahead of the render pass because copies into an image are not allowed inside
        // one. The draw that follows then samples the new pixels.
        if (upload != nullptr) {
            recordFeedTextureUpload(cmd, *upload, Width, Height);
        }
        VkClearValue clear{};
        // Opaque black is what remains wherever the quad draws nothing; the culling test relies on
        // it.
        clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        VkRenderPassBeginInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        passInfo.renderPass = pipeline->renderPass();
        passInfo.framebuffer = framebuffer;
        passInfo.renderArea = {{0, 0}, {Width, Height}};
        passInfo.clearValueCount = 1;
        passInfo.pClearValues = &clear;
        vkCmdBeginRenderPass(cmd, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->graphicsPipeline());
        VkViewport viewport{0.0f, 0.0f, float(Width), float(Height), 0.0f, 1.0f};
        VkRect2D scissor{{0, 0}, {Width, Height}};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer, &offset);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipelineLayout(), 0, 1,
                                &texture.descriptorSet, 0, nullptr);
        vkCmdDraw(cmd, 6, 1, 0, 0);
        vkCmdEndRenderPass(cmd);

        // Makes the copy wait for the colour writes and moves the target to the layout the copy
        // needs. The old layout must be the one the render pass leaves the image in, or its
        // contents may be lost.
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = target;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             0, nullptr, 0, nullptr, 1, &barrier);
        // Row length and image height stay 0, which means tightly packed rows, so the buffer has
        // the same layout as the pixel vector.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {Width, Height, 1};
        vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBuffer, 1, &region);
        endSingleTimeCommands(device, commandPool, queue, cmd);

        std::vector<uint32_t> pixels(size_t{Width} * Height);
        // Valid only once the GPU has finished, so this relies on endSingleTimeCommands returning
        // after the submission completes.
        std::memcpy(pixels.data(), readData, ImageSize);
        return pixels;
    }

    // Yields a single number, so a broken frame gives one failure message instead of up to 147456.
    // want must be at least as long as got.
    static size_t countMismatches(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
        size_t mismatches = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            mismatches += got[i] != want[i] ? 1 : 0;
        }
        return mismatches;
    }

    std::unique_ptr<RenderPipeline> pipeline;
    VkImage target = VK_NULL_HANDLE;
    VkDeviceMemory targetMemory = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkBuffer vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory vertexMemory = VK_NULL_HANDLE;
    void* vertexData = nullptr;
    VkBuffer readBuffer = VK_NULL_HANDLE;
    VkDeviceMemory readMemory = VK_NULL_HANDLE;
    void* readData = nullptr;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    // Owned by the pool; each test lends it to its texture before drawing.
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE;
};

TEST_F(FeedTextureDraw, InitialFrameAndUploadReachTheTileUnchanged) {
    const VideoFrame first = patternFrame(0);
    FeedTexture texture;
    // Creation has to upload the frame by itself: the first draw below passes no upload, yet
    // expects these pixels.
    createFeedTexture(device, physicalDevice, commandPool, queue, first, ImageSize, texture);
    // Set before the update call, which receives only the texture and so must find the set there.
    // draw binds it from the same field.
    texture.descriptorSet = descriptorSet;
    updateFeedDescriptorSet(device, texture);

    // One tile with zero for both float arguments covers the whole target.
    const std::vector<Vertex> fullQuad = makeGridLayout(1, 1, 0.0f, 0.0f);
    EXPECT_EQ(countMismatches(draw(fullQuad, texture), first.pixels), 0u) << "initial frame";

    const VideoFrame second = patternFrame(101);
    // This fills only the staging memory. The image changes when draw is given the texture as its
    // upload argument, so leaving that out would show the first frame again.
    copyFrameToFeedTextureStaging(second, ImageSize, texture);
    EXPECT_EQ(countMismatches(draw(fullQuad, texture, &texture), second.pixels), 0u) << "uploaded frame";

    // Tests free their own texture, since the fixture's TearDown does not know about it.
    destroyFeedTexture(device, texture);
}

TEST_F(FeedTextureDraw, CounterClockwiseQuadIsCulled) {
    const VideoFrame frame = patternFrame(7);
    FeedTexture texture;
    createFeedTexture(device, physicalDevice, commandPool, queue, frame, ImageSize, texture);
    texture.descriptorSet = descriptorSet;
    updateFeedDescriptorSet(device, texture);

    std::vector<Vertex> mirrored = makeGridLayout(1, 1, 0.0f, 0.0f);
    // Only positions are flipped, so the quad still covers the whole target; a black result
    // therefore comes from culling and not from geometry that lies off screen.
    for (Vertex& v : mirrored) { // a y flip reverses the winding on screen
        v.pos[1] = -v.pos[1];
    }
    // Equals the clear colour used in draw, meaning no pixel of the quad was written.
    const std::vector<uint32_t> black(size_t{Width} * Height, packRgba8(RgbColor{0, 0, 0}));
    EXPECT_EQ(countMismatches(draw(mirrored, texture), black), 0u);

    destroyFeedTexture(device, texture);
}

TEST_F(FeedTextureDraw, ShortFrameIsNotReadPastItsEnd) {
    VideoFrame shortFrame = patternFrame(3);
    // Width and height still claim 512 x 288, but only 5120 pixels are present, so the copy has to
    // be bounded by the vector's size.
    shortFrame.pixels.resize(Width * 10); // ten rows only
    FeedTexture texture;
    createFeedTexture(device, physicalDevice, commandPool, queue, shortFrame, ImageSize, texture);
    texture.descriptorSet = descriptorSet;
    updateFeedDescriptorSet(device, texture);

    // Missing rows must arrive as all-zero texels. Their alpha of 0 differs from the clear
    // colour's alpha of 1, so an undrawn target would not pass.
    std::vector<uint32_t> want(size_t{Width} * Height, 0u);
    std::memcpy(want.data(), shortFrame.pixels.data(), shortFrame.pixels.size() * 4);
    EXPECT_EQ(countMismatches(draw(makeGridLayout(1, 1, 0.0f, 0.0f), texture), want), 0u);

    destroyFeedTexture(device, texture);
}

}  // namespace
