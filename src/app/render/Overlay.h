// Overlay: the Dear ImGui frame drawn over the tiles — the caption bands with the alarm a slot
// raised, the operator's selection and the flow browser (WallControl).
#pragma once

#include <cstdint>

struct ImDrawData;
class SlotTable;
class WallControl;

// Starts the ImGui frame, draws the captions and ends it; the result is valid until the next call.
ImDrawData* buildOverlay(SlotTable& slots, WallControl& wall);
