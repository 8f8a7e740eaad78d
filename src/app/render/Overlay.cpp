#include "app/render/Overlay.h"

#include "app/wall/SlotTable.h"
#include "app/control/WallControl.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>

ImDrawData* buildOverlay(SlotTable& slots, WallControl& wall) {
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    wall.drawOverlay(slots);
    ImGui::Render();
    return ImGui::GetDrawData();
}
