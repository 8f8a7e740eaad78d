// DomainTrust: whose domains the viewer shows. Whoever creates a domain's directory decides whose
// flows it holds (the library trusts flow files of the directory's owner), so a user who makes the
// directory before the real publisher does could show her pictures under a camera's caption. A
// domain is trusted only when its directory belongs to the viewer's own user, to root, or to a user
// the operator named (--trust-user); the trusted users are set once at start-up, before any feed or
// catalog thread runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// Whether a domain whose directory owner is owner may be shown to viewer.
bool domainOwnerTrusted(uid_t owner, uid_t viewer, std::span<const uid_t> trusted);

// A new directory only this user can enter ("<base>/<prefix>-XXXXXX", mode 0700), in memory where
// there is /dev/shm, so nobody else can publish under a slot's own flow or read it; empty with the
// reason in error when none can be made.
std::string makePrivateDomain(const std::string& prefix, std::string& error);

// The user's name, or its number when the system knows no name for it.
std::string userName(uid_t uid);

struct DomainOwner {
    bool exists = false; // false: no such directory (yet), so nobody to judge
    uid_t uid = 0;
    bool trusted = false;
};

class DomainTrust {
public:
    static DomainTrust& instance();

    void setTrustedUsers(std::vector<uid_t> uids) { mTrusted = std::move(uids); }
    // The owner of the directory domain names now (symlinks followed, as the library does), judged
    // for this process's effective user. Any thread.
    DomainOwner judge(const std::string& domain) const;

    DomainTrust(const DomainTrust&) = delete;
    DomainTrust& operator=(const DomainTrust&) = delete;

private:
    DomainTrust() = default;
    std::vector<uid_t> mTrusted;
};
