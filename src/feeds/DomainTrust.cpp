// DomainTrust: the owner check of a domain's directory and the user names it is told in.
#include "feeds/DomainTrust.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool domainOwnerTrusted(uid_t owner, uid_t viewer, std::span<const uid_t> trusted)
{
    return owner == viewer || owner == 0 || std::find(trusted.begin(), trusted.end(), owner) != trusted.end();
}

std::string makePrivateDomain(const std::string& prefix, std::string& error)
{
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/" + prefix + "-XXXXXX";
        // mkdtemp replaces the X's inside pattern itself, so the string returned is the real path.
        // A failed /dev/shm leaves its reason in error even when /tmp then succeeds: test the
        // returned path, not error.
        if (::mkdtemp(pattern.data()) != nullptr) return pattern;
        error = "cannot create a domain in " + std::string(base) + ": " + std::strerror(errno);
    }
    return {};
}

std::string userName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup that finds no entry still returns 0, so found is tested as well. The name points
    // into buffer and is copied out before buffer is destroyed.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

DomainTrust& DomainTrust::instance()
{
    static DomainTrust trust;
    return trust;
}

DomainOwner DomainTrust::judge(const std::string& domain) const
{
    DomainOwner owner;
    struct stat st {};
    // Any stat failure, not just a missing path, comes back as exists false and trusted false.
    if (::stat(domain.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return owner;
    owner.exists = true;
    owner.uid = st.st_uid;
    owner.trusted = domainOwnerTrusted(st.st_uid, ::geteuid(), mTrusted);
    return owner;
}
