// The copy runs with a per-thread recovery point: a SIGBUS or SIGSEGV whose address lies inside the
// bytes being read jumps back out of the copy and reports the flow damaged. Any other fault is not
// ours and goes on to the handler that was there before (the default one, or a sanitizer's).
#include "feeds/GuardedRead.h"

#if GRIDLUME_HAVE_MXL

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace {

struct Recovery {
    sigjmp_buf jump;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
};

thread_local Recovery* tRecovery = nullptr;
struct sigaction gPreviousBus {};
struct sigaction gPreviousSegv {};

void onFault(int signal, siginfo_t* info, void* /*context*/)
{
    Recovery* recovery = tRecovery;
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    if (recovery != nullptr && address >= recovery->begin && address < recovery->end) {
        tRecovery = nullptr;
        siglongjmp(recovery->jump, 1);
    }
    // Not a read of ours: put the previous handler back and let the faulting instruction run again
    // into it.
    ::sigaction(signal, signal == SIGBUS ? &gPreviousBus : &gPreviousSegv, nullptr);
}

void installFaultHandlers()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBus);
        ::sigaction(SIGSEGV, &action, &gPreviousSegv);
        return true;
    }();
    (void)installed;
}

} // namespace

mxlStatus readGrainGuarded(mxlFlowReader* /*reader*/, const uint8_t* src, size_t bytes, uint8_t* out)
{
    installFaultHandlers();
    Recovery recovery;
    recovery.begin = src;
    recovery.end = src + bytes;
    if (sigsetjmp(recovery.jump, 1) != 0) return MXL_ERR_DAMAGED_FLOW;
    // The fences keep the compiler from moving the recovery point past the copy, which it may since
    // memcpy touches neither.
    tRecovery = &recovery;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out, src, bytes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tRecovery = nullptr;
    return MXL_STATUS_OK;
}

#endif // GRIDLUME_HAVE_MXL
