/*
 * Checks the Vulkan helper functions against a real device: loading and validating shaders,
 * choosing memory types, changing image layouts, and copying a buffer into an image. The device
 * tests take their device, queue and command pool from the HeadlessVulkan fixture, while the
 * shader validation test needs no device. Failures are compared by exact message, through a small
 * wrapper that turns a thrown error into text. Images, buffers and memory made by a test are
 * destroyed by that test, the resource before the memory bound to it.
 */
#include "HeadlessVulkan.h"

#include "gpu/VulkanUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns a throwing call into a string, so one comparison covers both success and the exact
// message. Only std::runtime_error and its subclasses are caught; another exception type escapes
// and fails the test. The callable's return value is dropped.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

using VulkanUtils = HeadlessVulkan;

// The shaders travel inside the program: each one the viewer and the decoder ask for is there and
// becomes a module on the device, and a name it was built without is refused by that name.
TEST_F(VulkanUtils, BuiltInShadersLoadByNameAndAnUnknownNameIsNamed) {
    for (const char* name : {"textured.vert.spv", "textured.frag.spv", "v210_decode.comp.spv"}) {
        const ShaderCode code = loadShader(name);
        // Vulkan takes the code as 32-bit words but its size in bytes, so the two fields have to
        // describe the same length.
        EXPECT_EQ(code.byteSize, code.words.size() * sizeof(uint32_t)) << name;
        const VkShaderModule module = createShaderModule(device, code);
        EXPECT_NE(module, VK_NULL_HANDLE) << name;
        vkDestroyShaderModule(device, module, nullptr);
    }
    // The name lacks the .spv ending of the entry loaded above, which shows that the lookup wants
    // the exact name and adds no suffix.
    EXPECT_EQ(errorOf([] { loadShader("textured.vert"); }), "Shader textured.vert is not built into this program");
}

TEST(ShaderValidation, RefusesWhatIsNotASpirvModuleAndSaysWhy) {
    // Five words, 20 bytes, is the length of a SPIR-V header and the shortest input accepted here.
    const std::vector<uint32_t> header{0x07230203, 0x00010500, 0, 1, 0};
    // The byte size is kept apart from the words so that a case can make the two disagree.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        size_t byteSize;
        const char* problem; // nullptr: accepted
    };
    // The expected messages also fix the order of the checks. At 19 bytes the input is both
    // shorter than the header and not whole words, and the word-size message must win. 24 bytes is
    // a multiple of four, yet it is refused because the five words hold only 20.
    const Case cases[] = {
        {"a bare header", header, 20, nullptr},
        {"empty", {}, 0, "it is shorter than a module header"},
        {"four words", {0x07230203, 0x00010500, 0, 1}, 16, "it is shorter than a module header"},
        {"a partial word", header, 19, "its size is not a whole number of 32-bit words"},
        {"a size beyond the words", header, 24, "its size is not a whole number of 32-bit words"},
        {"byte-swapped magic", {0x03022307, 0x00010500, 0, 1, 0}, 20,
         "it does not start with the SPIR-V magic number"},
    };
    for (const Case& c : cases) {
        const ShaderCode code{c.words, c.byteSize};
        const std::string expected =
            c.problem == nullptr ? "(no error)" : std::string("Shader x.spv is not valid SPIR-V: ") + c.problem;
        EXPECT_EQ(errorOf([&] { validateShaderCode(code, "x.spv"); }), expected) << c.what;
    }
}


TEST_F(VulkanUtils, FindMemoryTypeTakesTheFirstMatchingAllowedType) {
    const VkPhysicalDeviceMemoryProperties props = memoryProperties();
    const VkMemoryPropertyFlags hostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // UINT32_MAX stands for "not found" and also ends the loop, so the lowest matching index is
    // kept.
    uint32_t expected = UINT32_MAX;
    for (uint32_t i = 0; i < props.memoryTypeCount && expected == UINT32_MAX; ++i) {
        // Comparing with the whole mask demands both flags; a plain non-zero test would accept a
        // type that has just one of them.
        if ((props.memoryTypes[i].propertyFlags & hostFlags) == hostFlags) {
            expected = i;
        }
    }
    ASSERT_NE(expected, UINT32_MAX);
    EXPECT_EQ(findMemoryType(physicalDevice, ~0u, hostFlags), expected);
    // Bit i of the filter allows type i, so a filter with this single bit must give the same
    // answer as one that allows all types.
    EXPECT_EQ(findMemoryType(physicalDevice, 1u << expected, hostFlags), expected);

    // Zero required flags are met by any type, so it is the empty filter alone that causes the
    // refusal.
    EXPECT_EQ(errorOf([&] { findMemoryType(physicalDevice, 0, 0); }), "Failed to find suitable memory type");
    // A filter whose bits all lie beyond the device's types allows none of them.
    const uint32_t withoutMatches = ~0u << props.memoryTypeCount;
    EXPECT_EQ(errorOf([&] { findMemoryType(physicalDevice, withoutMatches, 0); }),
              "Failed to find suitable memory type");
}

TEST_F(VulkanUtils, FindMemoryTypeWithPreferredFallsBackToTheFirstRequiredType) {
    const VkPhysicalDeviceMemoryProperties props = memoryProperties();
    // lavapipe offers no protected memory, so preferring it falls back to the first host-visible type.
    const VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const uint32_t first = findMemoryType(physicalDevice, ~0u, required);
    VkMemoryPropertyFlags selected = 0;
    const uint32_t index =
        findMemoryTypeWithPreferred(physicalDevice, ~0u, required, VK_MEMORY_PROPERTY_PROTECTED_BIT, selected);
    // On such a device the preference can be met, so the fallback checked below would not take
    // place.
    if (props.memoryTypes[index].propertyFlags & VK_MEMORY_PROPERTY_PROTECTED_BIT) {
        GTEST_SKIP() << "device has protected host-visible memory";
    }
    EXPECT_EQ(index, first);
    // The output receives the full flags of the chosen type, not just the ones that were asked
    // for.
    EXPECT_EQ(selected, props.memoryTypes[first].propertyFlags);

    // A recognisable value put in beforehand shows whether a failed search writes to the output.
    selected = 0x1234;
    EXPECT_EQ(errorOf([&] { findMemoryTypeWithPreferred(physicalDevice, 0, required, 0, selected); }),
              "Failed to find suitable memory type");
    EXPECT_EQ(selected, 0x1234u) << "left unchanged on failure";
}

TEST_F(VulkanUtils, LayoutTransitionTable) {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The usage flags cover the layouts in the table: a transfer destination layout needs
    // transfer-dst usage, and the shader read layout needs sampled usage.
    createImage(device, physicalDevice, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL,
                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, image, memory);

    struct Pair {
        VkImageLayout from, to;
        bool supported;
    };
    const std::vector<Pair> pairs = {
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true},
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, true},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, true},
        {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true},
        {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false},
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, false},
        {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_UNDEFINED, false},
    };
    for (const Pair& pair : pairs) {
        // Each pair gets its own command buffer, which is ended and freed without being submitted.
        // The image therefore never changes layout on the device, and the pairs need not follow on
        // from one another.
        VkCommandBuffer cmd = beginSingleTimeCommands(device, commandPool);
        const std::string error =
            errorOf([&] { recordImageLayoutTransition(cmd, image, VK_FORMAT_R8G8B8A8_UNORM, pair.from, pair.to); });
        EXPECT_EQ(error, pair.supported ? "(no error)" : "Unsupported layout transition")
            << pair.from << " -> " << pair.to;
        vkEndCommandBuffer(cmd);
        vkFreeCommandBuffers(device, commandPool, 1, &cmd);
    }
    // The blocking form throws the same way, before anything is submitted.
    EXPECT_EQ(errorOf([&] {
                  transitionImageLayout(device, commandPool, queue, image, VK_FORMAT_R8G8B8A8_UNORM,
                                        VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
              }),
              "Unsupported layout transition");

    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

TEST_F(VulkanUtils, BufferIsMappableAndCopiesIntoAnImage) {
    constexpr uint32_t width = 8;
    constexpr uint32_t height = 3;
    // 8 x 3 texels of 4 bytes make 96 bytes. Unequal sides let a swap of width and height show up.
    constexpr VkDeviceSize size = width * height * 4;
    const VkMemoryPropertyFlags hostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

    VkBuffer src = VK_NULL_HANDLE;
    VkDeviceMemory srcMemory = VK_NULL_HANDLE;
    createBuffer(device, physicalDevice, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, hostFlags, src, srcMemory);
    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(device, srcMemory, 0, size, 0, &mapped), VK_SUCCESS);
    std::vector<uint8_t> pattern(size);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The bytes run 1, 8, 15 and so on, wrapping at 256: i = 36 gives 253 and i = 37 gives 4.
        // Since 7 shares no factor with 256, the 96 values are all different, so a shifted or
        // repeated row cannot compare equal.
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The memory is host coherent, so no flush is needed before the device reads it.
    std::memcpy(mapped, pattern.data(), size);

    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    createImage(device, physicalDevice, width, height, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TILING_OPTIMAL,
                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                image, imageMemory);
    transitionImageLayout(device, commandPool, queue, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    copyBufferToImage(device, commandPool, queue, src, image, width, height);

    // Read the image back through a second buffer (the transfer-dst layout is valid as a copy source
    // only in GENERAL or TRANSFER_SRC, so move it there by hand).
    VkBuffer dst = VK_NULL_HANDLE;
    VkDeviceMemory dstMemory = VK_NULL_HANDLE;
    createBuffer(device, physicalDevice, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, hostFlags, dst, dstMemory);
    VkCommandBuffer cmd = beginSingleTimeCommands(device, commandPool);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Makes the finished copy's writes visible to the read that follows, in the same step as the
    // layout change.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    // The zero row length and image height left by the initialiser mean tightly packed rows, 32
    // bytes each here, which matches the layout of the pattern.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, 1, &region);
    // The commands have to be finished before the buffer is mapped and compared below.
    endSingleTimeCommands(device, commandPool, queue, cmd);

    void* readBack = nullptr;
    ASSERT_EQ(vkMapMemory(device, dstMemory, 0, size, 0, &readBack), VK_SUCCESS);
    EXPECT_EQ(std::memcmp(readBack, pattern.data(), size), 0);

    vkUnmapMemory(device, dstMemory);
    vkDestroyBuffer(device, dst, nullptr);
    vkFreeMemory(device, dstMemory, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, imageMemory, nullptr);
    vkUnmapMemory(device, srcMemory);
    vkDestroyBuffer(device, src, nullptr);
    vkFreeMemory(device, srcMemory, nullptr);
}

}  // namespace
