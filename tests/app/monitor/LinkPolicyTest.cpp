// Link policy: the protected_symlinks rule, and a refused link named at its path.
#include "app/monitor/LinkPolicy.h"

#include "../../config/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// The rule is checked as a pure function of owners, mode and user id, so no files or root are
// needed. A link is refused only when the directory is both sticky and world-writable and the link
// belongs to neither the caller nor the directory's owner.
TEST(LinkPolicy, OnlyOwnLinksAreFollowedInSharedDirectories) {
    constexpr uid_t Me = 1000, Other = 1001, Root = 0;
    struct Case {
        uid_t link, directory;
        mode_t mode;
        bool follow;
    };
    // Each allowed row breaks one of those conditions: 0775 lacks the others' write bit (2), while
    // 0773 has it and is refused.
    const Case cases[] = {
        {Other, Root, S_ISVTX | 0777, false},  // planted in /tmp
        {Other, Root, S_ISVTX | 0773, false},  // world-writable without read
        {Me, Root, S_ISVTX | 0777, true},
        {Root, Root, S_ISVTX | 0777, true},    // the directory's owner's
        {Other, Other, S_ISVTX | 0777, true},
        {Other, Root, 0777, true},             // not sticky
        {Other, Root, S_ISVTX | 0775, true},   // not world-writable
        {Other, Other, 0755, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mayFollowLink(c.link, c.directory, c.mode, Me), c.follow)
            << c.link << " in " << c.directory << " " << std::oct << c.mode;
    }
}

TEST(LinkPolicy, APlantedLinkIsRefusedByPath) {
    TempDir dir;
    const std::filesystem::path shared = dir.path() / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), S_ISVTX | 0777);
    const std::filesystem::path link = shared / "events.log";
    // The target is never created, so the link dangles and the answer has to come from the link
    // itself.
    std::filesystem::create_symlink(dir.path() / "victim", link);
    EXPECT_EQ(refusedLinkReason(link.string()), "");           // our own link
    EXPECT_EQ(refusedLinkReason((dir.path() / "none").string()), ""); // no file at all
    // lchown changes the link, not its target; the directory keeps its owner, so the link now
    // matches neither it nor the caller.
    if (::geteuid() != 0 || ::lchown(link.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "making a link another user owns needs root";
    }
    EXPECT_EQ(refusedLinkReason(link.string()), "a symlink owned by another user in a world-writable sticky directory");
}

} // namespace
