// Tests of the mxl library: writer and reader in one process and across fork(), every reader status,
// flow id checks, damaged and hostile flow files, and the flow definition.
#include "FlowLayout.h"
#include "FilePatch.h"
#include "TempDomain.h"
#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mxl::detail::FlowHeader;

// Both ids are canonical: 36 characters, lower-case hex, with hyphens after 8, 12, 16 and 20
// digits. FlowB sorts before FlowA, and the expected list in ForEachFlowVisitsOnlyFlowFiles
// depends on that order.
constexpr const char* FlowA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
constexpr const char* FlowB = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Builds a definition that mxlCreateFlowWriter accepts as it stands, so a test changes just the
// field it is about. The id pointer is stored, not copied, so the string has to outlive the
// returned struct.
mxlFlowDefinition makeDefinition(const char* id, uint32_t width = 1280, uint32_t height = 720,
                                 mxlRational rate = {50, 1}, uint32_t grains = 3)
{
    // Value initialisation leaves the fields not set below, such as colorspace,
    // transferCharacteristic and pictureAspect, null. The writer takes null there as "not given"
    // and falls back to BT709 and SDR, or leaves the aspect out.
    mxlFlowDefinition d{};
    d.id = id;
    d.name = "Cam 1";
    d.label = "Camera one";
    d.description = "test flow";
    d.width = width;
    d.height = height;
    d.grainRate = rate;
    d.grainCount = grains;
    return d;
}

// The caller states version and size before a read, and the library refuses a record with version
// 1 or size 64. A zeroed mxlGrainInfo would therefore not do as an argument.
mxlGrainInfo freshGrainInfo()
{
    mxlGrainInfo info{};
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(mxlGrainInfo);
    return info;
}

// Every byte of grain `index` is derived from it, so a mixed or stale payload is detectable.
void fillGrain(uint8_t* payload, uint64_t size, uint64_t index)
{
    // 251 is prime, so two indices share a fill byte only when they differ by a multiple of 251.
    // Grain 10 is filled with 370 % 251 = 119 and grain 13, which reuses its slot in a ring of
    // three, with 481 % 251 = 230.
    std::memset(payload, int(index * 37 % 251), size);
    // This comes after the memset, which would otherwise wipe the index again. The payload has to
    // hold at least eight bytes.
    std::memcpy(payload, &index, sizeof(index));
}

// The counterpart of fillGrain: the two have to use the same formula. The leading eight bytes must
// equal the index exactly, which also tells apart grains whose fill bytes coincide, such as 1 and
// 252.
bool grainIntact(const uint8_t* payload, uint64_t size, uint64_t index)
{
    uint64_t stored = 0;
    std::memcpy(&stored, payload, sizeof(stored));
    if (stored != index) return false;
    const uint8_t expected = uint8_t(index * 37 % 251);
    // Starts at byte 8, past the stored index, and looks at each remaining byte, so a payload of
    // which one part comes from another grain is found wherever the seam lies.
    for (uint64_t i = sizeof(index); i < size; ++i)
        if (payload[i] != expected) return false;
    return true;
}

// Publishes one whole grain: open the slot, fill it, commit it. A failed open returns its status
// before the payload pointer is touched, so callers can also use this to check that a writer is
// refused.
mxlStatus writeGrain(mxlFlowWriter* writer, uint64_t index)
{
    mxlFlowConfigInfo config{};
    // The grain size is asked of the writer rather than computed, so the helper works for whatever
    // width and height the test chose.
    mxlFlowWriterGetConfigInfo(writer, &config);
    uint8_t* payload = nullptr;
    const mxlStatus status = mxlFlowWriterOpenGrain(writer, index, &payload);
    if (status != MXL_STATUS_OK) return status;
    fillGrain(payload, config.grainSize, index);
    return mxlFlowWriterCommitGrain(writer);
}

// One non-blocking read with a new info record each time. The payload it hands back points into
// the mapped ring, as the grain ring test shows, so a writer may reuse those bytes later; a caller
// who needs them longer copies them and then asks mxlFlowReaderGrainIntact.
mxlStatus readGrain(mxlFlowReader* reader, uint64_t index, const uint8_t** payload = nullptr,
                    mxlGrainInfo* infoOut = nullptr)
{
    mxlGrainInfo info = freshGrainInfo();
    // Starting from null means that a failed read which leaves p alone passes null on to the
    // caller, not an old pointer.
    const uint8_t* p = nullptr;
    const mxlStatus status = mxlFlowReaderGetGrainNonBlocking(reader, index, &info, &p);
    if (payload != nullptr) *payload = p;
    if (infoOut != nullptr) *infoOut = info;
    return status;
}

// Returns the newest committed index, or 0 while nothing has been written. It uses EXPECT because
// GoogleTest's ASSERT macros return without a value and so do not compile in a function that
// returns one.
uint64_t headOf(mxlFlowReader* reader)
{
    mxlFlowRuntimeInfo runtime{};
    EXPECT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_STATUS_OK);
    return runtime.headIndex;
}

// Waits on a pipe for a byte from the other process, with a deadline so a broken peer cannot hang us.
bool awaitByte(int fd, int timeoutMs = 5000)
{
    // The steady clock is used because a change of the wall clock cannot stretch or shorten the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The descriptor has to be non-blocking, as pipe2 with O_NONBLOCK makes it here; a
        // blocking read would sit past the deadline. An empty pipe gives -1 and a closed one 0,
        // and both just lead to another try a millisecond later.
        if (::read(fd, &c, 1) == 1) return true;
        ::usleep(1000);
    }
    return false;
}

// Shared ground of the tests: the base class supplies the domain directory, its parent root and an
// open instance, and the helpers here wrap creating and opening flows. A writer's flow file stays
// in the domain until mxlRemoveFlowWriter, so a test that loops over cases removes its writer in
// each round before it creates the next.
class MxlTest : public TempDomainTest {
protected:
    // On Linux /dev/shm is a tmpfs, so the flow files and their mappings live in memory.
    MxlTest() : TempDomainTest("/dev/shm/mxl-test.XXXXXX") {}

    // A failure is recorded but does not end the test, and the returned writer may then be null;
    // callers that go on to use it check with ASSERT_NE. The writer is to be removed through this
    // same instance, since another one is refused.
    mxlFlowWriter* createWriter(const mxlFlowDefinition& d, uint32_t flags = 0)
    {
        mxlFlowWriter* writer = nullptr;
        EXPECT_EQ(mxlCreateFlowWriter(instance, &d, flags, &writer), MXL_STATUS_OK);
        return writer;
    }

    mxlFlowReader* openReader(const char* id)
    {
        mxlFlowReader* reader = nullptr;
        EXPECT_EQ(mxlCreateFlowReader(instance, id, nullptr, &reader), MXL_STATUS_OK);
        return reader;
    }

    // Gives just the status of an open and releases the reader at once, so it can be called many
    // times, and also from a forked child, without leaving readers behind.
    mxlStatus tryOpen(const char* id)
    {
        mxlFlowReader* reader = nullptr;
        const mxlStatus status = mxlCreateFlowReader(instance, id, nullptr, &reader);
        if (reader != nullptr) mxlReleaseFlowReader(instance, reader);
        return status;
    }

    // The id goes into the name exactly as passed, so pass it in lower case: that is how the flow
    // files are named, even though readers accept either case.
    std::string flowFile(const char* id) const { return domain + "/" + id + ".mxl-flow"; }
};

// Pins the byte positions of the public records. Code that reads them as raw bytes sees a moved
// field as a wrong value and not as a build error, so a failure here means the binary layout
// changed.
TEST_F(MxlTest, RecordsHaveTheLayoutReadersRelyOn)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 1280, 720, {30000, 1001}, 4));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);

    // Read back through raw offsets, as a caller with only a byte record would.
    uint8_t config[192];
    std::memset(config, 0, sizeof(config));
    ASSERT_EQ(mxlFlowReaderGetConfigInfo(reader, reinterpret_cast<mxlFlowConfigInfo*>(config)), MXL_STATUS_OK);
    int64_t rate[2];
    uint32_t stride = 0, count = 0;
    // The rate is two 64-bit integers from byte 24, numerator first; the line stride sits at byte
    // 128 and the grain count at byte 144.
    std::memcpy(rate, config + 24, sizeof(rate));
    std::memcpy(&stride, config + 128, sizeof(stride));
    std::memcpy(&count, config + 144, sizeof(count));
    EXPECT_EQ(rate[0], 30000);
    EXPECT_EQ(rate[1], 1001);
    // v210 stores 48 pixels in 128 bytes and pads each line to a whole block: 1280 / 48 is 26.7,
    // so 27 blocks, and 27 * 128 = 3456.
    EXPECT_EQ(stride, 3456u);
    EXPECT_EQ(count, 4u);

    uint8_t runtime[64];
    ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, reinterpret_cast<mxlFlowRuntimeInfo*>(runtime)), MXL_STATUS_OK);
    // Starts at 1 so that the expected 0 has to come from the record and not from the variable's
    // own initial value.
    uint64_t head = 1;
    std::memcpy(&head, runtime, sizeof(head));
    EXPECT_EQ(head, 0u) << "no grain written yet";

    ASSERT_EQ(writeGrain(writer, 1000), MXL_STATUS_OK);
    std::memcpy(&head, runtime, sizeof(head));
    // The record is filled when the call is made, so the head after the commit needs a second
    // call.
    ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, reinterpret_cast<mxlFlowRuntimeInfo*>(runtime)), MXL_STATUS_OK);
    std::memcpy(&head, runtime, sizeof(head));
    EXPECT_EQ(head, 1000u);

    alignas(8) uint8_t grainInfo[4096] = {};
    // The caller's two input fields come first in the record: the version in bytes 0 to 3 and the
    // size of the whole record in bytes 4 to 7. The library reads them before it fills in the
    // rest.
    const uint32_t versionAndSize[2] = {2, 4096};
    std::memcpy(grainInfo, versionAndSize, sizeof(versionAndSize));
    const uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, 1000, reinterpret_cast<mxlGrainInfo*>(grainInfo), &payload),
              MXL_STATUS_OK);
    uint64_t grainSize = 0;
    std::memcpy(&grainSize, grainInfo + 16, sizeof(grainSize));
    // A grain is height times stride, 720 * 3456 = 2488320 bytes; the padding up to the next slot
    // is not counted.
    EXPECT_EQ(grainSize, 720u * 3456u);
    ASSERT_NE(payload, nullptr);
    EXPECT_TRUE(grainIntact(payload, grainSize, 1000));
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

// Walks a ring of three, where grain i lives in slot i % 3. After the writes below, slot 1 holds
// 106, which replaced 103, slot 2 holds 104, and slot 0 was passed over when 105 was skipped. The
// table then checks indices on both sides of the head.
TEST_F(MxlTest, RingHoldsTheNewestGrainsAndReportsTooEarlyAndTooLate)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8, {50, 1}, 3));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(readGrain(reader, 100), MXL_ERR_OUT_OF_RANGE_TOO_EARLY) << "nothing written yet";

    for (uint64_t i = 100; i <= 104; ++i) ASSERT_EQ(writeGrain(writer, i), MXL_STATUS_OK);
    ASSERT_EQ(writeGrain(writer, 106), MXL_STATUS_OK); // 105 skipped
    EXPECT_EQ(headOf(reader), 106u);
    // The index due now comes with the head, on the flow's own clock, to judge the head against.
    const mxlRational rate{50, 1};
    // The flow's current index is bracketed between two readings of the clock. At 50 grains a
    // second the index moves on every 20 ms, so a test for equality would fail now and then.
    const uint64_t dueBefore = mxlGetCurrentIndex(&rate);
    mxlFlowRuntimeInfo runtime{};
    ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_STATUS_OK);
    EXPECT_GE(runtime.currentIndex, dueBefore);
    EXPECT_LE(runtime.currentIndex, mxlGetCurrentIndex(&rate));

    struct Case {
        uint64_t index;
        mxlStatus expected;
    };
    // Above the head the answer is too early, since the grain may still come. At or below the head
    // a grain that is not in its slot is too late, whether it was overwritten (103) or never
    // written (105), because waiting would not bring it.
    const Case cases[] = {
        {100, MXL_ERR_OUT_OF_RANGE_TOO_LATE}, {103, MXL_ERR_OUT_OF_RANGE_TOO_LATE}, // overwritten
        {104, MXL_STATUS_OK},                 {105, MXL_ERR_OUT_OF_RANGE_TOO_LATE}, // never written
        {106, MXL_STATUS_OK},                 {107, MXL_ERR_OUT_OF_RANGE_TOO_EARLY},
        {0, MXL_ERR_OUT_OF_RANGE_TOO_LATE},   {UINT64_MAX, MXL_ERR_OUT_OF_RANGE_TOO_EARLY},
    };
    for (const Case& c : cases) {
        const uint8_t* payload = nullptr;
        mxlGrainInfo info{};
        EXPECT_EQ(readGrain(reader, c.index, &payload, &info), c.expected) << "grain " << c.index;
        if (c.expected == MXL_STATUS_OK) {
            EXPECT_EQ(info.index, c.index);
            EXPECT_EQ(info.grainSize, 8u * 256u);
            EXPECT_EQ(info.version, MXL_GRAIN_INFO_VERSION);
            EXPECT_TRUE(grainIntact(payload, info.grainSize, c.index));
        }
    }

    // The ring a device may read in place: every grain at its slot, each slot on a page boundary.
    mxlGrainRing ring{};
    ASSERT_EQ(mxlFlowReaderGetGrainRing(reader, &ring), MXL_STATUS_OK);
    EXPECT_EQ(ring.grainCount, 3u);
    EXPECT_EQ(ring.grainSize, 8u * 256u);
    // The grain is 8 * 256 = 2048 bytes, yet slots lie 4096 apart, so step through the ring by
    // slotStride and not by grainSize.
    EXPECT_EQ(ring.slotStride, 4096u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.payloads) % 4096, 0u);
    for (const uint64_t index : {104u, 106u}) {
        const uint8_t* held = nullptr;
        ASSERT_EQ(readGrain(reader, index, &held), MXL_STATUS_OK);
        // 104 % 3 = 2 puts that grain 8192 bytes into the ring, and 106 % 3 = 1 puts the other at
        // 4096. The equality also shows that a read hands out the slot itself and not a copy.
        EXPECT_EQ(held, ring.payloads + index % 3 * ring.slotStride) << "grain " << index;
    }
    EXPECT_EQ(mxlFlowReaderGetGrainRing(reader, nullptr), MXL_ERR_INVALID_ARG);
    EXPECT_EQ(mxlFlowReaderGetGrainRing(nullptr, &ring), MXL_ERR_INVALID_FLOW_READER);

    // A grain being rewritten is not handed out, and a cancelled one leaves its slot empty.
    uint8_t* payload = nullptr;
    // 107 % 3 = 2 is the slot of 104. Opening it is enough to lose 104, before a byte is written,
    // because from then on the writer may change the slot at any moment.
    ASSERT_EQ(mxlFlowWriterOpenGrain(writer, 107, &payload), MXL_STATUS_OK);
    EXPECT_EQ(readGrain(reader, 104), MXL_ERR_OUT_OF_RANGE_TOO_LATE) << "slot of 104 is being reused";
    EXPECT_EQ(readGrain(reader, 107), MXL_ERR_OUT_OF_RANGE_TOO_EARLY);
    ASSERT_EQ(mxlFlowWriterCancelGrain(writer), MXL_STATUS_OK);
    EXPECT_EQ(readGrain(reader, 107), MXL_ERR_OUT_OF_RANGE_TOO_EARLY);
    // A cancelled grain does not move the head, so 107 stays too early and can still be written
    // later.
    EXPECT_EQ(headOf(reader), 106u);
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

// One table of wrong calls, each with the status it should give. The cases share one reader and
// one writer and run in order, so a case that opens a grain has to close it again or the later
// ones would meet a writer in another state.
TEST_F(MxlTest, BadArgumentsGetTheirNamedStatus)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(writeGrain(writer, 5), MXL_STATUS_OK);
    // A second instance on the same domain: it could open the flow itself, but the handles made by
    // the first instance do not belong to it.
    mxlInstance* other = mxlCreateInstance(domain.c_str(), "");
    ASSERT_NE(other, nullptr);

    mxlGrainInfo info = freshGrainInfo();
    const uint8_t* payload = nullptr;
    uint8_t* writable = nullptr;
    mxlFlowConfigInfo config{};
    mxlFlowRuntimeInfo runtime{};
    mxlFlowReader* out = nullptr;
    // Written by the "flow def too small" case and looked at after the loop, which is why it lives
    // outside the table.
    size_t size = 0;
    struct Case {
        const char* what;
        std::function<mxlStatus()> call;
        mxlStatus expected;
    };
    // Handles of the wrong kind are passed on purpose through reinterpret_cast; the library has to
    // recognise them and not use them. Index 0 cannot be opened for writing, because a head of 0
    // means that nothing has been written.
    const std::vector<Case> cases = {
        {"grain info version 1", [&] { mxlGrainInfo i = freshGrainInfo(); i.version = 1;
              return mxlFlowReaderGetGrainNonBlocking(reader, 5, &i, &payload); }, MXL_ERR_INVALID_ARG},
        {"grain info size 64", [&] { mxlGrainInfo i = freshGrainInfo(); i.size = 64;
              return mxlFlowReaderGetGrainNonBlocking(reader, 5, &i, &payload); }, MXL_ERR_INVALID_ARG},
        {"null grain info", [&] { return mxlFlowReaderGetGrainNonBlocking(reader, 5, nullptr, &payload); },
         MXL_ERR_INVALID_ARG},
        {"null payload", [&] { return mxlFlowReaderGetGrainNonBlocking(reader, 5, &info, nullptr); },
         MXL_ERR_INVALID_ARG},
        {"null reader", [&] { return mxlFlowReaderGetGrainNonBlocking(nullptr, 5, &info, &payload); },
         MXL_ERR_INVALID_FLOW_READER},
        {"writer as reader", [&] { return mxlFlowReaderGetConfigInfo(reinterpret_cast<mxlFlowReader*>(writer), &config); },
         MXL_ERR_INVALID_FLOW_READER},
        {"null config", [&] { return mxlFlowReaderGetConfigInfo(reader, nullptr); }, MXL_ERR_INVALID_ARG},
        {"null runtime", [&] { return mxlFlowReaderGetRuntimeInfo(reader, nullptr); }, MXL_ERR_INVALID_ARG},
        {"runtime of null", [&] { return mxlFlowReaderGetRuntimeInfo(nullptr, &runtime); }, MXL_ERR_INVALID_FLOW_READER},
        {"release via other instance", [&] { return mxlReleaseFlowReader(other, reader); }, MXL_ERR_INVALID_FLOW_READER},
        {"release null", [&] { return mxlReleaseFlowReader(instance, nullptr); }, MXL_ERR_INVALID_FLOW_READER},
        {"reader without out pointer", [&] { return mxlCreateFlowReader(instance, FlowA, nullptr, nullptr); },
         MXL_ERR_INVALID_ARG},
        {"reader with options", [&] { return mxlCreateFlowReader(instance, FlowA, "{}", &out); }, MXL_ERR_INVALID_ARG},
        {"reader of null instance", [&] { return mxlCreateFlowReader(nullptr, FlowA, nullptr, &out); },
         MXL_ERR_INVALID_ARG},
        {"flow def null size", [&] { return mxlGetFlowDef(instance, FlowA, nullptr, nullptr); }, MXL_ERR_INVALID_ARG},
        {"flow def too small", [&] { char b[8]; size = sizeof(b); return mxlGetFlowDef(instance, FlowA, b, &size); },
         MXL_ERR_BUFFER_TOO_SMALL},
        {"open grain 0", [&] { return mxlFlowWriterOpenGrain(writer, 0, &writable); }, MXL_ERR_INVALID_ARG},
        {"commit without open", [&] { return mxlFlowWriterCommitGrain(writer); }, MXL_ERR_INVALID_STATE},
        {"cancel without open", [&] { return mxlFlowWriterCancelGrain(writer); }, MXL_ERR_INVALID_STATE},
        {"open twice", [&] { mxlFlowWriterOpenGrain(writer, 6, &writable);
              const mxlStatus s = mxlFlowWriterOpenGrain(writer, 7, &writable);
              // The first open succeeded, so it is cancelled here; the status of the second open
              // is kept in s beforehand and returned.
              mxlFlowWriterCancelGrain(writer); return s; }, MXL_ERR_INVALID_STATE},
        {"reader as writer", [&] { return mxlFlowWriterCommitGrain(reinterpret_cast<mxlFlowWriter*>(reader)); },
         MXL_ERR_INVALID_FLOW_WRITER},
        {"remove via other instance", [&] { return mxlRemoveFlowWriter(other, writer); }, MXL_ERR_INVALID_FLOW_WRITER},
        {"writer with unknown flag", [&] { mxlFlowWriter* w = nullptr; const auto d = makeDefinition(FlowB);
              return mxlCreateFlowWriter(instance, &d, 0x80, &w); }, MXL_ERR_INVALID_ARG},
        {"destroy null instance", [&] { return mxlDestroyInstance(nullptr); }, MXL_ERR_INVALID_ARG},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_GT(size, 8u) << "a too-small buffer learns the size it needs";
    // Grain 5 sits in slot 2, and the one grain opened by the cases, 6, went to slot 0, so 5 is
    // still held.
    EXPECT_EQ(readGrain(reader, 5), MXL_STATUS_OK) << "the reader survived all of that";
    EXPECT_STREQ(mxlStatusName(MXL_ERR_FLOW_INVALID), "MXL_ERR_FLOW_INVALID");
    mxlDestroyInstance(other);
}

// Covers what makes an instance fail at creation and what is left for later: a missing domain is
// accepted, a path that leads to a plain file is not. The checks on the missing domain have to
// come before the first writer, because that writer creates the directory.
TEST_F(MxlTest, InstanceNeedsADirectoryPathButNotAnExistingOne)
{
    EXPECT_EQ(mxlCreateInstance(nullptr, nullptr), nullptr);
    EXPECT_EQ(mxlCreateInstance("", nullptr), nullptr);
    EXPECT_EQ(mxlCreateInstance(domain.c_str(), "opt"), nullptr);
    // 5000 characters is beyond PATH_MAX, which is 4096 on Linux.
    EXPECT_EQ(mxlCreateInstance(std::string(5000, 'a').c_str(), nullptr), nullptr);
    const std::string file = root + "/plain-file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    // Cleared first, so that ENOTDIR below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(mxlCreateInstance(file.c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    // The fixture's domain does not exist yet: its flows are simply absent, and the domain status
    // says why.
    EXPECT_EQ(tryOpen(FlowA), MXL_ERR_FLOW_NOT_FOUND);
    EXPECT_EQ(mxlGetDomainStatus(instance), MXL_ERR_NO_DOMAIN);
    size_t size = 0;
    EXPECT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_ERR_FLOW_NOT_FOUND);
    EXPECT_EQ(mxlForEachFlow(instance, [](const char*, void*) { return 0; }, nullptr), MXL_ERR_FLOW_NOT_FOUND);

    // The first writer creates it, readable by other accounts even under a strict umask.
    const mode_t oldMask = ::umask(077);
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(domain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(flowFile(FlowA).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(tryOpen(FlowA), MXL_STATUS_OK);
    EXPECT_EQ(mxlGetDomainStatus(instance), MXL_STATUS_OK);
    mxlRemoveFlowWriter(instance, writer);
}

// Runs body in a child process that has become user `uid`; returns the child's exit code.
int asUser(uid_t uid, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group any more. 100 reports that the switch failed, so it cannot pass for a result
        // of the body.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 200 stands for a child that did not exit by itself, for example one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Serves as both user id and group id, in asUser and in the chown calls.
constexpr uid_t OtherUser = 65534;

// Separates the ways a domain can be unusable from "flow not found", which would send a user
// looking for the wrong cause. Opening, reading a definition, listing and the domain status are
// expected to agree on the reason.
TEST_F(MxlTest, ADomainThatIsNoReadableDirectoryHasItsOwnStatus)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    ASSERT_NE(writer, nullptr);
    auto listAll = [this] { return mxlForEachFlow(instance, [](const char*, void*) { return 0; }, nullptr); };

    // Another account may not look into a 0700 directory of ours.
    ASSERT_EQ(::chmod(domain.c_str(), 0700), 0);
    // Switching users takes root. Root itself is not held back by mode 0700, so the check is made
    // from a child that has given root up.
    if (::geteuid() == 0) {
        EXPECT_EQ(asUser(OtherUser, [&] { return int(mxlGetDomainStatus(instance)); }), MXL_ERR_DOMAIN_UNREADABLE);
        EXPECT_EQ(asUser(OtherUser, [&] { return int(tryOpen(FlowA)); }), MXL_ERR_DOMAIN_UNREADABLE);
        EXPECT_EQ(asUser(OtherUser, [&] { return int(listAll()); }), MXL_ERR_DOMAIN_UNREADABLE);
    }
    ASSERT_EQ(::chmod(domain.c_str(), 0755), 0);

    // The domain replaced by a plain file under an open instance.
    mxlRemoveFlowWriter(instance, writer);
    // The directory goes and a plain file takes its name while the instance stays open, so the
    // instance has to look at the path again and cannot rely on what it found when it was created.
    std::filesystem::remove_all(domain);
    ::close(::open(domain.c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(mxlGetDomainStatus(instance), MXL_ERR_DOMAIN_NOT_DIRECTORY);
    EXPECT_EQ(tryOpen(FlowA), MXL_ERR_DOMAIN_NOT_DIRECTORY);
    size_t size = 0;
    EXPECT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_ERR_DOMAIN_NOT_DIRECTORY);
    EXPECT_EQ(listAll(), MXL_ERR_DOMAIN_NOT_DIRECTORY);
    EXPECT_STREQ(mxlStatusName(MXL_ERR_DOMAIN_NOT_DIRECTORY), "MXL_ERR_DOMAIN_NOT_DIRECTORY");
    EXPECT_EQ(mxlGetDomainStatus(nullptr), MXL_ERR_INVALID_ARG);
}

// Shows whose files are accepted. A reader takes a flow owned by itself or by the owner of the
// domain. A writer publishes into a domain of its own or into a sticky one, and replaces a flow
// there only if it is not a foreign one.
TEST_F(MxlTest, SharedDomainsTrustOnlyTheDomainOwnerAndOurselves)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
    // Each case publishes FlowA as root into a root-owned 0755 domain, then hands things over.
    struct Case {
        const char* what;
        bool chownFlow, chownDomain;
        mode_t domainMode;
        mxlStatus reader;    // a reader of FlowA
        mxlStatus newFlow;   // a root writer publishing FlowB
        mxlStatus replace;   // a root writer republishing FlowA
    };
    // The sticky case differs from the one before it in the mode alone. In a sticky directory a
    // file can be renamed or deleted just by its owner, the directory's owner or root, so other
    // accounts sharing the directory cannot swap our flow.
    const Case cases[] = {
        {"all ours", false, false, 0755, MXL_STATUS_OK, MXL_STATUS_OK, MXL_STATUS_OK},
        {"flow of another user in our domain", true, false, 0755, MXL_ERR_FOREIGN_FLOW, MXL_STATUS_OK,
         MXL_ERR_FOREIGN_FLOW},
        {"the domain owner's flow", true, true, 0755, MXL_STATUS_OK, MXL_ERR_FOREIGN_FLOW, MXL_ERR_FOREIGN_FLOW},
        {"our flow in another's domain", false, true, 0755, MXL_STATUS_OK, MXL_ERR_FOREIGN_FLOW,
         MXL_ERR_FOREIGN_FLOW},
        {"another's sticky domain", false, true, 01777, MXL_STATUS_OK, MXL_STATUS_OK, MXL_STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
        ASSERT_NE(writer, nullptr);
        // Grain 10 is the probe for later: if a refused writer had marked the old flow invalid,
        // this grain would no longer be readable.
        ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
        if (c.chownFlow) {
            ASSERT_EQ(::chown(flowFile(FlowA).c_str(), OtherUser, OtherUser), 0);
        }
        if (c.chownDomain) {
            ASSERT_EQ(::chown(domain.c_str(), OtherUser, OtherUser), 0);
        }
        ASSERT_EQ(::chmod(domain.c_str(), c.domainMode), 0);

        EXPECT_EQ(tryOpen(FlowA), c.reader);
        size_t size = 0;
        EXPECT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), c.reader);
        mxlFlowWriter* other = nullptr;
        const mxlFlowDefinition b = makeDefinition(FlowB, 64, 8);
        EXPECT_EQ(mxlCreateFlowWriter(instance, &b, 0, &other), c.newFlow);
        // FlowB is removed in the same round, or the next case would find it already there.
        if (other != nullptr) mxlRemoveFlowWriter(instance, other);

        struct stat before {}, after {};
        ASSERT_EQ(::stat(flowFile(FlowA).c_str(), &before), 0);
        mxlFlowWriter* again = nullptr;
        const mxlFlowDefinition a = makeDefinition(FlowA, 64, 8);
        EXPECT_EQ(mxlCreateFlowWriter(instance, &a, 0, &again), c.replace);
        // The path is looked up again, because a writer that was let through puts a new file, with
        // a new inode, under the same name.
        ASSERT_EQ(::stat(flowFile(FlowA).c_str(), &after), 0);
        if (again != nullptr) {
            mxlRemoveFlowWriter(instance, again);
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino) << "a refused writer leaves the flow alone";
            mxlFlowReader* reader = nullptr;
            // Where readers refuse the flow there is no reader to probe with, and the unchanged
            // inode is the whole check.
            if (c.reader == MXL_STATUS_OK) {
                reader = openReader(FlowA);
                EXPECT_EQ(readGrain(reader, 10), MXL_STATUS_OK) << "and does not invalidate it";
                mxlReleaseFlowReader(instance, reader);
            }
        }
        // In the cases where "again" was allowed, this writer has already been replaced; removing
        // it is still needed to give up its handle.
        mxlRemoveFlowWriter(instance, writer);
        // The next case expects to start from a root-owned 0755 domain, so owner and mode are both
        // put back.
        ASSERT_EQ(::chown(domain.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(domain.c_str(), 0755), 0);
    }
}

// flock locks belong to an open file description, not to a process, so a lock this test takes
// through its own descriptor does conflict with the one the library wants, although both are in
// one process.
TEST_F(MxlTest, AHeldDomainLockNeverHangsAWriter)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    ASSERT_NE(writer, nullptr);
    // A lock on the directory itself, which any reader could take, holds nobody up.
    const int dirFd = ::open(domain.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(::flock(dirFd, LOCK_EX), 0);
    mxlFlowWriter* unblocked = createWriter(makeDefinition("c0ffee00-0000-4000-8000-000000000001", 64, 8));
    EXPECT_NE(unblocked, nullptr);
    mxlRemoveFlowWriter(instance, unblocked);
    ::close(dirFd);
    // The domain's lock file can only be held by one of its writers, here this test.
    const int lockFd = ::open((domain + "/.mxl-domain.lock").c_str(), O_RDWR);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    mxlFlowWriter* blocked = nullptr;
    const mxlFlowDefinition b = makeDefinition(FlowB, 64, 8);
    errno = 0;
    // The writer gives up with an error instead of waiting for the lock, and errno says that the
    // lock was the reason. It has to leave no handle and no flow file behind.
    EXPECT_EQ(mxlCreateFlowWriter(instance, &b, 0, &blocked), MXL_ERR_IO);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(blocked, nullptr);
    EXPECT_FALSE(std::filesystem::exists(flowFile(FlowB)));
    // Removal is allowed to go on without the lock, so a stuck lock holder cannot keep a finished
    // flow in the domain.
    EXPECT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);
    EXPECT_FALSE(std::filesystem::exists(flowFile(FlowA))) << "removal goes ahead without the lock";
    ::close(lockFd);
    // Closing the descriptor above dropped the lock, so the same definition is now accepted; it
    // was the lock alone that stood in the way.
    blocked = createWriter(b);
    EXPECT_NE(blocked, nullptr);
    mxlRemoveFlowWriter(instance, blocked);
}

// Only the domain's writers may open its lock file: its owner, and its group where the group may
// write the domain. Whatever was at the lock's name before (nothing, in a domain from before the
// file existed, or something planted or left too open) ends as such a file.
TEST_F(MxlTest, OnlyTheDomainsWritersCanOpenItsLockFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
    const std::string lock = domain + "/.mxl-domain.lock";
    const std::string target = root + "/target";
    struct Case {
        const char* what;
        mode_t domainMode;
        std::function<void()> before; // what sits at the lock's name before a writer starts
        mode_t lockMode;
    };
    // The expected mode follows the domain: 0600, or 0660 where the domain is group-writable. The
    // planted files are given their mode by chmod, since the mode passed to open is reduced by the
    // umask. Keep a sticky case last, because the check after the loop uses the domain that this
    // case leaves.
    const Case cases[] = {
        {"a domain without a lock file", 0755, [] {}, 0600},
        {"a domain its group may write", 02775, [] {}, 0660},
        {"a lock file of ours left open to all", 0755,
         [&] { ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0666)), ::chmod(lock.c_str(), 0666); }, 0600},
        {"another user's lock file planted in our sticky domain", 01777,
         [&] {
             ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0666));
             ::chown(lock.c_str(), OtherUser, OtherUser), ::chmod(lock.c_str(), 0666);
         },
         0600},
        {"a symlink planted at its name", 01777,
         [&] { ::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0666)), ::symlink(target.c_str(), lock.c_str()); },
         0600},
    };
    // A group the other user is not given: asUser sets the child's group id to OtherUser, not to
    // this.
    const gid_t group = 4242;
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0); // so that the other user reaches the domain
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds the domain from nothing, so the lock file of the previous round cannot
        // satisfy the next.
        std::filesystem::remove_all(domain);
        ASSERT_EQ(::mkdir(domain.c_str(), 0755), 0);
        ASSERT_EQ(::chown(domain.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(domain.c_str(), c.domainMode), 0);
        c.before();
        mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
        ASSERT_NE(writer, nullptr);
        struct stat st {};
        // lstat looks at the name itself. With stat, a symlink left in place would be followed,
        // and its plain target would pass the regular-file check.
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask takes in the setuid, setgid and sticky bits too, so a stray special bit also
        // fails the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.lockMode);
        EXPECT_EQ(st.st_uid, 0u);
        // The group matters only when the mode lets the group open the file; with 0600 it is left
        // unchecked.
        if ((c.lockMode & 0060) != 0) {
            EXPECT_EQ(st.st_gid, group);
        }
        // A reader in no group of the domain can read the domain but not open the lock, so its lock
        // on the directory is all it could hold, and that stops no publisher.
        EXPECT_EQ(asUser(OtherUser,
                         [&] {
                             // Exit code 1 means that the lock could be opened or that the refusal
                             // had another reason than permissions; 2 below means that the
                             // directory could not be opened or locked.
                             if (::open(lock.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
                             const int dirFd = ::open(domain.c_str(), O_RDONLY | O_DIRECTORY);
                             return dirFd >= 0 && ::flock(dirFd, LOCK_EX) == 0 ? 0 : 2;
                         }),
                  0);
        mxlFlowWriter* second = createWriter(makeDefinition(FlowB, 64, 8));
        EXPECT_NE(second, nullptr);
        mxlRemoveFlowWriter(instance, second);
        mxlRemoveFlowWriter(instance, writer);
        // The symlink case creates the target outside the domain, so clearing the domain does not
        // take it along. For the other cases there is nothing to remove, which this call accepts.
        std::filesystem::remove(target);
    }
    // Another user publishing into our sticky domain may not open our lock file; she goes without.
    EXPECT_EQ(asUser(OtherUser,
                     [&] {
                         // The domain is still the one from the last case: root-owned, mode 01777,
                         // with a 0600 lock file. The other user can therefore create files here
                         // but not open the lock, and is still expected to publish and to remove a
                         // flow.
                         mxlInstance* own = mxlCreateInstance(domain.c_str(), nullptr);
                         const mxlFlowDefinition d = makeDefinition("c0ffee00-0000-4000-8000-000000000001", 64, 8);
                         mxlFlowWriter* w = nullptr;
                         if (mxlCreateFlowWriter(own, &d, 0, &w) != MXL_STATUS_OK) return 1;
                         return mxlRemoveFlowWriter(own, w) == MXL_STATUS_OK ? 0 : 2;
                     }),
              0);
}

// The id becomes part of a file name, so each call that takes one has to refuse anything but a
// well-formed UUID before it builds a path. The same list goes through the validator, the reader,
// the definition, the inspection and the writer.
TEST_F(MxlTest, FlowIdsMustBeCanonicalUuids)
{
    // Several entries have the right length of 36 and fail on one point each: a letter in place of
    // a hyphen, a digit beyond f, hyphens in the wrong places, a slash at the end. A check of the
    // length alone would let them through.
    const char* rejected[] = {
        "",
        "../x",
        "/etc/passwd",
        "5fbec3b1-1b0f-417d-9059-8b94a47197e",   // 35 characters
        "5fbec3b1-1b0f-417d-9059-8b94a47197edd", // 37
        "5fbec3b1x1b0f-417d-9059-8b94a47197ed",
        "5fbec3b1-1b0f-417d-9059-8b94a47197eg",
        "5fbec3b11b0f-417d-9059-8b94a47197ed-",
        "../../../../../../../../../../tmp/x1",   // 36 characters, path-shaped
        "5fbec3b1-1b0f-417d-9059-8b94a47197e/",
    };
    mxlFlowWriter* anchor = createWriter(makeDefinition(FlowB, 64, 8)); // makes the domain exist
    for (const char* id : rejected) {
        EXPECT_FALSE(mxlIsValidFlowId(id)) << id;
        mxlFlowReader* reader = nullptr;
        EXPECT_EQ(mxlCreateFlowReader(instance, id, nullptr, &reader), MXL_ERR_INVALID_FLOW_ID) << id;
        EXPECT_EQ(reader, nullptr);
        size_t size = 0;
        EXPECT_EQ(mxlGetFlowDef(instance, id, nullptr, &size), MXL_ERR_INVALID_FLOW_ID) << id;
        mxlFlowSummary summary{};
        EXPECT_EQ(mxlInspectFlow(instance, id, &summary), MXL_ERR_INVALID_FLOW_ID) << id;
        mxlFlowWriter* writer = nullptr;
        const auto d = makeDefinition(id, 64, 8);
        EXPECT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_ERR_INVALID_FLOW_ID) << id;
    }
    EXPECT_FALSE(mxlIsValidFlowId(nullptr));
    mxlFlowReader* reader = nullptr;
    EXPECT_EQ(mxlCreateFlowReader(instance, nullptr, nullptr, &reader), MXL_ERR_INVALID_FLOW_ID);
    // The anchor's flow file and the domain's lock file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(domain), {}), 2) << "nothing else was created";

    // Case does not matter: both spellings name the same flow.
    EXPECT_EQ(tryOpen("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), MXL_STATUS_OK);
    mxlRemoveFlowWriter(instance, anchor);
}

// Each case starts from a definition that is accepted and breaks one field, so the refusal can
// have no other cause. Together they mark the limits: sizes from 1 and not above 8192, 3 to 64
// grains, a positive rate of at most 1000 a second.
TEST_F(MxlTest, WriterRejectsDefinitionsItCannotPublish)
{
    struct Case {
        const char* what;
        std::function<void(mxlFlowDefinition&)> change;
    };
    // One character over the limit; the two strings live outside the table because the cases store
    // pointers into them.
    const std::string longName(MXL_MAX_NAME_LENGTH + 1, 'n');
    const std::string longDescription(MXL_MAX_DESCRIPTION_LENGTH + 1, 'd');
    // The values with quotes in them would add a field of their own if they were copied into the
    // JSON definition as they are. Colour names are matched with their case, and an aspect is two
    // numbers joined by a colon, each from 1 to 9999.
    const std::vector<Case> cases = {
        {"width 0", [](auto& d) { d.width = 0; }},
        {"width 8193", [](auto& d) { d.width = 8193; }},
        {"height 0", [](auto& d) { d.height = 0; }},
        {"height 8193", [](auto& d) { d.height = 8193; }},
        {"two grains", [](auto& d) { d.grainCount = 2; }},
        {"65 grains", [](auto& d) { d.grainCount = 65; }},
        {"rate 0/1", [](auto& d) { d.grainRate = {0, 1}; }},
        {"rate 1/0", [](auto& d) { d.grainRate = {1, 0}; }},
        {"rate -50/1", [](auto& d) { d.grainRate = {-50, 1}; }},
        {"rate 1001/1", [](auto& d) { d.grainRate = {1001, 1}; }},
        {"long name", [&](auto& d) { d.name = longName.c_str(); }},
        {"long label", [&](auto& d) { d.label = longName.c_str(); }},
        {"long description", [&](auto& d) { d.description = longDescription.c_str(); }},
        {"unknown colorspace", [](auto& d) { d.colorspace = "BT709\", \"x\": \"1"; }},
        {"lower-case transfer", [](auto& d) { d.transferCharacteristic = "pq"; }},
        {"picture aspect with a quote", [](auto& d) { d.pictureAspect = "16:9\", \"x\": \"1"; }},
        {"picture aspect 0:3", [](auto& d) { d.pictureAspect = "0:3"; }},
        {"picture aspect 4/3", [](auto& d) { d.pictureAspect = "4/3"; }},
        {"picture aspect 16:", [](auto& d) { d.pictureAspect = "16:"; }},
        {"picture aspect 10000:1", [](auto& d) { d.pictureAspect = "10000:1"; }},
        {"empty picture aspect", [](auto& d) { d.pictureAspect = ""; }},
    };
    for (const Case& c : cases) {
        mxlFlowDefinition d = makeDefinition(FlowA);
        c.change(d);
        mxlFlowWriter* writer = nullptr;
        EXPECT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_ERR_INVALID_ARG) << c.what;
        EXPECT_EQ(writer, nullptr);
    }
    // The limits themselves are accepted.
    mxlFlowDefinition d = makeDefinition(FlowA, 8, 2, {1000, 1}, 64);
    const std::string maxName(MXL_MAX_NAME_LENGTH, 'n');
    d.name = maxName.c_str();
    mxlFlowWriter* writer = createWriter(d);
    ASSERT_NE(writer, nullptr);
    mxlRemoveFlowWriter(instance, writer);
}

// With MXL_WRITER_DEFER_READY the file is complete but closed to readers until
// mxlFlowWriterSetReady. Without the flag a flow can be opened as soon as the writer exists, which
// the other tests count on.
TEST_F(MxlTest, FlowNotReadyUntilItsWriterSaysSo)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8), MXL_WRITER_DEFER_READY);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(tryOpen(FlowA), MXL_ERR_FLOW_NOT_READY);
    size_t size = 0;
    EXPECT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_STATUS_OK) << "the definition is complete";
    mxlFlowSummary summary{};
    ASSERT_EQ(mxlInspectFlow(instance, FlowA, &summary), MXL_STATUS_OK);
    EXPECT_FALSE(summary.ready);
    // The writer is alive at this point, but a flow that is not ready does not count as live.
    EXPECT_FALSE(summary.live);
    ASSERT_EQ(mxlFlowWriterSetReady(writer), MXL_STATUS_OK);
    EXPECT_EQ(tryOpen(FlowA), MXL_STATUS_OK);
    mxlRemoveFlowWriter(instance, writer);
}

// Removing the writer deletes the file, but a reader still has it mapped and could go on reading
// old grains. The removal therefore has to reach the reader, and from then on it gets
// FLOW_INVALID, even for grain 10, which was available a moment before.
TEST_F(MxlTest, RemovedFlowInvalidatesItsReaders)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
    ASSERT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);

    EXPECT_EQ(readGrain(reader, 10), MXL_ERR_FLOW_INVALID);
    EXPECT_EQ(readGrain(reader, 11), MXL_ERR_FLOW_INVALID);
    mxlFlowRuntimeInfo runtime{};
    EXPECT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_ERR_FLOW_INVALID);
    EXPECT_FALSE(std::filesystem::exists(flowFile(FlowA)));
    EXPECT_EQ(tryOpen(FlowA), MXL_ERR_FLOW_NOT_FOUND);
    // An invalid flow does not make the reader handle invalid; it still has to be released.
    EXPECT_EQ(mxlReleaseFlowReader(instance, reader), MXL_STATUS_OK);
}

// Creating a writer for an id that is already published replaces the flow. Old readers are turned
// away even from grains they could read before, so that they open the flow again and pick up the
// new geometry.
TEST_F(MxlTest, RestartedWriterInvalidatesOldReadersAndTheOldWriter)
{
    mxlFlowWriter* first = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* oldReader = openReader(FlowA);
    ASSERT_NE(oldReader, nullptr);
    ASSERT_EQ(writeGrain(first, 10), MXL_STATUS_OK);

    // The size differs from the first flow, so the width read further down tells which of the two
    // files a new reader got.
    mxlFlowWriter* second = createWriter(makeDefinition(FlowA, 128, 16));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(readGrain(oldReader, 10), MXL_ERR_FLOW_INVALID);
    EXPECT_EQ(writeGrain(first, 11), MXL_ERR_FLOW_INVALID) << "the replaced writer learns it";

    // Removing the replaced writer must not take the new flow with it.
    EXPECT_EQ(mxlRemoveFlowWriter(instance, first), MXL_STATUS_OK);
    EXPECT_TRUE(std::filesystem::exists(flowFile(FlowA)));
    mxlReleaseFlowReader(instance, oldReader);

    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    mxlFlowConfigInfo config{};
    ASSERT_EQ(mxlFlowReaderGetConfigInfo(reader, &config), MXL_STATUS_OK);
    EXPECT_EQ(config.width, 128u);
    ASSERT_EQ(writeGrain(second, 12), MXL_STATUS_OK);
    EXPECT_EQ(readGrain(reader, 12), MXL_STATUS_OK);
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, second);
}

// The other way a replacement is noticed. No mark is set in the old file, so the reader has to
// compare the file it mapped with the one now under the name, and it does so on a missed grain or,
// from time to time, when the head is polled.
TEST_F(MxlTest, ReplacementWeCannotMarkIsStillSeenThroughTheInode)
{
    // A writer that may not write the old file still renames over it; the old readers notice the
    // new file under the name when they next miss a grain.
    mxlFlowWriter* first = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(writeGrain(first, 10), MXL_STATUS_OK);
    const std::string copy = domain + "/copy";
    // The copy has the same content but an inode of its own, so nothing except the file's identity
    // gives the swap away.
    std::filesystem::copy_file(flowFile(FlowA), copy);
    mxlFlowRuntimeInfo runtime{};
    // The head is polled once while the name still leads to the mapped file, so the failure later
    // on is due to the rename.
    ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_STATUS_OK);
    std::filesystem::rename(copy, flowFile(FlowA));
    // Compare RemovedFlowInvalidatesItsReaders, where a held grain is refused: there the mapped
    // file itself was marked, here it was not, and a hit does not check the name.
    EXPECT_EQ(readGrain(reader, 10), MXL_STATUS_OK) << "grains still held are still served";
    EXPECT_EQ(readGrain(reader, 11), MXL_ERR_FLOW_INVALID);
    // Polling the head alone notices it too, within its check period, while no grain is due.
    mxlStatus status = MXL_STATUS_OK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The number of successful polls depends on the check period, so the loop accepts any number
    // of them and is bounded by five seconds.
    while (status == MXL_STATUS_OK && std::chrono::steady_clock::now() < deadline) {
        status = mxlFlowReaderGetRuntimeInfo(reader, &runtime);
        if (status == MXL_STATUS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, MXL_ERR_FLOW_INVALID);
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, first);
}

// The writer has to live in another process so that it can die without cleaning up. Two pipes set
// the order: the child reports that grain 20 is written, then stays alive until the parent has
// seen the flow working.
TEST_F(MxlTest, FlowOfADeadWriterIsStale)
{
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe2(toParent, O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(toChild, O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child makes its own instance, so the flow belongs to the child's process and not to
        // the test's.
        mxlInstance* own = mxlCreateInstance(domain.c_str(), nullptr);
        mxlFlowWriter* writer = nullptr;
        const auto d = makeDefinition(FlowA, 64, 8);
        if (mxlCreateFlowWriter(own, &d, 0, &writer) != MXL_STATUS_OK || writeGrain(writer, 20) != MXL_STATUS_OK)
            ::_exit(1);
        (void)!::write(toParent[1], "r", 1);
        awaitByte(toChild[0]);
        ::_exit(0); // dies without removing its flow
    }
    ASSERT_TRUE(awaitByte(toParent[0]));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    // The same read is made again after the child's death. The index is the same, and only the
    // state of the writer turns "not yet" into "invalid".
    EXPECT_EQ(readGrain(reader, 21), MXL_ERR_OUT_OF_RANGE_TOO_EARLY) << "writer alive";
    (void)!::write(toChild[1], "x", 1);
    int status = 0;
    // Waiting for the exit comes first; before that the writer could still count as alive and the
    // checks below would depend on timing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);

    EXPECT_EQ(readGrain(reader, 20), MXL_STATUS_OK) << "a held grain stays readable";
    EXPECT_EQ(readGrain(reader, 21), MXL_ERR_FLOW_INVALID) << "no grain will ever come";
    // The file is still there, but readers are told "not found", since a flow without a writer is
    // of no use to a new reader. mxlInspectFlow goes on describing it, with ready true, live false
    // and the last head.
    EXPECT_EQ(tryOpen(FlowA), MXL_ERR_FLOW_NOT_FOUND);
    mxlFlowSummary summary{};
    ASSERT_EQ(mxlInspectFlow(instance, FlowA, &summary), MXL_STATUS_OK);
    EXPECT_TRUE(summary.ready);
    EXPECT_FALSE(summary.live);
    EXPECT_EQ(summary.headIndex, 20u);
    mxlReleaseFlowReader(instance, reader);

    // A new writer takes the stale flow over.
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    EXPECT_EQ(tryOpen(FlowA), MXL_STATUS_OK);
    mxlRemoveFlowWriter(instance, writer);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// Runs the reader's full protocol against a writer that does not wait: get the grain, copy it,
// then ask whether it was left alone during the copy. Just the copies that pass the last step are
// compared.
TEST_F(MxlTest, ReaderInAnotherProcessNeverTakesAnIncompleteGrain)
{
    // The child writes as fast as it can into the smallest ring, so it laps the reader all the time.
    // A grain the reader got with status 0, and that is still held after the copy, must be intact.
    constexpr uint64_t First = 1, Last = 3000;
    // The writer is created before the fork, so the child inherits it and does all the writing,
    // while the parent keeps the handle to remove the flow at the end. A grain is 64 * 1280 =
    // 81920 bytes, big enough for a write to overlap a copy.
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 480, 64, {1000, 1}, MXL_MIN_GRAIN_COUNT));
    ASSERT_NE(writer, nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (uint64_t i = First; i <= Last; ++i)
            if (writeGrain(writer, i) != MXL_STATUS_OK) ::_exit(1);
        ::_exit(0);
    }
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    mxlFlowConfigInfo config{};
    mxlFlowReaderGetConfigInfo(reader, &config);
    std::vector<uint8_t> copy(config.grainSize);
    uint64_t taken = 0, lastSeen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lastSeen < Last && std::chrono::steady_clock::now() < deadline) {
        const uint64_t head = headOf(reader);
        if (head == 0) continue;
        const uint8_t* payload = nullptr;
        // A miss here is normal: the writer may have gone round the ring between the two calls.
        // The loop simply starts over with a newer head.
        if (readGrain(reader, head, &payload) != MXL_STATUS_OK) continue;
        std::memcpy(copy.data(), payload, copy.size());
        // The check has to come after the copy. Made before it, it would say nothing about bytes
        // that change while they are being copied.
        if (mxlFlowReaderGrainIntact(reader, head) == MXL_STATUS_OK) {
            ASSERT_TRUE(grainIntact(copy.data(), copy.size(), head)) << "grain " << head;
            ++taken;
        }
        // Progress counts even when the copy was spoiled. The final grain is not overwritten by
        // anything, so the loop ends with it, and that copy also makes sure that taken is above 0.
        lastSeen = head;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lastSeen, Last);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(readGrain(reader, Last), MXL_STATUS_OK);
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

// Each case publishes a good flow, damages its file and then opens, queries and inspects it. All
// three have to report DAMAGED_FLOW, so a bad file is told apart from a missing one.
TEST_F(MxlTest, DamagedFlowFilesGiveAnErrorNeverACrash)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> damage;
    };
    // With fromEnd the delta is added to the file's size, so -4096 cuts off a page and 1 makes the
    // file a byte too long; without it, delta is the new length itself. The inner lambda captures
    // by value because it outlives this call.
    auto truncateTo = [](int64_t delta, bool fromEnd) {
        return [=](const std::string& p) {
            const auto size = int64_t(std::filesystem::file_size(p));
            ASSERT_EQ(::truncate(p.c_str(), fromEnd ? size + delta : delta), 0);
        };
    };
    auto replaceWith = [](std::function<void(const std::string&)> make) {
        // The name is freed first, because creating a directory, a symlink or a fifo fails where
        // something already exists.
        return [=](const std::string& p) {
            std::filesystem::remove(p);
            make(p);
        };
    };
    // Offsets come from offsetof, so the patches follow the header if its fields move. The very
    // large values are there to make sums and products of header fields overflow, where a careless
    // bounds check would wrap around and pass.
    const std::vector<Case> cases = {
        {"empty file", truncateTo(0, false)},
        {"shorter than the header", truncateTo(100, false)},
        {"header only", truncateTo(sizeof(FlowHeader), false)},
        {"last page missing", truncateTo(-4096, true)},
        {"one byte short", truncateTo(-1, true)},
        {"one byte long", truncateTo(1, true)},
        {"bad magic", patch32(offsetof(FlowHeader, magic), 0x64616564)},
        {"other version", patch32(offsetof(FlowHeader, version), 2)},
        {"header size", patch32(offsetof(FlowHeader, headerSize), 8192)},
        {"unknown state", patch32(offsetof(FlowHeader, state), 7)},
        {"other format", patch32(offsetof(FlowHeader, format), 2)},
        {"huge stride", patch32(offsetof(FlowHeader, stride), 0xFFFFFFF0u)},
        {"stride not matching width", patch32(offsetof(FlowHeader, stride), 128)},
        {"huge height", patch32(offsetof(FlowHeader, height), 0xFFFFFFFFu)},
        {"huge width", patch32(offsetof(FlowHeader, width), 0x7FFFFFFFu)},
        {"zero width", patch32(offsetof(FlowHeader, width), 0)},
        {"no grains", patch32(offsetof(FlowHeader, grainCount), 0)},
        {"huge grain count", patch32(offsetof(FlowHeader, grainCount), 1000000000u)},
        {"huge grain size", patch64(offsetof(FlowHeader, grainSize), UINT64_MAX / 2)},
        {"rate denominator 0", patch64(offsetof(FlowHeader, rateDenominator), 0)},
        {"negative rate", patch64(offsetof(FlowHeader, rateNumerator), uint64_t(-50))},
        {"huge definition", patch64(offsetof(FlowHeader, defSize), UINT64_MAX)},
        {"definition offset", patch64(offsetof(FlowHeader, defOffset), 1u << 30)},
        {"payload offset", patch64(offsetof(FlowHeader, payloadOffset), 4096)},
        {"slot table offset", patch64(offsetof(FlowHeader, slotTableOffset), UINT64_MAX - 4095)},
        {"total size", patch64(offsetof(FlowHeader, totalSize), 1ull << 40)},
        {"other flow id", [&](const std::string& p) { patchFile(p, offsetof(FlowHeader, flowId), FlowB, 36); }},
        {"flow id unterminated", [&](const std::string& p) {
             // 40 bytes cover the 36 characters of the id and the four bytes after them, so no
             // terminator is left where one is expected.
             const std::string junk(40, 'a');
             patchFile(p, offsetof(FlowHeader, flowId), junk.data(), junk.size()); }},
        {"name unterminated", [&](const std::string& p) {
             const std::string junk(MXL_MAX_NAME_LENGTH + 1, 'x');
             patchFile(p, offsetof(FlowHeader, name), junk.data(), junk.size()); }},
        {"random bytes", [](const std::string& p) {
             std::vector<char> bytes(std::filesystem::file_size(p));
             // The seed is fixed, so a failure can be repeated with the same bytes. The file keeps
             // its length, which leaves the content as the reason for refusal.
             std::mt19937 rng(42);
             for (char& b : bytes) b = char(rng());
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
             ::close(fd); }},
        {"symlink to a good flow", replaceWith([&](const std::string& p) {
             // The link leads to the healthy FlowB file, so it is not refused for dangling.
             std::filesystem::create_symlink(flowFile(FlowB), p); })},
        {"directory", replaceWith([](const std::string& p) { std::filesystem::create_directory(p); })},
        {"fifo", replaceWith([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); })},
    };
    // Published for the symlink case and kept through the whole loop.
    mxlFlowWriter* good = createWriter(makeDefinition(FlowB, 64, 8));
    ASSERT_NE(good, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
        c.damage(flowFile(FlowA));
        EXPECT_EQ(tryOpen(FlowA), MXL_ERR_DAMAGED_FLOW);
        size_t size = 0;
        EXPECT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_ERR_DAMAGED_FLOW);
        mxlFlowSummary summary{};
        EXPECT_EQ(mxlInspectFlow(instance, FlowA, &summary), MXL_ERR_DAMAGED_FLOW);
        mxlRemoveFlowWriter(instance, writer);
        std::error_code ec;
        // Clears whatever the damage left under the name, a directory included, before the next
        // round publishes there. The error_code form does not throw when nothing is left.
        std::filesystem::remove_all(flowFile(FlowA), ec);
    }
    mxlRemoveFlowWriter(instance, good);
}

// Complements the damage table: instead of chosen values it goes through the header word by word,
// so a field added to the header later is swept too and has to fall into one of the two groups.
TEST_F(MxlTest, EveryHeaderWordOverwrittenIsRejectedOrHarmless)
{
    // Sweeps the used part of the header: each word set to all ones either makes the file refused
    // or concerns a field a reader never trusts for an offset (times, pid, name, head), in which case
    // reads still work.
    for (size_t offset = 0; offset < offsetof(FlowHeader, reserved2); offset += 4) {
        SCOPED_TRACE(offset);
        mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
        const int fd = ::open(flowFile(FlowA).c_str(), O_WRONLY);
        const uint32_t ones = 0xFFFFFFFFu;
        ASSERT_EQ(::pwrite(fd, &ones, 4, off_t(offset)), 4);
        ::close(fd);
        mxlFlowReader* reader = nullptr;
        const mxlStatus status = mxlCreateFlowReader(instance, FlowA, nullptr, &reader);
        // These three ranges list the harmless fields by their place in the header. A new field
        // placed inside one of them is expected to be harmless as well, and one placed elsewhere
        // is expected to be refused.
        const bool untrusted = offset >= offsetof(FlowHeader, createdTime) && offset < offsetof(FlowHeader, flowId);
        const bool head = offset >= offsetof(FlowHeader, headIndex);
        // The name stays usable because "Cam 1" is short: one overwritten word still leaves a zero
        // byte elsewhere in the field. Overwriting the whole field is refused, as the "name
        // unterminated" case shows.
        const bool text = offset >= offsetof(FlowHeader, name) && offset < offsetof(FlowHeader, headIndex);
        if (untrusted || head || text) {
            ASSERT_EQ(status, MXL_STATUS_OK);
            mxlFlowConfigInfo config{};
            mxlFlowReaderGetConfigInfo(reader, &config);
            EXPECT_EQ(config.grainSize, 8u * 256u);
            const uint8_t* payload = nullptr;
            // This also holds when the head index itself is garbage, so finding a grain must not
            // depend on the head being right.
            EXPECT_EQ(readGrain(reader, 10, &payload), MXL_STATUS_OK);
            if (payload != nullptr) {
                EXPECT_TRUE(grainIntact(payload, config.grainSize, 10));
            }
            mxlReleaseFlowReader(instance, reader);
        } else {
            EXPECT_EQ(status, MXL_ERR_DAMAGED_FLOW);
            EXPECT_EQ(reader, nullptr);
        }
        mxlRemoveFlowWriter(instance, writer);
    }
}

// A reader checks the geometry once, at open, and from then on uses its own copy, since the file
// can change at any time. The size of the file is another matter and has to be looked at on later
// calls too.
TEST_F(MxlTest, OpenReaderSurvivesChangesToItsMappedFile)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);

    // Geometry rewritten behind the reader's back: it keeps using what it checked at open.
    const int fd = ::open(flowFile(FlowA).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t hugeStride = 0xFFFFFFF0u;
    const uint64_t hugeOffset = 1ull << 40;
    ASSERT_EQ(::pwrite(fd, &hugeStride, 4, offsetof(FlowHeader, stride)), 4);
    ASSERT_EQ(::pwrite(fd, &hugeOffset, 8, offsetof(FlowHeader, payloadOffset)), 8);
    mxlFlowConfigInfo config{};
    ASSERT_EQ(mxlFlowReaderGetConfigInfo(reader, &config), MXL_STATUS_OK);
    // 64 pixels take two blocks of 48, so 2 * 128 = 256, the value from before the header was
    // overwritten.
    EXPECT_EQ(config.lineStride, 256u);
    const uint8_t* payload = nullptr;
    ASSERT_EQ(readGrain(reader, 10, &payload), MXL_STATUS_OK);
    EXPECT_TRUE(grainIntact(payload, config.grainSize, 10));

    // Truncated under the mapping, even below the header: touching it would fault, so the reader
    // reports the damage instead.
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    EXPECT_EQ(readGrain(reader, 10), MXL_ERR_DAMAGED_FLOW);
    EXPECT_EQ(readGrain(reader, 11), MXL_ERR_DAMAGED_FLOW);
    mxlFlowRuntimeInfo runtime{};
    EXPECT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_ERR_DAMAGED_FLOW);
    // No grain is open, and that answer comes first even though the file is cut.
    EXPECT_EQ(mxlFlowWriterCommitGrain(writer), MXL_ERR_INVALID_STATE);
    uint8_t* writable = nullptr;
    EXPECT_EQ(mxlFlowWriterOpenGrain(writer, 11, &writable), MXL_ERR_DAMAGED_FLOW) << "the writer does not fault";
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

TEST_F(MxlTest, FlowsWithUnallocatedPagesAreRefused)
{
    // Each way leaves pages of the payload unallocated; a reader must never be the one to fill them.
    struct Case {
        const char* what;
        std::function<int(int fd, off_t size)> damage; // returns 0 on success
    };
    // Both ways leave the file at its old length, so a check of the size does not notice; the
    // reader has to look at what is really allocated. The regrown file reads as zeros beyond the
    // first page.
    const std::vector<Case> cases = {
        {"hole punched in a payload",
         [](int fd, off_t size) { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size - 8192, 4096); }},
        {"cut and regrown",
         [](int fd, off_t size) { return ::ftruncate(fd, 4096) == 0 ? ::ftruncate(fd, size) : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs each damage twice, since there are two places that have to notice it: a reader that
        // was already open, and the checks made when a reader is opened.
        for (const bool readerFirst : {true, false}) {
            mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
            ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
            mxlFlowReader* reader = readerFirst ? openReader(FlowA) : nullptr;
            const int fd = ::open(flowFile(FlowA).c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            struct stat st {};
            // The size is taken before the damage, because the second case needs it to grow the
            // file back to exactly what it was.
            ASSERT_EQ(::fstat(fd, &st), 0);
            ASSERT_EQ(c.damage(fd, st.st_size), 0);
            ::close(fd);
            if (readerFirst) {
                EXPECT_EQ(readGrain(reader, 10), MXL_ERR_DAMAGED_FLOW);
                mxlFlowRuntimeInfo runtime{};
                EXPECT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_ERR_DAMAGED_FLOW);
                mxlReleaseFlowReader(instance, reader);
            } else {
                EXPECT_EQ(tryOpen(FlowA), MXL_ERR_DAMAGED_FLOW);
            }
            mxlRemoveFlowWriter(instance, writer);
        }
    }
}

// Finds the first string value of key the way a simple scraper does, undoing the JSON escapes.
std::string scrapeString(const std::string& json, const std::string& key)
{
    // Escaping keeps look-alikes out. The description with "name" in quotes is stored as \"name\",
    // where a backslash stands between the last letter and the closing quote, so a search for the
    // quoted key does not match it.
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return "<missing>";
    // Goes from the key to the colon and on to the next quote, which opens the value. This works
    // for string values only; for a number it would run on into the next key.
    at = json.find('"', json.find(':', at) + 1);
    std::string out;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\') {
            out.push_back(json[i]);
            continue;
        }
        // Steps onto the character after the backslash, so an escaped quote is taken as text and
        // does not end the loop.
        const char e = json[++i];
        switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'u': out.push_back(char(std::stoi(json.substr(i + 1, 4), nullptr, 16))); i += 4; break;
        default: out.push_back(e);
        }
    }
    return out;
}

// Sends awkward text through the definition and back, and pins down how mxlGetFlowDef handles
// sizes: a null buffer asks for the size, a buffer of exactly that size is enough, and a larger
// one also gets a terminator.
TEST_F(MxlTest, FlowDefinitionRoundTrip)
{
    // Holds one of each kind: quotes, a backslash, a newline, a tab, a control character without a
    // short escape, and a two-byte UTF-8 letter that has to come through unchanged.
    const std::string name = "Cam \"1\" \\ back\nslash\ttab\x01 \xc3\xbc";
    mxlFlowDefinition d = makeDefinition(FlowA, 1280, 720, {30000, 1001});
    d.name = name.c_str();
    d.label = nullptr;
    d.description = "with \"name\": \"fake\" inside";
    mxlFlowWriter* writer = createWriter(d);
    ASSERT_NE(writer, nullptr);

    size_t size = 0;
    ASSERT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_STATUS_OK);
    ASSERT_GT(size, 0u);
    // One byte more than the library is told about; the '#' there shows whether it wrote past the
    // stated size.
    std::string json(size + 1, '#');
    // The argument works both ways: the buffer's capacity going in, the length of the definition
    // coming out.
    size_t readSize = size;
    ASSERT_EQ(mxlGetFlowDef(instance, FlowA, json.data(), &readSize), MXL_STATUS_OK);
    EXPECT_EQ(readSize, size);
    EXPECT_EQ(json[size], '#') << "an exact-size buffer gets no terminator";
    json.resize(size);

    EXPECT_EQ(scrapeString(json, "name"), name);
    EXPECT_EQ(scrapeString(json, "label"), "");
    EXPECT_EQ(scrapeString(json, "description"), "with \"name\": \"fake\" inside");
    EXPECT_EQ(scrapeString(json, "id"), FlowA);
    EXPECT_EQ(scrapeString(json, "media_type"), "video/v210");
    EXPECT_NE(json.find("\"frame_width\": 1280,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"frame_height\": 720,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"grain_rate\": {\"numerator\": 30000, \"denominator\": 1001}"), std::string::npos);
    // Newlines are allowed since the definition is laid out on several lines. The test for c >= 0
    // passes over UTF-8 bytes, which are negative where char is signed.
    for (char c : json) EXPECT_FALSE(c >= 0 && c < 0x20 && c != '\n') << "raw control character in " << json;

    std::vector<char> roomy(size + 10, '#');
    readSize = roomy.size();
    ASSERT_EQ(mxlGetFlowDef(instance, FlowA, roomy.data(), &readSize), MXL_STATUS_OK);
    EXPECT_EQ(readSize, size);
    // The returned size leaves the terminator out, so the zero sits at index size.
    EXPECT_EQ(roomy[size], '\0');

    mxlFlowSummary summary{};
    ASSERT_EQ(mxlInspectFlow(instance, FlowA, &summary), MXL_STATUS_OK);
    // The summary carries the name as it was given, without JSON escapes.
    EXPECT_EQ(std::string(summary.name), name);
    EXPECT_TRUE(summary.live);
    mxlRemoveFlowWriter(instance, writer);
}

TEST_F(MxlTest, ColourFieldsDefaultToSdrAndCarryHdr)
{
    struct Case {
        const char* colorspace;
        const char* transfer;
        const char* wantColorspace;
        const char* wantTransfer;
    };
    // The two fields fall back independently: the last case gives a transfer alone and still gets
    // BT709.
    const Case cases[] = {
        {nullptr, nullptr, "BT709", "SDR"}, // a definition that never heard of the fields
        {"BT2020", "PQ", "BT2020", "PQ"},
        {"BT2100", "HLG", "BT2100", "HLG"},
        {nullptr, "HLG", "BT709", "HLG"},
    };
    for (const Case& c : cases) {
        mxlFlowDefinition d = makeDefinition(FlowA);
        d.colorspace = c.colorspace;
        d.transferCharacteristic = c.transfer;
        mxlFlowWriter* writer = createWriter(d);
        ASSERT_NE(writer, nullptr);
        // A buffer of the maximum size makes the separate size query unnecessary. The text is then
        // cut to the returned size, as the rest of the buffer is only padding.
        std::vector<char> json(MXL_MAX_FLOW_DEF_SIZE);
        size_t size = json.size();
        ASSERT_EQ(mxlGetFlowDef(instance, FlowA, json.data(), &size), MXL_STATUS_OK);
        const std::string text(json.data(), size);
        EXPECT_EQ(scrapeString(text, "colorspace"), c.wantColorspace) << text;
        EXPECT_EQ(scrapeString(text, "transfer_characteristic"), c.wantTransfer) << text;
        mxlRemoveFlowWriter(instance, writer);
    }
}

// A definition that names no picture aspect writes no field, as older writers did.
TEST_F(MxlTest, PictureAspectIsWrittenOnlyWhenGiven)
{
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // let the compiler deduce it. 9999 is the largest number accepted, and 10000:1 is refused in
    // the test of bad definitions.
    for (const char* aspect : {static_cast<const char*>(nullptr), "4:3", "16:9", "9999:1"}) {
        mxlFlowDefinition d = makeDefinition(FlowA, 720, 576);
        d.pictureAspect = aspect;
        mxlFlowWriter* writer = createWriter(d);
        ASSERT_NE(writer, nullptr) << (aspect != nullptr ? aspect : "none");
        std::vector<char> json(MXL_MAX_FLOW_DEF_SIZE);
        size_t size = json.size();
        ASSERT_EQ(mxlGetFlowDef(instance, FlowA, json.data(), &size), MXL_STATUS_OK);
        const std::string text(json.data(), size);
        if (aspect == nullptr) {
            EXPECT_EQ(text.find("picture_aspect"), std::string::npos) << text;
        } else {
            // Matches the whole line with its indent, comma and newline, so a change in layout
            // fails as well as a wrong value.
            EXPECT_NE(text.find(std::string("  \"picture_aspect\": \"") + aspect + "\",\n"), std::string::npos) << text;
        }
        mxlRemoveFlowWriter(instance, writer);
    }
}

TEST_F(MxlTest, ForEachFlowVisitsOnlyFlowFiles)
{
    mxlFlowWriter* a = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowWriter* b = createWriter(makeDefinition(FlowB, 64, 8));
    // Near misses: a file of another kind, a name shaped like a temporary file, an upper-case id
    // and a name that is no id. Readers accept an id in upper case, but a file named that way is
    // not listed.
    for (const std::string name : {"notes.txt", ".5fbec3b1-1b0f-417d-9059-8b94a47197ed.1.0.tmp",
                                   "5FBEC3B1-1B0F-417D-9059-8B94A47197ED.mxl-flow", "x.mxl-flow"})
        ::close(::open((domain + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    std::vector<std::string> ids;
    ASSERT_EQ(mxlForEachFlow(instance, [](const char* id, void* user) {
                  // The callback is a plain function pointer and cannot capture, so the vector
                  // travels through the user argument. Returning 0 lets the walk go on.
                  static_cast<std::vector<std::string>*>(user)->push_back(id);
                  return 0;
              }, &ids), MXL_STATUS_OK);
    // Directory entries come in no fixed order, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{FlowB, FlowA}));
    mxlRemoveFlowWriter(instance, a);
    mxlRemoveFlowWriter(instance, b);
}

// Checks that the two conversions are exact inverses at the edges of a grain. The rates include
// fractions that do not divide a second evenly, and one slower than a grain a second.
TEST(MxlClock, IndexAndTimestampAgree)
{
    const mxlRational rates[] = {{50, 1}, {30000, 1001}, {60000, 1001}, {25, 1}, {1000, 1}, {1, 7}};
    const uint64_t now = mxlGetTime();
    for (const mxlRational& rate : rates) {
        const uint64_t index = mxlTimestampToIndex(&rate, now);
        ASSERT_GT(index, 0u);
        const uint64_t due = mxlIndexToTimestamp(&rate, index);
        EXPECT_LE(due, now);
        EXPECT_EQ(mxlTimestampToIndex(&rate, due), index);
        // A timestamp is the first nanosecond of its grain, so it is rounded up. At 30000/1001
        // grain 1 is due after 33366666.67 ns: 33366667 converts back to 1, while 33366666 still
        // belongs to grain 0.
        EXPECT_EQ(mxlTimestampToIndex(&rate, due - 1), index - 1);
        EXPECT_EQ(mxlTimestampToIndex(&rate, mxlIndexToTimestamp(&rate, index + 1)), index + 1);
        const uint64_t current = mxlGetCurrentIndex(&rate);
        EXPECT_GE(current, index);
        // Leaves about a second for the calls in between: one grain plus the grains of one second,
        // which is 1001 at 1000/1 and 1 at 1/7.
        EXPECT_LE(current, index + 1 + uint64_t(rate.numerator / rate.denominator));
    }
    // 30000/1001 grains since the epoch, checked by hand: 1.7e18 ns -> 50949050949.
    const mxlRational ntsc{30000, 1001};
    // The plain product 1.7e18 * 30000 = 5.1e22 does not fit into 64 bits, so this value also
    // shows that the conversion does not overflow on the way.
    EXPECT_EQ(mxlTimestampToIndex(&ntsc, 1700000000000000000ull), 50949050949ull);
    // A rate that is zero, negative or has no valid denominator gives 0 instead of a division by
    // zero; 0 is never the index of a written grain.
    const mxlRational bad[] = {{0, 1}, {1, 0}, {-50, 1}, {50, -1}};
    for (const mxlRational& rate : bad) {
        EXPECT_EQ(mxlGetCurrentIndex(&rate), 0u);
        EXPECT_EQ(mxlIndexToTimestamp(&rate, 5), 0u);
    }
    EXPECT_EQ(mxlGetCurrentIndex(nullptr), 0u);
    EXPECT_EQ(mxlV210LineStride(1920), 5120u);
    EXPECT_EQ(mxlV210LineStride(1280), 3456u);
    // Even a single pixel takes a whole block of 128 bytes.
    EXPECT_EQ(mxlV210LineStride(1), 128u);
}

// mxlFlowReaderGrainIntact is what a caller asks after using a payload in place. The cases go
// through what a writer can do to the slot in the meantime and show which of it counts as reuse.
TEST_F(MxlTest, GrainIntactTurnsFalseOnceTheWriterReusesTheSlot)
{
    // Each case takes grain 10 and then lets the writer do something to its slot (ring of 3).
    struct Case {
        const char* what;
        std::function<void(mxlFlowWriter*)> act;
        mxlStatus expected;
    };
    // Grains 10 and 13 share slot 1, while 11 goes to slot 2 and does no harm. A cancelled open
    // counts as reuse, since the writer may already have written. So does writing 10 again, which
    // shows that comparing the index in the slot is not enough.
    const std::vector<Case> cases = {
        {"untouched; a neighbour slot written", [](mxlFlowWriter* w) { writeGrain(w, 11); }, MXL_STATUS_OK},
        {"opened for the next lap",
         [](mxlFlowWriter* w) {
             uint8_t* p = nullptr;
             mxlFlowWriterOpenGrain(w, 13, &p);
         },
         MXL_ERR_OUT_OF_RANGE_TOO_LATE},
        {"next lap committed", [](mxlFlowWriter* w) { writeGrain(w, 13); }, MXL_ERR_OUT_OF_RANGE_TOO_LATE},
        {"opened and cancelled",
         [](mxlFlowWriter* w) {
             uint8_t* p = nullptr;
             mxlFlowWriterOpenGrain(w, 13, &p);
             mxlFlowWriterCancelGrain(w);
         },
         MXL_ERR_OUT_OF_RANGE_TOO_LATE},
        {"rewritten under the same index", [](mxlFlowWriter* w) { writeGrain(w, 10); },
         MXL_ERR_OUT_OF_RANGE_TOO_LATE},
    };
    for (const Case& c : cases) {
        mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
        mxlFlowReader* reader = openReader(FlowA);
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(writeGrain(writer, 10), MXL_STATUS_OK);
        // The read comes first, as the question is whether the grain this reader took is still the
        // same.
        ASSERT_EQ(readGrain(reader, 10), MXL_STATUS_OK);
        EXPECT_EQ(mxlFlowReaderGrainIntact(reader, 10), MXL_STATUS_OK) << c.what;
        c.act(writer);
        EXPECT_EQ(mxlFlowReaderGrainIntact(reader, 10), c.expected) << c.what;
        // Index 0 is never written, so there is nothing intact to report for it.
        EXPECT_EQ(mxlFlowReaderGrainIntact(reader, 0), MXL_ERR_OUT_OF_RANGE_TOO_LATE);
        mxlReleaseFlowReader(instance, reader);
        mxlRemoveFlowWriter(instance, writer);
    }
    EXPECT_EQ(mxlFlowReaderGrainIntact(nullptr, 10), MXL_ERR_INVALID_FLOW_READER);
}

// The count belongs to the grain being written: it can be set only between open and commit, and
// each open has to start again from zero. Slots are reused, so a value left in a slot would
// otherwise turn up in a later grain.
TEST_F(MxlTest, EachGrainCarriesItsOwnLostPacketCount)
{
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8)); // ring of 3
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(mxlFlowWriterSetGrainLostPackets(writer, 1), MXL_ERR_INVALID_STATE) << "no grain open";
    EXPECT_EQ(mxlFlowWriterSetGrainLostPackets(nullptr, 1), MXL_ERR_INVALID_FLOW_WRITER);

    // Publishes one grain and sets the count as often as the list says, also not at all. With
    // cancelFirst the same index is opened before that, given a count of 99 and cancelled.
    auto publish = [&](uint64_t index, std::vector<uint32_t> counts, bool cancelFirst = false) {
        uint8_t* payload = nullptr;
        if (cancelFirst) {
            ASSERT_EQ(mxlFlowWriterOpenGrain(writer, index, &payload), MXL_STATUS_OK);
            ASSERT_EQ(mxlFlowWriterSetGrainLostPackets(writer, 99), MXL_STATUS_OK);
            ASSERT_EQ(mxlFlowWriterCancelGrain(writer), MXL_STATUS_OK);
        }
        ASSERT_EQ(mxlFlowWriterOpenGrain(writer, index, &payload), MXL_STATUS_OK);
        for (const uint32_t count : counts) ASSERT_EQ(mxlFlowWriterSetGrainLostPackets(writer, count), MXL_STATUS_OK);
        ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK);
    };
    struct Case {
        const char* what;
        uint64_t index;
        std::vector<uint32_t> counts;
        bool cancelFirst;
        uint32_t expected;
    };
    // The order matters: 13 % 3 = 1 is the slot that grain 10 left with a count of 7, so the 0
    // expected there shows that opening a slot clears the old count.
    const std::vector<Case> cases = {
        {"counted", 10, {7}, false, 7},
        {"the last value set wins", 11, {3, 0xffffffffu}, false, 0xffffffffu},
        {"none set", 12, {}, false, 0},
        {"slot of 10 reused without a count", 13, {}, false, 0},
        {"a cancelled grain's count is not carried over", 14, {}, true, 0},
    };
    // Each read back at once, through the raw record as a caller with only bytes would.
    for (const Case& c : cases) {
        publish(c.index, c.counts, c.cancelFirst);
        alignas(8) uint8_t record[4096] = {};
        const uint32_t versionAndSize[2] = {2, 4096};
        std::memcpy(record, versionAndSize, sizeof(versionAndSize));
        // Byte 44 is where the count sits in the record. If the library left the field alone for a
        // grain without a count, 0xaaaaaaaa would show up in place of 0.
        std::memset(record + 44, 0xaa, 4); // must be overwritten, whatever the caller left there
        const uint8_t* payload = nullptr;
        ASSERT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, c.index, reinterpret_cast<mxlGrainInfo*>(record), &payload),
                  MXL_STATUS_OK);
        uint32_t lost = 0;
        std::memcpy(&lost, record + 44, sizeof(lost));
        EXPECT_EQ(lost, c.expected) << c.what;
    }
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

// The arguments of guardedCopy, which gets them through a void pointer. Set inside and release
// together: when inside is given, release is read without a check.
struct CopyJob {
    const uint8_t* from = nullptr;
    uint8_t* to = nullptr;
    size_t size = 0;
    int cutFd = -1; // when set, the file is cut to one page just before the copy
    std::atomic<int>* inside = nullptr;
    std::atomic<int>* release = nullptr;
};

// The callback run under mxlFlowReaderGuardedRead. It can hold itself open until the test lets it
// go, and it can cut the file itself, so that the fault happens inside the read and not before the
// library has looked at the file.
void guardedCopy(void* context)
{
    auto* job = static_cast<CopyJob*>(context);
    if (job->inside != nullptr) {
        job->inside->store(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Spins without sleeping, but for ten seconds at most, so a test that fails before the
        // release does not hang.
        while (job->release->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        }
    }
    // The payload lies beyond the first page, so after the cut the memcpy below runs into pages
    // the file no longer has. If the cut itself fails, nothing is copied, the read succeeds and
    // the test reports that.
    if (job->cutFd >= 0 && ::ftruncate(job->cutFd, 4096) != 0) return;
    std::memcpy(job->to, job->from, job->size);
}

// Two guarded reads overlap on two threads, and one of them faults. The fault has to end as the
// status of that read alone, while the other finishes its copy with the right bytes.
TEST_F(MxlTest, FileCutUnderAGuardedReadFailsThatReadOnly)
{
    mxlFlowWriter* writerA = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowWriter* writerB = createWriter(makeDefinition(FlowB, 64, 8));
    ASSERT_EQ(writeGrain(writerA, 10), MXL_STATUS_OK);
    ASSERT_EQ(writeGrain(writerB, 10), MXL_STATUS_OK);
    mxlFlowReader* readerA = openReader(FlowA);
    mxlFlowReader* readerB = openReader(FlowB);
    ASSERT_NE(readerA, nullptr);
    ASSERT_NE(readerB, nullptr);
    const uint64_t size = 8 * 256;
    std::vector<uint8_t> copyA(size), copyB(size);
    CopyJob jobA, jobB;
    // The payload pointers are taken while both files are whole; getting grain 10 from A after the
    // cut is refused, as checked at the end.
    ASSERT_EQ(readGrain(readerA, 10, &jobA.from), MXL_STATUS_OK);
    ASSERT_EQ(readGrain(readerB, 10, &jobB.from), MXL_STATUS_OK);
    jobA.to = copyA.data();
    jobB.to = copyB.data();
    jobA.size = jobB.size = size;
    jobA.cutFd = ::open(flowFile(FlowA).c_str(), O_WRONLY);
    ASSERT_GE(jobA.cutFd, 0);

    // B's read is held open on its own thread while A's file is cut under A's read on this one.
    std::atomic<int> inside{0}, release{0};
    jobB.inside = &inside;
    jobB.release = &release;
    // Starts as an error, so the final check passes only if the thread has really stored a result.
    // It is read after the join, which makes the plain variable sufficient.
    mxlStatus statusB = MXL_ERR_UNKNOWN;
    std::thread other([&] { statusB = mxlFlowReaderGuardedRead(readerB, guardedCopy, &jobB); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // B is still inside its callback here, because release is set on the next line. Moving that
    // line up would let B finish early, and the reads would no longer overlap.
    EXPECT_EQ(mxlFlowReaderGuardedRead(readerA, guardedCopy, &jobA), MXL_ERR_DAMAGED_FLOW);
    release.store(1);
    other.join();
    ::close(jobA.cutFd);
    EXPECT_EQ(statusB, MXL_STATUS_OK);
    EXPECT_TRUE(grainIntact(copyB.data(), size, 10));
    // A second fault on the same thread is caught the same way.
    jobA.cutFd = -1;
    EXPECT_EQ(mxlFlowReaderGuardedRead(readerA, guardedCopy, &jobA), MXL_ERR_DAMAGED_FLOW);
    // The guard is left behind with the read: later calls on both readers answer normally.
    EXPECT_EQ(readGrain(readerA, 10), MXL_ERR_DAMAGED_FLOW);
    EXPECT_EQ(mxlFlowReaderGrainIntact(readerA, 10), MXL_ERR_DAMAGED_FLOW);
    EXPECT_EQ(readGrain(readerB, 10), MXL_STATUS_OK);
    EXPECT_EQ(mxlFlowReaderGuardedRead(readerB, nullptr, nullptr), MXL_ERR_INVALID_ARG);
    EXPECT_EQ(mxlFlowReaderGuardedRead(nullptr, guardedCopy, &jobB), MXL_ERR_INVALID_FLOW_READER);
    mxlReleaseFlowReader(instance, readerA);
    mxlReleaseFlowReader(instance, readerB);
    mxlRemoveFlowWriter(instance, writerA);
    mxlRemoveFlowWriter(instance, writerB);
}

// Reads address 0, which belongs to no reader's mapping. The volatile access keeps the compiler
// from dropping a read whose value is not used.
void touchNull(void*)
{
    volatile const uint8_t* nowhere = nullptr;
    (void)*nowhere;
}

// Whether a process ended by sig as it would without the library's handler; under AddressSanitizer
// the sanitizer's own handler, which ours hands such faults to, ends it with a report instead.
bool diedOf(int sig, int status)
{
    if (WIFSIGNALED(status)) return WTERMSIG(status) == sig;
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer the process exits by itself with a non-zero code, so the signal can no
    // longer be told from the status and any such exit is accepted.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
    return false;
#endif
}

// The library's handler has to claim just the faults in the mapping being read; any other crash
// should still end the process as usual and not be turned into a status. EXPECT_EXIT runs each
// statement in a child process, so the crash does not end the test.
TEST_F(MxlTest, FaultsOutsideTheGuardedMappingKeepTheirDefaultEffect)
{
    const auto segv = [](int status) { return diedOf(SIGSEGV, status); };
    const auto bus = [](int status) { return diedOf(SIGBUS, status); };
    mxlFlowWriter* writer = createWriter(makeDefinition(FlowA, 64, 8));
    mxlFlowReader* reader = openReader(FlowA);
    ASSERT_NE(reader, nullptr);
    // Inside a guarded read but not in the reader's mapping, and after the handler is installed.
    EXPECT_EXIT(mxlFlowReaderGuardedRead(reader, touchNull, nullptr), segv, "");
    // The empty guarded read comes first so that the handler is in place; the fault then happens
    // with no read going on.
    EXPECT_EXIT(
        {
            mxlFlowReaderGuardedRead(reader, [](void*) {}, nullptr);
            touchNull(nullptr);
        },
        segv, "");
    // This SIGBUS is sent by kill and not caused by a memory access, so there is no faulting
    // address to match with a mapping.
    EXPECT_EXIT(
        {
            mxlFlowReaderGuardedRead(reader, [](void*) {}, nullptr);
            ::kill(::getpid(), SIGBUS);
        },
        bus, "");
    mxlReleaseFlowReader(instance, reader);
    mxlRemoveFlowWriter(instance, writer);
}

} // namespace
