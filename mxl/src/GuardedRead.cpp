// GuardedRead: runs a caller's read of a reader's mapping so that a fault from that mapping (its file
// cut or holed on a full tmpfs by whoever can write it) ends the read instead of the process.
//
// One SIGBUS and SIGSEGV handler serves the whole process. Each guarded read leaves a recovery point
// and the bounds of its mapping in a thread-local frame; the handler jumps back to it only when the
// faulting address lies inside those bounds on the faulting thread. Every other fault gets the
// disposition that was in place before ours, as if we had never been installed.
#include "Internal.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <pthread.h>

namespace {

struct GuardFrame {
    sigjmp_buf recovery;
    uintptr_t begin;
    uintptr_t end;
    GuardFrame* outer;
};

thread_local GuardFrame* t_frame = nullptr;

struct sigaction g_previousBus {};
struct sigaction g_previousSegv {};
std::once_flag g_installOnce;
bool g_installed = false;

void onFault(int sig, siginfo_t* info, void* ucontext)
{
    // si_code > 0 means the kernel raised it for a memory access; a signal sent by kill() is not ours.
    if (info != nullptr && info->si_code > 0) {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        for (GuardFrame* frame = t_frame; frame != nullptr; frame = frame->outer) {
            if (address < frame->begin || address >= frame->end) continue;
            // The recovery point does not save the signal mask (that would cost a system call on
            // every guarded read), so the signal blocked for this handler is unblocked here.
            sigset_t self;
            sigemptyset(&self);
            sigaddset(&self, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
            siglongjmp(frame->recovery, 1);
        }
    }
    const struct sigaction& previous = sig == SIGBUS ? g_previousBus : g_previousSegv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, ucontext);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
        return;
    }
    // Default (or ignored): put it back and let the fault happen again, or send it again when it
    // came from another process, so the process ends the way it would have without us.
    ::sigaction(sig, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void install()
{
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    g_installed = ::sigaction(SIGBUS, &action, &g_previousBus) == 0 &&
                  ::sigaction(SIGSEGV, &action, &g_previousSegv) == 0;
}

} // namespace

namespace mxl::detail {

mxlStatus guardedRead(const void* begin, size_t size, void (*read)(void* context), void* context)
{
    std::call_once(g_installOnce, install);
    if (!g_installed) return MXL_ERR_IO;

    // The frame is filled before sigsetjmp and not changed after it, so it is intact when a fault
    // lands back here.
    GuardFrame frame;
    frame.begin = reinterpret_cast<uintptr_t>(begin);
    frame.end = frame.begin + size;
    frame.outer = t_frame;
    if (sigsetjmp(frame.recovery, 0) != 0) {
        t_frame = frame.outer;
        return MXL_ERR_DAMAGED_FLOW;
    }
    t_frame = &frame;
    read(context);
    t_frame = frame.outer;
    return MXL_STATUS_OK;
}

} // namespace mxl::detail

extern "C" {

mxlStatus mxlFlowReaderGuardedRead(mxlFlowReader* reader, void (*read)(void* context), void* context)
{
    if (!mxl::detail::validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (read == nullptr) return MXL_ERR_INVALID_ARG;
    return mxl::detail::guardedRead(reader->base, reader->mapSize, read, context);
}

} // extern "C"
