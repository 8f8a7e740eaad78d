// Damage for the hostile-file tables of the library's tests: bytes written over a flow file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using FileDamage = std::function<void(const std::string& path)>;

// n bytes written over the file at offset.
inline void patchFile(const std::string& path, size_t offset, const void* bytes, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes, n, off_t(offset)), ssize_t(n));
    ::close(fd);
}

// A 32- or 64-bit field of the file (host order, as the library stores it) set to v.
inline FileDamage patch32(size_t offset, uint32_t v) {
    return [=](const std::string& p) { patchFile(p, offset, &v, 4); };
}
inline FileDamage patch64(size_t offset, uint64_t v) {
    return [=](const std::string& p) { patchFile(p, offset, &v, 8); };
}
