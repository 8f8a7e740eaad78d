// Reading a test's flow back through the library: every grain it still holds, or the newest one
// once a publisher has committed it.
#pragma once

#include "ChildProcess.h"
#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct FlowGrain {
    uint32_t lostPackets;
    std::vector<uint8_t> v210;
};

// Every grain the flow still holds, oldest first. A flow that cannot be opened fails the test.
inline std::vector<FlowGrain> heldGrains(mxlInstance* instance, const std::string& flowId) {
    mxlFlowReader* reader = nullptr;
    EXPECT_EQ(mxlCreateFlowReader(instance, flowId.c_str(), nullptr, &reader), MXL_STATUS_OK);
    if (reader == nullptr) {
        return {};
    }
    mxlFlowRuntimeInfo runtime{};
    mxlFlowReaderGetRuntimeInfo(reader, &runtime);
    std::vector<FlowGrain> out;
    for (uint64_t i = runtime.headIndex >= MXL_MAX_GRAIN_COUNT ? runtime.headIndex - MXL_MAX_GRAIN_COUNT + 1 : 1;
         runtime.headIndex != 0 && i <= runtime.headIndex; ++i) {
        mxlGrainInfo info{};
        info.version = MXL_GRAIN_INFO_VERSION;
        info.size = sizeof(info);
        const uint8_t* payload = nullptr;
        if (mxlFlowReaderGetGrainNonBlocking(reader, i, &info, &payload) == MXL_STATUS_OK) {
            out.push_back({info.lostPackets, std::vector<uint8_t>(payload, payload + info.grainSize)});
        }
    }
    mxlReleaseFlowReader(instance, reader);
    return out;
}

// The newest grain of the flow and its line stride, once one is committed and read whole (the
// publisher did not come round to it meanwhile); empty when none is by the deadline.
inline std::vector<uint8_t> awaitNewestGrain(mxlInstance* instance, const char* flowId, uint32_t& stride,
                                             std::chrono::milliseconds timeout) {
    mxlFlowReader* reader = nullptr;
    std::vector<uint8_t> grain;
    const bool whole = waitUntil(
        [&] {
            if (reader == nullptr && mxlCreateFlowReader(instance, flowId, nullptr, &reader) != MXL_STATUS_OK) {
                reader = nullptr;
            }
            mxlFlowRuntimeInfo runtime{};
            if (reader == nullptr || mxlFlowReaderGetRuntimeInfo(reader, &runtime) != MXL_STATUS_OK ||
                runtime.headIndex == 0) {
                return false;
            }
            mxlGrainInfo info{};
            info.version = MXL_GRAIN_INFO_VERSION;
            info.size = sizeof(info);
            const uint8_t* payload = nullptr;
            if (mxlFlowReaderGetGrainNonBlocking(reader, runtime.headIndex, &info, &payload) != MXL_STATUS_OK) {
                return false;
            }
            grain.assign(payload, payload + info.grainSize);
            mxlFlowConfigInfo config{};
            mxlFlowReaderGetConfigInfo(reader, &config);
            stride = config.lineStride;
            return mxlFlowReaderGrainIntact(reader, info.index) == MXL_STATUS_OK;
        },
        timeout, std::chrono::milliseconds(10));
    if (reader != nullptr) {
        mxlReleaseFlowReader(instance, reader);
    }
    if (!whole) {
        grain.clear();
    }
    return grain;
}

} // namespace testsupport
