// Layout: the wall as it stands (grid, layout and what each slot shows) saved as a configuration file that
// "--config" reads back to the same wall. Written atomically, so a crash or a full disk mid-save
// leaves the previous layout in place, never half a file.
#pragma once

#include "config/AppConfig.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The JSON text: "grid", "layout" (the preset's name, or the layout itself when it has none; left
// out for the grid) and one "feeds" entry per slot (kind, and domain, flow, label, a clock's "utc",
// the slot's own timecode, markers and alarm switches when set).
std::string layoutJson(uint32_t gridCols, uint32_t gridRows, const std::vector<FeedConfig>& feeds,
                       std::string_view layoutName = "grid", const Layout& layout = {});
// The same with every other setting of settings that is not its default (holds, tally, frame cap,
// alarm switches, timecode, markers, ...), so the wall opened from the file is the wall that was
// saved, not only its feeds. settings' own grid, layout and feeds are not used.
std::string layoutJson(const AppConfig& settings, uint32_t gridCols, uint32_t gridRows,
                       const std::vector<FeedConfig>& feeds, std::string_view layoutName = "grid",
                       const Layout& layout = {});
// The marker words of bits, as a JSON array: ["safe", "centre"].
std::string markersJson(uint32_t bits);

// $XDG_CONFIG_HOME/gridlume/layout.json, or ~/.config/... when it is unset or not absolute; empty
// when neither variable gives an absolute directory. Arguments are the variables' values or null.
std::string defaultLayoutPath(const char* xdgConfigHome, const char* home);
// The configured path, else the default from this process's environment.
std::string layoutPath(const AppConfig& config);

// Writes text to path through a temporary file in the same directory (fsync, then rename), creating
// missing directories 0700; false with a message in error when anything fails, and no file changed.
// A symlink at path is followed (unless another user planted it in a shared directory) and its
// target replaced, keeping its mode and, where allowed, its owner and group.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);
