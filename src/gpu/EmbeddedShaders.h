// The SPIR-V shaders compiled into the program at build time (shaders/CMakeLists.txt), by file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct EmbeddedShader {
    const char* name; // "textured.vert.spv", ...
    const uint32_t* words;
    size_t wordCount;
};

std::span<const EmbeddedShader> embeddedShaders();
