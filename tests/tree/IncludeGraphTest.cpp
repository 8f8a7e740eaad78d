// The shape of src/: no module includes itself round a loop, and the viewer's rooms include only
// the rooms beneath them. A module is a header and its source file together (app/wall/Slot stands
// for Slot.h and Slot.cpp), so a loop through a .cpp counts as much as one through headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using IncludeGraph = std::map<std::string, std::set<std::string>>; // module -> modules it includes

std::string moduleOf(const fs::path& file, const fs::path& root) {
    fs::path relative = file.lexically_relative(root);
    relative.replace_extension();
    return relative.generic_string();
}

// Every quoted include that names a file under root (from root, or beside the including file);
// system headers, generated files and the mxl/ library are not part of the graph.
IncludeGraph readIncludeGraph(const fs::path& root) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    IncludeGraph graph;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& file = entry.path();
        if (!entry.is_regular_file() || (file.extension() != ".h" && file.extension() != ".cpp")) {
            continue;
        }
        const std::string from = moduleOf(file, root);
        graph[from];
        std::ifstream in(file);
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include)) {
                continue;
            }
            for (const fs::path& candidate : {root / match[1].str(), file.parent_path() / match[1].str()}) {
                if (fs::exists(candidate)) {
                    const std::string to = moduleOf(fs::weakly_canonical(candidate), fs::weakly_canonical(root));
                    if (to != from) {
                        graph[from].insert(to);
                    }
                    break;
                }
            }
        }
    }
    return graph;
}

// One include loop ("a -> b -> a"), or empty when there is none.
std::string findCycle(const IncludeGraph& graph) {
    enum class Mark { None, OnPath, Done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::string cycle;
    auto visit = [&](auto&& self, const std::string& module) -> bool {
        marks[module] = Mark::OnPath;
        path.push_back(module);
        if (const auto edges = graph.find(module); edges != graph.end()) {
            for (const std::string& next : edges->second) {
                if (marks[next] == Mark::OnPath) {
                    const auto start = std::find(path.begin(), path.end(), next);
                    for (auto it = start; it != path.end(); ++it) {
                        cycle += *it + " -> ";
                    }
                    cycle += next;
                    return true;
                }
                if (marks[next] == Mark::None && self(self, next)) {
                    return true;
                }
            }
        }
        path.pop_back();
        marks[module] = Mark::Done;
        return false;
    };
    for (const auto& [module, edges] : graph) {
        if (marks[module] == Mark::None && visit(visit, module)) {
            return cycle;
        }
    }
    return {};
}

// The room of an app module ("wall" for app/wall/Slot, "" for app/FrameLoop), or none outside app/.
std::optional<std::string> appRoom(const std::string& module) {
    if (module.rfind("app/", 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = module.substr(4);
    const size_t slash = rest.find('/');
    return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

// Which rooms each room may include, besides itself. The program at the top of app/ (main, the
// frame loop, the process set-up) may include every room and nothing includes it; nothing outside
// app/ includes the viewer.
const std::map<std::string, std::set<std::string>>& roomsBeneath() {
    static const std::map<std::string, std::set<std::string>> rooms = {
        {"perf", {}},
        {"monitor", {"perf"}},
        {"wall", {"monitor", "perf"}},
        {"render", {"wall", "monitor", "perf"}},
        {"control", {"render", "wall", "monitor", "perf"}},
        {"remote", {"control", "render", "wall", "monitor", "perf"}},
    };
    return rooms;
}

// Every include that breaks the layering, one "from -> to" per line.
std::vector<std::string> layeringBreaks(const IncludeGraph& graph) {
    std::vector<std::string> breaks;
    for (const auto& [from, edges] : graph) {
        const std::optional<std::string> fromRoom = appRoom(from);
        for (const std::string& to : edges) {
            const std::optional<std::string> toRoom = appRoom(to);
            if (!toRoom || (fromRoom && *fromRoom == *toRoom)) {
                continue;
            }
            bool allowed = false;
            if (fromRoom && fromRoom->empty()) {
                allowed = true;
            } else if (fromRoom && !toRoom->empty()) {
                const auto rule = roomsBeneath().find(*fromRoom);
                allowed = rule != roomsBeneath().end() && rule->second.count(*toRoom) != 0;
            }
            if (!allowed) {
                breaks.push_back(from + " -> " + to);
            }
        }
    }
    return breaks;
}

} // namespace

TEST(IncludeGraph, TheSourceTreeHasNoIncludeCycle) {
    const IncludeGraph graph = readIncludeGraph(GRIDLUME_SOURCE_DIR);
    ASSERT_TRUE(graph.count("app/wall/Slot")) << "the tree was not found at " << GRIDLUME_SOURCE_DIR;
    ASSERT_TRUE(graph.at("app/wall/SlotTable").count("app/wall/Slot")) << "includes were not read";
    EXPECT_EQ(findCycle(graph), "");
}

TEST(IncludeGraph, EveryRoomOfTheViewerIncludesOnlyTheRoomsBeneathIt) {
    const IncludeGraph graph = readIncludeGraph(GRIDLUME_SOURCE_DIR);
    for (const auto& [module, edges] : graph) {
        if (const std::optional<std::string> room = appRoom(module); room && !room->empty()) {
            EXPECT_TRUE(roomsBeneath().count(*room)) << module << " is in a room the layering does not name";
        }
    }
    EXPECT_EQ(layeringBreaks(graph), std::vector<std::string>{});
}

TEST(IncludeGraph, TheChecksSeeALoopAndAWrongWayInclude) {
    const fs::path root = fs::path(testing::TempDir()) / "include-graph";
    fs::remove_all(root);
    fs::create_directories(root / "app" / "wall");
    fs::create_directories(root / "app" / "render");
    fs::create_directories(root / "feeds");
    const auto write = [&](const fs::path& file, const std::string& text) { std::ofstream(root / file) << text; };
    write("app/wall/Slot.h", "#pragma once\n#include \"feeds/Feed.h\"\n");
    write("app/wall/Slot.cpp", "#include \"app/wall/Slot.h\"\n#include \"app/render/Caption.h\"\n");
    write("app/render/Caption.h", "#pragma once\n#include \"app/wall/Slot.h\"\n#include <vector>\n");
    write("feeds/Feed.h", "#pragma once\n#include \"Frame.h\"\n");
    write("feeds/Frame.h", "#pragma once\n");

    const IncludeGraph graph = readIncludeGraph(root);
    EXPECT_EQ(graph.at("feeds/Feed"), std::set<std::string>{"feeds/Frame"}) << "an include beside the file";
    EXPECT_EQ(findCycle(graph), "app/render/Caption -> app/wall/Slot -> app/render/Caption");
    EXPECT_EQ(layeringBreaks(graph), std::vector<std::string>{"app/wall/Slot -> app/render/Caption"});
    fs::remove_all(root);
}
