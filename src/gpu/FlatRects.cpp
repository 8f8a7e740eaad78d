#include "gpu/FlatRects.h"

#include "gpu/VulkanUtils.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace {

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

    VkPipelineShaderStageCreateInfo stages[2]{};
    for (VkPipelineShaderStageCreateInfo& stage : stages) {
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = m_vert;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = m_frag;

    const VkVertexInputBindingDescription binding{0, sizeof(FlatVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[2]{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(FlatVertex, x))},
        {1, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(FlatVertex, color))},
    };
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 2;
    vertexInput.pVertexAttributeDescriptions = attributes;

    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = 1;
    viewportState.scissorCount = 1;

    // As ImGui's pipeline: no culling, one sample, and its blend factors.
    VkPipelineRasterizationStateCreateInfo rasterizer{};
    rasterizer.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterizer.polygonMode = VK_POLYGON_MODE_FILL;
    rasterizer.cullMode = VK_CULL_MODE_NONE;
    rasterizer.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterizer.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisampling{};
    multisampling.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisampling.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo colorBlending{};
    colorBlending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    colorBlending.attachmentCount = 1;
    colorBlending.pAttachments = &blend;

    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamicState{};
    dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamicState.dynamicStateCount = 2;
    dynamicState.pDynamicStates = dynamicStates;

    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &m_layout) != VK_SUCCESS) {
        m_layout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create pipeline layout");
    }

    VkGraphicsPipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &inputAssembly;
    pipelineInfo.pViewportState = &viewportState;
    pipelineInfo.pRasterizationState = &rasterizer;
    pipelineInfo.pMultisampleState = &multisampling;
    pipelineInfo.pColorBlendState = &colorBlending;
    pipelineInfo.pDynamicState = &dynamicState;
    pipelineInfo.layout = m_layout;
    pipelineInfo.renderPass = renderPass;
    if (vkCreateGraphicsPipelines(m_device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &m_pipeline) != VK_SUCCESS) {
        m_pipeline = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create graphics pipeline");
    }

    const VkDeviceSize bytes = VkDeviceSize(Capacity) * VerticesPerRect * sizeof(FlatVertex);
    createBuffer(m_device, physicalDevice, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, m_buffer, m_memory);
    if (vkMapMemory(m_device, m_memory, 0, bytes, 0, &m_mapped) != VK_SUCCESS) {
        m_mapped = nullptr;
        throw std::runtime_error("Failed to map vertex buffer memory");
    }
}

void FlatRects::release() {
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
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(rects.size(), Capacity - m_used));
    // The framebuffer and the scissor as ImGui's renderer makes them from the same numbers.
    const int fbWidth = static_cast<int>(view.displayWidth * view.scaleX);
    const int fbHeight = static_cast<int>(view.displayHeight * view.scaleY);
    if (count == 0 || m_mapped == nullptr || fbWidth <= 0 || fbHeight <= 0) {
        return;
    }
    float clipX0 = (view.clipX0 - view.displayX) * view.scaleX;
    float clipY0 = (view.clipY0 - view.displayY) * view.scaleY;
    float clipX1 = (view.clipX1 - view.displayX) * view.scaleX;
    float clipY1 = (view.clipY1 - view.displayY) * view.scaleY;
    clipX0 = std::max(clipX0, 0.0f);
    clipY0 = std::max(clipY0, 0.0f);
    clipX1 = std::min(clipX1, static_cast<float>(fbWidth));
    clipY1 = std::min(clipY1, static_cast<float>(fbHeight));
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
    pc.scale[0] = 2.0f / view.displayWidth;
    pc.scale[1] = 2.0f / view.displayHeight;
    pc.translate[0] = -1.0f - view.displayX * pc.scale[0];
    pc.translate[1] = -1.0f - view.displayY * pc.scale[1];
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(fbWidth), static_cast<float>(fbHeight), 0.0f, 1.0f};
    const VkRect2D scissor{{static_cast<int32_t>(clipX0), static_cast<int32_t>(clipY0)},
                           {static_cast<uint32_t>(clipX1 - clipX0), static_cast<uint32_t>(clipY1 - clipY0)}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_buffer, &offset);
    vkCmdPushConstants(cmd, m_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(pc), &pc);
    vkCmdDraw(cmd, count * VerticesPerRect, 1, m_used * VerticesPerRect, 0);
    m_used += count;
}
