// Layout: the layout file's JSON, where it lives, and the atomic write.
#include "app/wall/LayoutFile.h"

#include "app/monitor/LinkPolicy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the switches the slot sets itself: an unset one keeps deferring to the file's "alarms".
void appendAlarmSwitches(std::string& out, const AlarmSwitches& alarms) {
    // Each row pairs the name used in the file with a pointer to the switch. A switch without a
    // row here is never saved, and if it were the only one set, the closing brace below would be
    // written without an opening one.
    const std::pair<const char*, const std::optional<bool>*> switches[] = {
        {"lost", &alarms.lost},   {"stalled", &alarms.stalled},       {"frozen", &alarms.frozen},
        {"black", &alarms.black}, {"packetloss", &alarms.packetloss}, {"silence", &alarms.silence},
        {"clip", &alarms.clip},   {"audiolost", &alarms.audiolost}};
    // The key and its brace travel with the first switch written, and later ones get a plain
    // comma. With lost on and clip off the text is , "alarms": {"lost": true, "clip": false}, and
    // with none set nothing is added.
    const char* separator = ", \"alarms\": {";
    for (const auto& [name, value] : switches) {
        if (value->has_value()) {
            out += separator;
            out += "\"" + std::string(name) + "\": " + (**value ? "true" : "false");
            separator = ", ";
        }
    }
    // This test must agree with the loop above: the brace may be closed only when some switch had
    // a value and so opened it.
    if (alarms != AlarmSwitches{}) {
        out += "}";
    }
}

// Mailbox leaves the switch and shares the final return, which also gives a value outside the enum
// a valid word. Without a default case, compilers can warn when a new mode has no word yet.
const char* presentModeWord(PresentModeConfig mode) {
    switch (mode) {
    case PresentModeConfig::Fifo: return "fifo";
    case PresentModeConfig::Immediate: return "immediate";
    case PresentModeConfig::Mailbox: break;
    }
    return "mailbox";
}

const char* decodeWord(DecodeConfig decode) {
    switch (decode) {
    case DecodeConfig::Gpu: return "gpu";
    case DecodeConfig::Cpu: return "cpu";
    case DecodeConfig::Auto: break;
    }
    return "auto";
}

// The top-level keys of settings that differ from a fresh configuration, one line each. Only what
// was changed is written, so a file saved by an older wall still takes a newer default.
void appendSettings(std::string& out, const AppConfig& settings) {
    // Settings are compared with an AppConfig built on the spot, so a changed default in the
    // struct needs no second edit here.
    const AppConfig defaults;
    // Each entry built on this ends in a comma and a newline, which is valid JSON only because
    // layoutJson writes "feeds" after the last setting.
    const auto key = [&](const char* name) { out += "  \"" + std::string(name) + "\": "; };
    const auto flag = [&](const char* name, bool on) {
        key(name);
        out += on ? "true,\n" : "false,\n";
    };
    const auto number = [&](const char* name, uint64_t value) {
        key(name);
        out += std::to_string(value) + ",\n";
    };
    const auto text = [&](const char* name, std::string_view value) {
        key(name);
        appendJsonString(out, value, JsonControlBytes::KeepBytes);
        out += ",\n";
    };
    // The key has the opposite sense of the field, so the value is inverted: logFps false is saved
    // as "noFps": true.
    if (settings.logFps != defaults.logFps) flag("noFps", !settings.logFps);
    if (settings.logPerf != defaults.logPerf) flag("perf", settings.logPerf);
    if (settings.verbose != defaults.verbose) flag("verbose", settings.verbose);
    if (settings.paceUploads != defaults.paceUploads) flag("paceUploads", settings.paceUploads);
    if (settings.fpsCap != defaults.fpsCap) number("fpsCap", settings.fpsCap);
    if (settings.maxV210UploadsPerFrame != defaults.maxV210UploadsPerFrame) {
        number("maxV210UploadsPerFrame", settings.maxV210UploadsPerFrame);
    }
    if (settings.presentMode != defaults.presentMode) text("present", presentModeWord(settings.presentMode));
    if (settings.memoryBudgetMiB != defaults.memoryBudgetMiB) number("memoryBudget", settings.memoryBudgetMiB);
    if (settings.scaler != defaults.scaler) text("scaler", settings.scaler == ScalerConfig::Point ? "point" : "area");
    if (settings.decode != defaults.decode) text("decode", decodeWord(settings.decode));
    if (settings.interfaceName != defaults.interfaceName) text("interface", settings.interfaceName);
    if (settings.timecode != defaults.timecode) flag("timecode", settings.timecode);
    if (settings.caption != defaults.caption) text("caption", settings.caption);
    if (settings.captionPosition != defaults.captionPosition) {
        text("captionPosition", captionPositionWord(settings.captionPosition));
    }
    if (settings.markers != defaults.markers) {
        key("markers");
        out += markersJson(settings.markers) + ",\n";
    }
    const auto list = [&](const char* name, const std::vector<std::string>& values) {
        key(name);
        const char* separator = "[";
        for (const std::string& value : values) {
            out += separator;
            appendJsonString(out, value, JsonControlBytes::KeepBytes);
            separator = ", ";
        }
        out += "],\n";
    };
    if (!settings.browseDomains.empty()) list("browse", settings.browseDomains);
    if (settings.tsl) {
        const ListenAddress& tsl = *settings.tsl;
        const bool v6 = tsl.host.find(':') != std::string::npos;
        text("tsl", (v6 ? "[" + tsl.host + "]" : tsl.host) + ":" + std::to_string(tsl.port));
    }
    if (!settings.trustUsers.empty()) {
        // Kept as the uids the names gave; the file names the users again.
        std::vector<std::string> names;
        for (const uint32_t uid : settings.trustUsers) {
            std::vector<char> buffer(16384);
            passwd entry{};
            passwd* found = nullptr;
            // getpwuid_r returns 0 with a null result for a uid that has no entry, so both are
            // tested before the name is read. The name points into buffer, which ends with this
            // pass of the loop, so it is copied into names.
            if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
                names.emplace_back(found->pw_name);
            }
        }
        list("trustUsers", names);
    }
    if (!settings.tslFrom.empty()) list("tslFrom", settings.tslFrom);
    if (settings.http) {
        const ListenAddress& http = *settings.http;
        const bool v6 = http.host.find(':') != std::string::npos;
        text("http", (v6 ? "[" + http.host + "]" : http.host) + ":" + std::to_string(http.port));
    }
    if (!settings.httpTokenFile.empty()) text("httpTokenFile", settings.httpTokenFile);
    if (settings.tslScreen != defaults.tslScreen) number("tslScreen", settings.tslScreen);
    if (settings.layoutFile != defaults.layoutFile) text("layoutFile", settings.layoutFile);
    if (settings.lostHoldMs != defaults.lostHoldMs) number("lostHold", settings.lostHoldMs);
    // This tests whether a value is present, not what it is, so a hold explicitly set to 0 is
    // written too.
    if (settings.stallHoldMs) number("stallHold", *settings.stallHoldMs);
    if (settings.freezeHoldMs != defaults.freezeHoldMs) number("freezeHold", settings.freezeHoldMs);
    if (settings.blackHoldMs != defaults.blackHoldMs) number("blackHold", settings.blackHoldMs);
    if (settings.lossHoldMs != defaults.lossHoldMs) number("lossHold", settings.lossHoldMs);
    if (settings.silenceHoldMs != defaults.silenceHoldMs) number("silenceHold", settings.silenceHoldMs);
    if (settings.ppm != defaults.ppm) text("ppm", settings.ppm == PpmConfig::TypeI ? "type1" : "type2a");
    if (settings.loudness != defaults.loudness) flag("loudness", settings.loudness);
    if (settings.eventsPath) text("events", *settings.eventsPath);
    if (settings.alarms != AlarmSwitches{}) {
        key("alarms");
        std::string switches;
        appendAlarmSwitches(switches, settings.alarms);
        // appendAlarmSwitches writes for the middle of a feed entry, so its prefix is cut off and
        // the brace put back: , "alarms": {"lost": true} becomes {"lost": true}. The literal must
        // match the first separator in that function character for character, since only its
        // length is used.
        out += "{" + switches.substr(std::string(", \"alarms\": {").size()) + ",\n";
    }
}

// Reads errno at the time of the call, so it must come before any cleanup that could change it.
// Failures that no system call reported set errno by hand first.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// mkdir -p for the directories the layout file needs, each new one private to the user.
bool makeDirectories(const std::string& directory, std::string& error) {
    for (size_t at = 1; at <= directory.size(); ++at) {
        // A prefix is made at each slash after the first character and at the end: for /a/b these
        // are /a at index 2 and /a/b at 4. Testing the size first keeps the index inside the
        // string.
        if (at != directory.size() && directory[at] != '/') {
            continue;
        }
        const std::string prefix = directory.substr(0, at);
        // An existing directory is the normal case and keeps its mode, as 0700 applies only to
        // those made here. EEXIST also covers another process making it at the same moment.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errnoText("cannot create directory", prefix);
            return false;
        }
    }
    struct stat info {};
    // mkdir reports EEXIST for a plain file as well, so the last component is checked to be a
    // directory. stat follows links, so a link to a directory is accepted.
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        error = errnoText("cannot create directory", directory);
        return false;
    }
    return true;
}

// write may take only part of the text, so the loop goes on from the bytes already done, and a
// call interrupted by a signal is repeated. On any other error errno is left for the caller's
// message. Empty text succeeds without a write.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

constexpr int MaxLinkHops = 40; // as the kernel's own limit

// The three cases by example: wall.json gives ".", /wall.json gives "/", and /cfg/wall.json gives
// /cfg.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file a save replaces: path itself, or where its chain of symlinks ends, so that a link the
// user made keeps pointing at the saved layout. A link another user planted in a shared directory
// is not followed.
std::optional<std::string> followLinks(const std::string& path, std::string& error) {
    std::string current = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        struct stat info {};
        // A path that does not exist ends the chain just as a regular file does, so a first save,
        // or a link to a file not yet made, gets a path to create.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        // This is asked again at every hop, so a link further down the chain is held to the same
        // policy as the first.
        if (const std::string reason = refusedLinkReason(current); !reason.empty()) {
            error = "cannot replace " + current + ": " + reason;
            return std::nullopt;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        // readlink cuts a long target short without an error, so a result that fills the whole
        // buffer may be incomplete and is not used.
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            error = errnoText("cannot read link", current);
            return std::nullopt;
        }
        // readlink adds no terminator; its return value is the only measure of the target's
        // length.
        target.resize(static_cast<size_t>(length));
        // A relative target counts from the link's own directory, not the working directory:
        // /cfg/wall.json pointing to real.json becomes /cfg/real.json. A link named without a
        // slash is already in the working directory, so its target is used as it is.
        current = target.front() == '/' || current.find('/') == std::string::npos
                      ? target : directoryOf(current) + "/" + target;
    }
    // Reached when the hops run out, which is also how links that point at each other end.
    errno = ELOOP;
    error = errnoText("cannot replace", path);
    return std::nullopt;
}

} // namespace

std::string markersJson(uint32_t bits) {
    const std::pair<uint32_t, const char*> words[] = {
        {MarkerSafe, "safe"}, {MarkerCentre, "centre"}, {Marker4x3, "4:3"}, {Marker14x9, "14:9"}};
    std::string out = "[";
    for (const auto& [bit, word] : words) {
        if ((bits & bit) != 0) {
            // A length above 1 means a word already follows the bracket and a comma is due. Bits 0
            // give [], and a bit without a word in the table is left out.
            out += (out.size() > 1 ? ", \"" : "\"") + std::string(word) + "\"";
        }
    }
    return out + "]";
}

std::string layoutJson(uint32_t gridCols, uint32_t gridRows, const std::vector<FeedConfig>& feeds,
                       std::string_view layoutName, const Layout& layout) {
    // A default AppConfig matches the one appendSettings compares against, so the settings it
    // compares add no lines.
    return layoutJson(AppConfig{}, gridCols, gridRows, feeds, layoutName, layout);
}

std::string layoutJson(const AppConfig& settings, uint32_t gridCols, uint32_t gridRows,
                       const std::vector<FeedConfig>& feeds, std::string_view layoutName, const Layout& layout) {
    std::string out = "{\n  \"grid\": \"" + std::to_string(gridCols) + "x" + std::to_string(gridRows) + "\",\n";
    if (layoutName.empty()) {
        out += "  \"layout\": " + layoutJsonText(layout) + ",\n";
    } else if (layoutName != "grid") {
        out += "  \"layout\": ";
        appendJsonString(out, layoutName, JsonControlBytes::KeepBytes);
        out += ",\n";
    }
    appendSettings(out, settings);
    out += "  \"feeds\": [";
    for (size_t i = 0; i < feeds.size(); ++i) {
        const FeedConfig& feed = feeds[i];
        // "kind" is written for every feed and comes first, so each later field, the alarm
        // switches included, can begin with its own comma.
        out += i == 0 ? "\n    {\"kind\": " : ",\n    {\"kind\": ";
        appendJsonString(out, feedKindName(feed.kind), JsonControlBytes::KeepBytes);
        if (!feed.mxlDomain.empty()) {
            out += ", \"domain\": ";
            appendJsonString(out, feed.mxlDomain, JsonControlBytes::KeepBytes);
        }
        // A flow makes the slot a flow slot when read back, so only flow slots carry one.
        if (feed.kind == FeedKind::MxlSdk) {
            out += ", \"flow\": ";
            appendJsonString(out, feed.mxlFlowId, JsonControlBytes::KeepBytes);
        }
        if (feed.kind == FeedKind::Rtp) {
            out += ", \"sdp\": ";
            appendJsonString(out, feed.sdpPath, JsonControlBytes::KeepBytes);
            if (!feed.sdp2Path.empty()) {
                out += ", \"sdp2\": ";
                appendJsonString(out, feed.sdp2Path, JsonControlBytes::KeepBytes);
            }
            if (!feed.sdpAudioPath.empty()) {
                out += ", \"sdpAudio\": ";
                appendJsonString(out, feed.sdpAudioPath, JsonControlBytes::KeepBytes);
            }
        }
        // Unlike the flow and the SDP paths, this does not depend on the feed's kind.
        if (!feed.audioFlowId.empty()) {
            out += ", \"audioFlowId\": ";
            appendJsonString(out, feed.audioFlowId, JsonControlBytes::KeepBytes);
        }
        if (feed.kind == FeedKind::Ingest && !feed.ingestInput.empty()) {
            out += ", \"ingest\": ";
            appendJsonString(out, feed.ingestInput, JsonControlBytes::KeepBytes);
        }
        if (!feed.label.empty()) {
            out += ", \"label\": ";
            appendJsonString(out, feed.label, JsonControlBytes::Unicode);
        }
        if (feed.utc) {
            out += ", \"utc\": true";
        }
        // Presence is what counts here and for the markers and caption below: an explicit false,
        // an empty marker set or an empty caption is saved as the slot's own choice, while an
        // unset one is left out.
        if (feed.timecode) {
            out += std::string(", \"timecode\": ") + (*feed.timecode ? "true" : "false");
        }
        if (feed.markers) {
            out += ", \"markers\": " + markersJson(*feed.markers);
        }
        if (feed.caption) {
            out += ", \"caption\": ";
            appendJsonString(out, *feed.caption, JsonControlBytes::Unicode);
        }
        if (feed.captionPosition) {
            out += ", \"captionPosition\": \"" + std::string(captionPositionWord(*feed.captionPosition)) + "\"";
        }
        appendAlarmSwitches(out, feed.alarms);
        out += "}";
    }
    out += feeds.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string defaultLayoutPath(const char* xdgConfigHome, const char* home) {
    std::string base;
    // Looking at the first character rejects an empty value together with a relative one.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
        base = xdgConfigHome;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.config";
    } else {
        return {};
    }
    // Trailing slashes go so the join has just one: /cfg/ gives /cfg/gridlume/layout.json. A base
    // of "/" shrinks to nothing and still yields an absolute path.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/gridlume/layout.json";
}

std::string layoutPath(const AppConfig& config) {
    if (!config.layoutFile.empty()) {
        return config.layoutFile;
    }
    // getenv returns null for an unset variable, which defaultLayoutPath accepts.
    return defaultLayoutPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

bool writeFileAtomically(const std::string& requestedPath, const std::string& text, std::string& error) {
    if (requestedPath.empty() || requestedPath.back() == '/') {
        error = "no layout file path";
        return false;
    }
    // From here on everything concerns the end of the link chain. Renaming onto the requested path
    // would replace the link itself.
    const std::optional<std::string> target = followLinks(requestedPath, error);
    if (!target) {
        return false;
    }
    const std::string& path = *target;
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A bare file name goes to the working directory, which needs no making.
    if (slash != std::string::npos && !makeDirectories(directory, error)) {
        return false;
    }
    // The temporary file sits beside its target because rename cannot cross file systems. For
    // layout.json the pattern is .layout.json.XXXXXX.
    std::string temporary = directory + "/." + name + ".XXXXXX";
    // mkostemp fills in the X's in place, so temporary then holds the real name for the rename and
    // for cleanup. It creates the file with mode 0600, which a layout saved for the first time
    // keeps.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot create a file in", directory);
        return false;
    }
    // The new file takes the old one's place, so it keeps its mode and, where we may, its owner.
    if (struct stat old {}; ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Another user's file is not ours to give away: then at least its group, if we are in it.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // An owner of -1 means leave it unchanged. The result is ignored on purpose, as a save
            // should not fail over ownership. The mode is set after this because a change of owner
            // can clear the set-id bits.
            [[maybe_unused]] const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        ::fchmod(fd, old.st_mode & 07777);
    }
    // The data must be on disk before the rename, or a crash could leave the layout's name on an
    // empty or partial file.
    if (!writeAll(fd, text) || ::fsync(fd) != 0) {
        // The message is built before close and unlink, which could overwrite errno.
        error = errnoText("cannot write", temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    // Some file systems report a failed write only at close, so the old file is not replaced until
    // this succeeds. The descriptor is not closed a second time after a failure.
    if (::close(fd) != 0) {
        error = errnoText("cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // rename swaps the name in one step, so a reader opens either the old layout or the complete
    // new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errnoText("cannot replace", path);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is only durable once the directory is.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The layout is already replaced by now, so failing to open or sync the directory does not
    // turn the save into an error.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
