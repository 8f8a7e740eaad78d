// The damaged files the mxl fuzz targets hand to the library's readers: the input itself as the
// whole file, or a file the library's writer made, then patched, cut short or grown. Shared by the
// targets that drive the library through real flow files; what fails is the target's to report.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// pwrite until every byte is written; false when the file refuses one.
inline bool writeAll(int fd, const uint8_t* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// One input of a target that makes its file one of two ways, picked by the first input byte: odd,
// written (by the library's writer, then damaged); even, raw (the rest of the input is the file).
// Then readId gets a fuzzed flow id ("../x", an absolute path, overlong, empty) from what is left.
inline void runFileInput(const uint8_t* data, size_t size, void (*written)(FuzzedDataProvider&),
                         void (*raw)(FuzzedDataProvider&), void (*readId)(const char* id, FuzzedDataProvider&)) {
    FuzzedDataProvider input(data, size);
    const bool isWritten = size > 0 && (data[0] & 1) != 0;
    if (size > 0) {
        input.ConsumeBytes<uint8_t>(1);
    }
    if (isWritten) {
        written(input);
    } else {
        raw(input);
    }
    const std::string id = input.ConsumeRandomLengthString(64);
    readId(id.c_str(), input);
}

// Raw mode: after one bool (whether a writer still holds the file's lock, or it is a stale flow),
// the rest of the input becomes the whole file at path. The open descriptor, or -1 with what failed
// in error.
inline int writeRawFile(const std::string& path, FuzzedDataProvider& input, const char*& error) {
    const bool writerAlive = input.ConsumeBool();
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, bytes.data(), bytes.size(), 0)) {
        error = "cannot write the flow file";
        return -1;
    }
    if (writerAlive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "cannot lock the flow file";
        return -1;
    }
    return fd;
}

// The file a writer made, open for writing, and its size; -1 when it cannot be opened.
inline int openForDamage(const std::string& path, off_t& size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return -1;
    }
    size = st.st_size;
    return fd;
}

// What damageFile did to the file's size. CutUnderReader is left to the caller, to do once a
// reader has the file open.
enum class Resize { Kept, Cut, Grown, CutUnderReader };

// Overwrites up to eight fuzzed runs of up to 16 bytes, mostly in the header page (where every field
// a reader checks lives), then maybe cuts the file short (mid-header, mid-definition or mid-data) or
// grows it.
inline Resize damageFile(int fd, off_t originalSize, FuzzedDataProvider& input) {
    const int patches = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < patches && input.remaining_bytes() > 0; ++i) {
        const uint64_t limit = input.ConsumeBool() ? 4095 : static_cast<uint64_t>(originalSize) - 1;
        const off_t offset = static_cast<off_t>(input.ConsumeIntegralInRange<uint64_t>(0, limit));
        const std::string bytes = input.ConsumeRandomLengthString(16);
        writeAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), offset);
    }
    const int resize = input.ConsumeIntegralInRange<int>(0, 3);
    if (resize == 1) {
        ::ftruncate(fd, static_cast<off_t>(input.ConsumeIntegralInRange<uint64_t>(0, originalSize)));
    } else if (resize == 2) {
        ::ftruncate(fd, originalSize + input.ConsumeIntegralInRange<off_t>(1, 8192));
    }
    return static_cast<Resize>(resize);
}
