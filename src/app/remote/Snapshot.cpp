/*
 * Copies the picture a tile shows, then compresses the copy to JPEG, in two steps joined only by a
 * SnapshotPicture that owns its bytes. copyShownPicture looks for a source in a fixed order: the
 * host image on screen, then the staged frame when the feed has no usable v210, then the v210
 * grain. encodeJpeg reads nothing but the copy, so it needs neither the slot nor the feed. The
 * layout recorded with the bytes tells it whether to convert first or only which channel order to
 * name.
 */
#include "app/remote/Snapshot.h"

#include "app/wall/Slot.h"
#include "v210/PixelFormat.h"

#include <turbojpeg.h>

#include <cstring>

namespace {

constexpr uint32_t MaxV210SnapshotWidth = 960;

struct GrainCopy {
    const uint8_t* from;
    uint8_t* to;
    size_t bytes;
};

void copyGrain(void* context) {
    const auto* copy = static_cast<const GrainCopy*>(context);
    std::memcpy(copy->to, copy->from, copy->bytes);
}

}  // namespace

std::optional<SnapshotPicture> copyShownPicture(const Slot& slot) {
    SnapshotPicture picture;
    if (const GpuImage* image = slot.shownHostImage(); image != nullptr && image->pixels() != nullptr) {
        const VkFormat format = image->format();
        // UNORM and SRGB variants store the same bytes, so only the channel order matters. A host
        // image in another format ends the attempt here, with no fall back to the feed.
        if (format != VK_FORMAT_R8G8B8A8_UNORM && format != VK_FORMAT_R8G8B8A8_SRGB &&
            format != VK_FORMAT_B8G8R8A8_UNORM && format != VK_FORMAT_B8G8R8A8_SRGB) {
            return std::nullopt;
        }
        picture.layout = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB
                             ? SnapshotPicture::Layout::Bgra
                             : SnapshotPicture::Layout::Rgba;
        picture.width = image->width();
        picture.height = image->height();
        picture.stride = picture.width * 4;
        picture.bytes.resize(size_t(picture.stride) * picture.height);
        // Line by line because the image's row pitch may be wider than the pixels; the copy is
        // packed at width * 4.
        for (uint32_t y = 0; y < picture.height; ++y) {
            std::memcpy(picture.bytes.data() + size_t(y) * picture.stride, image->pixels() + y * image->rowPitch(),
                        picture.stride);
        }
        return picture;
    }
    const IVideoFeed& feed = slot.feed();
    // Without a usable grain the staged frame is taken, four bytes a pixel, and the layout keeps
    // its Rgba default.
    if (!feed.hasV210() || feed.v210Data() == nullptr || feed.v210Width() == 0 || feed.v210Height() == 0) {
        const uint8_t* frame = slot.stagedFrame();
        const PixelSize size = slot.frameSize();
        if (frame == nullptr || size.width == 0 || size.height == 0) {
            return std::nullopt;
        }
        picture.width = size.width;
        picture.height = size.height;
        picture.stride = size.width * 4;
        picture.bytes.assign(frame, frame + size_t(picture.stride) * picture.height);
        return picture;
    }
    picture.layout = SnapshotPicture::Layout::V210;
    picture.width = feed.v210Width();
    picture.height = feed.v210Height();
    picture.stride = feed.v210Stride();
    const size_t whole = size_t(picture.stride) * picture.height;
    // Lines the feed cannot give are black, as on the tile.
    picture.bytes.assign(whole, 0);
    // The zeros from assign are not black, since zero chroma shows as green. Each 16-byte group
    // holds six pixels.
    for (size_t i = 0; i + 16 <= whole; i += 16) {
        // v210's black: Y 64, Cb and Cr 512, in each 32-bit word's three 10-bit samples.
        const uint32_t words[4] = {512u | (64u << 10) | (512u << 20), 64u | (512u << 10) | (64u << 20),
                                   512u | (64u << 10) | (512u << 20), 64u | (512u << 10) | (64u << 20)};
        std::memcpy(picture.bytes.data() + i, words, 16);
    }
    // The smaller of the two sizes keeps the copy inside both the grain and the picture.
    GrainCopy copy{feed.v210Data(), picture.bytes.data(), std::min(whole, feed.v210Bytes())};
    // The copying is done inside the callback, while readGrain has the grain; for a result other
    // than Whole the copied bytes are thrown away.
    if (feed.readGrain(feed.grainIndex(), copyGrain, &copy) != GrainRead::Whole) {
        return std::nullopt;
    }
    return picture;
}

std::string encodeJpeg(const SnapshotPicture& picture) {
    const uint8_t* pixels = picture.bytes.data();
    uint32_t width = picture.width;
    uint32_t height = picture.height;
    uint32_t stride = picture.stride;
    int format = picture.layout == SnapshotPicture::Layout::Bgra ? TJPF_BGRX : TJPF_RGBX;
    std::vector<uint32_t> converted;
    if (picture.layout == SnapshotPicture::Layout::V210) {
        if (width > MaxV210SnapshotWidth) {
            // 1920x1080 becomes 960x540. The product is taken in 64 bits so that it cannot wrap,
            // and a very flat picture can round to height 0, which the next test turns away.
            height = static_cast<uint32_t>(uint64_t(height) * MaxV210SnapshotWidth / width);
            width = MaxV210SnapshotWidth;
        }
        if (width == 0 || height == 0) {
            return {};
        }
        converted.resize(size_t(width) * height);
        convertV210ToRgba(picture.bytes.data(), picture.width, picture.height, picture.stride, converted.data(),
                          width, height);
        pixels = reinterpret_cast<const uint8_t*>(converted.data());
        stride = width * 4;
        format = TJPF_RGBX;
    }
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        return {};
    }
    // A null buffer makes libjpeg-turbo allocate the output itself, so it has to go back through
    // tjFree, after its bytes are in out.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::string out;
    if (tjCompress2(handle, pixels, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height), format,
                    &jpeg, &size, TJSAMP_420, 80, TJFLAG_FASTDCT) == 0) {
        out.assign(reinterpret_cast<const char*>(jpeg), size);
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}
