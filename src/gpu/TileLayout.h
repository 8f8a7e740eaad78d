// TileLayout: grid geometry in normalised device coordinates (x -1 left .. +1 right, y -1 top .. +1
// bottom). One quad of six vertices per slot, row-major, slot i at vertices 6i..6i+5, both triangles
// clockwise on screen so the back-face-culling pipeline keeps them. Pure functions, no GPU calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct Vertex {
    float pos[2]; // normalised device coordinates
    float uv[2];  // texture coordinates, (0, 0) = first texel of the first row
};
static_assert(sizeof(Vertex) == 16, "the vertex buffer stride is 16 bytes");

// Quad with corners (x0, y0) top-left and (x1, y1) bottom-right: TL, TR, BR, TL, BR, BL.
std::vector<Vertex> makeQuad(float x0, float y0, float x1, float y1);
// cols x rows equal tiles spanning the whole range, gapX / gapY (NDC units) between neighbours.
std::vector<Vertex> makeGridLayout(uint32_t cols, uint32_t rows, float gapX, float gapY);
// Overwrites the cols x rows x 6 vertices at vertices with makeGridLayout's result.
void updateGridLayout(Vertex* vertices, uint32_t cols, uint32_t rows, float gapX, float gapY);
// Letterboxes quad quadIndex, as updateGridLayout left it, to the source's aspect ratio by shrinking
// its positions to the picture's central part; the uncovered bands show the black clear colour.
void updateUvForAspectRatio(Vertex* vertices, uint32_t quadIndex, float srcAspect, float tileAspect);

// A picture size in whole pixels.
struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};
// The letterboxed picture of one tile of a cols x rows grid in a swapchain of swapWidth x swapHeight
// with gapPixels between tiles, for a source of srcWidth x srcHeight samples showing a picture of
// width over height pictureAspect (srcWidth / srcHeight when not above 0: square samples), in whole
// pixels: what a live slot decodes to, so the draw samples it 1:1. Never larger than the source in
// either axis (the draw then magnifies), at least 1x1; 0x0 for an empty swapchain, grid or source.
PixelSize tilePictureSize(uint32_t swapWidth, uint32_t swapHeight, uint32_t cols, uint32_t rows, float gapPixels,
                          uint32_t srcWidth, uint32_t srcHeight, float pictureAspect = 0.0f);
// The same for a tile of tileWidth x tileHeight pixels (fractions and all, as the layout made it).
PixelSize pictureSizeInTile(double tileWidth, double tileHeight, uint32_t srcWidth, uint32_t srcHeight,
                            float pictureAspect = 0.0f);

// A pixel position in the swapchain, (0, 0) top-left.
struct PixelOffset {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PixelOffset&) const = default;
};
// Where a picture of width x height can be copied pixel for pixel in place of drawing the quad
// (its six vertices as the layout left them) in a swapchain of swapWidth x swapHeight: the first
// pixel the rasterizer would cover. nullopt when the quad shows another part of the picture than all
// of it, scales it by a pixel or more, or the copy would not lie wholly inside the swapchain.
std::optional<PixelOffset> tileCopyOrigin(const Vertex* quad, uint32_t width, uint32_t height,
                                          uint32_t swapWidth, uint32_t swapHeight);
// The pixels the rasterizer covers when it draws the quad in a swapchain of swapWidth x swapHeight
// (those whose centre lies inside it); nullopt when none, or when some lie outside the swapchain.
struct PixelRect {
    PixelOffset offset;
    PixelSize size;
    bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> tileCoverage(const Vertex* quad, uint32_t swapWidth, uint32_t swapHeight);
