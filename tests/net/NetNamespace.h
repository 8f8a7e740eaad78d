// Runs a test's body inside a network namespace of its own, so it may send multicast without any of
// it leaving the machine's real interfaces. The test program re-executes itself under
// `unshare -rn` (a user namespace too, so no root is needed) with a filter naming just that test;
// inside, loopback is brought up and given a route for the multicast range.
//
//   TEST(Suite, Multicast) {
//       if (insideNetNamespace()) { ...the body, sending only on lo...; return; }
//       runInNetNamespace("Suite.Multicast");   // skips when namespaces are not allowed here
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline constexpr const char* NetNamespaceMark = "GRIDLUME_TEST_IN_NETNS";

inline bool insideNetNamespace()
{
    static const bool inside = [] {
        if (std::getenv(NetNamespaceMark) == nullptr) return false;
        // Fixed commands of our own: loopback up and every group routed to it.
        return std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") == 0;
    }();
    if (std::getenv(NetNamespaceMark) != nullptr && !inside) ADD_FAILURE() << "could not set up lo in the namespace";
    return inside;
}

inline int runCommand(const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the named test (Suite.Name) in a fresh network namespace and fails when it fails there.
inline void runInNetNamespace(const std::string& testName)
{
    if (runCommand({"sh", "-c", "unshare -rn ip link set lo up 2>/dev/null"}) != 0)
        GTEST_SKIP() << "network namespaces are not allowed here (unshare -rn failed): multicast not tested";
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const std::string mark = std::string(NetNamespaceMark) + "=1";
    const int status = runCommand({"unshare", "-rn", "env", mark, std::string(self, size_t(n)),
                                   "--gtest_filter=" + testName, "--gtest_brief=1"});
    EXPECT_EQ(status, 0) << testName << " failed inside its network namespace (its output is above)";
}
