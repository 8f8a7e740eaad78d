// The private MXL domain a fuzz target writes its one flow into for the whole run: a fresh
// "<name>-XXXXXX" folder under /dev/shm when it is writable (else /tmp), with an instance on it.
// Shared by the targets that drive the mxl library through real flow files.
#pragma once

#include "mxl/mxl.h"

#include <string>

#include <stdlib.h>
#include <unistd.h>

struct ScratchDomain {
    std::string domain;
    std::string flowPath; // "<domain>/<flow id>.mxl-flow"
    mxlInstance* instance = nullptr;
};

// nullptr when the domain is ready, else what failed, for the target's own report.
inline const char* openScratchDomain(const char* name, const char* flowId, ScratchDomain& scratch) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return "mkdtemp failed";
    }
    scratch.domain = pattern;
    scratch.flowPath = scratch.domain + "/" + flowId + ".mxl-flow";
    scratch.instance = mxlCreateInstance(scratch.domain.c_str(), nullptr);
    if (scratch.instance == nullptr) {
        return "mxlCreateInstance failed";
    }
    return nullptr;
}

// Removes the flow file, the domain's lock file and the folder; a folder holding anything else stays.
inline void closeScratchDomain(ScratchDomain& scratch) {
    if (scratch.instance != nullptr) {
        mxlDestroyInstance(scratch.instance);
        scratch.instance = nullptr;
    }
    ::unlink(scratch.flowPath.c_str());
    // The lock file the library's writers keep in a domain of ours.
    ::unlink((scratch.domain + "/.mxl-domain.lock").c_str());
    ::rmdir(scratch.domain.c_str());
}
