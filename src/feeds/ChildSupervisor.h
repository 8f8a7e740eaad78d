// ChildSupervisor: keeps one helper program running for a slot, on a thread of its own, so the
// parsing the helper does (hostile streams, say) never happens in the viewer's process.
//
// The child gets an argument vector (never a shell), /dev/null for stdin and stdout, a pipe for
// stderr, its own process group (a terminal's Ctrl+C reaches the viewer, which then stops it) and
// SIGKILL should the supervising thread die with the viewer. Each stderr line is echoed on the
// viewer's stderr after a prefix and the last one kept, printable, as the reason the child gives.
// A child that ends is started again after a back-off (0.25 s doubling to 8 s, back to 0.25 s after
// a run of 10 s).
//
// The destructor only asks: it returns at once, and the thread sends SIGTERM, SIGKILL after 2 s,
// reaps the child and then runs the cleanup. Threads still at work when the process ends are joined
// by a process-wide list of retired supervisors, so no child outlives the viewer and none is left a
// zombie, while the loop thread that drops a slot never waits for a child.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct ChildProgram {
    std::string executable;        // an absolute path
    std::vector<std::string> args; // after the program's name
};

class ChildSupervisor {
public:
    // linePrefix goes before each stderr line echoed ("IngestFeed: feed 2: "); cleanup runs on the
    // supervisor's thread once the last child has been reaped.
    ChildSupervisor(ChildProgram program, std::string linePrefix, std::function<void()> cleanup = {});
    ~ChildSupervisor();
    ChildSupervisor(const ChildSupervisor&) = delete;
    ChildSupervisor& operator=(const ChildSupervisor&) = delete;

    pid_t pid() const;            // the running child, 0 between runs; any thread
    uint32_t starts() const;      // children started so far
    bool running() const { return pid() != 0; }
    // The last line a child wrote on stderr or, for one that ended without a word, how it ended
    // ("gridlume-ingest killed by signal 9"); empty before either.
    std::string lastLine() const;

    // name in the directory of this process's executable, else in an absolute directory of PATH
    // (relative entries are skipped: the current directory is nobody's choice of program); empty
    // when neither has an executable file of that name.
    static std::string findProgram(const std::string& name);

    struct Shared;

private:
    std::shared_ptr<Shared> mShared;
    std::thread mThread;
};
