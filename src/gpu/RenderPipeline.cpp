/*
 * Builds the fixed Vulkan objects for drawing textured tiles and frees them together. The
 * constructor stores the device and hands over to create(), which makes three render passes, loads
 * two shaders, and then builds the descriptor set layout, the pipeline layout and the pipeline,
 * each step using handles from earlier ones. Every handle is a member that starts null, so
 * release() can run after a failure at any step, from the destructor, or by an explicit call. The
 * device must still be alive at that point.
 */
#include "gpu/RenderPipeline.h"

#include "gpu/TileLayout.h"
#include "gpu/VulkanUtils.h"

#include <cstddef>
#include <iostream>
#include <stdexcept>

RenderPipeline::RenderPipeline(VkDevice device, VkFormat swapchainImageFormat) : m_device(device) {
    // A constructor that throws runs no destructor: without this, a missing shader would leave the
    // render pass alive when the device goes.
    try {
        create(swapchainImageFormat);
    } catch (...) {
        release();
        throw;
    }
}

namespace {

// One colour attachment of format, one subpass. Passes that differ only in load op and layouts are
// compatible, so one pipeline serves them all. Null on failure.
VkRenderPass createTilePass(VkDevice device, VkFormat format, VkAttachmentLoadOp loadOp,
                            VkImageLayout initialLayout, VkImageLayout finalLayout) {
    VkAttachmentDescription colorAttachment{};
    colorAttachment.format = format;
    colorAttachment.samples = VK_SAMPLE_COUNT_1_BIT;
    colorAttachment.loadOp = loadOp;
    // The result has to be stored because it is used after the pass ends, either presented or read
    // by a copy.
    colorAttachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colorAttachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colorAttachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // With a clearing load op the old contents don't matter, so UNDEFINED is allowed whatever
    // layout the image is in. With LOAD the real current layout must be given, since a transition
    // from UNDEFINED may discard the pixels that are to be kept.
    colorAttachment.initialLayout = initialLayout;
    colorAttachment.finalLayout = finalLayout;

    VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorRef;

    VkRenderPassCreateInfo renderPassInfo{};
    renderPassInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    renderPassInfo.attachmentCount = 1;
    renderPassInfo.pAttachments = &colorAttachment;
    renderPassInfo.subpassCount = 1;
    renderPassInfo.pSubpasses = &subpass;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device, &renderPassInfo, nullptr, &renderPass) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return renderPass;
}

} // namespace

void RenderPipeline::create(VkFormat swapchainImageFormat) {
    m_renderPass = createTilePass(m_device, swapchainImageFormat, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                  VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    m_loadRenderPass =
        createTilePass(m_device, swapchainImageFormat, VK_ATTACHMENT_LOAD_OP_LOAD,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    m_tileImagePass = createTilePass(m_device, swapchainImageFormat, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Checked once after all three attempts. Any pass that was made is already in its member, so
    // the throw leads to release(), which destroys it and skips over the null ones.
    if (m_renderPass == VK_NULL_HANDLE || m_loadRenderPass == VK_NULL_HANDLE ||
        m_tileImagePass == VK_NULL_HANDLE) {
        throw std::runtime_error("Failed to create render pass");
    }
    std::cout << "Render pass created" << std::endl;

    const ShaderCode vertCode = loadShader("textured.vert.spv");
    const ShaderCode fragCode = loadShader("textured.frag.spv");
    // Held in members rather than locals so that release() also frees them when a later step
    // throws.
    m_vertShaderModule = createShaderModule(m_device, vertCode);
    m_fragShaderModule = createShaderModule(m_device, fragCode);
    std::cout << "Shaders loaded" << std::endl;

    // Both attributes come from vertex buffer binding 0 as two floats each: location 0 is the
    // position at byte 0, location 1 the texture coordinate at byte 8 of the 16-byte Vertex. The
    // vertex shader's input locations must match.
    const VkVertexInputAttributeDescription attributes[2]{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(Vertex, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(Vertex, uv))},
    };

    // The fragment shader reads its one texture from set 0, binding 0. Descriptor sets bound for
    // the tiles must be allocated with this layout or one defined identically.
    VkDescriptorSetLayoutBinding samplerBinding{};
    samplerBinding.binding = 0;
    samplerBinding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    samplerBinding.descriptorCount = 1;
    samplerBinding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &samplerBinding;
    if (vkCreateDescriptorSetLayout(m_device, &layoutInfo, nullptr, &m_descriptorSetLayout) != VK_SUCCESS) {
        // The output handle can't be relied on after a failed call, so it is reset before the
        // throw; release() would otherwise pass it to the destroy call.
        m_descriptorSetLayout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create descriptor set layout");
    }

    VkPipelineLayoutCreateInfo pipelineLayoutInfo{};
    pipelineLayoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &m_descriptorSetLayout;
    if (vkCreatePipelineLayout(m_device, &pipelineLayoutInfo, nullptr, &m_pipelineLayout) != VK_SUCCESS) {
        m_pipelineLayout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create pipeline layout");
    }

    TrianglePipelineDesc desc;
    desc.vertex = m_vertShaderModule;
    desc.fragment = m_fragShaderModule;
    desc.vertexStride = sizeof(Vertex);
    desc.attributes = attributes;
    // Quads from makeQuad run top-left, top-right, bottom-right. With Vulkan's y axis pointing
    // down, (-1,-1), (1,-1), (1,1) is clockwise on screen and therefore front-facing. Changing the
    // vertex order or the front face alone would make the tiles disappear.
    desc.cullMode = VK_CULL_MODE_BACK_BIT;
    desc.frontFace = VK_FRONT_FACE_CLOCKWISE;
    // Without blending a tile replaces what lies beneath it, so the alpha of its texture has no
    // effect on the colour drawn.
    desc.blend.blendEnable = VK_FALSE;
    desc.blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    desc.layout = m_pipelineLayout;
    // The pipeline is made against the clearing pass, but it also works in the other two because
    // all three share one format, sample count and subpass shape.
    desc.renderPass = m_renderPass;
    m_graphicsPipeline = createTrianglePipeline(m_device, desc);
    std::cout << "Graphics pipeline created" << std::endl;
}

RenderPipeline::~RenderPipeline() {
    release();
}

void RenderPipeline::release() {
    // The device handle doubles as the released flag: it is nulled at the end, so a second call,
    // such as the destructor's after an explicit release(), returns here. The GPU must have
    // finished with these objects before the first call.
    if (m_device == VK_NULL_HANDLE) {
        return;
    }
    // Destroying a null handle is a no-op, so a partly built pipeline releases cleanly too.
    vkDestroyPipeline(m_device, m_graphicsPipeline, nullptr);
    m_graphicsPipeline = VK_NULL_HANDLE;
    vkDestroyPipelineLayout(m_device, m_pipelineLayout, nullptr);
    m_pipelineLayout = VK_NULL_HANDLE;
    vkDestroyDescriptorSetLayout(m_device, m_descriptorSetLayout, nullptr);
    m_descriptorSetLayout = VK_NULL_HANDLE;
    vkDestroyShaderModule(m_device, m_vertShaderModule, nullptr);
    m_vertShaderModule = VK_NULL_HANDLE;
    vkDestroyShaderModule(m_device, m_fragShaderModule, nullptr);
    m_fragShaderModule = VK_NULL_HANDLE;
    vkDestroyRenderPass(m_device, m_renderPass, nullptr);
    m_renderPass = VK_NULL_HANDLE;
    vkDestroyRenderPass(m_device, m_loadRenderPass, nullptr);
    m_loadRenderPass = VK_NULL_HANDLE;
    vkDestroyRenderPass(m_device, m_tileImagePass, nullptr);
    m_tileImagePass = VK_NULL_HANDLE;
    m_device = VK_NULL_HANDLE;
}
