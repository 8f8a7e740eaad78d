// HostImage: an RGBA image the CPU writes and the tile pipeline samples as it is — linear tiling in
// host-visible, host-coherent memory mapped for its whole life, always in the general layout. What
// the CPU stores before a submission is what that submission samples, or copies: the image is also
// a transfer source, so a picture made at its drawn size can go to the screen by a plain copy. Its
// sampler is nearest: the image is made at the size it is drawn.
#pragma once

#include "gpu/GpuImage.h"

#include <vulkan/vulkan.h>

#include <cstdint>

// Makes a width x height image of format (R8G8B8A8_UNORM or B8G8R8A8_UNORM: then each pixel's bytes
// are B, G, R, A) cleared to black, and blocks on its transition to the general layout. Throws
// std::runtime_error naming the step.
GpuImage createHostImage(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                         VkQueue queue, uint32_t width, uint32_t height,
                         VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
// The host image format that lets a picture be copied to a screen of screenFormat: B8G8R8A8_UNORM for
// such a screen, R8G8B8A8_UNORM (the decoders' own order) for any other.
VkFormat decodedImageFormatFor(VkFormat screenFormat);
