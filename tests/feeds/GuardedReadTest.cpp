// Reads of a mapping whose file was cut short under it: the fault becomes a status, the process lives,
// and a fault that is not in the bytes being read is left alone.
#include "feeds/GuardedRead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class GuardedReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/dev/shm/gridlume-guarded-read.XXXXXX";
        fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::unlink(path);
        ASSERT_EQ(::ftruncate(fd, off_t(Size)), 0);
        void* base = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(base, MAP_FAILED);
        mapping = static_cast<uint8_t*>(base);
        for (size_t i = 0; i < Size; ++i) mapping[i] = uint8_t(i * 7);
    }
    void TearDown() override
    {
        if (mapping != nullptr) ::munmap(mapping, Size);
        if (fd >= 0) ::close(fd);
    }

    static constexpr size_t Size = 16 * 4096;
    int fd = -1;
    uint8_t* mapping = nullptr;
};

TEST_F(GuardedReadTest, ACutShortMappingIsReportedAndTheNextReadWorks)
{
    std::vector<uint8_t> out(Size);
    ASSERT_EQ(readGrainGuarded(nullptr, mapping, Size, out.data()), MXL_STATUS_OK);
    EXPECT_EQ(out[Size - 1], uint8_t((Size - 1) * 7));

    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        EXPECT_EQ(readGrainGuarded(nullptr, mapping, Size, out.data()), MXL_ERR_DAMAGED_FLOW) << round;
        ASSERT_EQ(::ftruncate(fd, off_t(Size)), 0); // regrown: holes read as zeros
        EXPECT_EQ(readGrainGuarded(nullptr, mapping, Size, out.data()), MXL_STATUS_OK) << round;
        EXPECT_EQ(out[0], 0u);
        EXPECT_EQ(out[Size - 1], 0u);
    }
}

// A writer cutting and regrowing the file from another thread as fast as it can: every read either
// completes or reports the damage.
TEST_F(GuardedReadTest, SurvivesAFileCutAndRegrownDuringTheReads)
{
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        while (!stop.load()) {
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(Size)) != 0) break;
        }
    });
    std::vector<uint8_t> out(Size);
    int damaged = 0;
    for (int i = 0; i < 20000; ++i) {
        const mxlStatus status = readGrainGuarded(nullptr, mapping, Size, out.data());
        ASSERT_TRUE(status == MXL_STATUS_OK || status == MXL_ERR_DAMAGED_FLOW) << status;
        damaged += status == MXL_ERR_DAMAGED_FLOW;
    }
    stop = true;
    attacker.join();
    RecordProperty("damagedReads", damaged);
}

TEST_F(GuardedReadTest, AFaultOutsideTheReadStillEndsTheProcess)
{
    EXPECT_DEATH(
        {
            std::vector<uint8_t> out(Size);
            (void)readGrainGuarded(nullptr, mapping, Size, out.data());
            *static_cast<volatile int*>(nullptr) = 1;
        },
        "");
}

} // namespace
