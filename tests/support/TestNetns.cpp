// Network namespaces for tests; see TestNetns.h.
#include "TestNetns.h"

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

namespace {

long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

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
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    long deadline = monotonicMs() + timeoutMs;
    for (;;) {
        long left = deadline - monotonicMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetnsTestsPossible()
{
    return geteuid() == 0 && access("/dev/net/tun", F_OK) == 0 &&
           RunCommand({"ip", "-V"}) == 0;
}

TestNetns::TestNetns(const std::string& tag) : m_ok(false), m_savedNs(-1)
{
    static int counter = 0;
    char name[64];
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
    if (!m_ok || m_savedNs >= 0)
        return m_savedNs >= 0;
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
