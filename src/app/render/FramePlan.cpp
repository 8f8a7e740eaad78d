/*
 * Decides for each tile whether the frame copies its picture, copies a kept image of the tile, or
 * draws it. planFrame rewrites the plan on every call, while the TileImageState entries carry over
 * between frames and hold what each kept image was made from. tilePictureChanged drops an image
 * and restarts its quiet count, from which planFrame counts up again.
 */
#include "app/render/FramePlan.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Whether the tile is copied from its image this frame; the image is (re)drawn first when it is not
// valid but the picture has been the same long enough.
bool planTileImage(TileImageState& image, TileDrawItem& item, const Vertex* quad, VkExtent2D extent) {
    // The quad is compared byte by byte, so any change to a vertex, even of position alone, makes
    // the image stale.
    const bool sameKey = image.set == item.set && image.extent.width == extent.width &&
                         image.extent.height == extent.height &&
                         std::memcmp(image.quad.data(), quad, sizeof(image.quad)) == 0;
    if (!sameKey) {
        image.set = item.set;
        image.extent = extent;
        std::memcpy(image.quad.data(), quad, sizeof(image.quad));
        tilePictureChanged(image);
    }
    if (image.valid) {
        return true;
    }
    // A picture that changes every frame or so is cheaper drawn straight to the screen.
    if (image.quietFrames < QuietFramesBeforeTileImage) {
        return false;
    }
    const std::optional<PixelRect> rect = tileCoverage(quad, extent.width, extent.height);
    if (!rect) {
        return false;
    }
    item.redrawTileImage = true;
    // A tile that only moved keeps its image's size, so the image is redrawn without being made
    // again.
    item.remakeTileImage = image.imageSize != rect->size;
    image.imageSize = rect->size;
    image.rect = *rect;
    // Marked valid before anything is drawn: the redraw asked for in item must be carried out this
    // frame, or later frames copy old contents.
    image.valid = true;
    return true;
}

} // namespace

void tilePictureChanged(TileImageState& image) {
    image.valid = false;
    image.quietFrames = 0;
}

void planFrame(FramePlan& plan, std::span<const TilePicture> tiles, std::span<const Vertex> quads,
               const FrameScreen& screen, std::span<TileImageState, MaxFeedCount> images) {
    plan.count = 0;
    plan.copies = 0;
    // Six vertices make a tile, so 13 vertices cover two tiles at most.
    const uint32_t count = uint32_t(std::min<size_t>({tiles.size(), MaxFeedCount, quads.size() / 6}));
    for (uint32_t f = 0; f < count; ++f) {
        const TilePicture& picture = tiles[f];
        const Vertex* quad = &quads[size_t(f) * 6];
        TileDrawItem item;
        item.slot = f;
        item.set = picture.set;
        if (screen.takesCopies && !picture.drawnOver) {
            const std::optional<PixelOffset> at =
                picture.hostImage && picture.format == screen.format
                    ? tileCopyOrigin(quad, picture.size.width, picture.size.height, screen.extent.width,
                                     screen.extent.height)
                    : std::nullopt;
            if (at) {
                item.kind = TileDrawKind::CopyPicture;
                item.copyAt = *at;
            } else if (picture.set != VK_NULL_HANDLE && planTileImage(images[f], item, quad, screen.extent)) {
                item.kind = TileDrawKind::CopyTileImage;
            }
        }
        // Nothing to copy and no set to draw with: the tile gets no item. Items can therefore sit
        // at a lower index than their tile, and slot tells which one they belong to.
        if (item.kind == TileDrawKind::Draw && picture.set == VK_NULL_HANDLE) {
            continue;
        }
        plan.copies += item.kind != TileDrawKind::Draw ? 1 : 0;
        plan.items[plan.count++] = item;
    }
    // Counted after planning and capped at the threshold, so a picture that changed just before
    // this frame is drawn directly for QuietFramesBeforeTileImage frames first.
    for (TileImageState& image : images) {
        image.quietFrames = std::min(image.quietFrames + 1, QuietFramesBeforeTileImage);
    }
}
