#include "feeds/ChildSupervisor.h"

#include "feeds/PrintableText.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds FirstBackoff{250};
constexpr milliseconds MaxBackoff{8000};
constexpr milliseconds HealthyRun{10000};  // a child that ran this long starts the back-off over
constexpr milliseconds StopDeadline{2000}; // from SIGTERM to SIGKILL
constexpr milliseconds ExitPoll{200};      // how often a child is checked where there is no pidfd
constexpr size_t MaxLineBytes = 512;       // a longer line is cut; its rest is dropped

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool executableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int pollTimeout(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, INT_MAX));
}

std::string describeEnd(const std::string& program, int status)
{
    if (WIFEXITED(status)) return program + " exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return program + " killed by signal " + std::to_string(WTERMSIG(status));
    return program + " ended";
}

// The supervisor threads whose slot has gone, still stopping their child. Joined when the process
// ends, so every child is reaped before the viewer's own exit.
class Retired {
public:
    void add(std::thread thread, std::shared_ptr<ChildSupervisor::Shared> shared);
    ~Retired();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<ChildSupervisor::Shared> shared;
    };
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

Retired& retired()
{
    static Retired list;
    return list;
}

} // namespace

struct ChildSupervisor::Shared {
    ChildProgram program;
    std::string programName;
    std::string linePrefix;
    std::function<void()> cleanup;
    int wake[2] = {-1, -1}; // written once, by the destructor
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<pid_t> pid{0};
    std::atomic<uint32_t> starts{0};
    mutable std::mutex mutex;
    std::string lastLine;

    ~Shared()
    {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void setLastLine(std::string line)
    {
        std::lock_guard lock(mutex);
        lastLine = std::move(line);
    }
};

namespace {

void Retired::add(std::thread thread, std::shared_ptr<ChildSupervisor::Shared> shared)
{
    std::lock_guard lock(mMutex);
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->shared->finished) {
            it->thread.join(); // its last act was to say so: this returns at once
            it = mEntries.erase(it);
        } else {
            ++it;
        }
    }
    mEntries.push_back({std::move(thread), std::move(shared)});
}

Retired::~Retired()
{
    for (Entry& entry : mEntries) entry.thread.join();
}

// One running child and the descriptors it is watched through.
struct Child {
    pid_t pid = 0;
    int stderrFd = -1;
    int pidFd = -1; // -1 where the kernel has none: the child is then checked every ExitPoll
};

// Starts the program; pid 0 and the reason in error when it cannot be.
Child spawn(const ChildSupervisor::Shared& s, std::string& error)
{
    Child child;
    // Everything the child needs is made here: between fork and exec it may only make system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(s.program.executable.c_str()));
    for (const std::string& arg : s.program.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string execFailed = s.programName + ": cannot be run\n";

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return child;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return child;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Killed with the thread that watches it, so a viewer that crashes leaves no publisher behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::sigaction(signal, &byDefault, nullptr);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close_range(3, ~0u, 0);
        ::execv(argv[0], argv.data());
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, execFailed.data(), execFailed.size());
        ::_exit(127);
    }
    const int forkErrno = errno;
    ::close(pipeFds[1]);
    ::close(devNull);
    if (pid < 0) {
        ::close(pipeFds[0]);
        error = std::string("cannot start ") + s.programName + ": " + std::strerror(forkErrno);
        return child;
    }
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.stderrFd = pipeFds[0];
    child.pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidFd >= 0) ::fcntl(child.pidFd, F_SETFD, FD_CLOEXEC);
    return child;
}

// The stderr lines of one child, taken as they come.
class LineReader {
public:
    LineReader(ChildSupervisor::Shared& s) : mShared(s) {}

    // Reads what is there; false once the pipe is closed.
    bool read(int fd)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                take(buffer, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (!mLine.empty()) finishLine();
            return false;
        }
    }
    bool saidAnything() const { return mLines > 0; }

private:
    void take(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                finishLine();
            } else if (mLine.size() < MaxLineBytes) {
                mLine += data[i];
            }
        }
    }
    void finishLine()
    {
        std::string line = feeds::printableText(std::move(mLine));
        mLine.clear();
        if (line.empty()) return;
        std::cerr << mShared.linePrefix << line << std::endl;
        mShared.setLastLine(std::move(line));
        ++mLines;
    }

    ChildSupervisor::Shared& mShared;
    std::string mLine;
    uint32_t mLines = 0;
};

// Watches the child until it has ended and is reaped, stopping it once asked; says how it ended
// when it said nothing itself.
void watch(ChildSupervisor::Shared& s, Child& child)
{
    LineReader lines(s);
    bool stopping = false;
    Clock::time_point killAt{};
    bool killed = false;
    int status = 0;
    for (;;) {
        if (!stopping && s.stop) {
            stopping = true;
            ::kill(child.pid, SIGTERM);
            killAt = Clock::now() + StopDeadline;
        }
        if (stopping && !killed && Clock::now() >= killAt) {
            ::kill(child.pid, SIGKILL);
            killed = true;
        }
        const pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
        if (reaped == child.pid || (reaped < 0 && errno == ECHILD)) break;

        pollfd fds[3];
        nfds_t count = 0;
        if (child.stderrFd >= 0) fds[count++] = {child.stderrFd, POLLIN, 0};
        if (child.pidFd >= 0) fds[count++] = {child.pidFd, POLLIN, 0};
        if (!stopping) fds[count++] = {s.wake[0], POLLIN, 0};
        int timeout = child.pidFd >= 0 ? -1 : int(ExitPoll.count());
        if (stopping && !killed) timeout = timeout < 0 ? pollTimeout(killAt) : std::min(timeout, pollTimeout(killAt));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (child.stderrFd >= 0 && !lines.read(child.stderrFd)) {
            ::close(child.stderrFd);
            child.stderrFd = -1;
        }
    }
    if (child.stderrFd >= 0) {
        lines.read(child.stderrFd); // what it said just before it ended
        ::close(child.stderrFd);
    }
    if (child.pidFd >= 0) ::close(child.pidFd);
    if (!lines.saidAnything()) s.setLastLine(describeEnd(s.programName, status));
}

void supervise(std::shared_ptr<ChildSupervisor::Shared> shared)
{
    ChildSupervisor::Shared& s = *shared;
    milliseconds backoff = FirstBackoff;
    while (!s.stop) {
        std::string error;
        Child child = spawn(s, error);
        if (child.pid == 0) {
            std::cerr << s.linePrefix << error << std::endl;
            s.setLastLine(error);
        } else {
            const Clock::time_point started = Clock::now();
            s.pid = child.pid;
            ++s.starts;
            watch(s, child);
            s.pid = 0;
            if (Clock::now() - started >= HealthyRun) backoff = FirstBackoff;
        }
        if (s.stop) break;
        pollfd wake{s.wake[0], POLLIN, 0};
        ::poll(&wake, 1, int(backoff.count()));
        backoff = std::min(backoff * 2, MaxBackoff);
    }
    if (s.cleanup) s.cleanup();
    s.finished = true;
}

} // namespace

ChildSupervisor::ChildSupervisor(ChildProgram program, std::string linePrefix, std::function<void()> cleanup)
    : mShared(std::make_shared<Shared>())
{
    retired(); // made before any supervisor's thread, so it is torn down after them all
    mShared->programName = baseName(program.executable);
    mShared->program = std::move(program);
    mShared->linePrefix = std::move(linePrefix);
    mShared->cleanup = std::move(cleanup);
    if (::pipe2(mShared->wake, O_CLOEXEC) != 0) {
        // Without a way to be woken the thread could not be stopped: start nothing.
        const std::string error = std::string("cannot make a pipe: ") + std::strerror(errno);
        std::cerr << mShared->linePrefix << error << std::endl;
        mShared->setLastLine(error);
        if (mShared->cleanup) mShared->cleanup();
        mShared->finished = true;
        return;
    }
    mThread = std::thread(supervise, mShared);
}

ChildSupervisor::~ChildSupervisor()
{
    if (!mThread.joinable()) return;
    mShared->stop = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(mShared->wake[1], &byte, 1);
    retired().add(std::move(mThread), mShared);
}

pid_t ChildSupervisor::pid() const { return mShared->pid; }
uint32_t ChildSupervisor::starts() const { return mShared->starts; }

std::string ChildSupervisor::lastLine() const
{
    std::lock_guard lock(mShared->mutex);
    return mShared->lastLine;
}

std::string ChildSupervisor::findProgram(const std::string& name)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, size_t(n));
        dir.erase(dir.rfind('/') + 1);
        if (executableFile(dir + name)) return dir + name;
    }
    const char* path = std::getenv("PATH");
    std::string entries = path != nullptr ? path : "";
    size_t at = 0;
    while (at <= entries.size()) {
        size_t end = entries.find(':', at);
        if (end == std::string::npos) end = entries.size();
        const std::string dir = entries.substr(at, end - at);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
            if (executableFile(candidate)) return candidate;
        }
        at = end + 1;
    }
    return {};
}
