// Network namespaces for tests; see TestNetns.h.
#include "TestNetns.h"

#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int RunCommand(const std::vector<std::string>& argv, std::string* out, int timeoutMs)
{
    if (argv.empty())
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The child's standard output goes into the pipe; O_CLOEXEC closes both original pipe ends
        // at exec, and standard error is discarded.
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exit status 127 when exec fails, so a missing program returns 127 rather than -1.
        _exit(127);
    }
    // The parent drops its write end so that the read end can reach end of file once the child
    // closes its copy.
    close(fds[1]);
    std::string text;
    ReadChildOutput(fds[0], pid, timeoutMs, &text);
    int status = 0;
    // Retries only on EINTR, so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out)
        *out = text;
    // A child ended by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetnsTestsPossible()
{
    // Short-circuits: "ip -V" runs only when root and /dev/net/tun are present.
    return geteuid() == 0 && access("/dev/net/tun", F_OK) == 0 &&
           RunCommand({"ip", "-V"}) == 0;
}

TestNetns::TestNetns(const std::string& tag) : m_ok(false), m_savedNs(-1)
{
    static int counter = 0;
    char name[64];
    // The pid and the counter keep names distinct across processes and objects, e.g.
    // "lanw-dns-4242-1" for the first with tag "dns".
    snprintf(name, sizeof name, "lanw-%s-%d-%d", tag.c_str(), static_cast<int>(getpid()), ++counter);
    m_name = name;
    m_ok = RunCommand({"ip", "netns", "add", m_name}) == 0;
    if (m_ok)
        exec({"ip", "link", "set", "lo", "up"});
}

TestNetns::~TestNetns()
{
    leave();
    if (m_ok)
        RunCommand({"ip", "netns", "del", m_name});
}

bool TestNetns::enter()
{
    // Entering twice is a no-op that returns true; a failed construction returns false.
    if (!m_ok || m_savedNs >= 0)
        return m_savedNs >= 0;
    // The thread's current namespace is kept open so that leave() can return to it.
    m_savedNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string path = "/run/netns/" + m_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_savedNs < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0)
            close(fd);
        if (m_savedNs >= 0)
            close(m_savedNs);
        m_savedNs = -1;
        return false;
    }
    close(fd);
    return true;
}

void TestNetns::leave()
{
    if (m_savedNs < 0)
        return;
    setns(m_savedNs, CLONE_NEWNET);
    close(m_savedNs);
    m_savedNs = -1;
}

int TestNetns::exec(const std::vector<std::string>& argv, std::string* out)
{
    std::vector<std::string> full = {"ip", "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, out);
}
