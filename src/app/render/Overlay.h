// Overlay: the Dear ImGui frame drawn over the tiles. Whoever draws into it (the captions with the
// alarm a slot raised, the operator's selection and the flow browser) does so between the two calls:
//
//     beginOverlay();
//     wall.drawOverlay(slots);
//     ImDrawData* overlay = endOverlay();
#pragma once

struct ImDrawData;

// Starts the ImGui frame.
void beginOverlay();
// Ends it; the result is valid until the next beginOverlay.
ImDrawData* endOverlay();
