// Layout file: what it holds reads back through the configuration loader to the same wall, where
// it goes by default, and the atomic write (new private directories, no partial file on failure).
#include "app/wall/LayoutFile.h"

#include "../../config/TempDir.h"
#include "config/Options.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace config::detail;

namespace {

FeedConfig ingestSlot(std::string input, std::string label = {}) {
    FeedConfig feed;
    feed.kind = FeedKind::Ingest;
    feed.ingestInput = std::move(input);
    feed.label = std::move(label);
    return feed;
}

std::string describeWall(const AppConfig& c) {
    std::ostringstream out;
    out << c.gridCols << "x" << c.gridRows;
    for (const FeedConfig& feed : c.feeds) {
        out << " [" << feedKindName(feed.kind) << " '" << feed.mxlDomain << "' '" << feed.mxlFlowId << "' '"
            << feed.label << "' sdp='" << feed.sdpPath << "' sdp2='" << feed.sdp2Path << "' sdpAudio='"
            << feed.sdpAudioPath << "' ingest='"
            << feed.ingestInput << "'";
        for (const std::optional<bool>* alarm : {&feed.alarms.lost, &feed.alarms.stalled, &feed.alarms.frozen,
                                                 &feed.alarms.black, &feed.alarms.packetloss}) {
            out << " " << (alarm->has_value() ? (**alarm ? "on" : "off") : "-");
        }
        out << " caption=" << (feed.caption ? "'" + *feed.caption + "'" : "-") << " at="
            << (feed.captionPosition ? captionPositionWord(*feed.captionPosition) : "-");
        out << "]";
    }
    return out.str();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

AppConfig wall(uint32_t cols, uint32_t rows, std::vector<FeedConfig> feeds) {
    AppConfig config;
    config.gridCols = cols;
    config.gridRows = rows;
    config.feeds = std::move(feeds);
    resizeFeedsForGrid(config);
    return config;
}

TEST(Layout, WrittenLayoutReadsBackAsTheSameWall) {
    const FeedKind X = FeedKind::MxlSdk;
    std::vector<AppConfig> walls = {
        wall(2, 2, {}),
        wall(1, 1, {{X, "/dev/shm/mxl", "", ""}}),
        wall(3, 1, {{FeedKind::SmpteBars, "", "", "BARS \"A\""}, {FeedKind::MxlPlaceholder, "/d", "", ""}}),
        wall(4, 4,
             {{X, "/dev/shm/studio a", "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "CAM 1"},
              {X, "C:\\odd\\path", "0f0e0d0c-0b0a-4908-8706-050403020100", "Caf\xc3\xa9 \xe2\x80\x94 2"},
              {FeedKind::NoSignal, "", "", "line\nbreak\ttab\r\b\f"},
              {FeedKind::SmpteBars, "", "", std::string("raw \x01\x1f bytes and \\u0041", 24)},
              {X, "/d", "11111111-2222-4333-8444-555555555555", "slash / and backslash \\"}}),
        wall(16, 1, std::vector<FeedConfig>(16, FeedConfig{X, "/dev/shm/x", "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "L"})),
        // A still source with its frozen alarm off, one with every switch set, one with none.
        wall(3, 1,
             {{X, "/d", "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "", {std::nullopt, std::nullopt, false, std::nullopt}},
              {FeedKind::SmpteBars, "", "", "", {true, false, true, false}},
              {X, "/d", "0f0e0d0c-0b0a-4908-8706-050403020100", "", {}}}),
        // Network streams keep their SDP files and their packet-loss switch, even one set alone.
        wall(3, 1,
             {{FeedKind::Rtp, "", "", "CAM 2", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}, "cam 2.sdp"},
              {FeedKind::Rtp, "", "", "", {}, ""},
              {FeedKind::Rtp, "", "", "", {}, "cam3-a.sdp", "cam3-b.sdp"}}),
        // And the SDP of their sound, when it comes on its own.
        [] {
            AppConfig c = wall(1, 1, {{FeedKind::Rtp, "", "", "", {}, "cam4.sdp"}});
            c.feeds[0].sdpAudioPath = "cam4 audio.sdp";
            return c;
        }(),
        // Ingested sources keep their input byte for byte, a URL's password too (it is needed to open it).
        wall(2, 1,
             {ingestSlot("rtsp://cam:pw@10.0.0.5/live \"main\"", "Studio"),
              ingestSlot("--clip.mp4")}),
    };
    // Each slot's own caption template and position, one of them an empty template (the plain caption).
    AppConfig captions = wall(3, 1, std::vector<FeedConfig>(3, FeedConfig{FeedKind::SmpteBars, "", "", ""}));
    captions.feeds[0].caption = "{slot}: \"{name}\" {width}x{height}@{rate} \xe2\x80\x94 {{raw}}";
    captions.feeds[0].captionPosition = CaptionPosition::Above;
    captions.feeds[1].caption = "";
    captions.feeds[2].captionPosition = CaptionPosition::Below;
    walls.push_back(captions);
    TempDir dir;
    const std::string path = (dir.path() / "layout.json").string();
    for (const AppConfig& saved : walls) {
        SCOPED_TRACE(describeWall(saved));
        std::string error;
        ASSERT_TRUE(writeFileAtomically(path, layoutJson(saved.gridCols, saved.gridRows, saved.feeds), error)) << error;
        // Read on top of a wall that differs in every respect: the file alone decides.
        AppConfig loaded =
            wall(4, 2, std::vector<FeedConfig>(8, FeedConfig{FeedKind::SmpteBars, "/x", "y", "z", {true, true, true, true}}));
        std::vector<std::string> warnings;
        ASSERT_TRUE(applyConfigFile(loaded, path.c_str(), error, &warnings)) << error << "\n" << readFile(path);
        EXPECT_EQ(describeWall(loaded), describeWall(saved)) << readFile(path);
        EXPECT_EQ(warnings, std::vector<std::string>{}) << "every key the layout writes is one the reader knows";
    }
}

// A wall started with every setting there is (tally, holds, frame cap, switches for all slots, ...)
// reopens from its saved layout with each of them, not only with its feeds.
TEST(Layout, EverySettingTheWallWasStartedWithIsSavedAndReadBack) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--no-fps", "--perf", "--verbose", "--pace-uploads", "--fps-cap", "30", "--max-v210-uploads", "4",
         "--present", "fifo", "--memory-budget", "512", "--scaler", "point", "--decode", "cpu", "--interface",
         "eth1", "--browse", "/dev/shm/a", "--browse", "/dev/shm/b \"c\"", "--trust-user", "root", "--tsl", "127.0.0.1:8901", "--tsl-from", "127.0.0.2,::1",
         "--tsl-screen", "3", "--layout-file", "/tmp/wall.json", "--lost-hold", "0", "--stall-hold", "700",
         "--freeze-hold", "5000", "--black-hold", "0", "--loss-hold", "250", "--silence-hold", "900", "--ppm",
         "type1", "--loudness", "--events", "-", "--grid", "3x1",
         "--http", "127.0.0.1:0", "--http-token-file", "/tmp/token", "--flow", "1",
         "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "--ingest", "2", "rtsp://cam:pw@10.0.0.5/live", "--layout", "1+5", "--timecode", "--markers", "safe,14:9",
         "--caption", "{slot}: {name} {width}x{height}@{rate} \"{state}\"", "--caption-position", "above"},
        {"--tsl", "[::1]:9000", "--present", "immediate", "--decode", "gpu", "--events", "", "--http", "[::1]:8080",
         "--layout", "pip", "--markers", "centre", "--caption-position", "below"},
        {}, // nothing but the defaults
    };
    std::vector<std::string> covered;
    TempDir dir;
    const std::string path = (dir.path() / "layout.json").string();
    for (const std::vector<std::string>& words : commandLines) {
        std::vector<const char*> argv = {"gridlume"};
        for (const std::string& word : words) {
            argv.push_back(word.c_str());
            covered.push_back(word);
        }
        argv.push_back(nullptr);
        ConfigParseResult parsed = parseAppConfig(static_cast<int>(argv.size() - 1), argv.data());
        ASSERT_FALSE(parsed.shouldExit);
        AppConfig started = parsed.config;
        started.alarms.frozen = false;
        started.alarms.packetloss = true;

        std::string error;
        ASSERT_TRUE(writeFileAtomically(
            path,
            layoutJson(started, started.gridCols, started.gridRows, started.feeds, started.layoutName, started.layout),
            error))
            << error;
        AppConfig reopened;
        ASSERT_TRUE(applyConfigFile(reopened, path.c_str(), error)) << error << "\n" << readFile(path);
        EXPECT_TRUE(reopened == started) << readFile(path);
    }
    // A new option is saved too: the first command line above names every one a file can hold.
    for (const config::Option& option : config::options()) {
        const bool topLevel = option.key != nullptr && option.type != config::OptionType::Slot &&
                              option.type != config::OptionType::SlotKind;
        if (topLevel) {
            EXPECT_NE(std::find(covered.begin(), covered.end(), option.name), covered.end()) << option.name;
        }
    }
}

TEST(Layout, TheTextIsPlainConfiguration) {
    EXPECT_EQ(layoutJson(2, 1, {{FeedKind::MxlSdk, "/dev/shm/mxl", "abc", "CAM 1", {std::nullopt, true, false, std::nullopt}}, {}}),
              "{\n"
              "  \"grid\": \"2x1\",\n"
              "  \"feeds\": [\n"
              "    {\"kind\": \"mxlsdk\", \"domain\": \"/dev/shm/mxl\", \"flow\": \"abc\", \"label\": \"CAM 1\", "
              "\"alarms\": {\"stalled\": true, \"frozen\": false}},\n"
              "    {\"kind\": \"nosignal\"}\n"
              "  ]\n"
              "}\n");
}

TEST(Layout, TheSlotsSoundIsKept) {
    FeedConfig feed{FeedKind::MxlSdk, "/dev/shm/mxl", "abc"};
    feed.audioFlowId = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    feed.alarms.silence = false;
    feed.alarms.audiolost = true;
    EXPECT_EQ(layoutJson(1, 1, {feed}),
              "{\n"
              "  \"grid\": \"1x1\",\n"
              "  \"feeds\": [\n"
              "    {\"kind\": \"mxlsdk\", \"domain\": \"/dev/shm/mxl\", \"flow\": \"abc\", "
              "\"audioFlowId\": \"7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\", \"alarms\": {\"silence\": false, \"audiolost\": true}}\n"
              "  ]\n"
              "}\n");
}

// Strict readers take the file: no raw control byte, and a label's broken UTF-8 saved as U+FFFD. A
// path keeps its bytes, since the file it names must still be found.
TEST(Layout, LabelsAreSavedAsStrictJsonAndReadBack) {
    const std::string label = "tab\t\x01 esc\x1b[2J del\x7f bad\xff\xc3 end";
    const std::vector<FeedConfig> feeds = {{FeedKind::MxlPlaceholder, "/d/\xff\x02", "", label}};
    const std::string text = layoutJson(1, 1, feeds);
    for (const char c : text) {
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << text;
    }
    EXPECT_NE(text.find("\"label\": \"tab\\t\\u0001 esc\\u001b[2J del\\u007f bad\xef\xbf\xbd\xef\xbf\xbd end\""),
              std::string::npos) << text;
    TempDir dir;
    const std::string path = (dir.path() / "layout.json").string();
    std::string error;
    ASSERT_TRUE(writeFileAtomically(path, text, error)) << error;
    AppConfig loaded;
    ASSERT_TRUE(applyConfigFile(loaded, path.c_str(), error)) << error;
    ASSERT_EQ(loaded.feeds.size(), 1u);
    EXPECT_EQ(loaded.feeds[0].label, "tab\t\x01 esc\x1b[2J del\x7f bad\xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(loaded.feeds[0].mxlDomain, "/d/\xff\x02");
}

TEST(Layout, DefaultPath) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/xdg", "/home/op", "/xdg/gridlume/layout.json"},
        {"/xdg/", "/home/op", "/xdg/gridlume/layout.json"},
        {nullptr, "/home/op", "/home/op/.config/gridlume/layout.json"},
        {"", "/home/op", "/home/op/.config/gridlume/layout.json"},
        {"relative/xdg", "/home/op", "/home/op/.config/gridlume/layout.json"}, // only absolute paths count
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
        {"/", nullptr, "/gridlume/layout.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultLayoutPath(c.xdg, c.home), c.path)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
    AppConfig config;
    config.layoutFile = "/etc/wall.json";
    EXPECT_EQ(layoutPath(config), "/etc/wall.json");
}

TEST(Layout, AtomicWriteCreatesPrivateDirectoriesAndReplacesTheFile) {
    TempDir dir;
    const std::filesystem::path directory = dir.path() / "config" / "gridlume";
    const std::string path = (directory / "layout.json").string();
    std::string error;
    ASSERT_TRUE(writeFileAtomically(path, "first", error)) << error;
    for (const std::filesystem::path& created : {dir.path() / "config", directory}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << created;
    }
    ASSERT_TRUE(writeFileAtomically(path, "second", error)) << error;
    EXPECT_EQ(readFile(path), "second");
    EXPECT_EQ(entries(directory), std::vector<std::string>{"layout.json"}) << "no temporary file left";

    // A file where a directory must be is reported, not written through.
    std::ofstream(dir.path() / "plain") << "x";
    EXPECT_FALSE(writeFileAtomically((dir.path() / "plain" / "layout.json").string(), "x", error));
    EXPECT_EQ(error.rfind("cannot create directory ", 0), 0u) << error;
    EXPECT_FALSE(writeFileAtomically((dir.path() / "dir" / "").string(), "x", error));
    EXPECT_FALSE(writeFileAtomically("", "x", error));
}

// A layout file that is a symlink (a chain of them, relative ones too) stays a link: the save goes
// to the file at its end, beside which the temporary file is made, and keeps that file's mode.
TEST(Layout, ASymlinkIsFollowedAndItsTargetReplaced) {
    TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path shared = dir.path() / "shared";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(shared);
    const std::filesystem::path target = shared / "wall.json";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink("../shared/wall.json", home / "second");
    std::filesystem::create_symlink("second", home / "layout.json");
    const std::string path = (home / "layout.json").string();

    std::string error;
    ASSERT_TRUE(writeFileAtomically(path, "new", error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(std::filesystem::is_symlink(home / "second"));
    EXPECT_EQ(readFile(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(shared), std::vector<std::string>{"wall.json"}) << "no temporary file left";

    // A link to nothing yet: the save creates its target.
    std::filesystem::create_symlink(shared / "later.json", home / "dangling");
    ASSERT_TRUE(writeFileAtomically((home / "dangling").string(), "made", error)) << error;
    EXPECT_EQ(readFile(shared / "later.json"), "made");

    // A loop is reported, not followed for ever.
    std::filesystem::create_symlink("loop-b", home / "loop-a");
    std::filesystem::create_symlink("loop-a", home / "loop-b");
    EXPECT_FALSE(writeFileAtomically((home / "loop-a").string(), "x", error));
    EXPECT_NE(error.find("Too many levels of symbolic links"), std::string::npos) << error;
}

// A save that cannot be completed (here the file-size limit, as a full disk would) keeps the old
// layout whole and leaves no temporary file behind.
TEST(Layout, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = (dir.path() / "layout.json").string();
    std::string error;
    ASSERT_TRUE(writeFileAtomically(path, "old layout", error)) << error;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string childError;
        const bool ok = writeFileAtomically(path, std::string(4096, 'n'), childError);
        ::_exit(ok ? 1 : childError.rfind("cannot write ", 0) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: wrong message";
    EXPECT_EQ(readFile(path), "old layout");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"layout.json"});
}

} // namespace
