/*
 * Holds the wall's slots in tile order and runs the passes that go over all of them: opening,
 * audio polling and alarm watching. The per-frame getters refill vectors kept in the table and
 * return spans over them, so a repeated call overwrites what the earlier span showed.
 * pollSlotAudio stores the monitor's levels in the slots, and watchSlotAlarms hands those stored
 * levels to the alarms, which therefore judge the sound as of the last poll. Both alarm passes
 * turn their events into lines through logSlotEvents.
 */
#include "app/wall/SlotTable.h"

#include "app/monitor/EventLog.h"
#include "config/AppConfig.h"
#include "feeds/FeedCreate.h"
#include "ingest/IngestInput.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Indices count from 0 but the message counts from 1, as the listing does: index 4 in a table of 4
// reports that slot 5 does not exist.
void checkIndex(uint32_t index, uint32_t size) {
    if (index >= size) {
        throw std::out_of_range("Slot " + std::to_string(index + 1) + " does not exist");
    }
}

void printFeedListingLine(uint32_t slot, const FeedConfig& feed) {
    std::cout << "  Feed " << slot + 1 << ": " << feedKindName(feed.kind);
    if (!feed.mxlDomain.empty()) {
        std::cout << " domain=" << feed.mxlDomain;
    }
    if (!feed.mxlFlowId.empty()) {
        std::cout << " flowId=" << feed.mxlFlowId;
    }
    if (!feed.sdpPath.empty()) {
        std::cout << " sdp=" << feed.sdpPath;
    }
    if (!feed.sdp2Path.empty()) {
        std::cout << " sdp2=" << feed.sdp2Path;
    }
    if (!feed.sdpAudioPath.empty()) {
        std::cout << " sdpAudio=" << feed.sdpAudioPath;
    }
    if (!feed.ingestInput.empty()) {
        std::cout << " input=" << ingest::displayInput(feed.ingestInput); // a URL's password left out
    }
    std::cout << std::endl;
}

// Keeps the rule that every slot in the table has a feed, on which feeds and the alarm passes rely
// when they dereference it unchecked.
void checkFeed(const Slot& slot) {
    if (!slot.hasFeed()) {
        throw std::invalid_argument("A slot needs a feed");
    }
}

}  // namespace

void SlotTable::replace(uint32_t index, Slot slot) {
    checkIndex(index, size());
    checkFeed(slot);
    // Both checks come before this move, which is what leaves the table untouched when they throw.
    // The assignment releases the displaced slot's Vulkan resources at once, so the GPU must be
    // done with them.
    m_slots[index] = std::move(slot);
}

void SlotTable::add(Slot slot) {
    checkFeed(slot);
    m_slots.push_back(std::move(slot));
}

void SlotTable::remove(uint32_t index) {
    checkIndex(index, size());
    // Later slots are move-assigned one place down: removing index 1 of 4 puts the old 2 and 3 at
    // 1 and 2. Pointers handed out by feeds before this may name the feed destroyed here.
    m_slots.erase(m_slots.begin() + index);
}

std::span<IVideoFeed* const> SlotTable::feeds() {
    m_feeds.clear();
    for (const Slot& slot : m_slots) {
        m_feeds.push_back(&slot.feed());
    }
    return m_feeds;
}

std::span<const std::string> SlotTable::alarmCaptions() {
    m_alarmCaptions.resize(m_slots.size());
    for (size_t i = 0; i < m_slots.size(); ++i) {
        m_alarmCaptions[i] = m_slots[i].alarms().caption(); // keeps its capacity from frame to frame
    }
    return m_alarmCaptions;
}

std::span<const AudioLevels> SlotTable::audioLevels() {
    m_audioLevels.resize(m_slots.size());
    for (size_t i = 0; i < m_slots.size(); ++i) {
        m_audioLevels[i] = m_slots[i].audioLevels();
    }
    return m_audioLevels;
}

std::span<const uint8_t> SlotTable::lostSlots() {
    m_lost.resize(m_slots.size());
    for (size_t i = 0; i < m_slots.size(); ++i) {
        // Stored as bytes because std::vector<bool> packs its bits and could not back a span.
        m_lost[i] = m_slots[i].alarms().monitor().raised(AlarmKind::Lost) ? 1 : 0;
    }
    return m_lost;
}

// Works in two passes, first creating all feeds and then the slots with their textures. An
// exception from either pass drops what was opened so far, as the locals own it.
SlotTable openSlots(const AppConfig& config, const SlotGpuContext& gpu) {
    const uint32_t feedCount = static_cast<uint32_t>(config.feeds.size());
    if (config.layoutName == "grid") {
        std::cout << "Grid: " << config.gridCols << "x" << config.gridRows << std::endl;
    } else {
        std::cout << "Layout: " << (config.layoutName.empty() ? "custom" : config.layoutName)
                  << " tiles=" << config.layout.count << std::endl;
    }
    std::cout << "Feeds:" << std::endl;
    std::vector<std::unique_ptr<IVideoFeed>> feeds(feedCount);
    for (uint32_t i = 0; i < feedCount; ++i) {
        printFeedListingLine(i, config.feeds[i]);
        feeds[i] = createFeed(config.feeds[i], i, gpu.width, gpu.height, config.verbose, config.interfaceName);
    }
    // Every feed exists before the first texture asks one for its first frame.
    SlotTable slots;
    for (uint32_t i = 0; i < feedCount; ++i) {
        // Throws if no feed was created, since add refuses a slot without one.
        slots.add(Slot(std::move(feeds[i]), gpu));
        // The feed is asked for through the slot because feeds[i] is empty after the move above.
        slots[i].audioSource() = audioSourceFor(config.feeds[i], slots[i].hasFeed() ? &slots[i].feed() : nullptr);
    }
    if (config.verbose) {
        std::cout << "Feed textures created" << std::endl;
        std::cout << "Descriptor sets created" << std::endl;
    }
    return slots;
}

// The configured flow ids win for an MxlSdk feed, and the live feed is not consulted. Otherwise
// the source is filled only if the live feed names an audio domain; with neither, it is returned
// as default-constructed, and a null live is allowed.
AudioSource audioSourceFor(const FeedConfig& feed, const IVideoFeed* live) {
    AudioSource source;
    if (feed.kind == FeedKind::MxlSdk) {
        source.domain = feed.mxlDomain;
        source.videoFlowId = feed.mxlFlowId;
        source.audioFlowId = feed.audioFlowId;
    } else if (live != nullptr && !live->audioDomain().empty()) {
        // A slot that receives its sound itself publishes it into a domain of its own.
        source.domain = live->audioDomain();
        source.videoFlowId = live->flowId();
        source.audioFlowId = live->audioFlowId();
    }
    return source;
}

void pollSlotAudio(SlotTable& slots, AudioMonitor& monitor) {
    // The monitor's slot count is brought in line with the table first, so that the indices used
    // below match after slots were added or removed.
    monitor.setSlotCount(slots.size());
    for (uint32_t i = 0; i < slots.size(); ++i) {
        monitor.setSource(i, slots[i].audioSource());
        slots[i].audioLevels() = monitor.levels(i);
    }
}

namespace {

// Queues one slot's events on log and adds them to lines (each when given), stamped with the wall
// clock read once for the whole table.
void logSlotEvents(EventLog* log, std::vector<std::string>* lines, const Slot& slot, uint32_t index,
                   const AlarmEvents& events, std::optional<int64_t>& wallMs) {
    if ((log == nullptr && lines == nullptr) || events.count == 0) {
        return;
    }
    // Read at the first event and kept by the caller, so all lines of one pass carry the same time
    // and a pass without events reads no clock.
    if (!wallMs) {
        wallMs = wallClockMs();
    }
    const std::string flowId = slot.feed().flowId();
    for (const AlarmEvent& event : events) {
        std::string line = formatAlarmEventLine({*wallMs, index + 1, flowId, event});
        // The copy for lines is taken first, because the push to the log moves the string away.
        if (lines != nullptr) {
            lines->push_back(line);
        }
        if (log != nullptr) {
            log->push(std::move(line));
        }
    }
}

} // namespace

void watchSlotAlarms(SlotTable& slots, uint64_t nowMs, EventLog* log, std::vector<std::string>* lines) {
    std::optional<int64_t> wallMs;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        // nowMs drives the alarms' own timing, while the logged time comes from the wall clock.
        logSlotEvents(log, lines, slot, i, slot.alarms().update(slot.feed(), nowMs, slot.audioLevels()), wallMs);
    }
}

void stopSlotAlarms(SlotTable& slots, std::optional<uint32_t> index, uint64_t nowMs, std::string_view reason,
                    EventLog* log, std::vector<std::string>* lines) {
    std::optional<int64_t> wallMs;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        // An unset index matches every slot; one beyond the table matches none and, unlike replace
        // and remove, does not throw.
        if (!index || *index == i) {
            Slot& slot = slots[i];
            logSlotEvents(log, lines, slot, i, slot.alarms().stop(nowMs, reason), wallMs);
        }
    }
}
