// The flow catalog on the real mxl library: what one scan lists from a domain with live, stale,
// damaged and foreign entries; which domains a configuration brings; the worker picking up a new
// flow and a removed one; and snapshots read while the worker keeps replacing them.
#include "feeds/FlowCatalog.h"

#include "feeds/DomainTrust.h"
#include "TempDomain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char* const LiveId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
const char* const StaleId = "0a7f3c22-9b1e-4d5a-8c6b-2e4f6a8b0c1d";
const char* const OtherId = "11111111-2222-4333-8444-555555555555";

mxlFlowDefinition definition(const char* id, const char* name, uint32_t width, uint32_t height) {
    mxlFlowDefinition d{};
    d.id = id;
    d.name = name;
    d.width = width;
    d.height = height;
    d.grainRate = {30000, 1001};
    d.grainCount = 3;
    return d;
}

// Polls until done() holds or ten seconds pass; the worker's period is short, so only a broken
// refresh uses the whole deadline.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class FlowCatalogTest : public TempDomainTest {
protected:
    FlowCatalogTest() : TempDomainTest("/dev/shm/gridlume-catalog-test.XXXXXX") {}

    mxlFlowWriter* publish(const mxlFlowDefinition& d) {
        mxlFlowWriter* writer = nullptr;
        EXPECT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        return writer;
    }

    // A flow whose writer process has ended without removing it.
    void publishStale(const mxlFlowDefinition& d) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            mxlInstance* other = mxlCreateInstance(domain.c_str(), nullptr);
            mxlFlowWriter* writer = nullptr;
            _exit(other != nullptr && mxlCreateFlowWriter(other, &d, 0, &writer) == MXL_STATUS_OK ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    void writeFile(const std::string& name, const std::string& bytes) {
        std::ofstream(domain + "/" + name, std::ios::binary) << bytes;
    }
};

TEST_F(FlowCatalogTest, OneScanListsLiveAndStaleFlowsAndSkipsWhatItCannotRead) {
    publish(definition(LiveId, "Studio B\x1b[2J\ncam", 1920, 1080));
    publishStale(definition(StaleId, "Camera A", 1280, 720));
    // Garbage under flows' names, hundreds of them, an unreadable subdirectory and unrelated files.
    for (int i = 0; i < 300; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
        writeFile(std::string(id) + ".mxl-flow", i % 2 ? "" : "not a flow file at all");
        writeFile("notes-" + std::to_string(i) + ".txt", "x");
    }
    ASSERT_EQ(::mkdir((domain + "/locked").c_str(), 0), 0);
    // A pipe under a flow's name: opening it to read would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((domain + "/22222222-3333-4444-8555-666666666666.mxl-flow").c_str(), 0644), 0);
    const std::string notADirectory = domain + "/notes-0.txt";

    const CatalogSnapshot snap = scanFlowDomains({domain, root + "/absent", notADirectory}, 7);
    EXPECT_EQ(snap.generation, 7u);
    ASSERT_EQ(snap.domains.size(), 3u);
    EXPECT_EQ(snap.domains[0].state, DomainState::Listed);
    EXPECT_EQ(snap.domains[0].unreadableFlows, 301u);
    EXPECT_EQ(snap.domains[0].owner, userName(::geteuid()));
    EXPECT_EQ(snap.domains[1].state, DomainState::Missing);
    EXPECT_EQ(snap.domains[1].owner, "");
    EXPECT_EQ(snap.domains[2].state, DomainState::Unreadable);

    ASSERT_EQ(snap.flows.size(), 2u);
    const CatalogFlow& first = snap.flows[0]; // sorted by name: "Camera A" before "Studio B"
    EXPECT_EQ(first.id, StaleId);
    EXPECT_EQ(first.name, "Camera A");
    EXPECT_FALSE(first.live);
    EXPECT_EQ(first.domain, domain);
    const CatalogFlow& second = snap.flows[1];
    EXPECT_EQ(second.id, LiveId);
    EXPECT_EQ(second.name, "Studio B?[2J?cam");
    EXPECT_TRUE(second.live);
    EXPECT_EQ(second.width, 1920u);
    EXPECT_EQ(second.height, 1080u);
    EXPECT_EQ(second.rateNumerator, 30000);
    EXPECT_EQ(second.rateDenominator, 1001);
    ::chmod((domain + "/locked").c_str(), 0700); // so the fixture can remove it
}

// Flows of a domain someone else made are not offered, and the panel says whose it is.
TEST_F(FlowCatalogTest, AnUntrustedDomainSaysWhoseItIsAndListsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
    publish(definition(LiveId, "Camera A", 1280, 720));
    ASSERT_EQ(::chown(domain.c_str(), 4242, 4242), 0);
    CatalogSnapshot snap = scanFlowDomains({domain}, 1);
    ASSERT_EQ(snap.domains.size(), 1u);
    EXPECT_EQ(snap.domains[0].state, DomainState::Untrusted);
    EXPECT_EQ(snap.domains[0].owner, "4242");
    EXPECT_TRUE(snap.flows.empty());
    EXPECT_STREQ(domainStateName(DomainState::Untrusted), "untrusted domain");
    DomainTrust::instance().setTrustedUsers({4242});
    snap = scanFlowDomains({domain}, 2);
    DomainTrust::instance().setTrustedUsers({});
    EXPECT_EQ(snap.domains[0].state, DomainState::Listed);
    EXPECT_EQ(snap.flows.size(), 1u);
    ASSERT_EQ(::chown(domain.c_str(), 0, 0), 0);
}

TEST(FlowCatalogDomains, SlotDomainsThenBrowseDomainsOnceEach) {
    AppConfig config;
    config.feeds = {{FeedKind::MxlSdk, "/dev/shm/b", LiveId},
                    {FeedKind::MxlPlaceholder, "/dev/shm/unused", ""},
                    {FeedKind::MxlSdk, "", LiveId},
                    {FeedKind::SmpteBars, "", ""},
                    {FeedKind::MxlSdk, "/dev/shm/a", StaleId},
                    {FeedKind::MxlSdk, "/dev/shm/b", StaleId}};
    config.browseDomains = {"/dev/shm/c", "/dev/shm/a", "", "/dev/shm/c/"};
    EXPECT_EQ(catalogDomains(config),
              (std::vector<std::string>{"/dev/shm/b", "/dev/shm/a", "/dev/shm/c", "/dev/shm/c/"}));
}

TEST_F(FlowCatalogTest, TheWorkerPicksUpNewAndRemovedFlows) {
    FlowCatalog catalog({domain}, 20ms);
    ASSERT_TRUE(waitFor([&] { return catalog.snapshot()->generation >= 1; }));
    EXPECT_TRUE(catalog.snapshot()->flows.empty());

    mxlFlowWriter* writer = publish(definition(OtherId, "Late", 720, 576));
    ASSERT_TRUE(waitFor([&] {
        const auto snap = catalog.snapshot();
        return snap->flows.size() == 1 && snap->flows[0].id == OtherId && snap->flows[0].live;
    }));
    ASSERT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);
    ASSERT_TRUE(waitFor([&] { return catalog.snapshot()->flows.empty(); }));
}

// A snapshot is immutable once published and each reader holds its own reference, so readers never
// see one change under them, and an old one lives until its last reader lets go.
TEST_F(FlowCatalogTest, SnapshotsStayWholeWhileTheWorkerReplacesThem) {
    publish(definition(LiveId, "One", 48, 2));
    publish(definition(OtherId, "Two", 48, 2));
    FlowCatalog catalog({domain, root + "/absent"}, 1ms);
    ASSERT_TRUE(waitFor([&] { return catalog.snapshot()->generation >= 1; }));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> inconsistent{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!stop.load()) {
                const auto snap = catalog.snapshot();
                const bool whole = snap->domains.size() == 2 && snap->flows.size() == 2 &&
                                   snap->flows[0].name == "One" && snap->flows[1].name == "Two";
                if (!whole || snap->generation < last) ++inconsistent;
                last = snap->generation;
            }
        });
    }
    const uint64_t start = catalog.snapshot()->generation;
    EXPECT_TRUE(waitFor([&] {
        catalog.refreshNow();
        return catalog.snapshot()->generation >= start + 50;
    }));
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(inconsistent.load(), 0u);
}

} // namespace
