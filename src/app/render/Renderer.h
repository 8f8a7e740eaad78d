// Renderer: the window and everything that puts a frame on it — the SDL window, the Vulkan context,
// the tile pipeline and swapchain, the tile quads in a vertex buffer mapped for the whole run, the
// draw and upload command buffers with the frame's semaphores and fence, and Dear ImGui's SDL and
// Vulkan backends. Exactly one frame is in flight: wait for the fence, record, then acquire, submit
// and present. Made in two steps so start-up prints its lines in order: the constructor builds the
// window, the device and the swapchain; startFrames() the command buffers, sync objects and ImGui.
// Failures throw std::runtime_error with the step's fixed text.
#pragma once

#include "app/render/TileLabels.h"
#include "config/AppConfig.h"
#include "gpu/FlatRects.h"
#include "gpu/RenderPipeline.h"
#include "gpu/Swapchain.h"
#include "gpu/TileLayout.h"
#include "gpu/VulkanContext.h"

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ImDrawData;
class SlotTable;
struct WallView;

// The video drivers SDL should try, given its own list in order, when the environment leaves no way
// to reach a Wayland compositor (no WAYLAND_SOCKET, a relative WAYLAND_DISPLAY and no absolute
// XDG_RUNTIME_DIR): the same list without Wayland, whose probe would only print "error:
// XDG_RUNTIME_DIR is invalid" before SDL goes on to X11. Empty: leave SDL its own choice. The
// drivers SDL uses only when asked by name (offscreen, dummy) are never added.
std::string videoDriversToTry(const char* waylandSocket, const char* waylandDisplay, const char* runtimeDir,
                              const std::vector<std::string>& sdlDrivers);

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
    VkFormat imageFormat() const { return m_swapchain.imageFormat(); }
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
    // Tiles whose picture is a CPU-decoded image in the screen's format, shown 1:1, are copied into
    // the image, and so are tiles whose picture has not changed for a few frames (a test card), from
    // an image of the tile drawn once; the others are drawn; then the overlay.
    void recordDraw(uint32_t imageIndex, const SlotTable& slots, ImDrawData* overlay);
    // The captions' flat rectangles, drawn by this renderer's own pipeline inside the overlay.
    CaptionRects& captionRects() { return m_captionRects; }
    // The slot's picture changes with this frame's uploads or decode.
    void pictureChanged(uint32_t slot);
    // The slots were replaced, added or removed: no tile is copied from an image drawn before.
    void forgetTileImages();
    // One submission: uploads and decodes first, then the draw that samples them.
    void submit(uint32_t imageIndex) const;
    // False when the swapchain went out of date or suboptimal.
    bool present(uint32_t imageIndex) const;
    // Waits for the device and a window with a size, then rebuilds the swapchain and draw buffers.
    void recreateSwapchain(bool verbose);

private:
    void allocateDrawCommandBuffers(const char* failure);
    // Clears the image and copies the tiles planned in m_tileCopies, leaving it ready to draw on.
    void recordTileCopies(VkCommandBuffer cmd, VkImage image) const;

    struct TileCopy {
        VkImage source = VK_NULL_HANDLE;
        VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
        VkImageCopy region{};
    };
    // A drawn tile kept as an image of the pixels its quad covers, valid while the slot's picture,
    // its quad and the extent stay as they were when it was drawn.
    struct TileImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        PixelSize size{}; // of the image
        PixelRect rect{}; // where it goes
        std::array<Vertex, 6> quad{};
        VkExtent2D extent{};
        VkDescriptorSet set = VK_NULL_HANDLE;
        bool valid = false;
        uint32_t quietFrames = 0; // frames since the picture or the key last changed
    };
    // Whether slot's tile is copied from its tile image this frame; the image is (re)drawn first
    // when it is not valid but the picture has been the same long enough.
    bool copyFromTileImage(uint32_t slot, VkDescriptorSet set, VkExtent2D extent);
    void makeTileImage(TileImage& tile, PixelSize size);
    void destroyTileImage(TileImage& tile);
    void recordTileImageDraw(VkCommandBuffer cmd, uint32_t slot, VkExtent2D extent) const;

    SdlWindow m_window;
    VulkanContext m_ctx;
    RenderPipeline m_pipeline;
    Swapchain m_swapchain;
    FlatRects m_flatRects;
    CaptionRects m_captionRects;
    std::vector<Vertex> m_quadVertices;
    VkBuffer m_vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory m_vertexBufferMemory = VK_NULL_HANDLE;
    void* m_vertexData = nullptr;
    std::array<TileCopy, MaxFeedCount> m_tileCopies{}; // this frame's, the first m_tileCopyCount
    uint32_t m_tileCopyCount = 0;
    std::array<bool, MaxFeedCount> m_tileCopied{}; // per slot: copied this frame, so not drawn
    std::array<TileImage, MaxFeedCount> m_tileImages{};
    std::array<uint32_t, MaxFeedCount> m_tileImageDraws{}; // slots whose tile image is drawn this frame
    uint32_t m_tileImageDrawCount = 0;
    std::vector<VkCommandBuffer> m_drawCmdBufs;
    VkCommandBuffer m_uploadCmdBuf = VK_NULL_HANDLE;
    VkSemaphore m_imageAvailable = VK_NULL_HANDLE;
    VkSemaphore m_renderFinished = VK_NULL_HANDLE;
    VkFence m_inFlight = VK_NULL_HANDLE;
    VkDescriptorPool m_imguiPool = VK_NULL_HANDLE;
    bool m_imguiStarted = false;
};
