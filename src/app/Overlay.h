// Overlay: the Dear ImGui frame drawn over the tiles — the caption band of every slot,
// with the alarm a slot raised.
#pragma once

#include <cstdint>

struct ImDrawData;
class SlotTable;

// Starts the ImGui frame, draws the captions and ends it; the result is valid until the next call.
ImDrawData* buildOverlay(SlotTable& slots, uint32_t gridCols, uint32_t gridRows);
