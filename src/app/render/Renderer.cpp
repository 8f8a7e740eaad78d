#include "app/render/Renderer.h"

#include "app/render/FrameConfig.h"
#include "app/wall/SlotTable.h"
#include "app/wall/WallLayout.h"
#include "gpu/HostImage.h"
#include "gpu/VulkanUtils.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr int WindowWidth = 1280;
// Frames a tile's picture must stay the same before it is drawn into an image and copied from there.
constexpr uint32_t QuietFramesBeforeTileImage = 2;
constexpr int WindowHeight = 720;

void disableUnusedSdlEvents() {
    for (SDL_EventType type : {SDL_EVENT_WINDOW_EXPOSED, SDL_EVENT_WINDOW_FOCUS_GAINED, SDL_EVENT_WINDOW_FOCUS_LOST,
                               SDL_EVENT_WINDOW_MOUSE_ENTER, SDL_EVENT_WINDOW_MOUSE_LEAVE, SDL_EVENT_MOUSE_MOTION,
                               SDL_EVENT_CLIPBOARD_UPDATE}) {
        SDL_SetEventEnabled(type, false);
    }
}

void verboseLine(bool verbose, const char* line) {
    if (verbose) {
        std::cout << line << std::endl;
    }
}

// The same rule the swapchain applies, so the render pass and the swapchain images always agree.
VkFormat surfaceFormatFor(const VulkanContext& ctx) {
    const SwapchainSupportDetails support = querySwapchainSupport(ctx.physicalDevice(), ctx.surface());
    return chooseSurfaceFormat(support.formats).format;
}

VkExtent2D windowSize(SDL_Window* window) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window, &width, &height);
    return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

void initImGuiVulkan(const VulkanContext& ctx, const RenderPipeline& pipeline, uint32_t imageCount,
                     VkDescriptorPool imguiDescriptorPool) {
    ImGui_ImplVulkan_InitInfo initInfo{};
    initInfo.ApiVersion = VK_API_VERSION_1_2;
    initInfo.Instance = ctx.instance();
    initInfo.PhysicalDevice = ctx.physicalDevice();
    initInfo.Device = ctx.device();
    initInfo.QueueFamily = *ctx.queueIndices().graphicsFamily;
    initInfo.Queue = ctx.graphicsQueue();
    initInfo.DescriptorPool = imguiDescriptorPool;
    initInfo.MinImageCount = 2;
    initInfo.ImageCount = imageCount;
    // The render pass, subpass and sample count moved into PipelineInfoMain after 1.92.2.
#if IMGUI_VERSION_NUM >= 19230
    initInfo.PipelineInfoMain.RenderPass = pipeline.renderPass();
    initInfo.PipelineInfoMain.Subpass = 0;
    initInfo.PipelineInfoMain.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
#else
    initInfo.RenderPass = pipeline.renderPass();
    initInfo.Subpass = 0;
    initInfo.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
#endif
    if (!ImGui_ImplVulkan_Init(&initInfo)) {
        throw std::runtime_error("Failed to initialize ImGui Vulkan backend");
    }
}

}  // namespace

std::string videoDriversToTry(const char* waylandSocket, const char* waylandDisplay, const char* runtimeDir,
                              const std::vector<std::string>& sdlDrivers) {
    const bool set = waylandSocket != nullptr && waylandSocket[0] != '\0';
    const bool absoluteDisplay = waylandDisplay != nullptr && waylandDisplay[0] == '/';
    const bool runtimeDirUsable = runtimeDir != nullptr && runtimeDir[0] == '/';
    if (set || absoluteDisplay || runtimeDirUsable) {
        return "";
    }
    std::string drivers;
    for (const std::string& driver : sdlDrivers) {
        if (driver != "wayland" && driver != "offscreen" && driver != "dummy" && driver != "evdev") {
            drivers += (drivers.empty() ? "" : ",") + driver;
        }
    }
    return drivers;
}

SdlWindow::SdlWindow(const char* title, int width, int height) {
    // A driver named by the user (SDL_VIDEO_DRIVER) wins over this hint.
    std::vector<std::string> sdlDrivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        sdlDrivers.emplace_back(SDL_GetVideoDriver(i));
    }
    const std::string drivers = videoDriversToTry(std::getenv("WAYLAND_SOCKET"), std::getenv("WAYLAND_DISPLAY"),
                                                  std::getenv("XDG_RUNTIME_DIR"), sdlDrivers);
    if (!drivers.empty()) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, drivers.c_str());
    }
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        throw std::runtime_error(std::string("SDL_Init failed\n") + SDL_GetError());
    }
    disableUnusedSdlEvents();
    m_window = SDL_CreateWindow(title, width, height, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    if (m_window == nullptr) {
        SDL_Quit();
        throw std::runtime_error("SDL_CreateWindow failed");
    }
}

SdlWindow::~SdlWindow() {
    SDL_DestroyWindow(m_window);
    SDL_Quit();
}

namespace {

// ImGui's callback in place of a tile's flat caption rectangles: they are drawn with the command
// buffer ImGui records into, under the callback's clip rectangle.
void drawCaptionRects(const ImDrawList*, const ImDrawCmd* cmd) {
    CaptionRectsDraw draw;
    std::memcpy(&draw, cmd->UserCallbackData, sizeof draw);
    const auto* state = static_cast<const ImGui_ImplVulkan_RenderState*>(ImGui::GetPlatformIO().Renderer_RenderState);
    const ImDrawData* data = ImGui::GetDrawData();
    if (draw.owner == nullptr || draw.owner->drawer == nullptr || state == nullptr || data == nullptr ||
        size_t(draw.first) + draw.count > draw.owner->rects.size()) {
        return;
    }
    FlatRectView view;
    view.displayX = data->DisplayPos.x;
    view.displayY = data->DisplayPos.y;
    view.displayWidth = data->DisplaySize.x;
    view.displayHeight = data->DisplaySize.y;
    view.scaleX = data->FramebufferScale.x;
    view.scaleY = data->FramebufferScale.y;
    view.clipX0 = cmd->ClipRect.x;
    view.clipY0 = cmd->ClipRect.y;
    view.clipX1 = cmd->ClipRect.z;
    view.clipY1 = cmd->ClipRect.w;
    draw.owner->drawer->record(state->CommandBuffer,
                               std::span<const FlatRect>(draw.owner->rects).subspan(draw.first, draw.count), view);
}

} // namespace

Renderer::Renderer(const AppConfig& config)
    : m_window(AppName, WindowWidth, WindowHeight),
      m_ctx(m_window.get(), AppName, AppVersionMajor, AppVersionMinor, AppVersionPatch),
      m_pipeline(m_ctx.device(), surfaceFormatFor(m_ctx)),
      m_swapchain(m_ctx.device(), m_ctx.physicalDevice(), m_ctx.surface(), m_pipeline.renderPass(),
                  toVulkanPresentMode(config.presentMode), windowSize(m_window.get()).width,
                  windowSize(m_window.get()).height),
      m_flatRects(m_ctx.device(), m_ctx.physicalDevice(), m_pipeline.renderPass()),
      m_quadVertices(static_cast<size_t>(MaxFeedCount) * 6) {
    m_captionRects.drawer = &m_flatRects;
    m_captionRects.draw = &drawCaptionRects;
    // Room for the largest grid, so the operator can change it while the wall runs.
    const VkExtent2D size = windowSize(m_window.get());
    const float gapX = 16.0f / static_cast<float>(size.width);
    const float gapY = 16.0f / static_cast<float>(size.height);
    updateGridLayout(m_quadVertices.data(), config.gridCols, config.gridRows, gapX, gapY);
    const VkDeviceSize vbSize = m_quadVertices.size() * sizeof(Vertex);
    createBuffer(m_ctx.device(), m_ctx.physicalDevice(), vbSize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, m_vertexBuffer,
                 m_vertexBufferMemory);
    vkMapMemory(m_ctx.device(), m_vertexBufferMemory, 0, vbSize, 0, &m_vertexData);
    std::memcpy(m_vertexData, m_quadVertices.data(), static_cast<size_t>(vbSize));
}

void Renderer::allocateDrawCommandBuffers(const char* failure) {
    VkCommandBufferAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocInfo.commandPool = m_ctx.commandPool();
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = m_swapchain.imageCount();
    m_drawCmdBufs.assign(allocInfo.commandBufferCount, VK_NULL_HANDLE);
    if (vkAllocateCommandBuffers(m_ctx.device(), &allocInfo, m_drawCmdBufs.data()) != VK_SUCCESS) {
        m_drawCmdBufs.clear();
        throw std::runtime_error(failure);
    }
}

void Renderer::startFrames(bool verbose) {
    const VkDevice device = m_ctx.device();
    allocateDrawCommandBuffers("Failed to allocate draw command buffers");
    verboseLine(verbose, "Draw command buffers allocated");

    VkCommandBufferAllocateInfo uploadAllocInfo{};
    uploadAllocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    uploadAllocInfo.commandPool = m_ctx.commandPool();
    uploadAllocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    uploadAllocInfo.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &uploadAllocInfo, &m_uploadCmdBuf) != VK_SUCCESS) {
        m_uploadCmdBuf = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to allocate upload command buffer");
    }

    VkSemaphoreCreateInfo semInfo{};
    semInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT; // the first frame's wait returns at once
    vkCreateSemaphore(device, &semInfo, nullptr, &m_imageAvailable);
    vkCreateSemaphore(device, &semInfo, nullptr, &m_renderFinished);
    vkCreateFence(device, &fenceInfo, nullptr, &m_inFlight);
    verboseLine(verbose, "Sync objects created");

    // Dear ImGui draws the caption overlay.
    VkDescriptorPoolSize imguiPoolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo imguiPoolInfo{};
    imguiPoolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    imguiPoolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    imguiPoolInfo.maxSets = 64;
    imguiPoolInfo.poolSizeCount = 1;
    imguiPoolInfo.pPoolSizes = &imguiPoolSize;
    if (vkCreateDescriptorPool(device, &imguiPoolInfo, nullptr, &m_imguiPool) != VK_SUCCESS) {
        m_imguiPool = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create ImGui descriptor pool");
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr; // the viewer writes no files into the working directory
    m_imguiStarted = true;
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui_ImplSDL3_InitForVulkan(m_window.get());
    initImGuiVulkan(m_ctx, m_pipeline, m_swapchain.imageCount(), m_imguiPool);
    verboseLine(verbose, "Dear ImGui initialized");
}

Renderer::~Renderer() {
    const VkDevice device = m_ctx.device();
    vkDeviceWaitIdle(device);
    if (m_imguiStarted) {
        if (ImGui::GetIO().BackendRendererUserData != nullptr) {
            ImGui_ImplVulkan_Shutdown();
        }
        if (ImGui::GetIO().BackendPlatformUserData != nullptr) {
            ImGui_ImplSDL3_Shutdown();
        }
        ImGui::DestroyContext();
    }
    if (!m_drawCmdBufs.empty()) {
        vkFreeCommandBuffers(device, m_ctx.commandPool(), static_cast<uint32_t>(m_drawCmdBufs.size()),
                             m_drawCmdBufs.data());
    }
    if (m_uploadCmdBuf != VK_NULL_HANDLE) {
        vkFreeCommandBuffers(device, m_ctx.commandPool(), 1, &m_uploadCmdBuf);
    }
    vkDestroyFence(device, m_inFlight, nullptr);
    vkDestroySemaphore(device, m_renderFinished, nullptr);
    vkDestroySemaphore(device, m_imageAvailable, nullptr);
    if (m_vertexData != nullptr) {
        vkUnmapMemory(device, m_vertexBufferMemory);
    }
    vkDestroyBuffer(device, m_vertexBuffer, nullptr);
    vkFreeMemory(device, m_vertexBufferMemory, nullptr);
    vkDestroyDescriptorPool(device, m_imguiPool, nullptr);
    for (TileImage& tile : m_tileImages) {
        destroyTileImage(tile);
    }
    m_swapchain.release();
    m_flatRects.release();
    m_pipeline.release();
    m_ctx.release();
}

void Renderer::waitForFrameFence() const {
    vkWaitForFences(m_ctx.device(), 1, &m_inFlight, VK_TRUE, UINT64_MAX);
}

bool Renderer::frameFenceSignaled() const {
    return vkGetFenceStatus(m_ctx.device(), m_inFlight) == VK_SUCCESS;
}

void Renderer::resetFrameFence() const {
    vkResetFences(m_ctx.device(), 1, &m_inFlight);
}

void Renderer::waitIdle() const {
    vkDeviceWaitIdle(m_ctx.device());
}

bool Renderer::acquireImage(uint32_t& imageIndex) {
    const VkResult result = vkAcquireNextImageKHR(m_ctx.device(), m_swapchain.handle(), UINT64_MAX,
                                                  m_imageAvailable, VK_NULL_HANDLE, &imageIndex);
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        std::cout << "Swapchain out of date during acquire" << std::endl;
        return false;
    }
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        throw std::runtime_error("Failed to acquire swapchain image");
    }
    return true;
}

void Renderer::updateTileGeometry(const SlotTable& slots, const WallView& view) {
    const VkExtent2D swapExtent = m_swapchain.extent();
    std::array<float, MaxFeedCount> srcAspects{};
    const uint32_t count = std::min(slots.size(), MaxFeedCount);
    for (uint32_t i = 0; i < count; ++i) {
        srcAspects[i] = slots[i].feed().srcAspectRatio();
    }
    layoutWallQuads(m_quadVertices.data(), view, static_cast<float>(swapExtent.width),
                    static_cast<float>(swapExtent.height), std::span<const float>(srcAspects.data(), count));
    std::memcpy(m_vertexData, m_quadVertices.data(), m_quadVertices.size() * sizeof(Vertex));
}

void Renderer::recordTileCopies(VkCommandBuffer cmd, VkImage image) const {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // From the acquire (the submission waits for it at the transfer stage); the old contents go.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &barrier.subresourceRange);
    // The copies land on the cleared pixels.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
    for (uint32_t i = 0; i < m_tileCopyCount; ++i) {
        vkCmdCopyImage(cmd, m_tileCopies[i].source, m_tileCopies[i].layout, image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &m_tileCopies[i].region);
    }
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void Renderer::pictureChanged(uint32_t slot) {
    if (slot < MaxFeedCount) {
        m_tileImages[slot].valid = false;
        m_tileImages[slot].quietFrames = 0;
    }
}

void Renderer::forgetTileImages() {
    for (uint32_t slot = 0; slot < MaxFeedCount; ++slot) {
        pictureChanged(slot);
    }
}

bool Renderer::copyFromTileImage(uint32_t slot, VkDescriptorSet set, VkExtent2D extent) {
    TileImage& tile = m_tileImages[slot];
    const Vertex* quad = &m_quadVertices[size_t(slot) * 6];
    const bool sameKey = tile.set == set && tile.extent.width == extent.width &&
                         tile.extent.height == extent.height &&
                         std::memcmp(tile.quad.data(), quad, sizeof(tile.quad)) == 0;
    if (!sameKey) {
        tile.set = set;
        tile.extent = extent;
        std::memcpy(tile.quad.data(), quad, sizeof(tile.quad));
        tile.valid = false;
        tile.quietFrames = 0;
    }
    if (tile.valid) {
        return true;
    }
    // A picture that changes every frame or so is cheaper drawn straight to the screen.
    if (tile.quietFrames < QuietFramesBeforeTileImage) {
        return false;
    }
    const std::optional<PixelRect> rect = tileCoverage(quad, extent.width, extent.height);
    if (!rect) {
        return false;
    }
    if (tile.image == VK_NULL_HANDLE || tile.size != rect->size) {
        destroyTileImage(tile);
        makeTileImage(tile, rect->size);
    }
    tile.rect = *rect;
    tile.valid = true;
    m_tileImageDraws[m_tileImageDrawCount++] = slot;
    return true;
}

void Renderer::makeTileImage(TileImage& tile, PixelSize size) {
    const VkDevice device = m_ctx.device();
    createImage(device, m_ctx.physicalDevice(), size.width, size.height, m_swapchain.imageFormat(),
                VK_IMAGE_TILING_OPTIMAL,
                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, tile.image, tile.memory);
    tile.size = size;
    if (createColorImageView(device, tile.image, tile.view, m_swapchain.imageFormat()) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create tile image view");
    }
    VkFramebufferCreateInfo fbInfo{};
    fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fbInfo.renderPass = m_pipeline.tileImagePass();
    fbInfo.attachmentCount = 1;
    fbInfo.pAttachments = &tile.view;
    fbInfo.width = size.width;
    fbInfo.height = size.height;
    fbInfo.layers = 1;
    if (vkCreateFramebuffer(device, &fbInfo, nullptr, &tile.framebuffer) != VK_SUCCESS) {
        tile.framebuffer = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create tile image framebuffer");
    }
}

void Renderer::destroyTileImage(TileImage& tile) {
    const VkDevice device = m_ctx.device();
    vkDestroyFramebuffer(device, tile.framebuffer, nullptr);
    vkDestroyImageView(device, tile.view, nullptr);
    vkDestroyImage(device, tile.image, nullptr);
    vkFreeMemory(device, tile.memory, nullptr);
    tile.image = VK_NULL_HANDLE;
    tile.memory = VK_NULL_HANDLE;
    tile.view = VK_NULL_HANDLE;
    tile.framebuffer = VK_NULL_HANDLE;
    tile.size = PixelSize{};
    tile.valid = false;
}

// The quad is drawn as on the screen, the viewport moved by the image's place on it, so every
// pixel of the image is the one the screen would have got.
void Renderer::recordTileImageDraw(VkCommandBuffer cmd, uint32_t slot, VkExtent2D extent) const {
    const TileImage& tile = m_tileImages[slot];
    VkClearValue clearColor{};
    clearColor.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passInfo.renderPass = m_pipeline.tileImagePass();
    passInfo.framebuffer = tile.framebuffer;
    passInfo.renderArea = {{0, 0}, {tile.size.width, tile.size.height}};
    passInfo.clearValueCount = 1;
    passInfo.pClearValues = &clearColor;
    vkCmdBeginRenderPass(cmd, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.graphicsPipeline());
    const VkViewport viewport{-static_cast<float>(tile.rect.offset.x),
                              -static_cast<float>(tile.rect.offset.y),
                              static_cast<float>(extent.width),
                              static_cast<float>(extent.height),
                              0.0f,
                              1.0f};
    const VkRect2D scissor{{0, 0}, {tile.size.width, tile.size.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_vertexBuffer, &offset);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipelineLayout(), 0, 1,
                            &tile.set, 0, nullptr);
    vkCmdDraw(cmd, 6, 1, 6 * slot, 0);
    vkCmdEndRenderPass(cmd);
    // The copies to the screen read it next.
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = tile.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void Renderer::recordDraw(uint32_t imageIndex, const SlotTable& slots, ImDrawData* overlay) {
    const VkCommandBuffer cmd = m_drawCmdBufs[imageIndex];
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &beginInfo);

    const VkExtent2D extent = m_swapchain.extent();
    // A copy costs a software rasterizer a fraction of drawing the same pixels, and gives them as
    // they are; it needs the screen's byte order and a picture the quad shows 1:1.
    m_tileCopyCount = 0;
    m_tileImageDrawCount = 0;
    m_tileCopied.fill(false);
    const uint32_t count = std::min(slots.size(), MaxFeedCount);
    for (uint32_t f = 0; f < count && m_swapchain.transferDst(); ++f) {
        const HostImage* picture = slots[f].shownHostImage();
        const std::optional<PixelOffset> at =
            picture != nullptr && picture->format == m_swapchain.imageFormat()
                ? tileCopyOrigin(&m_quadVertices[size_t(f) * 6], picture->width, picture->height,
                                 extent.width, extent.height)
                : std::nullopt;
        if (!at) {
            const VkDescriptorSet set = slots[f].tileDescriptorSet();
            if (set != VK_NULL_HANDLE && copyFromTileImage(f, set, extent)) {
                const TileImage& tile = m_tileImages[f];
                TileCopy& copy = m_tileCopies[m_tileCopyCount++];
                copy.source = tile.image;
                copy.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                copy.region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                copy.region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                copy.region.dstOffset = {tile.rect.offset.x, tile.rect.offset.y, 0};
                copy.region.extent = {tile.rect.size.width, tile.rect.size.height, 1};
                m_tileCopied[f] = true;
            }
            continue;
        }
        TileCopy& copy = m_tileCopies[m_tileCopyCount++];
        copy.source = picture->image;
        copy.layout = VK_IMAGE_LAYOUT_GENERAL;
        copy.region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.region.dstOffset = {at->x, at->y, 0};
        copy.region.extent = {picture->width, picture->height, 1};
        m_tileCopied[f] = true;
    }

    VkClearValue clearColor{};
    clearColor.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passInfo.renderPass = m_pipeline.renderPass();
    passInfo.framebuffer = m_swapchain.framebuffers()[imageIndex];
    passInfo.renderArea = {{0, 0}, extent};
    passInfo.clearValueCount = 1;
    passInfo.pClearValues = &clearColor;
    for (TileImage& tile : m_tileImages) {
        tile.quietFrames = std::min(tile.quietFrames + 1, QuietFramesBeforeTileImage);
    }
    for (uint32_t i = 0; i < m_tileImageDrawCount; ++i) {
        recordTileImageDraw(cmd, m_tileImageDraws[i], extent);
    }
    if (m_tileCopyCount > 0) {
        recordTileCopies(cmd, m_swapchain.images()[imageIndex]);
        passInfo.renderPass = m_pipeline.loadRenderPass();
        passInfo.clearValueCount = 0;
        passInfo.pClearValues = nullptr;
    }
    vkCmdBeginRenderPass(cmd, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.graphicsPipeline());

    VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_vertexBuffer, &offset);
    for (uint32_t f = 0; f < slots.size(); ++f) {
        const VkDescriptorSet set = slots[f].tileDescriptorSet();
        if (set == VK_NULL_HANDLE || (f < MaxFeedCount && m_tileCopied[f])) {
            continue;
        }
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipelineLayout(), 0, 1, &set, 0,
                                nullptr);
        vkCmdDraw(cmd, 6, 1, 6 * f, 0);
    }
    m_flatRects.beginFrame();
    ImGui_ImplVulkan_RenderDrawData(overlay, cmd);
    vkCmdEndRenderPass(cmd);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        throw std::runtime_error("Failed to record command buffer");
    }
}

void Renderer::submit(uint32_t imageIndex) const {
    const VkCommandBuffer submitBuffers[] = {m_uploadCmdBuf, m_drawCmdBufs[imageIndex]};
    // A frame with tile copies writes the image first at the transfer stage.
    const VkPipelineStageFlags waitStage =
        m_tileCopyCount > 0 ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.waitSemaphoreCount = 1;
    submitInfo.pWaitSemaphores = &m_imageAvailable;
    submitInfo.pWaitDstStageMask = &waitStage;
    submitInfo.commandBufferCount = 2;
    submitInfo.pCommandBuffers = submitBuffers;
    submitInfo.signalSemaphoreCount = 1;
    submitInfo.pSignalSemaphores = &m_renderFinished;
    if (vkQueueSubmit(m_ctx.graphicsQueue(), 1, &submitInfo, m_inFlight) != VK_SUCCESS) {
        throw std::runtime_error("Failed to submit frame");
    }
}

bool Renderer::present(uint32_t imageIndex) const {
    const VkSwapchainKHR swapchainHandle = m_swapchain.handle();
    VkPresentInfoKHR presentInfo{};
    presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    presentInfo.waitSemaphoreCount = 1;
    presentInfo.pWaitSemaphores = &m_renderFinished;
    presentInfo.swapchainCount = 1;
    presentInfo.pSwapchains = &swapchainHandle;
    presentInfo.pImageIndices = &imageIndex;
    const VkResult result = vkQueuePresentKHR(m_ctx.presentQueue(), &presentInfo);
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
        std::cout << "Swapchain out of date during present" << std::endl;
        return false;
    }
    if (result != VK_SUCCESS) {
        throw std::runtime_error("Failed to present swapchain image");
    }
    return true;
}

void Renderer::recreateSwapchain(bool verbose) {
    verboseLine(verbose, "Window resized, recreating swapchain");
    vkDeviceWaitIdle(m_ctx.device());
    VkExtent2D size = windowSize(m_window.get());
    // A minimised window can report zero size; park here until it has one again.
    while (size.width == 0 || size.height == 0) {
        size = windowSize(m_window.get());
        SDL_WaitEvent(nullptr);
    }
    vkFreeCommandBuffers(m_ctx.device(), m_ctx.commandPool(), static_cast<uint32_t>(m_drawCmdBufs.size()),
                         m_drawCmdBufs.data());
    m_drawCmdBufs.clear();
    for (TileImage& tile : m_tileImages) {
        destroyTileImage(tile); // sized by the old extent, in the old format
    }
    m_swapchain.recreate(m_pipeline.renderPass(), size.width, size.height);
    ImGui_ImplVulkan_SetMinImageCount(2);
    allocateDrawCommandBuffers("Failed to allocate cmd bufs during resize");
}
