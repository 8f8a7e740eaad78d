// ChildProcess: a program the test starts, its output collected, every wait with a deadline, and
// the process killed when the test lets go of it.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A child process with its standard output and error on non-blocking pipes. argv[0] is a path,
// or a name looked up in PATH.
class ChildProcess {
    using Clock = std::chrono::steady_clock;

public:
    explicit ChildProcess(const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        mOut = out[0];
        mErr = err[0];
        ::fcntl(mOut, F_SETFL, O_NONBLOCK);
        ::fcntl(mErr, F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess()
    {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) ::close(mOut);
        if (mErr >= 0) ::close(mErr);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status, or -1 when the process is still running at the deadline (or died of a signal).
    int wait(int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!mExited && Clock::now() < deadline) {
            drain();
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mExited = true;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        drain();
        return mExited ? mStatus : -1;
    }

    // Waits until standard output holds a full line and returns it (empty at the deadline).
    std::string firstLine(int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            drain();
            if (const size_t end = mStdout.find('\n'); end != std::string::npos) return mStdout.substr(0, end);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }

    // Waits until standard output holds `text` (false at the deadline or once the process ended).
    bool waitForOutput(const std::string& text, int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            drain();
            if (mStdout.find(text) != std::string::npos) return true;
            int status = 0;
            if (!mExited && ::waitpid(mPid, &status, WNOHANG) == mPid) {
                mExited = true;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (mExited) {
                drain();
                return mStdout.find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void signal(int sig) { ::kill(mPid, sig); }
    const std::string& out() const { return mStdout; }
    const std::string& err() const { return mStderr; }

private:
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(mOut, buffer, sizeof(buffer))) > 0) mStdout.append(buffer, size_t(n));
        while ((n = ::read(mErr, buffer, sizeof(buffer))) > 0) mStderr.append(buffer, size_t(n));
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
    bool mExited = false;
    int mStatus = -1;
    std::string mStdout;
    std::string mStderr;
};
