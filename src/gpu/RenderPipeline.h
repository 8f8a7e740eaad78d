// RenderPipeline: the render pass every frame is drawn into, the descriptor set layout of one tile
// texture, and the textured-quad pipeline that draws the tiles. Viewport and scissor are dynamic, so
// nothing here depends on the swapchain extent and a resize leaves it untouched. Its two SPIR-V
// shaders are built into the program (loadShader).
#pragma once

#include <vulkan/vulkan.h>


class RenderPipeline {
public:
    // Throws std::runtime_error naming the failing step (a missing shader: "Failed to open file: <path>").
    RenderPipeline(VkDevice device, VkFormat swapchainImageFormat);
    ~RenderPipeline();
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    void release(); // safe to call more than once

    VkRenderPass renderPass() const { return m_renderPass; } // clears the image to black first
    // The same pass over an image already in the colour-attachment layout, whose contents it keeps:
    // for a frame whose tiles were copied into it. Compatible with renderPass(), so the framebuffers
    // and every pipeline made for that serve this one too.
    VkRenderPass loadRenderPass() const { return m_loadRenderPass; }
    // A pass of the same kind into an image of one tile in the screen's format: cleared first, left
    // in the colour-attachment layout (the caller moves it on to the copies that read it).
    VkRenderPass tileImagePass() const { return m_tileImagePass; }
    VkPipelineLayout pipelineLayout() const { return m_pipelineLayout; }
    VkDescriptorSetLayout descriptorSetLayout() const { return m_descriptorSetLayout; }
    VkPipeline graphicsPipeline() const { return m_graphicsPipeline; }

private:
    void create(VkFormat swapchainImageFormat);

    VkDevice m_device = VK_NULL_HANDLE;
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkRenderPass m_loadRenderPass = VK_NULL_HANDLE;
    VkRenderPass m_tileImagePass = VK_NULL_HANDLE;
    VkShaderModule m_vertShaderModule = VK_NULL_HANDLE;
    VkShaderModule m_fragShaderModule = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_descriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_pipelineLayout = VK_NULL_HANDLE;
    VkPipeline m_graphicsPipeline = VK_NULL_HANDLE;
};
