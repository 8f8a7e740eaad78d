/*
 * Owns the window, the Vulkan device objects and the ImGui context, and turns the slots' pictures
 * into one presented image per frame. The constructor builds what lasts, and startFrames adds the
 * command buffers, sync objects and ImGui that a frame needs. A frame then records its uploads,
 * acquires an image in beginFrame, lays out the quads, records in recordFrame and is submitted and
 * presented by endFrame. There is one fence and one pair of semaphores, so the previous frame must
 * have finished before its command buffers, vertices or tile images are touched again. When
 * beginFrame or endFrame returns false, the swapchain no longer fits the window and
 * recreateSwapchain is due.
 */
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
constexpr int WindowHeight = 720;

// A disabled event is never queued, so a mouse crossing the window does not wake a loop that waits
// for events. The list holds only kinds the viewer does not handle; code that starts to rely on
// one must take it out here.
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

// If the call fails both numbers stay 0, and recreateSwapchain treats such a size like a minimised
// window.
VkExtent2D windowSize(SDL_Window* window) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window, &width, &height);
    return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// Ties ImGui's Vulkan backend to the swapchain's render pass, since the overlay is drawn inside
// the same pass as the tiles. The graphics queue family is dereferenced unchecked, so the context
// must have found one.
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
    // The backend does not accept fewer than 2; recreateSwapchain passes the same number again.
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

// Returns a comma-separated driver list for SDL's hint, or an empty string to leave the choice to
// SDL. With none of the three Wayland variables usable, the drivers x11, wayland, kmsdrm, dummy
// give "x11,kmsdrm": Wayland could not connect, and the drivers without a real display would start
// but show nothing.
std::string videoDriversToTry(const char* waylandSocket, const char* waylandDisplay, const char* runtimeDir,
                              const std::vector<std::string>& sdlDrivers) {
    // Three ways to reach a compositor: an inherited socket, a display given as an absolute path,
    // or a display name looked up in the runtime directory, which itself has to be an absolute
    // path. One is enough, and an empty variable counts as unset.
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
    // The list of built-in drivers can be read before SDL_Init, and it has to be, because the hint
    // only counts if it is set before the video subsystem starts.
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
    // The destructor does not run for an object whose constructor throws, so SDL is shut down here
    // by hand.
    if (m_window == nullptr) {
        SDL_Quit();
        throw std::runtime_error("SDL_CreateWindow failed");
    }
}

// The window goes before SDL itself. Its Vulkan surface must already be gone by then, which is why
// the Renderer releases its context in its own destructor body.
SdlWindow::~SdlWindow() {
    SDL_DestroyWindow(m_window);
    SDL_Quit();
}

namespace {

// ImGui's callback in place of a tile's flat caption rectangles: they are drawn with the command
// buffer ImGui records into, under the callback's clip rectangle.
void drawCaptionRects(const ImDrawList*, const ImDrawCmd* cmd) {
    // Copied out byte by byte, so the callback data needs no particular alignment inside ImGui's
    // buffer.
    CaptionRectsDraw draw;
    std::memcpy(&draw, cmd->UserCallbackData, sizeof draw);
    const auto* state = static_cast<const ImGui_ImplVulkan_RenderState*>(ImGui::GetPlatformIO().Renderer_RenderState);
    const ImDrawData* data = ImGui::GetDrawData();
    // The backend sets the render state only while it is drawing, so a null state means the
    // callback was run from somewhere else. The range check guards the subspan below: with 10
    // rectangles, first 8 and count 3 give 11 and nothing is drawn.
    if (draw.owner == nullptr || draw.owner->drawer == nullptr || state == nullptr || data == nullptr ||
        size_t(draw.first) + draw.count > draw.owner->rects.size()) {
        return;
    }
    FlatRectView view;
    // The clip rectangle is in ImGui's display coordinates, not framebuffer pixels, so the
    // display's origin, size and scale go along for the drawer to convert with.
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

// Each member is built from earlier ones: the device from the window, the pipeline from the
// surface's format, the swapchain from the pipeline's render pass. C++ initialises members in the
// order they are declared, so the class has to keep that order.
Renderer::Renderer(const AppConfig& config)
    : m_window(AppName, WindowWidth, WindowHeight),
      m_ctx(m_window.get(), AppName, AppVersionMajor, AppVersionMinor, AppVersionPatch),
      m_pipeline(m_ctx.device(), surfaceFormatFor(m_ctx)),
      m_swapchain(m_ctx.device(), m_ctx.physicalDevice(), m_ctx.surface(), m_pipeline.renderPass(),
                  toVulkanPresentMode(config.presentMode), windowSize(m_window.get()).width,
                  windowSize(m_window.get()).height),
      m_flatRects(m_ctx.device(), m_ctx.physicalDevice(), m_pipeline.renderPass()),
      m_quadVertices(static_cast<size_t>(MaxFeedCount) * 6) {
    // This points at a member of the same Renderer, so it holds only while the object stays where
    // it is in memory.
    m_captionRects.drawer = &m_flatRects;
    m_captionRects.draw = &drawCaptionRects;
    // Room for the largest grid, so the operator can change it while the wall runs.
    const VkExtent2D size = windowSize(m_window.get());
    // The gap is given per axis as a share of the window, 16/1280 = 0.0125 across and 16/720 =
    // 0.022 down, so it is equally wide in pixels both ways.
    const float gapX = 16.0f / static_cast<float>(size.width);
    const float gapY = 16.0f / static_cast<float>(size.height);
    updateGridLayout(m_quadVertices.data(), config.gridCols, config.gridRows, gapX, gapY);
    const VkDeviceSize vbSize = m_quadVertices.size() * sizeof(Vertex);
    createBuffer(m_ctx.device(), m_ctx.physicalDevice(), vbSize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, m_vertexBuffer,
                 m_vertexBufferMemory);
    // Stays mapped until the destructor. The memory is host-coherent, so the plain memcpy here and
    // in updateTileGeometry needs no flush.
    vkMapMemory(m_ctx.device(), m_vertexBufferMemory, 0, vbSize, 0, &m_vertexData);
    std::memcpy(m_vertexData, m_quadVertices.data(), static_cast<size_t>(vbSize));
    m_presentTimer.init(m_ctx.device(), m_ctx.presentTimeSource());
}

// Makes one command buffer for each swapchain image, as recordFrame and endFrame pick theirs by
// image index. Old buffers must be freed first, since assign overwrites their handles;
// recreateSwapchain does so before calling.
void Renderer::allocateDrawCommandBuffers(const char* failure) {
    VkCommandBufferAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocInfo.commandPool = m_ctx.commandPool();
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = m_swapchain.imageCount();
    m_drawCmdBufs.assign(allocInfo.commandBufferCount, VK_NULL_HANDLE);
    if (vkAllocateCommandBuffers(m_ctx.device(), &allocInfo, m_drawCmdBufs.data()) != VK_SUCCESS) {
        // An empty list tells the destructor that there is nothing to free.
        m_drawCmdBufs.clear();
        throw std::runtime_error(failure);
    }
}

// To be called once, before the first frame. If a step throws, the destructor still cleans up:
// what was not made yet is null, empty or not flagged as started.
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
    // The backend frees its descriptor sets one at a time, which Vulkan allows only for a pool
    // created with the free bit.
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
    // Set as soon as the context exists and before either backend starts, so a backend that fails
    // to start still gets its context destroyed.
    m_imguiStarted = true;
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui_ImplSDL3_InitForVulkan(m_window.get());
    initImGuiVulkan(m_ctx, m_pipeline, m_swapchain.imageCount(), m_imguiPool);
    verboseLine(verbose, "Dear ImGui initialized");
}

// Also handles a Renderer that never reached startFrames or failed halfway through it: the Vulkan
// destroy calls ignore null handles, and the rest is guarded by checks.
Renderer::~Renderer() {
    const VkDevice device = m_ctx.device();
    // The last frame may still be using everything that is destroyed below.
    vkDeviceWaitIdle(device);
    if (m_imguiStarted) {
        // A backend sets its user data when it starts, and shutting down one that never started
        // trips an assertion in ImGui.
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
    // Tile images and their framebuffers belong to the device, so they go before the context is
    // released.
    for (uint32_t slot = 0; slot < MaxFeedCount; ++slot) {
        destroyTileImage(slot);
    }
    // Released explicitly in this order because each one depends on those after it; the context,
    // which holds the device and the surface, comes last.
    m_swapchain.release();
    m_flatRects.release();
    m_pipeline.release();
    m_ctx.release();
}

// Returns once the last submitted frame has finished on the GPU. Before the first frame, and after
// one abandoned ahead of its submission, the fence is already signalled and the call returns at
// once.
void Renderer::waitForFrame() const {
    vkWaitForFences(m_ctx.device(), 1, &m_inFlight, VK_TRUE, UINT64_MAX);
}

// The same question as waitForFrame, asked without blocking.
bool Renderer::frameDone() const {
    return vkGetFenceStatus(m_ctx.device(), m_inFlight) == VK_SUCCESS;
}

void Renderer::waitIdle() const {
    vkDeviceWaitIdle(m_ctx.device());
}

// Begun and ended every frame, even when it receives no command.
VkCommandBuffer Renderer::beginUploads() {
    // The buffer may not be reset while the GPU still runs it, so the previous frame's fence must
    // have signalled. Resetting a single buffer also requires a command pool created with that
    // ability.
    vkResetCommandBuffer(m_uploadCmdBuf, 0);
    VkCommandBufferBeginInfo uploadBegin{};
    uploadBegin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    uploadBegin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(m_uploadCmdBuf, &uploadBegin) != VK_SUCCESS) {
        throw std::runtime_error("Failed to begin upload cmd buf");
    }
    return m_uploadCmdBuf;
}

// Has to run before endFrame, which submits this buffer with every frame.
void Renderer::endUploads() {
    if (vkEndCommandBuffer(m_uploadCmdBuf) != VK_SUCCESS) {
        throw std::runtime_error("Failed to record upload cmd buf");
    }
}

// Acquires the image whose index recordFrame and endFrame then use. False means that no image was
// acquired and m_imageAvailable will not be signalled, so the frame must be dropped and the
// swapchain recreated.
bool Renderer::beginFrame() {
    const VkResult result = vkAcquireNextImageKHR(m_ctx.device(), m_swapchain.handle(), UINT64_MAX,
                                                  m_imageAvailable, VK_NULL_HANDLE, &m_imageIndex);
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        std::cout << "Swapchain out of date during acquire" << std::endl;
        m_presentTimes = m_presentTimer.poll(m_swapchain.handle(), false);
        return false;
    }
    // A suboptimal acquire has still handed over an image and will signal the semaphore, so the
    // frame goes on and uses both up; endFrame reports the mismatch if presenting finds it too.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        throw std::runtime_error("Failed to acquire swapchain image");
    }
    m_presentTimes = m_presentTimer.poll(m_swapchain.handle(), true);
    return true;
}

// Recomputes all the quads for the current view and screen size. It belongs before recordFrame,
// which plans from these vertices and from the inset flags, and after the previous frame has
// finished, because the GPU reads the buffer written at the end.
void Renderer::updateTileGeometry(const SlotTable& slots, const WallView& view) {
    const VkExtent2D swapExtent = m_swapchain.extent();
    std::array<float, MaxFeedCount> srcAspects{};
    const uint32_t count = std::min(slots.size(), MaxFeedCount);
    for (uint32_t i = 0; i < count; ++i) {
        srcAspects[i] = slots[i].feed().srcAspectRatio();
    }
    // Runs over the full slot range, so flags from an earlier layout with more tiles are cleared.
    // No tile counts as an inset while fullScreenSlot is set.
    for (uint32_t i = 0; i < MaxFeedCount; ++i) {
        m_drawnOver[i] = !view.fullScreenSlot && i < view.layout.count && view.layout.tiles[i].inset;
    }
    layoutWallQuads(m_quadVertices.data(), view, static_cast<float>(swapExtent.width),
                    static_cast<float>(swapExtent.height), std::span<const float>(srcAspects.data(), count));
    std::memcpy(m_vertexData, m_quadVertices.data(), m_quadVertices.size() * sizeof(Vertex));
}

// Takes the screen image from the acquire to the state the loading render pass starts from:
// cleared, with the copied tiles in place and in the colour attachment layout. It must be recorded
// outside a render pass, where clears and copies of this kind are not allowed.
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
    // The render pass after copies keeps the pixels it finds, so the gaps between tiles and the
    // tiles without a picture get their black here.
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &barrier.subresourceRange);
    // The copies land on the cleared pixels.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
    // There is no barrier between the copies, so their order is not fixed and they must not
    // overlap. Insets, which do lie over other tiles, are planned as draws for that reason.
    for (const TileDrawItem& item : m_plan.drawItems()) {
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        if (item.kind == TileDrawKind::CopyPicture) {
            // Nothing clips the region, and Vulkan requires it to lie inside the image. A 640x360
            // picture at (640, 360) just fits a 1280x720 screen; one pixel further right would be
            // invalid.
            const PixelSize size = m_tilePictures[item.slot].size;
            region.dstOffset = {item.copyAt.x, item.copyAt.y, 0};
            region.extent = {size.width, size.height, 1};
            vkCmdCopyImage(cmd, m_tilePictures[item.slot].image, VK_IMAGE_LAYOUT_GENERAL, image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        } else if (item.kind == TileDrawKind::CopyTileImage) {
            const PixelRect& rect = m_tileImageStates[item.slot].rect;
            region.dstOffset = {rect.offset.x, rect.offset.y, 0};
            region.extent = {rect.size.width, rect.size.height, 1};
            vkCmdCopyImage(cmd, m_tileImages[item.slot].image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        }
    }
    // The old layout and source access still hold the values of the barrier before, which are
    // right for the copies as well.
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Call it before recordFrame makes its plan; otherwise the tile could be copied from an image of
// its previous picture. A slot out of range is ignored.
void Renderer::pictureChanged(uint32_t slot) {
    if (slot < MaxFeedCount) {
        tilePictureChanged(m_tileImageStates[slot]);
    }
}

// Has every tile drawn anew, while the images themselves stay allocated; destroyTileImage is the
// one that frees them.
void Renderer::forgetTileImages() {
    for (uint32_t slot = 0; slot < MaxFeedCount; ++slot) {
        pictureChanged(slot);
    }
}

// Makes the image and framebuffer in the size planFrame left in the slot's state, so it runs only
// after planning.
void Renderer::makeTileImage(uint32_t slot) {
    const VkDevice device = m_ctx.device();
    TileImage& tile = m_tileImages[slot];
    const PixelSize size = m_tileImageStates[slot].imageSize;
    // Frees the old image at once. That is allowed only because the previous frame, the last that
    // could read it, has finished by now.
    tile = TileImage{};
    GpuImageDesc desc;
    desc.width = size.width;
    desc.height = size.height;
    // An image copy moves raw texels without converting them, so the tile image needs the screen's
    // own format for its colours to come out the same.
    desc.format = m_swapchain.imageFormat();
    desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    desc.viewError = "Failed to create tile image view";
    tile.image = GpuImage::create(device, m_ctx.physicalDevice(), desc);
    const VkImageView view = tile.image.view();
    VkFramebufferCreateInfo fbInfo{};
    fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fbInfo.renderPass = m_pipeline.tileImagePass();
    fbInfo.attachmentCount = 1;
    fbInfo.pAttachments = &view;
    fbInfo.width = size.width;
    fbInfo.height = size.height;
    fbInfo.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (vkCreateFramebuffer(device, &fbInfo, nullptr, &framebuffer) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create tile image framebuffer");
    }
    tile.framebuffer = UniqueFramebuffer(device, framebuffer);
}

// Clearing the size and the valid flag along with the image keeps the plan from copying out of one
// that is gone. The GPU must be done with it first.
void Renderer::destroyTileImage(uint32_t slot) {
    m_tileImages[slot] = TileImage{};
    m_tileImageStates[slot].imageSize = PixelSize{};
    m_tileImageStates[slot].valid = false;
}

// The quad is drawn as on the screen, the viewport moved by the image's place on it, so every
// pixel of the image is the one the screen would have got.
void Renderer::recordTileImageDraw(VkCommandBuffer cmd, uint32_t slot, VkExtent2D extent) const {
    const TileImage& tile = m_tileImages[slot];
    const TileImageState& state = m_tileImageStates[slot];
    VkClearValue clearColor{};
    clearColor.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passInfo.renderPass = m_pipeline.tileImagePass();
    passInfo.framebuffer = tile.framebuffer.get();
    passInfo.renderArea = {{0, 0}, {state.imageSize.width, state.imageSize.height}};
    passInfo.clearValueCount = 1;
    passInfo.pClearValues = &clearColor;
    vkCmdBeginRenderPass(cmd, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.graphicsPipeline());
    // With the tile at (640, 0) on a 1280x720 screen, the viewport starts at x = -640 and keeps
    // the full 1280 width, so screen pixel 1000 lands on image pixel 360. Using the image's size
    // here instead would scale the quad and shift its sampling.
    const VkViewport viewport{-static_cast<float>(state.rect.offset.x),
                              -static_cast<float>(state.rect.offset.y),
                              static_cast<float>(extent.width),
                              static_cast<float>(extent.height),
                              0.0f,
                              1.0f};
    const VkRect2D scissor{{0, 0}, {state.imageSize.width, state.imageSize.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_vertexBuffer, &offset);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipelineLayout(), 0, 1,
                            &state.set, 0, nullptr);
    // Six vertices per slot: slot 3 draws vertices 18 to 23.
    vkCmdDraw(cmd, 6, 1, 6 * slot, 0);
    vkCmdEndRenderPass(cmd);
    // The copies to the screen read it next.
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = tile.image.image();
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The tile pass must leave the image in this layout. Afterwards it stays a transfer source, so
    // later frames copy from it with no further barrier until it is redrawn.
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Plans the frame and records it in three stages: tile images, copies to the screen, then the
// render pass with the remaining tiles and the overlay. It needs the image index from beginFrame,
// and overlay has to be the draw data of the ImGui frame just ended.
void Renderer::recordFrame(const SlotTable& slots, ImDrawData* overlay) {
    const uint32_t imageIndex = m_imageIndex;
    const VkCommandBuffer cmd = m_drawCmdBufs[imageIndex];
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &beginInfo);

    const VkExtent2D extent = m_swapchain.extent();
    const uint32_t count = std::min(slots.size(), MaxFeedCount);
    for (uint32_t f = 0; f < count; ++f) {
        TilePicture& picture = m_tilePictures[f];
        // Assigning a whole new value resets the host image fields, so nothing is left of a
        // picture the slot showed in an earlier frame.
        picture = TilePicture{slots[f].tileDescriptorSet()};
        picture.drawnOver = m_drawnOver[f];
        if (const GpuImage* host = slots[f].shownHostImage()) {
            picture.hostImage = true;
            picture.image = host->image();
            picture.format = host->format();
            picture.size = {host->width(), host->height()};
        }
    }
    // Besides m_plan this updates the tile image states, whose size and place on the screen the
    // steps below read.
    planFrame(m_plan, std::span<const TilePicture>(m_tilePictures.data(), count), m_quadVertices,
              {extent, m_swapchain.imageFormat(), m_swapchain.transferDst()}, m_tileImageStates);

    VkClearValue clearColor{};
    clearColor.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo passInfo{};
    passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passInfo.renderPass = m_pipeline.renderPass();
    passInfo.framebuffer = m_swapchain.framebuffers()[imageIndex];
    passInfo.renderArea = {{0, 0}, extent};
    passInfo.clearValueCount = 1;
    passInfo.pClearValues = &clearColor;
    // Tile images come first because the copies read them, and because their own render pass
    // cannot be nested in the screen's. A new image has to exist before it is drawn into.
    for (const TileDrawItem& item : m_plan.drawItems()) {
        if (item.remakeTileImage) {
            makeTileImage(item.slot);
        }
        if (item.redrawTileImage) {
            recordTileImageDraw(cmd, item.slot, extent);
        }
    }
    // The normal pass clears the screen and would wipe out the copies, so the loading pass takes
    // over and needs no clear value. The pipelines and framebuffers were made for the normal pass,
    // so the two passes must stay compatible, with the same format and sample count.
    if (m_plan.copies > 0) {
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
    // The items are in slot order, so where drawn tiles overlap, the higher slot ends up on top.
    for (const TileDrawItem& item : m_plan.drawItems()) {
        if (item.kind == TileDrawKind::Draw) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipelineLayout(), 0, 1, &item.set,
                                    0, nullptr);
            vkCmdDraw(cmd, 6, 1, 6 * item.slot, 0);
        }
    }
    // Must precede ImGui's drawing, during which drawCaptionRects records the caption rectangles
    // through this drawer.
    m_flatRects.beginFrame();
    ImGui_ImplVulkan_RenderDrawData(overlay, cmd);
    vkCmdEndRenderPass(cmd);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        throw std::runtime_error("Failed to record command buffer");
    }
}

// Submits the uploads and the frame together, then presents. False asks for recreateSwapchain; the
// frame has been submitted even so, and its fence will signal.
bool Renderer::endFrame() {
    const uint32_t imageIndex = m_imageIndex;
    // Uploads come first, so that the barriers recorded with them can cover the sampling and
    // copying in the second buffer.
    const VkCommandBuffer submitBuffers[] = {m_uploadCmdBuf, m_drawCmdBufs[imageIndex]};
    // A frame with tile copies writes the image first at the transfer stage.
    const VkPipelineStageFlags waitStage =
        m_plan.copies > 0 ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.waitSemaphoreCount = 1;
    submitInfo.pWaitSemaphores = &m_imageAvailable;
    submitInfo.pWaitDstStageMask = &waitStage;
    submitInfo.commandBufferCount = 2;
    submitInfo.pCommandBuffers = submitBuffers;
    submitInfo.signalSemaphoreCount = 1;
    submitInfo.pSignalSemaphores = &m_renderFinished;
    // Reset only now that the frame is certain to be submitted, so an abandoned frame leaves it
    // signalled.
    vkResetFences(m_ctx.device(), 1, &m_inFlight);
    if (vkQueueSubmit(m_ctx.graphicsQueue(), 1, &submitInfo, m_inFlight) != VK_SUCCESS) {
        throw std::runtime_error("Failed to submit frame");
    }

    const VkSwapchainKHR swapchainHandle = m_swapchain.handle();
    VkPresentInfoKHR presentInfo{};
    presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    presentInfo.waitSemaphoreCount = 1;
    presentInfo.pWaitSemaphores = &m_renderFinished;
    presentInfo.swapchainCount = 1;
    presentInfo.pSwapchains = &swapchainHandle;
    presentInfo.pImageIndices = &imageIndex;
    m_presentTimer.prepare(presentInfo);
    const VkResult result = vkQueuePresentKHR(m_ctx.presentQueue(), &presentInfo);
    // Suboptimal was still queued; out of date was not.
    m_presentTimer.presented(result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR);
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
        std::cout << "Swapchain out of date during present" << std::endl;
        return false;
    }
    if (result != VK_SUCCESS) {
        throw std::runtime_error("Failed to present swapchain image");
    }
    return true;
}

// Rebuilds everything that depends on the window's size or the number of swapchain images. The
// render pass is kept, so the new images must have the same format as the old ones.
void Renderer::recreateSwapchain(bool verbose) {
    verboseLine(verbose, "Window resized, recreating swapchain");
    // Both the command buffers and the tile images freed below may still be in use by the last
    // frame.
    vkDeviceWaitIdle(m_ctx.device());
    m_presentTimer.forgetPending();
    VkExtent2D size = windowSize(m_window.get());
    // A minimised window can report zero size; park here until it has one again.
    while (size.width == 0 || size.height == 0) {
        size = windowSize(m_window.get());
        SDL_WaitEvent(nullptr);
    }
    vkFreeCommandBuffers(m_ctx.device(), m_ctx.commandPool(), static_cast<uint32_t>(m_drawCmdBufs.size()),
                         m_drawCmdBufs.data());
    // Emptied before anything below can throw, or the destructor would free the same buffers a
    // second time.
    m_drawCmdBufs.clear();
    for (uint32_t slot = 0; slot < MaxFeedCount; ++slot) {
        destroyTileImage(slot); // sized by the old extent, in the old format
    }
    m_swapchain.recreate(m_pipeline.renderPass(), size.width, size.height);
    ImGui_ImplVulkan_SetMinImageCount(2);
    // The new swapchain may have a different number of images, so the count is read again rather
    // than reusing the old buffers.
    allocateDrawCommandBuffers("Failed to allocate cmd bufs during resize");
}
