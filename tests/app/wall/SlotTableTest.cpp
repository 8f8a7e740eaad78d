// The slot table's bookkeeping without a device: which slots a replace, add or remove destroys,
// moves or leaves alone, and what an index outside the table does.
#include "app/wall/SlotTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A feed that reports its own name and notes its destruction in a shared list.
class NamedFeed : public IVideoFeed {
public:
    NamedFeed(std::string name, std::vector<std::string>& destroyed) : m_name(std::move(name)), m_destroyed(destroyed) {}
    ~NamedFeed() override { m_destroyed.push_back(m_name); }
    const VideoFrame& getFrame(uint32_t) override { return m_frame; }
    std::string sourceInfo() const override { return m_name; }

private:
    std::string m_name;
    std::vector<std::string>& m_destroyed;
    VideoFrame m_frame;
};

class LiveFeed : public IVideoFeed {
public:
    explicit LiveFeed(FeedRuntimeStatus status) : m_status(status) {}
    const VideoFrame& getFrame(uint32_t) override { return m_frame; }
    FeedRuntimeStatus status() const override { return m_status; }

private:
    FeedRuntimeStatus m_status;
    VideoFrame m_frame;
};

class SlotTableTest : public ::testing::Test {
protected:
    Slot slot(const std::string& name) { return Slot(std::make_unique<NamedFeed>(name, destroyed)); }

    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (IVideoFeed* feed : table.feeds()) {
            result.push_back(feed->sourceInfo());
        }
        return result;
    }

    std::vector<std::string> destroyed; // declared first, so it outlives the table
    SlotTable table;
};

TEST_F(SlotTableTest, ReplacingOneSlotDestroysOnlyTheSlotItDisplaces) {
    for (const char* name : {"a", "b", "c", "d"}) {
        table.add(slot(name));
    }
    std::vector<IVideoFeed*> before(table.feeds().begin(), table.feeds().end());

    table.replace(2, slot("C"));

    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "C", "d"}));
    EXPECT_EQ(destroyed, std::vector<std::string>{"c"});
    for (uint32_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(&table[i].feed(), before[i]) << "slot " << i + 1 << " was rebuilt";
    }
}

TEST_F(SlotTableTest, AddAppendsAndRemoveMovesTheLaterSlotsUp) {
    for (const char* name : {"a", "b", "c"}) {
        table.add(slot(name));
    }
    IVideoFeed* const third = &table[2].feed();

    table.remove(1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(destroyed, std::vector<std::string>{"b"});
    EXPECT_EQ(&table[1].feed(), third); // moved, not rebuilt

    table.add(slot("d"));
    table.remove(0);
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(destroyed, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(table.size(), 2u);
}

TEST_F(SlotTableTest, IndicesOutsideTheTableThrowAndChangeNothing) {
    EXPECT_THROW(table.remove(0), std::out_of_range);
    table.add(slot("a"));
    table.add(slot("b"));
    try {
        table.replace(2, slot("x"));
        ADD_FAILURE() << "replace past the end did not throw";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Slot 3 does not exist");
    }
    EXPECT_THROW(table.remove(2), std::out_of_range);
    EXPECT_THROW(table.add(Slot{}), std::invalid_argument);
    EXPECT_THROW(table.replace(0, Slot{}), std::invalid_argument);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    // The slot offered to the failed replace is the only one gone.
    EXPECT_EQ(destroyed, std::vector<std::string>{"x"});
}

// A replaced slot's latency is not its successor's, and only a live picture has one.
TEST_F(SlotTableTest, LatencyIsTheSlotsOwnAndOnlyWhileLive) {
    constexpr uint64_t Now = 1700000000000000000ull;
    table.add(Slot(std::make_unique<LiveFeed>(FeedRuntimeStatus::Live)));
    addLatencySample(table[0].latency().recent, Now, 34.0);
    EXPECT_EQ(table[0].recentLatencyMs(Now), 34u);
    table.replace(0, Slot(std::make_unique<LiveFeed>(FeedRuntimeStatus::Live)));
    EXPECT_FALSE(table[0].recentLatencyMs(Now)) << "a new slot starts with none";
    table.add(Slot(std::make_unique<LiveFeed>(FeedRuntimeStatus::Reconnecting)));
    addLatencySample(table[1].latency().recent, Now, 34.0);
    EXPECT_FALSE(table[1].recentLatencyMs(Now)) << "a lost flow's last grains say nothing of now";
}

} // namespace
