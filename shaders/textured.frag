#version 450
// Writes the feed's sampled value as is: the swapchain is UNORM, so what the feed produced is what
// the screen shows.
layout(set = 0, binding = 0) uniform sampler2D feedTexture;
layout(location = 0) in vec2 fragUv;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = texture(feedTexture, fragUv);
}
