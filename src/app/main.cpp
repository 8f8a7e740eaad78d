// gridlume: the viewer's whole life. Start-up turns the configuration into a window, a Vulkan device,
// one feed and one texture per grid slot; the frame cycle redraws the whole grid once per iteration
// until the window closes, Escape is pressed or SIGINT/SIGTERM arrives; shutdown releases everything
// in a fixed order. One thread runs it all, with exactly one frame in flight on the GPU.
//
// A raised error ends the run: its text goes to stderr as one line and the status is 1.

#include "app/FrameConfig.h"
#include "app/PerfLog.h"
#include "app/ProcessSetup.h"
#include "app/ThreadCpu.h"
#include "app/TileLabels.h"
#include "app/UploadSchedule.h"
#include "config/AppConfig.h"
#include "feeds/FeedCreate.h"
#include "feeds/IVideoFeed.h"
#include "gpu/FeedTexture.h"
#include "gpu/RenderPipeline.h"
#include "gpu/Swapchain.h"
#include "gpu/TileLayout.h"
#include "gpu/VulkanContext.h"
#include "gpu/VulkanUtils.h"
#include "v210/V210ComputeDecoder.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

std::atomic<bool> g_running{true};

constexpr uint32_t FeedWidth = 512;
constexpr uint32_t FeedHeight = 288;
constexpr VkDeviceSize imageSize = VkDeviceSize{FeedWidth} * FeedHeight * 4;
constexpr int EventBatchSize = 64;
constexpr int WindowWidth = 1280;
constexpr int WindowHeight = 720;

void signalHandler(int) {
    g_running.store(false);
}

void disableUnusedSdlEvents() {
    for (SDL_EventType type : {SDL_EVENT_WINDOW_EXPOSED, SDL_EVENT_WINDOW_FOCUS_GAINED, SDL_EVENT_WINDOW_FOCUS_LOST,
                               SDL_EVENT_WINDOW_MOUSE_ENTER, SDL_EVENT_WINDOW_MOUSE_LEAVE, SDL_EVENT_MOUSE_MOTION,
                               SDL_EVENT_CLIPBOARD_UPDATE}) {
        SDL_SetEventEnabled(type, false);
    }
}

void verboseLine(const AppConfig& config, const char* line) {
    if (config.verbose) {
        std::cout << line << std::endl;
    }
}

void printFeedListingLine(uint32_t slot, const FeedConfig& feed) {
    std::cout << "  Feed " << slot + 1 << ": " << feedKindName(feed.kind);
    if (!feed.mxlDomain.empty()) {
        std::cout << " domain=" << feed.mxlDomain;
    }
    if (!feed.mxlFlowId.empty()) {
        std::cout << " flowId=" << feed.mxlFlowId;
    }
    std::cout << std::endl;
}

void allocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo& allocInfo,
                            std::vector<VkCommandBuffer>& buffers, const char* failure) {
    buffers.assign(allocInfo.commandBufferCount, VK_NULL_HANDLE);
    if (vkAllocateCommandBuffers(device, &allocInfo, buffers.data()) != VK_SUCCESS) {
        throw std::runtime_error(failure);
    }
}

void initImGuiVulkan(const VulkanContext& ctx, const RenderPipeline& pipeline, const Swapchain& swapchain,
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
    initInfo.ImageCount = swapchain.imageCount();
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

int runViewer(const AppConfig& config) {
    const uint64_t frameMs = targetFrameMs(config.fpsCap);

    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::cerr << "SDL_Init failed" << std::endl;
        return 1;
    }
    disableUnusedSdlEvents();
    SDL_Window* window = SDL_CreateWindow(AppName, WindowWidth, WindowHeight, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    if (window == nullptr) {
        std::cerr << "SDL_CreateWindow failed" << std::endl;
        SDL_Quit();
        return 1;
    }

    // ---- GPU foundation: context, surface format, pipeline, swapchain ----
    VulkanContext ctx(window, AppName, AppVersionMajor, AppVersionMinor, AppVersionPatch);
    const VkDevice device = ctx.device();
    const VkPhysicalDevice physicalDevice = ctx.physicalDevice();
    const SwapchainSupportDetails support = querySwapchainSupport(physicalDevice, ctx.surface());
    // The same rule the swapchain applies, so the render pass and the swapchain images always agree.
    const VkSurfaceFormatKHR surfaceFormat = chooseSurfaceFormat(support.formats);
    RenderPipeline pipeline(device, surfaceFormat.format);

    int winWidth = 0;
    int winHeight = 0;
    SDL_GetWindowSize(window, &winWidth, &winHeight);
    Swapchain swapchain(device, physicalDevice, ctx.surface(), pipeline.renderPass(),
                        toVulkanPresentMode(config.presentMode), static_cast<uint32_t>(winWidth),
                        static_cast<uint32_t>(winHeight));

    // ---- Tile quads in a vertex buffer mapped for the whole run ----
    const uint32_t gridCols = config.gridCols;
    const uint32_t gridRows = config.gridRows;
    const float initialGapX = 16.0f / static_cast<float>(winWidth);
    const float initialGapY = 16.0f / static_cast<float>(winHeight);
    std::vector<Vertex> quadVertices = makeGridLayout(gridCols, gridRows, initialGapX, initialGapY);
    const VkDeviceSize vbSize = quadVertices.size() * sizeof(Vertex);
    VkBuffer vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory vertexBufferMemory = VK_NULL_HANDLE;
    createBuffer(device, physicalDevice, vbSize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, vertexBuffer,
                 vertexBufferMemory);
    void* vbData = nullptr;
    vkMapMemory(device, vertexBufferMemory, 0, vbSize, 0, &vbData);
    std::memcpy(vbData, quadVertices.data(), static_cast<size_t>(vbSize));

    // ---- Feeds, listed and created slot by slot ----
    const uint32_t feedCount = static_cast<uint32_t>(config.feeds.size());
    std::vector<std::unique_ptr<IVideoFeed>> feeds(feedCount);
    std::cout << "Grid: " << gridCols << "x" << gridRows << std::endl;
    std::cout << "Feeds:" << std::endl;
    for (uint32_t i = 0; i < feedCount; ++i) {
        printFeedListingLine(i, config.feeds[i]);
        feeds[i] = createFeed(config.feeds[i], i, FeedWidth, FeedHeight, config.verbose);
    }

    // ---- One texture per slot, holding its feed's first frame ----
    std::vector<FeedTexture> feedTextures(feedCount);
    for (uint32_t i = 0; i < feedCount; ++i) {
        const VideoFrame& initialFrame = feeds[i]->getFrame(0);
        createFeedTexture(device, physicalDevice, ctx.commandPool(), ctx.graphicsQueue(), initialFrame, imageSize,
                          feedTextures[i]);
    }
    verboseLine(config, "Feed textures created");

    // ---- One descriptor set per slot ----
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, feedCount};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    poolInfo.maxSets = feedCount;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create descriptor pool");
    }
    std::vector<VkDescriptorSetLayout> setLayouts(feedCount, pipeline.descriptorSetLayout());
    VkDescriptorSetAllocateInfo setAllocInfo{};
    setAllocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setAllocInfo.descriptorPool = descriptorPool;
    setAllocInfo.descriptorSetCount = feedCount;
    setAllocInfo.pSetLayouts = setLayouts.data();
    std::vector<VkDescriptorSet> descriptorSets(feedCount);
    if (vkAllocateDescriptorSets(device, &setAllocInfo, descriptorSets.data()) != VK_SUCCESS) {
        throw std::runtime_error("Failed to allocate descriptor sets");
    }
    for (uint32_t i = 0; i < feedCount; ++i) {
        feedTextures[i].descriptorSet = descriptorSets[i];
    }
    for (uint32_t i = 0; i < feedCount; ++i) {
        updateFeedDescriptorSet(device, feedTextures[i]);
    }
    verboseLine(config, "Descriptor sets created");

    // ---- Upload scheduling: the v210 decoder, its per-slot resources, the version/credit
    //      bookkeeping with its pacing clock, and what each feed last told the scheduler ----
    V210ComputeDecoder v210Decoder;
    v210Decoder.init(device, feedCount, FeedWidth, FeedHeight);
    std::vector<V210ComputeFeed> v210Feeds(feedCount);
    const uint64_t perfFrequency = SDL_GetPerformanceFrequency();
    UploadSchedule schedule = makeUploadSchedule(feedCount, SDL_GetPerformanceCounter());
    std::vector<UploadSlotInput> uploadInputs(feedCount);
    for (uint32_t i = 0; i < feedCount; ++i) {
        uploadInputs[i] = describeUploadSlot(*feeds[i]);
    }

    // ---- Command buffers and synchronisation ----
    VkCommandBufferAllocateInfo drawAllocInfo{};
    drawAllocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    drawAllocInfo.commandPool = ctx.commandPool();
    drawAllocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    drawAllocInfo.commandBufferCount = swapchain.imageCount();
    std::vector<VkCommandBuffer> drawCmdBufs;
    allocateCommandBuffers(device, drawAllocInfo, drawCmdBufs, "Failed to allocate draw command buffers");
    verboseLine(config, "Draw command buffers allocated");

    VkCommandBufferAllocateInfo uploadAllocInfo = drawAllocInfo;
    uploadAllocInfo.commandBufferCount = 1;
    VkCommandBuffer uploadCmdBuf = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &uploadAllocInfo, &uploadCmdBuf) != VK_SUCCESS) {
        throw std::runtime_error("Failed to allocate upload command buffer");
    }

    VkSemaphoreCreateInfo semInfo{};
    semInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT; // the first frame's wait returns at once
    VkSemaphore imageAvailableSem = VK_NULL_HANDLE;
    VkSemaphore renderFinishedSem = VK_NULL_HANDLE;
    VkFence inFlightFence = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &semInfo, nullptr, &imageAvailableSem);
    vkCreateSemaphore(device, &semInfo, nullptr, &renderFinishedSem);
    vkCreateFence(device, &fenceInfo, nullptr, &inFlightFence);
    verboseLine(config, "Sync objects created");

    // ---- Dear ImGui for the caption overlay ----
    VkDescriptorPoolSize imguiPoolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo imguiPoolInfo{};
    imguiPoolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    imguiPoolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    imguiPoolInfo.maxSets = 64;
    imguiPoolInfo.poolSizeCount = 1;
    imguiPoolInfo.pPoolSizes = &imguiPoolSize;
    VkDescriptorPool imguiDescriptorPool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(device, &imguiPoolInfo, nullptr, &imguiDescriptorPool) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create ImGui descriptor pool");
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui_ImplSDL3_InitForVulkan(window);
    initImGuiVulkan(ctx, pipeline, swapchain, imguiDescriptorPool);
    verboseLine(config, "Dear ImGui initialized");

    // ---- Frame state, performance logging and the first thread CPU sample ----
    uint32_t frameCounter = 0;
    PerfLog perf = makePerfLog(config.logPerf, perfFrequency, SDL_GetPerformanceCounter(), feedCount);
    FpsCounter fps = makeFpsCounter(SDL_GetTicks());
    ThreadCpuSamples previousThreadCpuSamples = collectThreadCpuSamples();
    std::vector<FeedLogInfo> feedLogInfo(feedCount); // refilled for each FEEDPERF and JITTER line
    bool framebufferResized = false;

    std::signal(SIGINT, signalHandler);
    std::signal(SIGTERM, signalHandler);

    auto recordDrawCmdBuf = [&](VkCommandBuffer cmd, uint32_t swapchainImageIndex, ImDrawData* imguiDrawData) {
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo beginInfo{};
        beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &beginInfo);

        const VkExtent2D extent = swapchain.extent();
        VkClearValue clearColor{};
        clearColor.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        VkRenderPassBeginInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        passInfo.renderPass = pipeline.renderPass();
        passInfo.framebuffer = swapchain.framebuffers()[swapchainImageIndex];
        passInfo.renderArea = {{0, 0}, extent};
        passInfo.clearValueCount = 1;
        passInfo.pClearValues = &clearColor;
        vkCmdBeginRenderPass(cmd, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.graphicsPipeline());

        VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height), 0.0f,
                            1.0f};
        VkRect2D scissor{{0, 0}, extent};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer, &offset);
        for (uint32_t f = 0; f < feedCount; ++f) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipelineLayout(), 0, 1,
                                    &descriptorSets[f], 0, nullptr);
            vkCmdDraw(cmd, 6, 1, 6 * f, 0);
        }
        ImGui_ImplVulkan_RenderDrawData(imguiDrawData, cmd);
        vkCmdEndRenderPass(cmd);
        if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
            throw std::runtime_error("Failed to record command buffer");
        }
    };

    auto recreateSwapchain = [&]() {
        verboseLine(config, "Window resized, recreating swapchain");
        vkDeviceWaitIdle(device);
        int nw = 0;
        int nh = 0;
        SDL_GetWindowSize(window, &nw, &nh);
        // A minimised window can report zero size; park here until it has one again.
        while (nw == 0 || nh == 0) {
            SDL_GetWindowSize(window, &nw, &nh);
            SDL_WaitEvent(nullptr);
        }
        vkFreeCommandBuffers(device, ctx.commandPool(), static_cast<uint32_t>(drawCmdBufs.size()),
                             drawCmdBufs.data());
        swapchain.recreate(pipeline.renderPass(), static_cast<uint32_t>(nw), static_cast<uint32_t>(nh));
        ImGui_ImplVulkan_SetMinImageCount(2);
        drawAllocInfo.commandBufferCount = swapchain.imageCount();
        allocateCommandBuffers(device, drawAllocInfo, drawCmdBufs, "Failed to allocate cmd bufs during resize");
        framebufferResized = false;
    };

    // ---- The stages of one frame ----
    // Without "--perf" a section costs its two counter reads and nothing else.
    auto timed = [&](PerfSection section, auto&& stage) {
        const uint64_t start = SDL_GetPerformanceCounter();
        stage();
        addPerfSection(perf, section, start, SDL_GetPerformanceCounter());
    };

    SDL_Event eventBatch[EventBatchSize];
    auto handleEvents = [&]() {
        const uint64_t eventStart = SDL_GetPerformanceCounter();
        SDL_PumpEvents();
        uint64_t batchStart = SDL_GetPerformanceCounter();
        addPerfSection(perf, PerfSection::EventPump, eventStart, batchStart);
        for (;;) {
            const int count =
                SDL_PeepEvents(eventBatch, EventBatchSize, SDL_GETEVENT, SDL_EVENT_FIRST, SDL_EVENT_LAST);
            const uint64_t batchEnd = SDL_GetPerformanceCounter();
            addEventBatch(perf, batchStart, batchEnd, count, count > 0 ? eventBatch[0].type : 0);
            if (count <= 0) {
                break;
            }
            for (int e = 0; e < count; ++e) {
                const SDL_Event& event = eventBatch[e];
                if (config.logPerf) {
                    recordEventStats(perf.framePerf, event.type);
                }
                const uint64_t processStart = SDL_GetPerformanceCounter();
                ImGui_ImplSDL3_ProcessEvent(&event);
                switch (event.type) {
                case SDL_EVENT_QUIT:
                    g_running.store(false);
                    break;
                case SDL_EVENT_WINDOW_RESIZED:
                case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
                    framebufferResized = true;
                    break;
                case SDL_EVENT_KEY_DOWN:
                    if (event.key.key == SDLK_ESCAPE) {
                        g_running.store(false);
                    }
                    break;
                default:
                    break;
                }
                addEventProcess(perf, processStart, SDL_GetPerformanceCounter(), event.type);
            }
            batchStart = SDL_GetPerformanceCounter();
        }
        addPerfSection(perf, PerfSection::Event, eventStart, SDL_GetPerformanceCounter());
    };

    // Before the fence: reading feeds overlaps the GPU's previous frame and touches only feed memory.
    auto pollFeeds = [&]() {
        beginUploadFrame(schedule, SDL_GetPerformanceCounter(), perfFrequency, config, uploadInputs);
        for (uint32_t i = 0; i < feedCount; ++i) {
            IVideoFeed& feed = *feeds[i];
            const uint64_t pollStart = SDL_GetPerformanceCounter();
            const VideoFrame& frame = feed.getFrame(frameCounter);
            const bool uploadNeeded = notePolledFrame(schedule, i, frame, feed.frameVersion());
            const uint64_t pollEnd = SDL_GetPerformanceCounter();
            uploadInputs[i] = describeUploadSlot(feed);
            if (config.logPerf) {
                const bool hasGrain = feed.hasGrainIndex();
                recordFeedPoll(perf, i, pollStart, pollEnd, uploadNeeded, hasGrain, hasGrain ? feed.grainIndex() : 0);
            }
        }
    };

    // Makes (or, after a geometry change, rebuilds) slot's decode resources for geometry and points
    // the tile at their output. Runs after the fence, so no submitted work still uses the old ones.
    auto prepareDecodeResources = [&](uint32_t slot, DecodeResourceAction action, const V210Geometry& geometry) {
        if (action == DecodeResourceAction::None) {
            return;
        }
        if (action == DecodeResourceAction::Recreate) {
            v210Decoder.destroyFeedResources(v210Feeds[slot]);
            v210Feeds[slot] = V210ComputeFeed{};
        }
        v210Decoder.createFeedResources(physicalDevice, ctx.commandPool(), ctx.graphicsQueue(), slot, geometry.width,
                                        geometry.height, geometry.stride, FeedWidth, FeedHeight, v210Feeds[slot]);
        updateSampledImageDescriptorSet(device, descriptorSets[slot], v210Feeds[slot].imageView,
                                        v210Feeds[slot].sampler, VK_IMAGE_LAYOUT_GENERAL);
        writeLogLine(formatV210DecodeEnabledLine(slot, geometry));
    };

    // After the fence: this frame's uploads, copied into mapped staging or decoder input memory.
    auto stageUploads = [&]() -> const UploadPlan& {
        const UploadPlan& plan = selectUploads(schedule, uploadInputs, frameCounter, config);
        for (const DeferredUpload& held : plan.deferred) {
            recordDeferredUpload(perf, held.slot);
        }
        for (const StagedUpload& staged : plan.staged) {
            const uint32_t i = staged.slot;
            const uint64_t copyStart = SDL_GetPerformanceCounter();
            uint64_t copyBytes = imageSize;
            if (staged.v210) {
                const V210Geometry& geometry = schedule.v210Geometry[i];
                prepareDecodeResources(i, staged.decodeResources, geometry);
                // The resources were made for exactly this geometry, so the copy fits their buffer.
                copyBytes = staged.copyBytes;
                std::memcpy(v210Feeds[i].v210MappedData, feeds[i]->v210Data(), static_cast<size_t>(copyBytes));
            } else {
                copyFrameToFeedTextureStaging(*schedule.pendingFrames[i], imageSize, feedTextures[i]);
            }
            recordStagedUpload(perf, i, copyStart, SDL_GetPerformanceCounter(), copyBytes, staged.v210);
        }
        return plan;
    };

    // Recomputed every frame from the swapchain extent and each source's aspect ratio.
    auto updateTileGeometry = [&]() {
        const VkExtent2D swapExtent = swapchain.extent();
        const float gapX = 16.0f / static_cast<float>(swapExtent.width);
        const float gapY = 16.0f / static_cast<float>(swapExtent.height);
        updateGridLayout(quadVertices.data(), gridCols, gridRows, gapX, gapY);
        const float tileWidthPx = (static_cast<float>(swapExtent.width) -
                                   static_cast<float>(gridCols - 1) * TILE_GAP_PIXELS) / static_cast<float>(gridCols);
        const float tileHeightPx = (static_cast<float>(swapExtent.height) -
                                    static_cast<float>(gridRows - 1) * TILE_GAP_PIXELS) / static_cast<float>(gridRows);
        const float tileAspect = tileWidthPx / tileHeightPx;
        for (uint32_t i = 0; i < feedCount; ++i) {
            updateUvForAspectRatio(quadVertices.data(), i, feeds[i]->srcAspectRatio(), tileAspect);
        }
        std::memcpy(vbData, quadVertices.data(), static_cast<size_t>(vbSize));
    };

    auto buildOverlay = [&]() {
        ImGui_ImplVulkan_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        drawTileLabels(feeds, gridCols, gridRows);
        ImGui::Render();
        return ImGui::GetDrawData();
    };

    // Begun and ended every frame, even when it receives no command.
    auto recordUploads = [&](const UploadPlan& plan) {
        vkResetCommandBuffer(uploadCmdBuf, 0);
        VkCommandBufferBeginInfo uploadBegin{};
        uploadBegin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        uploadBegin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (vkBeginCommandBuffer(uploadCmdBuf, &uploadBegin) != VK_SUCCESS) {
            throw std::runtime_error("Failed to begin upload cmd buf");
        }
        for (const UploadRecording& recording : plan.recordings) {
            const uint32_t i = recording.slot;
            if (recording.decode) {
                const V210Geometry& geometry = schedule.v210Geometry[i];
                v210Decoder.recordDecode(uploadCmdBuf, i, geometry.width, geometry.height, geometry.stride, FeedWidth,
                                         FeedHeight);
                v210Decoder.recordOutputReadyForSampling(uploadCmdBuf, v210Feeds[i]);
            } else {
                recordFeedTextureUpload(uploadCmdBuf, feedTextures[i], FeedWidth, FeedHeight);
            }
        }
        if (vkEndCommandBuffer(uploadCmdBuf) != VK_SUCCESS) {
            throw std::runtime_error("Failed to record upload cmd buf");
        }
    };

    // False when the swapchain is out of date: the frame is abandoned and the next one rebuilds it.
    auto acquireImage = [&](uint32_t& imageIndex) {
        const uint64_t acquireStart = SDL_GetPerformanceCounter();
        const VkResult result = vkAcquireNextImageKHR(device, swapchain.handle(), UINT64_MAX, imageAvailableSem,
                                                      VK_NULL_HANDLE, &imageIndex);
        addPerfSection(perf, PerfSection::Acquire, acquireStart, SDL_GetPerformanceCounter());
        if (result == VK_ERROR_OUT_OF_DATE_KHR) {
            std::cout << "Swapchain out of date during acquire" << std::endl;
            framebufferResized = true;
            return false;
        }
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
            throw std::runtime_error("Failed to acquire swapchain image");
        }
        return true;
    };

    // One submission: uploads and decodes first, then the draw that samples them.
    auto submitFrame = [&](uint32_t imageIndex) {
        const VkCommandBuffer submitBuffers[] = {uploadCmdBuf, drawCmdBufs[imageIndex]};
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submitInfo{};
        submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submitInfo.waitSemaphoreCount = 1;
        submitInfo.pWaitSemaphores = &imageAvailableSem;
        submitInfo.pWaitDstStageMask = &waitStage;
        submitInfo.commandBufferCount = 2;
        submitInfo.pCommandBuffers = submitBuffers;
        submitInfo.signalSemaphoreCount = 1;
        submitInfo.pSignalSemaphores = &renderFinishedSem;
        if (vkQueueSubmit(ctx.graphicsQueue(), 1, &submitInfo, inFlightFence) != VK_SUCCESS) {
            throw std::runtime_error("Failed to submit frame");
        }
    };

    auto presentFrame = [&](uint32_t imageIndex) {
        const VkSwapchainKHR swapchainHandle = swapchain.handle();
        VkPresentInfoKHR presentInfo{};
        presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        presentInfo.waitSemaphoreCount = 1;
        presentInfo.pWaitSemaphores = &renderFinishedSem;
        presentInfo.swapchainCount = 1;
        presentInfo.pSwapchains = &swapchainHandle;
        presentInfo.pImageIndices = &imageIndex;
        const VkResult result = vkQueuePresentKHR(ctx.presentQueue(), &presentInfo);
        if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
            std::cout << "Swapchain out of date during present" << std::endl;
            framebufferResized = true;
        } else if (result != VK_SUCCESS) {
            throw std::runtime_error("Failed to present swapchain image");
        }
    };

    // Whole-millisecond sleep, so the loop yields the processor between frames.
    auto capFrameRate = [&](uint64_t frameStartTicks) {
        const uint64_t frameElapsedTicks = SDL_GetTicks() - frameStartTicks;
        if (frameElapsedTicks < frameMs) {
            const uint64_t delayStart = SDL_GetPerformanceCounter();
            SDL_Delay(static_cast<Uint32>(frameMs - frameElapsedTicks));
            addPerfSection(perf, PerfSection::IdleDelay, delayStart, SDL_GetPerformanceCounter());
        }
    };

    // Counts every frame that passed the fence, also one abandoned later at the acquire.
    auto countFrameRate = [&]() {
        if (!config.logFps) {
            return;
        }
        if (const std::optional<double> rate = countFpsFrame(fps, SDL_GetTicks())) {
            writeLogLine(formatFpsLine(*rate));
        }
    };

    // Written after the cap delay, so their own cost is in no frame's measurement.
    auto accountFrame = [&]() {
        const uint64_t now = SDL_GetPerformanceCounter();
        const PerfFrameEnd end = finishPerfFrame(perf, now);
        if (end.spike) {
            writeLogLine(formatSpikeLine(perf.framePerf, end.currentFrameTicks, perf.invMs));
        }
        if (!end.periodDue) {
            return;
        }
        for (uint32_t i = 0; i < feedCount; ++i) {
            feedLogInfo[i].statusName = feedRuntimeStatusName(feeds[i]->status());
            feedLogInfo[i].hasFrameRate = feeds[i]->hasFrameRate();
            feedLogInfo[i].frameRate = feedLogInfo[i].hasFrameRate ? feeds[i]->frameRate() : 0.0;
        }
        writeLogLine(formatPerfLine(perf.perfStats, perf.invMs));
        writeLogLine(formatFeedPerfLine(perf.feedPerfStats, feedLogInfo));
        writeLogLine(formatJitterLine(perf.feedPerfStats, feedLogInfo, perf.invMs));
        ThreadCpuSamples currentThreadCpuSamples = collectThreadCpuSamples();
        printThreadCpuPerf(previousThreadCpuSamples, currentThreadCpuSamples, end.elapsedSeconds);
        previousThreadCpuSamples = std::move(currentThreadCpuSamples);
        resetPerfPeriod(perf, now);
    };

    // ---- The frame cycle ----
    while (g_running.load()) {
        const uint64_t frameStartTicks = SDL_GetTicks();
        beginPerfFrame(perf, SDL_GetPerformanceCounter());
        handleEvents();
        if (framebufferResized) {
            recreateSwapchain();
            continue;
        }
        pollFeeds();
        timed(PerfSection::FenceWait, [&] { vkWaitForFences(device, 1, &inFlightFence, VK_TRUE, UINT64_MAX); });
        ++frameCounter;
        countFrameRate();
        const UploadPlan& plan = stageUploads();
        timed(PerfSection::Layout, updateTileGeometry);
        ImDrawData* imguiDrawData = nullptr;
        timed(PerfSection::Overlay, [&] { imguiDrawData = buildOverlay(); });
        timed(PerfSection::UploadRecord, [&] { recordUploads(plan); });
        uint32_t imageIndex = 0;
        if (!acquireImage(imageIndex)) {
            continue;
        }
        // Reset only once the frame is certain to be submitted, so an abandoned frame leaves it signalled.
        vkResetFences(device, 1, &inFlightFence);
        timed(PerfSection::DrawRecord, [&] { recordDrawCmdBuf(drawCmdBufs[imageIndex], imageIndex, imguiDrawData); });
        timed(PerfSection::SubmitPresent, [&] {
            submitFrame(imageIndex);
            presentFrame(imageIndex);
        });
        capFrameRate(frameStartTicks);
        accountFrame();
    }

    // ---- Shutdown ----
    vkDeviceWaitIdle(device);
    ImGui_ImplVulkan_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    vkFreeCommandBuffers(device, ctx.commandPool(), static_cast<uint32_t>(drawCmdBufs.size()), drawCmdBufs.data());
    vkFreeCommandBuffers(device, ctx.commandPool(), 1, &uploadCmdBuf);
    vkDestroyFence(device, inFlightFence, nullptr);
    vkDestroySemaphore(device, renderFinishedSem, nullptr);
    vkDestroySemaphore(device, imageAvailableSem, nullptr);
    vkUnmapMemory(device, vertexBufferMemory);
    vkDestroyBuffer(device, vertexBuffer, nullptr);
    vkFreeMemory(device, vertexBufferMemory, nullptr);
    vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    vkDestroyDescriptorPool(device, imguiDescriptorPool, nullptr);
    for (uint32_t i = 0; i < feedCount; ++i) {
        if (schedule.v210FeedReady[i]) {
            v210Decoder.destroyFeedResources(v210Feeds[i]);
        }
        destroyFeedTexture(device, feedTextures[i]);
    }
    v210Decoder.destroy();
    swapchain.release();
    pipeline.release();
    ctx.release();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const ConfigParseResult parsed = parseAppConfig(argc, argv);
    if (parsed.shouldExit) {
        return parsed.exitCode;
    }
    setUpProcess(parsed.config);
    try {
        return runViewer(parsed.config);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
