// A program run as a child of the test: its standard output and error collected through pipes,
// its end waited for with a deadline, and killed if the test ends first. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Polls cond every `every` until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // argv[0] is a path or a name looked up in PATH; cwd empty keeps the test's. display: nothing
    // leaves the child the test's DISPLAY and WAYLAND_DISPLAY; a value takes WAYLAND_DISPLAY away
    // and sets DISPLAY to it, an empty one leaves the child with no display at all. extraEnv is set
    // on top of what the child inherits (a Vulkan layer, for instance).
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                          const std::optional<std::string>& display = std::nullopt, const Environment& extraEnv = {}) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
                _exit(127);
            }
            if (display) {
                unsetenv("WAYLAND_DISPLAY");
                if (display->empty()) {
                    unsetenv("DISPLAY");
                } else {
                    setenv("DISPLAY", display->c_str(), 1);
                }
            }
            for (const auto& [name, value] : extraEnv) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }

    ~ChildProcess() {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig) const { kill(m_pid, sig); }

    // What the child has written so far.
    const std::string& out() {
        pump();
        return m_outText;
    }
    const std::string& err() {
        pump();
        return m_errText;
    }

    // True once stdout holds text `occurrences` times; false at the deadline or when the child ended
    // without.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t occurrences = 1) {
        return waitUntil([&] { return count(out(), text) >= occurrences || exited(); }, timeout, PollEvery) &&
               count(out(), text) >= occurrences;
    }

    // The first line of stdout, without its newline; empty when none is complete by the deadline.
    std::string firstLine(std::chrono::milliseconds timeout) {
        waitUntil([&] { return out().find('\n') != std::string::npos || exited(); }, timeout, PollEvery);
        const size_t end = out().find('\n');
        return end == std::string::npos ? std::string() : m_outText.substr(0, end);
    }

    bool exited() {
        if (m_status) {
            return true;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            pump();
            return true;
        }
        return false;
    }

    // Exit code, or nothing when the process has not ended normally (exit, not a signal) within the
    // timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (!waitUntil([&] { return exited(); }, timeout, PollEvery)) {
            return std::nullopt;
        }
        if (!WIFEXITED(*m_status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*m_status);
    }

    static size_t count(const std::string& haystack, const std::string& needle) {
        size_t n = 0;
        for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

private:
    // Short: a tool that ends at once should not cost the test a long poll.
    static constexpr std::chrono::milliseconds PollEvery{5};

    void pump() {
        char buffer[4096];
        for (auto [fd, text] : {std::pair{m_out, &m_outText}, std::pair{m_err, &m_errText}}) {
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                text->append(buffer, static_cast<size_t>(n));
            }
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
    std::optional<int> m_status;
};

}  // namespace testsupport
