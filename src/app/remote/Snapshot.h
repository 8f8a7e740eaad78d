// Snapshot: a tile's picture as JPEG for the remote control. The loop copies what the tile shows —
// the CPU-decoded picture on screen, else the feed's current v210 grain read under its guard — and
// the server's thread converts and encodes the copy (libjpeg-turbo), so the loop pays one copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Slot;

struct SnapshotPicture {
    enum class Layout : uint8_t { Rgba, Bgra, V210 };
    Layout layout = Layout::Rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;        // bytes per line
    std::vector<uint8_t> bytes; // height lines of stride bytes
};

// The picture the slot's tile shows, copied; nothing when it shows none the loop can read (a test
// card, a GPU-decoded tile whose grain is gone or torn).
std::optional<SnapshotPicture> copyShownPicture(const Slot& slot);
// Baseline JPEG at quality 80, a v210 picture first brought down to at most 960 pixels wide;
// empty on failure.
std::string encodeJpeg(const SnapshotPicture& picture);
