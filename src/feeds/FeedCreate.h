// createFeed: turns one grid slot's configuration into its feed, and writes the slot's start-up
// lines on stderr. Never returns null; an incomplete MXL flow slot falls back to the no-signal card.
#pragma once

#include "config/AppConfig.h"
#include "feeds/IVideoFeed.h"

#include <cstdint>
#include <memory>
#include <string>

// feedIndex is 0-based; messages number slots from 1. networkInterface is where an rtp slot joins
// its multicast group (empty: the system's choice).
std::unique_ptr<IVideoFeed> createFeed(const FeedConfig& config, uint32_t feedIndex,
                                       uint32_t frameWidth, uint32_t frameHeight, bool verbose,
                                       const std::string& networkInterface = {});
