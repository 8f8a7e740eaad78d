// SlotTable: the grid's slots in tile order. A slot is replaced, added or removed between frames
// without touching the others: replacing one destroys only the slot it displaces, and adding or
// removing moves slots, never rebuilds them. Indices outside the table throw std::out_of_range, a
// slot without a feed std::invalid_argument; either leaves the table as it was.
#pragma once

#include "app/wall/Slot.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SlotTable {
public:
    uint32_t size() const { return static_cast<uint32_t>(m_slots.size()); }
    Slot& operator[](uint32_t index) { return m_slots[index]; }
    const Slot& operator[](uint32_t index) const { return m_slots[index]; }

    // Puts slot in place of the one at index and destroys the old one.
    void replace(uint32_t index, Slot slot);
    // Appends slot as the last tile.
    void add(Slot slot);
    // Destroys the slot at index; the ones after it move up one tile.
    void remove(uint32_t index);

    // Every slot's feed in tile order, for the captions; valid until the table next changes.
    std::span<IVideoFeed* const> feeds();
    // Every slot's alarm caption in tile order (empty: none raised); valid until the next call.
    std::span<const std::string> alarmCaptions();
    // Every slot's audio levels in tile order; valid until the next call.
    std::span<const AudioLevels> audioLevels();
    // Per slot in tile order, 1 where its flow is lost (the lost alarm raised); valid until the next call.
    std::span<const uint8_t> lostSlots();

private:
    std::vector<Slot> m_slots;
    std::vector<IVideoFeed*> m_feeds;
    std::vector<std::string> m_alarmCaptions; // reused frame after frame
    std::vector<AudioLevels> m_audioLevels;
    std::vector<uint8_t> m_lost;
};

class EventLog;
struct AppConfig;

// The sound a slot of this configuration meters: its own audio flow, or the one grouped with its
// live video flow; for a feed that receives its sound itself (rtp), the audio flow it publishes;
// none for the other kinds.
AudioSource audioSourceFor(const FeedConfig& feed, const IVideoFeed* live);
// Hands every slot's audio source to the monitor and takes its latest levels (a copy each, under
// the monitor's short lock).
void pollSlotAudio(SlotTable& slots, AudioMonitor& monitor);

// Prints the feed listing and opens one slot per configured feed, in order; then makes every slot's
// texture and tile set.
SlotTable openSlots(const AppConfig& config, const SlotGpuContext& gpu);
// Feeds every slot's monitor and queues its events on log (when there is one) and adds them to lines
// (when given: the remote control's events stream), stamped with the
// wall clock.
void watchSlotAlarms(SlotTable& slots, uint64_t nowMs, EventLog* log, std::vector<std::string>* lines = nullptr);
// Before slot index is replaced or removed, or the viewer stops (every slot, with index unset):
// clears what the slots have raised, logging each clear with reason (and adding it to lines).
inline constexpr const char* SlotReassigned = "slot reassigned";
inline constexpr const char* SlotRemoved = "slot removed";
inline constexpr const char* ViewerStopped = "viewer stopped";
void stopSlotAlarms(SlotTable& slots, std::optional<uint32_t> index, uint64_t nowMs, std::string_view reason,
                    EventLog* log, std::vector<std::string>* lines = nullptr);
