// Renderer: the window and everything that puts a frame on it — the SDL window, the Vulkan context,
// the tile pipeline and swapchain, the tile quads in a vertex buffer mapped for the whole run, the
// draw and upload command buffers with the frame's semaphores and fence, and Dear ImGui's SDL and
// Vulkan backends. Exactly one frame is in flight: wait for the fence, record, then acquire, submit
// and present. Made in two steps so start-up prints its lines in order: the constructor builds the
// window, the device and the swapchain; startFrames() the command buffers, sync objects and ImGui.
// Failures throw std::runtime_error with the step's fixed text.
#pragma once

#include "app/render/FramePlan.h"
#include "app/render/TileLabels.h"
#include "config/AppConfig.h"
#include "gpu/FlatRects.h"
#include "gpu/GpuImage.h"
#include "gpu/PresentTiming.h"
#include "gpu/RenderPipeline.h"
#include "gpu/Swapchain.h"
#include "gpu/TileLayout.h"
#include "gpu/VulkanContext.h"

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <span>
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

    // The frame protocol. Exactly one frame is in flight; the renderer keeps its fence, swapchain
    // image and semaphores, the loop only says where it is:
    //
    //     renderer.waitForFrame();                    // the GPU is done with the previous frame
    //     ... copy this frame's uploads into mapped memory ...
    //     VkCommandBuffer uploads = renderer.beginUploads();
    //     ... record uploads and decode dispatches into it ...
    //     renderer.endUploads();
    //     if (!renderer.beginFrame()) {               // acquire; false: out of date, and nothing
    //         ... take back what the uploads owed ...; // of this frame is submitted
    //         renderer.recreateSwapchain(verbose);
    //         continue;
    //     }
    //     renderer.recordFrame(slots, overlay);       // the tiles as planned, then the overlay
    //     if (!renderer.endFrame()) {                 // submit and present; false: out of date
    //         ... recreate the swapchain before the next frame ...
    //     }
    //
    // Anything a frame used may be replaced after waitForFrame, and only then.
    void waitForFrame() const;
    // True once the frame in flight has completed; never waits.
    bool frameDone() const;
    // The upload command buffer, reset and begun; submitted ahead of the draw by endFrame.
    VkCommandBuffer beginUploads();
    void endUploads();
    bool beginFrame();
    // The presents whose time became known at the last beginFrame (PresentTiming.h), in ascending
    // id; valid until the next one.
    std::span<const PresentTime> presentTimes() const { return m_presentTimes; }
    // Where those times come from: the device's choice, or the acquire where its functions are missing.
    PresentTimeSource presentTimeSource() const { return m_presentTimer.source(); }
    // The id of the last present endFrame made (0 before the first).
    uint64_t lastPresentId() const { return m_presentTimer.lastId(); }
    // Plans how each tile reaches the screen (planFrame: copied from its CPU-decoded picture or
    // from an image of the tile drawn once, or drawn) and records that plan, then the overlay.
    void recordFrame(const SlotTable& slots, ImDrawData* overlay);
    // One submission, uploads and decodes first, then the draw that samples them; then the present.
    bool endFrame();
    void waitIdle() const;

    // The tile quads of view for the current extent, each cropped to its slot's source aspect ratio.
    void updateTileGeometry(const SlotTable& slots, const WallView& view);
    // The captions' flat rectangles, drawn by this renderer's own pipeline inside the overlay.
    CaptionRects& captionRects() { return m_captionRects; }
    // The slot's picture changes with this frame's uploads or decode.
    void pictureChanged(uint32_t slot);
    // The slots were replaced, added or removed: no tile is copied from an image drawn before.
    void forgetTileImages();
    // Waits for the device and a window with a size, then rebuilds the swapchain and draw buffers.
    void recreateSwapchain(bool verbose);

private:
    void allocateDrawCommandBuffers(const char* failure);
    // Clears the image and copies the tiles the plan copies, leaving it ready to draw on.
    void recordTileCopies(VkCommandBuffer cmd, VkImage image) const;

    // A drawn tile kept as an image of the pixels its quad covers; what it was drawn for is in its
    // TileImageState.
    struct TileImage {
        GpuImage image;
        UniqueFramebuffer framebuffer;
    };
    void makeTileImage(uint32_t slot);
    void destroyTileImage(uint32_t slot);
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
    std::array<TilePicture, MaxFeedCount> m_tilePictures{}; // this frame's, one per slot
    std::array<TileImageState, MaxFeedCount> m_tileImageStates{};
    std::array<bool, MaxFeedCount> m_drawnOver{}; // the layout's insets, as the last geometry had them
    std::array<TileImage, MaxFeedCount> m_tileImages{};
    FramePlan m_plan;
    std::vector<VkCommandBuffer> m_drawCmdBufs;
    VkCommandBuffer m_uploadCmdBuf = VK_NULL_HANDLE;
    VkSemaphore m_imageAvailable = VK_NULL_HANDLE;
    VkSemaphore m_renderFinished = VK_NULL_HANDLE;
    VkFence m_inFlight = VK_NULL_HANDLE;
    uint32_t m_imageIndex = 0; // the swapchain image the frame being built goes to
    PresentTimer m_presentTimer;
    std::span<const PresentTime> m_presentTimes;
    VkDescriptorPool m_imguiPool = VK_NULL_HANDLE;
    bool m_imguiStarted = false;
};
