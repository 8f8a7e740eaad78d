/*
 * Draws batches of single-coloured, blended rectangles from one vertex buffer that stays mapped.
 * Construction builds the shaders, pipeline and buffer, and release undoes whatever part of that
 * exists. In a frame, beginFrame resets the fill count, and each record call appends its vertices
 * behind those already there, sets the drawing state and draws just its own range. The GPU reads
 * the vertices when the commands execute, so what was written must stay untouched until then.
 */
#include "gpu/FlatRects.h"

#include "gpu/VulkanUtils.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace {

// This layout must match the attributes and the stride given to the pipeline: 12 bytes, with the
// position at offset 0 and the colour at 8.
struct FlatVertex {
    float x, y;
    uint32_t color;
};

constexpr uint32_t VerticesPerRect = 6;

struct PushConstants {
    float scale[2];
    float translate[2];
};

} // namespace

FlatRects::FlatRects(VkDevice device, VkPhysicalDevice physicalDevice, VkRenderPass renderPass)
    : m_device(device) {
    try {
        create(physicalDevice, renderPass);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handles made
        // so far are released here.
        release();
        throw;
    }
}

FlatRects::~FlatRects() {
    release();
}

void FlatRects::create(VkPhysicalDevice physicalDevice, VkRenderPass renderPass) {
    m_vert = createShaderModule(m_device, loadShader("flat.vert.spv"));
    m_frag = createShaderModule(m_device, loadShader("flat.frag.spv"));

    const VkVertexInputAttributeDescription attributes[2]{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(FlatVertex, x))},
        {1, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(FlatVertex, color))},
    };

    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &m_layout) != VK_SUCCESS) {
        m_layout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create pipeline layout");
    }

    // As ImGui's pipeline: no culling and its blend factors.
    TrianglePipelineDesc desc;
    desc.vertex = m_vert;
    desc.fragment = m_frag;
    desc.vertexStride = sizeof(FlatVertex);
    desc.attributes = attributes;
    // The colour is weighted by its own alpha: a byte of 128 gives about half rectangle and half
    // background.
    desc.blend.blendEnable = VK_TRUE;
    desc.blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
    desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    desc.blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    desc.layout = m_layout;
    desc.renderPass = renderPass;
    m_pipeline = createTrianglePipeline(m_device, desc);

    // 256 rectangles of 6 vertices at 12 bytes come to 18432 bytes.
    const VkDeviceSize bytes = VkDeviceSize(Capacity) * VerticesPerRect * sizeof(FlatVertex);
    createBuffer(m_device, physicalDevice, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, m_buffer, m_memory);
    if (vkMapMemory(m_device, m_memory, 0, bytes, 0, &m_mapped) != VK_SUCCESS) {
        m_mapped = nullptr;
        throw std::runtime_error("Failed to map vertex buffer memory");
    }
}

void FlatRects::release() {
    // A null device marks an object already released, which makes the destructor harmless after an
    // explicit release. The GPU must have finished with these objects before the first call.
    if (m_device == VK_NULL_HANDLE) {
        return;
    }
    if (m_mapped != nullptr) {
        vkUnmapMemory(m_device, m_memory);
        m_mapped = nullptr;
    }
    vkDestroyBuffer(m_device, m_buffer, nullptr);
    vkFreeMemory(m_device, m_memory, nullptr);
    vkDestroyPipeline(m_device, m_pipeline, nullptr);
    vkDestroyPipelineLayout(m_device, m_layout, nullptr);
    vkDestroyShaderModule(m_device, m_vert, nullptr);
    vkDestroyShaderModule(m_device, m_frag, nullptr);
    m_buffer = VK_NULL_HANDLE;
    m_memory = VK_NULL_HANDLE;
    m_pipeline = VK_NULL_HANDLE;
    m_layout = VK_NULL_HANDLE;
    m_vert = VK_NULL_HANDLE;
    m_frag = VK_NULL_HANDLE;
    m_device = VK_NULL_HANDLE;
}

void FlatRects::record(VkCommandBuffer cmd, std::span<const FlatRect> rects, const FlatRectView& view) {
    // m_used never exceeds Capacity, so the subtraction cannot wrap. With 250 rectangles used and
    // 10 offered, 6 are drawn.
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(rects.size(), Capacity - m_used));
    // The framebuffer and the scissor as ImGui's renderer makes them from the same numbers.
    const int fbWidth = static_cast<int>(view.displayWidth * view.scaleX);
    const int fbHeight = static_cast<int>(view.displayHeight * view.scaleY);
    // The size test also keeps a zero display size from reaching the divisions below.
    if (count == 0 || m_mapped == nullptr || fbWidth <= 0 || fbHeight <= 0) {
        return;
    }
    float clipX0 = (view.clipX0 - view.displayX) * view.scaleX;
    float clipY0 = (view.clipY0 - view.displayY) * view.scaleY;
    float clipX1 = (view.clipX1 - view.displayX) * view.scaleX;
    float clipY1 = (view.clipY1 - view.displayY) * view.scaleY;
    // Vulkan forbids a negative scissor offset, so the clip is cut to the framebuffer first.
    clipX0 = std::max(clipX0, 0.0f);
    clipY0 = std::max(clipY0, 0.0f);
    clipX1 = std::min(clipX1, static_cast<float>(fbWidth));
    clipY1 = std::min(clipY1, static_cast<float>(fbHeight));
    // An empty clip returns before anything is written, so it uses up none of the frame's
    // capacity.
    if (clipX1 <= clipX0 || clipY1 <= clipY0) {
        return;
    }
    // ImGui's rectangle: corners a (top left), b, c (bottom right), d as two triangles a b c, a c d.
    FlatVertex* out = static_cast<FlatVertex*>(m_mapped) + size_t(m_used) * VerticesPerRect;
    for (uint32_t i = 0; i < count; ++i) {
        const FlatRect& r = rects[i];
        const FlatVertex a{r.x0, r.y0, r.color}, b{r.x1, r.y0, r.color}, c{r.x1, r.y1, r.color},
            d{r.x0, r.y1, r.color};
        const FlatVertex quad[VerticesPerRect] = {a, b, c, a, c, d};
        std::copy(std::begin(quad), std::end(quad), out + size_t(i) * VerticesPerRect);
    }
    PushConstants pc{};
    // Scale and translate map the display area to -1 to 1: with displayX 0 and width 1920, x = 0
    // goes to -1 and x = 1920 to 1.
    pc.scale[0] = 2.0f / view.displayWidth;
    pc.scale[1] = 2.0f / view.displayHeight;
    pc.translate[0] = -1.0f - view.displayX * pc.scale[0];
    pc.translate[1] = -1.0f - view.displayY * pc.scale[1];
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(fbWidth), static_cast<float>(fbHeight), 0.0f, 1.0f};
    // Offset and extent are truncated separately: a clip from 10.6 to 20.4 starts at pixel 10 and
    // is 9 wide.
    const VkRect2D scissor{{static_cast<int32_t>(clipX0), static_cast<int32_t>(clipY0)},
                           {static_cast<uint32_t>(clipX1 - clipX0), static_cast<uint32_t>(clipY1 - clipY0)}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_buffer, &offset);
    vkCmdPushConstants(cmd, m_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(pc), &pc);
    // The first vertex skips the earlier calls' rectangles: with 4 already used, drawing starts at
    // vertex 24.
    vkCmdDraw(cmd, count * VerticesPerRect, 1, m_used * VerticesPerRect, 0);
    // Advancing only after the draw keeps m_used pointing at this call's own vertices until then,
    // and moves the next call past them.
    m_used += count;
}
