// What every configuration the parsers hand out must satisfy, since the frame loop relies on it
// without checking again. Shared by the command-line and config-file targets.
#pragma once

#include "config/AppConfig.h"

#include <cstddef>
#include <cstdint>

// The broken invariant in words, or nullptr when the configuration keeps them all.
inline const char* brokenConfigInvariant(const AppConfig& config) {
    if (config.gridCols < 1 || config.gridRows < 1 || config.gridCols > MaxFeedCount / config.gridRows) {
        return "grid outside 1-64 slots";
    }
    if (!layoutError(config.layout).empty()) {
        return "unsound layout";
    }
    if (config.feeds.size() != config.layout.count) {
        return "slot count differs from the layout";
    }
    if (config.layoutName == "grid" && config.layout != gridLayout(config.gridCols, config.gridRows)) {
        return "grid layout differs from the grid";
    }
    if (config.fpsCap < 1 || config.fpsCap > 240 || config.maxV210UploadsPerFrame > MaxFeedCount) {
        return "frame limits out of range";
    }
    if (config.memoryBudgetMiB > MaxMemoryBudgetMiB) {
        return "memory budget out of range";
    }
    if (config.lossHoldMs > MaxAlarmHoldMs || config.silenceHoldMs > MaxAlarmHoldMs) {
        return "loss or silence hold out of range";
    }
    if (config.interfaceName.size() > MaxInterfaceNameBytes) {
        return "interface name longer than the kernel takes";
    }
    for (const FeedConfig& feed : config.feeds) {
        if (static_cast<uint32_t>(feed.kind) > static_cast<uint32_t>(FeedKind::Ingest)) {
            return "feed kind out of range";
        }
        if ((!feed.mxlFlowId.empty() && !config::detail::isFlowId(feed.mxlFlowId)) ||
            (!feed.audioFlowId.empty() && !config::detail::isFlowId(feed.audioFlowId))) {
            return "malformed flow id";
        }
        if (feed.label.size() > MaxLabelBytes) {
            return "label longer than its limit";
        }
    }
    return nullptr;
}
