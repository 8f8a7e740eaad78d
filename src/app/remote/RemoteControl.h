// RemoteControl: the frame loop's end of the remote control. Between frames the loop hands it the
// wall; it answers the requests the server queued (RemoteServer.h) from the slots and WallControl's
// plan, turns writes into wall asks WallControl carries out with the operator's own changes, copies
// a tile's picture for a snapshot (the encode runs on the server's thread), and sends the events
// stream its lines: the alarm log's, each slot's new feed, and tally changes.
//
// The bearer token comes from --http-token-file, or is made at start and written to a file only the
// user can read; it is never logged. An address outside loopback without a token file is refused.
// Runs on the loop thread; the server's thread never sees the slots.
#pragma once

#include "app/control/WallChanges.h"
#include "app/remote/RemoteServer.h"
#include "config/AppConfig.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SlotTable;
class WallControl;

class RemoteControl {
public:
    // Starts the server --http names, or leaves control null without it. False, with the message
    // on standard error, when it cannot start: a start-up error like a bad option.
    static bool open(const AppConfig& config, std::unique_ptr<RemoteControl>& control);
    ~RemoteControl();

    // Between frames, after the wall changes: answers what the server queued.
    void serve(SlotTable& slots, WallControl& wall, double fps);
    // The wall changes the loop just applied, for the events stream.
    void noteChanges(const WallChanges& changes, const SlotTable& slots, const WallControl& wall);
    // Where the alarm monitors put this frame's event lines; sent by the next serve.
    std::vector<std::string>* eventLines() { return &m_eventLines; }

    uint16_t port() const { return m_server->port(); }

private:
    RemoteControl() = default;
    void answer(RemoteRequest& request, SlotTable& slots, WallControl& wall, double fps);
    void sendSnapshot(RemoteRequest& request, const SlotTable& slots);

    std::unique_ptr<RemoteServer> m_server;
    std::vector<RemoteRequest> m_requests; // reused every frame
    std::vector<std::string> m_eventLines;
    std::array<SlotTally, MaxFeedCount> m_lastTally{};
};

// Where a token made at start is written: $XDG_RUNTIME_DIR/gridlume/http-token, else
// ~/.config/gridlume/http-token.
std::string defaultTokenPath();
// The first line of the token file (at most 4 KiB, no trailing whitespace); false with the reason.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);
// Writes token to path, created with mode 0600 (its folder 0700) and replaced whole; false with the reason.
bool writeTokenFile(const std::string& path, const std::string& token, std::string& error);
