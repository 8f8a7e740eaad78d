# Finds SDL3, Vulkan, glslc, Dear ImGui and Google Highway.
#
# scripts/deps.sh builds what Debian 12 lacks into ~/.cache/gridlume-deps and writes deps.cmake there;
# when that file exists it is read, so a plain `cmake -S . -B build` finds the same dependencies.
# Packagers can instead point CMAKE_PREFIX_PATH at their SDL3 and GRIDLUME_IMGUI_DIR at a Dear ImGui
# source tree.
# The same place scripts/deps.sh picks: $GRIDLUME_DEPS_DIR, else $XDG_CACHE_HOME/gridlume-deps, else
# ~/.cache/gridlume-deps.
set(gridlume_cache_home "$ENV{HOME}/.cache")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(gridlume_cache_home "$ENV{XDG_CACHE_HOME}")
endif()
set(GRIDLUME_DEPS_DIR "${gridlume_cache_home}/gridlume-deps" CACHE PATH "Where scripts/deps.sh caches dependencies")
if(DEFINED ENV{GRIDLUME_DEPS_DIR})
  set(GRIDLUME_DEPS_DIR "$ENV{GRIDLUME_DEPS_DIR}")
endif()
if(EXISTS "${GRIDLUME_DEPS_DIR}/deps.cmake")
  include("${GRIDLUME_DEPS_DIR}/deps.cmake")
endif()

find_package(Threads REQUIRED)
# Google Highway (Debian's libhwy-dev): portable SIMD with run-time dispatch for the CPU v210 decoder.
find_package(hwy 1.0 REQUIRED CONFIG)

if(GRIDLUME_BUILD_VIEWER)
  if(GRIDLUME_SDL3_PREFIX)
    list(PREPEND CMAKE_PREFIX_PATH "${GRIDLUME_SDL3_PREFIX}")
  endif()
  find_package(SDL3 REQUIRED CONFIG COMPONENTS SDL3-shared)
  find_package(Vulkan REQUIRED)
  find_program(GLSLC_EXECUTABLE glslc REQUIRED)

  set(GRIDLUME_IMGUI_DIR "${GRIDLUME_IMGUI_DIR}" CACHE PATH "Dear ImGui source tree (imgui.h and backends/)")
  if(NOT GRIDLUME_IMGUI_DIR AND EXISTS /usr/include/imgui/backends/imgui_impl_sdl3.cpp)
    set(GRIDLUME_IMGUI_DIR /usr/include/imgui)
  endif()
  if(NOT EXISTS "${GRIDLUME_IMGUI_DIR}/imgui.h")
    message(FATAL_ERROR "Dear ImGui 1.92 sources not found: run scripts/deps.sh or set GRIDLUME_IMGUI_DIR")
  endif()
  # Our own static library of Dear ImGui's core and its SDL3 and Vulkan backends.
  add_library(imgui STATIC
    ${GRIDLUME_IMGUI_DIR}/imgui.cpp
    ${GRIDLUME_IMGUI_DIR}/imgui_draw.cpp
    ${GRIDLUME_IMGUI_DIR}/imgui_tables.cpp
    ${GRIDLUME_IMGUI_DIR}/imgui_widgets.cpp
    ${GRIDLUME_IMGUI_DIR}/imgui_demo.cpp
    ${GRIDLUME_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
    ${GRIDLUME_IMGUI_DIR}/backends/imgui_impl_vulkan.cpp)
  target_include_directories(imgui SYSTEM PUBLIC ${GRIDLUME_IMGUI_DIR} ${GRIDLUME_IMGUI_DIR}/backends)
  target_link_libraries(imgui PUBLIC SDL3::SDL3 Vulkan::Vulkan)
  set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# FFmpeg's libraries (Debian's libavformat-dev, libavcodec-dev, libavutil-dev, libswscale-dev,
# libavfilter-dev) for gridlume-ingest. Optional: without them the ingest program is not built.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(FFMPEG IMPORTED_TARGET libavformat libavcodec libavutil libswscale libavfilter)
endif()
if(NOT FFMPEG_FOUND)
  message(STATUS "FFmpeg development libraries not found: gridlume-ingest is not built")
endif()

# The remote control (src/app/remote): Boost.Beast for HTTP and WebSocket, header-only (Debian's
# libboost-dev), and libjpeg-turbo for the snapshots (libturbojpeg0-dev).
if(GRIDLUME_BUILD_VIEWER)
  find_package(Boost 1.74 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
endif()
