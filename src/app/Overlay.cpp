/*
 * Builds one ImGui frame per call: both backends start before ImGui::NewFrame(), the captions are
 * drawn with the slots' alarms, and Render() must finish before the draw data is fetched.
 */
#include "app/Overlay.h"

#include "app/SlotTable.h"
#include "app/TileLabels.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>

ImDrawData* buildOverlay(SlotTable& slots, uint32_t gridCols, uint32_t gridRows) {
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    CaptionStyle style;
    style.alarms = slots.alarmCaptions();
    drawTileLabels(slots.feeds(), gridCols, gridRows, style);
    ImGui::Render();
    return ImGui::GetDrawData();
}
