// gridlume-flow-attack: hostile edits of a published flow file, for the window tests.
//   truncate FILE MS   for MS milliseconds: cut the file to nothing for 1 ms, regrow it, 1 ms, again
//   head FILE INDEX    write INDEX over the flow's head index once
//   ahead FILE GRAINS  set the head GRAINS grains beyond the grain due now at the flow's own rate
// Exit status 0 when the edits could be made, 1 otherwise.
#include "FlowLayout.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

int truncateLoop(int fd, long milliseconds)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::ftruncate(fd, 0) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (::ftruncate(fd, st.st_size) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

int setHead(int fd, uint64_t head)
{
    const off_t at = off_t(offsetof(mxl::detail::FlowHeader, headIndex));
    return ::pwrite(fd, &head, sizeof(head), at) == ssize_t(sizeof(head)) ? 0 : 1;
}

int setHeadAhead(int fd, uint64_t grains)
{
    mxl::detail::FlowHeader header{};
    if (::pread(fd, &header, sizeof(header), 0) != ssize_t(sizeof(header))) return 1;
    const mxlRational rate{header.rateNumerator, header.rateDenominator};
    return setHead(fd, mxlGetCurrentIndex(&rate) + grains);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: gridlume-flow-attack truncate FILE MS | head FILE INDEX | ahead FILE GRAINS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int fd = ::open(argv[2], O_RDWR);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    int status = 2;
    if (mode == "truncate") status = truncateLoop(fd, std::strtol(argv[3], nullptr, 10));
    if (mode == "head") status = setHead(fd, std::strtoull(argv[3], nullptr, 10));
    if (mode == "ahead") status = setHeadAhead(fd, std::strtoull(argv[3], nullptr, 10));
    ::close(fd);
    return status;
}
