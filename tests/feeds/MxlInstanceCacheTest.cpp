// The per-domain SDK instance cache on the real mxl library: sharing, independent and
// byte-compared domains, retry after a refused creation, and the verbose creation line.
#include "feeds/MxlInstanceCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Drives the shared cache through matched acquire and release calls and judges it from outside, by
// handle identity, refCount, entryCount and captured stderr. Whether an SDK instance is still
// alive is read from the disk: a flow with this id is published through it, and its file goes when
// the instance does. Entry counts are compared with the number found at set-up, because the cache
// is not created afresh for a test. A test must give back each handle it took, or TearDown fails
// it.
constexpr const char* FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";

class MxlInstanceCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/dev/shm/gridlume-cache-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        entriesBefore = cache.entryCount();
    }
    void TearDown() override
    {
        // TearDown also runs after an ASSERT has cut a test short, so handles left unreleased that
        // way are reported here as well.
        EXPECT_EQ(cache.entryCount(), entriesBefore) << "every acquisition was given back";
        std::filesystem::remove_all(root);
    }

    std::string flowFile(const std::string& domain) const
    {
        return domain + "/" + FlowId + ".mxl-flow";
    }

    // A writer owned by the instance: destroying the instance removes its flow file, which shows
    // when (and that) the SDK instance was destroyed.
    void publishThrough(mxlInstance* instance)
    {
        mxlFlowDefinition d{};
        d.id = FlowId;
        d.width = 48;
        d.height = 2;
        d.grainRate = {50, 1};
        d.grainCount = 3;
        mxlFlowWriter* writer = nullptr;
        // The writer pointer is dropped on purpose, leaving the instance as sole owner. A failing
        // ASSERT returns only from this helper and the calling test carries on.
        ASSERT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
    }

    MxlInstanceCache& cache = MxlInstanceCache::instance();
    size_t entriesBefore = 0;
    std::string root;
};

TEST_F(MxlInstanceCacheTest, OneSharedInstancePerDomainDestroyedByTheLastRelease)
{
    const std::string domain = root + "/domain";
    MxlInstanceHandle* first = cache.acquire(domain, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->instance, nullptr);
    MxlInstanceHandle* second = cache.acquire(domain, false);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->refCount, 2);
    EXPECT_EQ(first->domain, domain);
    EXPECT_EQ(cache.entryCount(), entriesBefore + 1);
    publishThrough(first->instance);
    ASSERT_TRUE(std::filesystem::exists(flowFile(domain)));

    // second and first are the same pointer, so first stays valid here: the count goes from 2 to
    // 1.
    cache.release(second);
    EXPECT_EQ(first->refCount, 1);
    EXPECT_NE(first->instance, nullptr);
    EXPECT_TRUE(std::filesystem::exists(flowFile(domain))) << "the instance is still alive";
    // Releasing null must leave the counts of live handles alone.
    cache.release(nullptr);
    EXPECT_EQ(first->refCount, 1);

    cache.release(first);
    EXPECT_FALSE(std::filesystem::exists(flowFile(domain))) << "the last release destroys it";
    EXPECT_EQ(cache.entryCount(), entriesBefore);

    // A later acquire starts over with a new instance.
    MxlInstanceHandle* again = cache.acquire(domain, false);
    ASSERT_NE(again, nullptr);
    // A count of 1 shows that nothing carries over from the destroyed entry.
    EXPECT_EQ(again->refCount, 1);
    publishThrough(again->instance);
    cache.release(again);
    EXPECT_FALSE(std::filesystem::exists(flowFile(domain)));
}

TEST_F(MxlInstanceCacheTest, DomainsAreIndependentAndComparedByteForByte)
{
    const std::string a = root + "/a";
    const std::string b = root + "/b";
    MxlInstanceHandle* a1 = cache.acquire(a, false);
    ASSERT_NE(a1, nullptr);
    // Kept apart from the handle, to show later that adding and removing other entries does not
    // swap the instance behind it.
    mxlInstance* aInstance = a1->instance;
    MxlInstanceHandle* b1 = cache.acquire(b, false);
    ASSERT_NE(b1, nullptr);
    EXPECT_NE(b1, a1);
    EXPECT_NE(b1->instance, aInstance);
    MxlInstanceHandle* a2 = cache.acquire(a, false);
    EXPECT_EQ(a2, a1);
    EXPECT_EQ(a1->instance, aInstance);

    // No normalisation: a trailing slash names another domain with its own instance.
    MxlInstanceHandle* slashed = cache.acquire(a + "/", false);
    ASSERT_NE(slashed, nullptr);
    EXPECT_NE(slashed, a1);
    EXPECT_NE(slashed->instance, aInstance);
    // Four acquires so far but three entries, a, b and a with the slash, since a2 shares the entry
    // of a1.
    EXPECT_EQ(cache.entryCount(), entriesBefore + 3);

    cache.release(b1);
    cache.release(slashed);
    EXPECT_EQ(cache.entryCount(), entriesBefore + 1);
    // The handle of a survives the other entries' removal untouched.
    EXPECT_EQ(a1->instance, aInstance);
    EXPECT_EQ(a1->refCount, 2);
    EXPECT_EQ(a1->domain, a);
    publishThrough(a1->instance);
    cache.release(a2);
    cache.release(a1);
}

TEST_F(MxlInstanceCacheTest, RefusedCreationIsNotCachedAndIsRetried)
{
    // The library refuses a domain path that names a regular file.
    const std::string domain = root + "/not-a-directory";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first acquire.
    std::ofstream(domain) << "x";
    testing::internal::CaptureStderr();
    // Verbose is on, so a creation line printed for a failed attempt would show up in the captured
    // text.
    EXPECT_EQ(cache.acquire(domain, true), nullptr);
    EXPECT_EQ(cache.acquire(domain, true), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller reports the failure";
    EXPECT_EQ(cache.entryCount(), entriesBefore);

    std::filesystem::remove(domain);
    MxlInstanceHandle* handle = cache.acquire(domain, false);
    ASSERT_NE(handle, nullptr) << "the next acquire tries the creation again";
    EXPECT_EQ(handle->refCount, 1);
    cache.release(handle);
}

TEST_F(MxlInstanceCacheTest, VerboseLineOncePerCreatedInstance)
{
    const std::string domain = root + "/domain";
    const std::string line = "MxlInstanceCache: created instance for domain: " + domain + "\n";
    testing::internal::CaptureStderr();
    MxlInstanceHandle* first = cache.acquire(domain, true);
    MxlInstanceHandle* second = cache.acquire(domain, true);
    cache.release(second);
    cache.release(first);
    // The previous release emptied the entry, so this acquire does create an instance, but
    // silently because verbose is false.
    MxlInstanceHandle* quiet = cache.acquire(domain, false);
    cache.release(quiet);
    MxlInstanceHandle* fresh = cache.acquire(domain, true);
    MxlInstanceHandle* reused = cache.acquire(domain, false);
    cache.release(reused);
    cache.release(fresh);
    // Three instances were created, for first, quiet and fresh. Only first and fresh were verbose,
    // and second and reused joined existing instances, which leaves two lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

} // namespace
