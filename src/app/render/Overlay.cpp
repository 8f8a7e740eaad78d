/*
 * Runs the calls that open and close one ImGui frame, both backends before the core.
 */
#include "app/render/Overlay.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_vulkan.h>

void beginOverlay() {
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
}

ImDrawData* endOverlay() {
    ImGui::Render();
    return ImGui::GetDrawData();
}
