// The feed's guarded sample of a grain on a real flow whose file is cut short under the reader: the
// fault becomes a status and an invalid probe, the process lives, and the next read of a whole file
// works.
#include "feeds/GuardedRead.h"

#include "TempDomain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* FlowId = "6a1f3c22-9b1e-4d5a-8c6b-2e4f6a8b0c1d";

class GuardedReadTest : public TempDomainTest {
protected:
    GuardedReadTest() : TempDomainTest("/dev/shm/gridlume-guarded-read.XXXXXX") {}

    void SetUp() override
    {
        TempDomainTest::SetUp();
        mxlFlowDefinition d{};
        d.id = FlowId;
        d.width = Width;
        d.height = Height; // several pages of payload
        d.grainRate = {50, 1};
        d.grainCount = 3;
        ASSERT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        uint8_t* out = nullptr;
        const mxlRational rate{50, 1};
        index = mxlGetCurrentIndex(&rate);
        ASSERT_EQ(mxlFlowWriterOpenGrain(writer, index, &out), MXL_STATUS_OK);
        ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK);
        ASSERT_EQ(mxlCreateFlowReader(instance, FlowId, nullptr, &reader), MXL_STATUS_OK);
        mxlGrainInfo info{};
        info.version = MXL_GRAIN_INFO_VERSION;
        info.size = sizeof(info);
        ASSERT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, index, &info, &payload), MXL_STATUS_OK);
        grainSize = info.grainSize;
        path = domain + "/" + FlowId + ".mxl-flow";
        fileSize = off_t(std::filesystem::file_size(path));
    }

    void TearDown() override
    {
        if (reader != nullptr) mxlReleaseFlowReader(instance, reader);
        // The writer's own mapping must be whole again before it removes the flow.
        ::truncate(path.c_str(), fileSize);
        if (writer != nullptr) mxlRemoveFlowWriter(instance, writer);
        TempDomainTest::TearDown();
    }

    mxlFlowWriter* writer = nullptr;
    mxlFlowReader* reader = nullptr;
    const uint8_t* payload = nullptr;
    uint64_t index = 0;
    uint64_t grainSize = 0;
    static constexpr uint32_t Width = 1920;
    static constexpr uint32_t Height = 32;
    static constexpr uint32_t Stride = 5120;
    std::string path;
    off_t fileSize = 0;
};

TEST_F(GuardedReadTest, ACutShortFileIsReportedAndTheNextReadWorks)
{
    ASSERT_EQ(grainSize, uint64_t(Stride) * Height);
    PictureProbe probe;
    ASSERT_EQ(probeGrainGuarded(reader, payload, grainSize, Width, Height, Stride, probe), MXL_STATUS_OK);
    EXPECT_TRUE(probe.valid);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        EXPECT_EQ(probeGrainGuarded(reader, payload, grainSize, Width, Height, Stride, probe), MXL_ERR_DAMAGED_FLOW)
            << round;
        EXPECT_FALSE(probe.valid) << round;
        ASSERT_EQ(::truncate(path.c_str(), fileSize), 0);
        EXPECT_EQ(probeGrainGuarded(reader, payload, grainSize, Width, Height, Stride, probe), MXL_STATUS_OK) << round;
        EXPECT_TRUE(probe.valid) << round;
    }
}

// Another thread cuts and regrows the file as fast as it can: every read completes or reports it.
TEST_F(GuardedReadTest, SurvivesAFileCutAndRegrownDuringTheReads)
{
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        while (!stop.load()) {
            if (::truncate(path.c_str(), 0) != 0 || ::truncate(path.c_str(), fileSize) != 0) break;
        }
    });
    PictureProbe probe;
    int damaged = 0;
    for (int i = 0; i < 5000; ++i) {
        const mxlStatus status = probeGrainGuarded(reader, payload, grainSize, Width, Height, Stride, probe);
        ASSERT_TRUE(status == MXL_STATUS_OK || status == MXL_ERR_DAMAGED_FLOW) << status;
        ASSERT_EQ(probe.valid, status == MXL_STATUS_OK) << status;
        damaged += status == MXL_ERR_DAMAGED_FLOW;
    }
    stop = true;
    attacker.join();
    RecordProperty("damagedReads", damaged);
}

} // namespace
