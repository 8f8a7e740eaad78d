/*
 * Decides from lstat and stat data whether a symlink may be followed: refusedLinkReason gathers
 * both owners and the directory's mode, and mayFollowLink judges them without touching the file
 * system.
 */
#include "app/monitor/LinkPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

bool mayFollowLink(uid_t linkOwner, uid_t directoryOwner, mode_t directoryMode, uid_t follower) {
    const bool shared = (directoryMode & S_ISVTX) != 0 && (directoryMode & S_IWOTH) != 0;
    return !shared || linkOwner == follower || linkOwner == directoryOwner;
}

std::string refusedLinkReason(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return {};
    }
    // A bare name lies in ".", and a last slash at index 0 means "/", where substr would give an
    // empty string; "/tmp/a" gives "/tmp".
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat parent {};
    if (::stat(directory.c_str(), &parent) != 0) {
        return {};
    }
    if (mayFollowLink(link.st_uid, parent.st_uid, parent.st_mode, ::geteuid())) {
        return {};
    }
    return "a symlink owned by another user in a world-writable sticky directory";
}
