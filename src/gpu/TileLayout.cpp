/*
 * Lays out the tile quads in normalised device coordinates and translates them to whole pixels.
 * The grid is generated first, single quads are then shrunk to their picture's aspect ratio, and
 * the pixel queries read the vertices in that final state. What ties these steps together is the
 * vertex order of makeQuad: index 0 is the top-left corner and index 2 the bottom-right. Nothing
 * is kept between calls, so the caller's vertex array carries all the state.
 */
#include "gpu/TileLayout.h"

#include <algorithm>
#include <cmath>

// The corners at index 0 and 2 are read by position in updateUvForAspectRatio, tileCopyOrigin and
// tileCoverage, so reordering the vertices breaks all three.
std::vector<Vertex> makeQuad(float x0, float y0, float x1, float y1) {
    return {
        {{x0, y0}, {0.0f, 0.0f}}, {{x1, y0}, {1.0f, 0.0f}}, {{x1, y1}, {1.0f, 1.0f}},
        {{x0, y0}, {0.0f, 0.0f}}, {{x1, y1}, {1.0f, 1.0f}}, {{x0, y1}, {0.0f, 1.0f}},
    };
}

std::vector<Vertex> makeGridLayout(uint32_t cols, uint32_t rows, float gapX, float gapY) {
    std::vector<Vertex> vertices;
    vertices.reserve(static_cast<size_t>(cols) * rows * 6);
    // The gaps come off the full range of 2 before dividing. With 2 columns and gapX 0.1, tileW is
    // 0.95: tile 0 spans -1 to -0.05 and tile 1 spans 0.05 to 1. Zero columns or rows give an
    // empty vector, as the loops never run.
    const float tileW = (2.0f - gapX * static_cast<float>(cols - 1)) / static_cast<float>(cols);
    const float tileH = (2.0f - gapY * static_cast<float>(rows - 1)) / static_cast<float>(rows);
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t col = 0; col < cols; ++col) {
            const float x0 = static_cast<float>(col) * (tileW + gapX) + -1.0f;
            const float y0 = static_cast<float>(row) * (tileH + gapY) + -1.0f;
            const std::vector<Vertex> quad = makeQuad(x0, y0, x0 + tileW, y0 + tileH);
            vertices.insert(vertices.end(), quad.begin(), quad.end());
        }
    }
    return vertices;
}

// The array must already hold cols x rows x 6 vertices. This also undoes earlier letterboxing,
// because positions are written afresh.
void updateGridLayout(Vertex* vertices, uint32_t cols, uint32_t rows, float gapX, float gapY) {
    const std::vector<Vertex> fresh = makeGridLayout(cols, rows, gapX, gapY);
    std::copy(fresh.begin(), fresh.end(), vertices);
}

// Moves positions and leaves the texture coordinates alone. It must run once per fresh layout,
// since a second call would shrink the already shrunk quad again. A 16:9 source in a 4:3 tile
// gives scale 0.75 and bar 0.125, so a quad from -1 to 1 in y ends up from -0.75 to 0.75.
void updateUvForAspectRatio(Vertex* vertices, uint32_t quadIndex, float srcAspect, float tileAspect) {
    Vertex* quad = vertices + static_cast<size_t>(quadIndex) * 6;
    int axis = 0; // 1: bands above and below (shrink y); 0: bands left and right (shrink x)
    float scale = 1.0f;
    if (srcAspect > tileAspect) {
        axis = 1;
        scale = tileAspect / srcAspect;
    } else if (tileAspect > srcAspect) {
        axis = 0;
        scale = srcAspect / tileAspect;
    } else {
        return; // equal, or a NaN on either side
    }
    const float bar = (1.0f - scale) * 0.5f;

    // Corners as updateGridLayout left them: vertex 0 is top-left, vertex 2 bottom-right.
    const float lo = quad[0].pos[axis];
    const float hi = quad[2].pos[axis];
    const float inset = (hi - lo) * bar;
    for (int v = 0; v < 6; ++v) {
        // The exact float comparison works because makeQuad stores the identical value in every
        // vertex on the same edge.
        quad[v].pos[axis] = quad[v].pos[axis] == lo ? lo + inset : hi - inset;
    }
}

PixelSize tilePictureSize(uint32_t swapWidth, uint32_t swapHeight, uint32_t cols, uint32_t rows, float gapPixels,
                          uint32_t srcWidth, uint32_t srcHeight, float pictureAspect) {
    // Zero counts must leave here: cols - 1 would wrap around in unsigned arithmetic, and the
    // divisions below need a nonzero divisor.
    if (swapWidth == 0 || swapHeight == 0 || cols == 0 || rows == 0 || srcWidth == 0 || srcHeight == 0) {
        return {};
    }
    // A swapchain of 1920x1080 in a 2x2 grid with 4 pixel gaps has tiles of 958x538. A 16:9 source
    // is narrower than that tile, so its width becomes 538 x 16/9 = 956.4 and the result is
    // 956x538.
    const double tileWidth = (double(swapWidth) - double(cols - 1) * gapPixels) / cols;
    const double tileHeight = (double(swapHeight) - double(rows - 1) * gapPixels) / rows;
    return pictureSizeInTile(tileWidth, tileHeight, srcWidth, srcHeight, pictureAspect);
}

PixelSize pictureSizeInTile(double tileWidth, double tileHeight, uint32_t srcWidth, uint32_t srcHeight,
                            float pictureAspect) {
    if (srcWidth == 0 || srcHeight == 0) {
        return {};
    }
    // Gaps wider than the swapchain make the tile size negative. Written as a negated comparison
    // so that NaN is caught too.
    if (!(tileWidth > 0.0) || !(tileHeight > 0.0)) {
        return {1, 1};
    }
    // The same letterbox as updateUvForAspectRatio: the picture spans the tile in one axis.
    const double srcAspect = pictureAspect > 0.0f ? double(pictureAspect) : double(srcWidth) / double(srcHeight);
    double width = tileWidth;
    double height = tileHeight;
    if (srcAspect > tileWidth / tileHeight) {
        height = tileWidth / srcAspect;
    } else {
        width = tileHeight * srcAspect;
    }
    // Rounds half up. The limit is at least 1 thanks to the zero check above, which std::clamp
    // needs for its bounds to be in order.
    auto whole = [](double pixels, uint32_t limit) {
        const double rounded = std::floor(pixels + 0.5);
        return uint32_t(std::clamp(rounded, 1.0, double(limit)));
    };
    return {whole(width, srcWidth), whole(height, srcHeight)};
}

namespace {

// One axis of a quad from lo to hi (NDC): the first pixel whose centre lies inside it and the
// pixel after the last, when they lie within [0, swapSize].
std::optional<std::pair<int32_t, int32_t>> coveredPixels(float lo, float hi, uint32_t swapSize) {
    // Pixel n has its centre at n + 0.5, hence the subtraction before ceil. In a width of 5, a
    // quad from -1 to 0 ends at 2.5 and covers pixels 0 and 1; pixel 2, centred right on the edge,
    // goes to the neighbour that starts there.
    const double first = std::ceil((double(lo) + 1.0) * 0.5 * swapSize - 0.5);
    const double end = std::ceil((double(hi) + 1.0) * 0.5 * swapSize - 0.5);
    if (!(first >= 0.0) || !(end <= double(swapSize))) {
        return std::nullopt;
    }
    return std::pair{int32_t(first), int32_t(end)};
}

} // namespace

std::optional<PixelOffset> tileCopyOrigin(const Vertex* quad, uint32_t width, uint32_t height,
                                          uint32_t swapWidth, uint32_t swapHeight) {
    const Vertex& first = quad[0];
    const Vertex& last = quad[2];
    if (first.uv[0] != 0.0f || first.uv[1] != 0.0f || last.uv[0] != 1.0f || last.uv[1] != 1.0f ||
        width == 0 || height == 0) {
        return std::nullopt;
    }
    // One axis: the quad's span must be the picture's size to within a pixel (the layout's float
    // edges); the picture then starts at the quad's first covered pixel.
    auto origin = [](float lo, float hi, uint32_t size, uint32_t swapSize) -> std::optional<int32_t> {
        const double span = (double(hi) - double(lo)) * 0.5 * swapSize;
        const double begin = (double(lo) + 1.0) * 0.5 * swapSize;
        const double at = std::ceil(begin - 0.5);
        // For a 956 pixel picture whose quad starts at 0.78 and spans 956.44 of 1920 pixels, the
        // span differs by 0.44 and the copy starts at pixel 1. The sum is taken in double so it
        // cannot wrap, and the negated test rejects NaN.
        if (!(std::fabs(span - double(size)) < 1.0) || at < 0.0 || at + double(size) > double(swapSize)) {
            return std::nullopt;
        }
        return int32_t(at);
    };
    const std::optional<int32_t> x = origin(first.pos[0], last.pos[0], width, swapWidth);
    const std::optional<int32_t> y = origin(first.pos[1], last.pos[1], height, swapHeight);
    if (!x || !y) {
        return std::nullopt;
    }
    return PixelOffset{*x, *y};
}

std::optional<PixelRect> tileCoverage(const Vertex* quad, uint32_t swapWidth, uint32_t swapHeight) {
    const auto x = coveredPixels(quad[0].pos[0], quad[2].pos[0], swapWidth);
    const auto y = coveredPixels(quad[0].pos[1], quad[2].pos[1], swapHeight);
    // A quad too thin to contain a pixel centre has end equal to first. Rejecting it also keeps
    // the unsigned sizes below above zero.
    if (!x || !y || x->second <= x->first || y->second <= y->first) {
        return std::nullopt;
    }
    return PixelRect{{x->first, y->first}, {uint32_t(x->second - x->first), uint32_t(y->second - y->first)}};
}
