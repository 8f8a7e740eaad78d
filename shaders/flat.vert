#version 450
// Flat caption rectangles in ImGui's display coordinates, placed exactly as ImGui's own vertex
// stage places its vertices (the same scale and translation), so a rectangle covers the pixels it
// would cover drawn by ImGui.
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec4 aColor;
layout(push_constant) uniform uPushConstant { vec2 uScale; vec2 uTranslate; } pc;
layout(location = 0) out vec4 vColor;

void main() {
    vColor = aColor;
    gl_Position = vec4(aPos * pc.uScale + pc.uTranslate, 0, 1);
}
