// FramePlan: how each tile reaches the screen this frame, decided as plain values before anything is
// recorded, so the rules are unit-tested without a device; Renderer::recordDraw only carries the
// plan out. A tile is one of:
//   CopyPicture    its picture is a CPU-decoded image in the screen's format that the quad shows
//                  1:1: copied straight to the screen (a software rasterizer copies for a fraction
//                  of what it costs to draw the same pixels, and gives them as they are);
//   CopyTileImage  its picture has stayed the same for a few frames: drawn once into an image of
//                  the pixels its quad covers (redrawTileImage, into a new image where remake) and
//                  copied from there while the picture, its quad and the screen stay as they were;
//   Draw           its quad drawn in the frame's render pass.
// A tile with no picture has no item. Copies need a screen that takes transfers; without one every
// tile is drawn. Copies all land before the draws, so an inset, which must end up over the tiles
// before it, is always drawn.
#pragma once

#include "config/AppConfig.h"
#include "gpu/TileLayout.h"

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <span>

// What a tile shows this frame.
struct TilePicture {
    VkDescriptorSet set = VK_NULL_HANDLE; // the set the draw samples; null: nothing to show
    bool hostImage = false;               // a CPU-decoded image, of this format and size, in the general
    VkImage image = VK_NULL_HANDLE;       // layout and a transfer source
    VkFormat format = VK_FORMAT_UNDEFINED;
    PixelSize size{};
    bool drawnOver = false; // lies over other tiles (an inset): drawn after them, never copied before
};

// What the plan keeps of a tile's image from frame to frame (the image itself is the renderer's).
struct TileImageState {
    VkDescriptorSet set = VK_NULL_HANDLE; // the picture, quad and screen size the image was drawn for
    std::array<Vertex, 6> quad{};
    VkExtent2D extent{};
    PixelSize imageSize{}; // of the image made for it; 0x0: none
    PixelRect rect{};      // where it goes on the screen
    bool valid = false;
    uint32_t quietFrames = 0; // frames since the picture or the key last changed
};
// Frames a tile's picture must stay the same before it is drawn into an image and copied from there.
inline constexpr uint32_t QuietFramesBeforeTileImage = 2;

enum class TileDrawKind : uint8_t { CopyPicture, CopyTileImage, Draw };

struct TileDrawItem {
    uint32_t slot = 0;
    TileDrawKind kind = TileDrawKind::Draw;
    VkDescriptorSet set = VK_NULL_HANDLE;
    PixelOffset copyAt{};         // CopyPicture: where the picture goes
    bool redrawTileImage = false; // CopyTileImage: draw the tile into its image first,
    bool remakeTileImage = false; // into a new one of imageSize
};

// One frame's items in slot order; the array keeps its place from frame to frame.
struct FramePlan {
    std::array<TileDrawItem, MaxFeedCount> items{};
    uint32_t count = 0;
    uint32_t copies = 0; // items copied to the screen (CopyPicture or CopyTileImage)
    std::span<const TileDrawItem> drawItems() const { return {items.data(), count}; }
};

// The screen this frame is drawn on.
struct FrameScreen {
    VkExtent2D extent{};
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool takesCopies = false; // its images are transfer destinations
};

// Plans tiles[i] drawn with quad 6i..6i+5 of quads (at most MaxFeedCount tiles), moving the tile
// images' states on: a tile copied from its image or waiting for one keeps it, every state counts
// this frame as quiet.
void planFrame(FramePlan& plan, std::span<const TilePicture> tiles, std::span<const Vertex> quads,
               const FrameScreen& screen, std::span<TileImageState, MaxFeedCount> images);
// The slot's picture changes with this frame's uploads or decode: its image is drawn anew once it is
// quiet again.
void tilePictureChanged(TileImageState& image);
