// Renderer: the window and everything that puts a frame on it — the SDL window, the Vulkan context,
// the tile pipeline and swapchain, the tile quads in a vertex buffer mapped for the whole run, the
// draw and upload command buffers with the frame's semaphores and fence, and Dear ImGui's SDL and
// Vulkan backends. Exactly one frame is in flight: wait for the fence, record, then acquire, submit
// and present. Made in two steps so start-up prints its lines in order: the constructor builds the
// window, the device and the swapchain; startFrames() the command buffers, sync objects and ImGui.
// Failures throw std::runtime_error with the step's fixed text.
#pragma once

#include "config/AppConfig.h"
#include "gpu/RenderPipeline.h"
#include "gpu/Swapchain.h"
#include "gpu/TileLayout.h"
#include "gpu/VulkanContext.h"

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

struct ImDrawData;
class SlotTable;
struct WallView;

// SDL with its video subsystem and the viewer's window; SDL_Quit when it goes.
class SdlWindow {
public:
    SdlWindow(const char* title, int width, int height);
    ~SdlWindow();
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;
    SDL_Window* get() const { return m_window; }

private:
    SDL_Window* m_window = nullptr;
};

class Renderer {
public:
    explicit Renderer(const AppConfig& config);
    ~Renderer(); // waits for the device, then releases everything in reverse order
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void startFrames(bool verbose);

    SDL_Window* window() const { return m_window.get(); }
    const VulkanContext& context() const { return m_ctx; }
    const RenderPipeline& pipeline() const { return m_pipeline; }
    VkExtent2D extent() const { return m_swapchain.extent(); }
    VkCommandBuffer uploadCommandBuffer() const { return m_uploadCmdBuf; }

    void waitForFrameFence() const;
    // True once the frame in flight has completed; never waits.
    bool frameFenceSignaled() const;
    void resetFrameFence() const;
    void waitIdle() const;

    // False when the swapchain is out of date: the caller abandons the frame and recreates it.
    bool acquireImage(uint32_t& imageIndex);
    // The tile quads of view for the current extent, each cropped to its slot's source aspect ratio.
    void updateTileGeometry(const SlotTable& slots, const WallView& view);
    void recordDraw(uint32_t imageIndex, const SlotTable& slots, ImDrawData* overlay) const;
    // One submission: uploads and decodes first, then the draw that samples them.
    void submit(uint32_t imageIndex) const;
    // False when the swapchain went out of date or suboptimal.
    bool present(uint32_t imageIndex) const;
    // Waits for the device and a window with a size, then rebuilds the swapchain and draw buffers.
    void recreateSwapchain(bool verbose);

private:
    void allocateDrawCommandBuffers(const char* failure);

    SdlWindow m_window;
    VulkanContext m_ctx;
    RenderPipeline m_pipeline;
    Swapchain m_swapchain;
    std::vector<Vertex> m_quadVertices;
    VkBuffer m_vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory m_vertexBufferMemory = VK_NULL_HANDLE;
    void* m_vertexData = nullptr;
    std::vector<VkCommandBuffer> m_drawCmdBufs;
    VkCommandBuffer m_uploadCmdBuf = VK_NULL_HANDLE;
    VkSemaphore m_imageAvailable = VK_NULL_HANDLE;
    VkSemaphore m_renderFinished = VK_NULL_HANDLE;
    VkFence m_inFlight = VK_NULL_HANDLE;
    VkDescriptorPool m_imguiPool = VK_NULL_HANDLE;
    bool m_imguiStarted = false;
};
