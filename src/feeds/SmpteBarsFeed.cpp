/*
 * Computes every pixel of a fixed colour-bar picture in the constructor, so getFrame only returns
 * the finished buffer. The colour depends on the position alone, as a fraction of the frame size.
 */
#include "feeds/SmpteBarsFeed.h"

namespace {

constexpr RgbColor TopBars[8] = {
    {191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16},
};
constexpr RgbColor MiddleBars[8] = {
    {16, 16, 130}, {16, 16, 16}, {130, 16, 130}, {16, 16, 16},
    {16, 130, 130}, {16, 16, 16}, {191, 191, 191}, {191, 191, 191},
};
constexpr RgbColor BottomBand[4] = {{0, 33, 76}, {33, 0, 51}, {16, 16, 16}, {26, 26, 26}};

} // namespace

SmpteBarsFeed::SmpteBarsFeed(uint32_t frameWidth, uint32_t frameHeight)
{
    frame.width = frameWidth;
    frame.height = frameHeight;
    frame.pixels.resize(size_t(frameWidth) * frameHeight);
    for (uint32_t y = 0; y < frameHeight; ++y) {
        for (uint32_t x = 0; x < frameWidth; ++x) {
            frame.pixels[size_t(y) * frameWidth + x] =
                packRgba8(smpteColorAt(x, y, frameWidth, frameHeight));
        }
    }
}

const VideoFrame& SmpteBarsFeed::getFrame(uint32_t /*frameCounter*/)
{
    return frame;
}

RgbColor SmpteBarsFeed::smpteColorAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    // A height of 1080 gives bands ending at rows 720 and 810.
    const uint32_t topEnd = (2 * height) / 3;
    const uint32_t middleEnd = (3 * height) / 4;
    // x stays below width, so the index stays below 8: at width 1920, x = 1919 gives 7. A zero
    // width never gets here, because the constructor's loop then has no pixels.
    const uint32_t bar = (8 * x) / width;
    if (y < topEnd) {
        return TopBars[bar];
    }
    if (y < middleEnd) {
        return MiddleBars[bar];
    }
    return BottomBand[(4 * x) / width];
}
