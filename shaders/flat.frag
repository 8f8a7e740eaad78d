#version 450
// The rectangle's colour, blended like ImGui's (whose shader multiplies it by its white texel):
// the same pixels without a texture fetch.
layout(location = 0) in vec4 vColor;
layout(location = 0) out vec4 fColor;

void main() {
    fColor = vColor;
}
