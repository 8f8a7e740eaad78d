/*
 * Sets process-wide state in one pass: signal handling, standard descriptors, then two singletons
 * fed from the configuration.
 */
#include "app/ProcessSetup.h"

#include "feeds/DomainTrust.h"
#include "feeds/GrainBudget.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

void setUpProcess(const AppConfig& config)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // open takes the lowest free number, normally fd itself; closing it then would reopen the
        // gap.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    // Widened before the shift: 4096 MiB gives 4294967296 bytes, too large for 32 bits.
    GrainBudget::instance().setLimit(uint64_t(config.memoryBudgetMiB) << 20);
    DomainTrust::instance().setTrustedUsers(std::vector<uid_t>(config.trustUsers.begin(), config.trustUsers.end()));
}
