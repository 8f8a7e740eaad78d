// FlatRects: translucent flat rectangles (the caption bands and tally lamps) drawn in the frame's
// render pass with a pipeline of their own: no texture, the vertex colour blended as ImGui blends
// its vertices, positions in ImGui's display coordinates. A software rasterizer shades such a
// rectangle at a fraction of the cost of ImGui's textured pipeline, pixel for pixel the same.
// The vertices live in one mapped buffer, rewritten by every record(): only one frame may be in
// flight, and record() only after its fence.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>

struct FlatRect {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f; // display coordinates
    uint32_t color = 0;                                // ImGui's IM_COL32 packing: R, G, B, A bytes
};

// The mapping from display coordinates to the framebuffer, as an ImDrawData gives it, and the clip
// rectangle in display coordinates (cut to pixels as ImGui's renderer cuts it to a scissor).
struct FlatRectView {
    float displayX = 0.0f, displayY = 0.0f;
    float displayWidth = 0.0f, displayHeight = 0.0f;
    float scaleX = 1.0f, scaleY = 1.0f; // framebuffer pixels per display unit
    float clipX0 = 0.0f, clipY0 = 0.0f, clipX1 = 0.0f, clipY1 = 0.0f;
};

class FlatRects {
public:
    // Rectangles a frame draws; the rest are dropped. Room for sixteen tiles' captions and their
    // audio meters (some forty rectangles each for eight channels).
    static constexpr uint32_t Capacity = 2048;

    // renderPass: the frame's pass (any pass compatible with it). Throws std::runtime_error.
    FlatRects(VkDevice device, VkPhysicalDevice physicalDevice, VkRenderPass renderPass);
    ~FlatRects();
    FlatRects(const FlatRects&) = delete;
    FlatRects& operator=(const FlatRects&) = delete;

    void release(); // safe to call more than once

    // Inside the render pass: binds its own pipeline, viewport, scissor and vertex buffer, so the
    // caller restores its own state after. Each call's rectangles go after the previous call's in
    // the buffer, up to Capacity in a frame; beginFrame() starts the buffer over.
    void beginFrame() { m_used = 0; }
    void record(VkCommandBuffer cmd, std::span<const FlatRect> rects, const FlatRectView& view);

private:
    void create(VkPhysicalDevice physicalDevice, VkRenderPass renderPass);

    VkDevice m_device = VK_NULL_HANDLE;
    VkShaderModule m_vert = VK_NULL_HANDLE;
    VkShaderModule m_frag = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    void* m_mapped = nullptr;
    uint32_t m_used = 0; // rectangles recorded since beginFrame()
};
