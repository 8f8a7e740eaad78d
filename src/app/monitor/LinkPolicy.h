// LinkPolicy: which symbolic links the viewer follows when it opens or replaces a file of its own
// (the events log, the layout file). Linux's fs.protected_symlinks refuses a link planted by another
// user in a shared directory, but not every system turns it on, so the viewer keeps the rule itself.
#pragma once

#include <string>

#include <sys/types.h>

// The protected_symlinks rule: a link in a world-writable sticky directory (/tmp, /dev/shm) is
// followed only when its owner is the follower or the directory's owner; elsewhere always.
bool mayFollowLink(uid_t linkOwner, uid_t directoryOwner, mode_t directoryMode, uid_t follower);

// Empty when path is no symlink, or one this process may follow; else why not ("a symlink owned by
// another user in a world-writable sticky directory").
std::string refusedLinkReason(const std::string& path);
