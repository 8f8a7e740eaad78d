#include "gpu/TileLayout.h"

#include <algorithm>
#include <cmath>

std::vector<Vertex> makeQuad(float x0, float y0, float x1, float y1) {
    return {
        {{x0, y0}, {0.0f, 0.0f}}, {{x1, y0}, {1.0f, 0.0f}}, {{x1, y1}, {1.0f, 1.0f}},
        {{x0, y0}, {0.0f, 0.0f}}, {{x1, y1}, {1.0f, 1.0f}}, {{x0, y1}, {0.0f, 1.0f}},
    };
}

std::vector<Vertex> makeGridLayout(uint32_t cols, uint32_t rows, float gapX, float gapY) {
    std::vector<Vertex> vertices;
    vertices.reserve(static_cast<size_t>(cols) * rows * 6);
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

void updateGridLayout(Vertex* vertices, uint32_t cols, uint32_t rows, float gapX, float gapY) {
    const std::vector<Vertex> fresh = makeGridLayout(cols, rows, gapX, gapY);
    std::copy(fresh.begin(), fresh.end(), vertices);
}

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
        quad[v].pos[axis] = quad[v].pos[axis] == lo ? lo + inset : hi - inset;
    }
}

PixelSize tilePictureSize(uint32_t swapWidth, uint32_t swapHeight, uint32_t cols, uint32_t rows, float gapPixels,
                          uint32_t srcWidth, uint32_t srcHeight) {
    if (swapWidth == 0 || swapHeight == 0 || cols == 0 || rows == 0 || srcWidth == 0 || srcHeight == 0) {
        return {};
    }
    const double tileWidth = (double(swapWidth) - double(cols - 1) * gapPixels) / cols;
    const double tileHeight = (double(swapHeight) - double(rows - 1) * gapPixels) / rows;
    if (!(tileWidth > 0.0) || !(tileHeight > 0.0)) {
        return {1, 1};
    }
    // The same letterbox as updateUvForAspectRatio: the picture spans the tile in one axis.
    const double srcAspect = double(srcWidth) / double(srcHeight);
    double width = tileWidth;
    double height = tileHeight;
    if (srcAspect > tileWidth / tileHeight) {
        height = tileWidth / srcAspect;
    } else {
        width = tileHeight * srcAspect;
    }
    auto whole = [](double pixels, uint32_t limit) {
        const double rounded = std::floor(pixels + 0.5);
        return uint32_t(std::clamp(rounded, 1.0, double(limit)));
    };
    return {whole(width, srcWidth), whole(height, srcHeight)};
}
