// Runs a piece of a test in a forked child process: for rules that hold once per process,
// for work inside a network namespace of the child's own (gone when the child ends) and
// for a child without a home.
#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

// Whether the test may make network namespaces (it runs as root).
inline bool CanMakeNetworkNamespaces()
{
    return geteuid() == 0;
}

// Whether a child may leave its home behind with EnterRootWithoutHome (it runs as root).
inline bool CanEnterRootWithoutHome()
{
    return geteuid() == 0;
}

// For a child only: makes the process one without a home. HOME and XDG_CONFIG_HOME go, and
// `root` (a folder of the test) becomes the root of the file system, where no user
// database names a home either; what the child writes at "/" the test then finds in
// `root`. "" when done, else what failed.
inline std::string EnterRootWithoutHome(const std::string& root)
{
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // A systemd user database would still make up a record of root, home /root.
    setenv("SYSTEMD_NSS_BYPASS_SYNTHETIC", "1", 1);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
        return "chroot " + root + ": " + strerror(errno);
    const passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir && *pw->pw_dir)
        return std::string("the user database still names the home ") + pw->pw_dir;
    return "";
}

// For a child only: moves into a mount namespace of its own and mounts there a tmpfs of
// `size` bytes ("16k") on `folder`, a small disk that goes with the child. "" when done,
// else what failed.
inline std::string MountSmallDisk(const std::string& folder, const char* size)
{
    // Private to the test, as its own folder is (a tmpfs is open to all by default).
    std::string options = std::string("mode=0700,size=") + size;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("lan-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("cannot mount: ") + strerror(errno);
    return "";
}

// Fills what is left of a small disk with the file "filler" in `folder` (64 pages at most).
inline void FillDisk(const std::string& folder)
{
    int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string page(4096, 'f');
    for (int i = 0; i < 64 && write(filler, page.data(), page.size()) > 0; ++i) {
    }
    close(filler);
}

// Reads what the child pid writes into fd until it closes its end or timeoutMs pass; a
// child still writing then is killed. Closes fd. Returns whether the time ran out.
inline bool ReadChildOutput(int fd, pid_t pid, long timeoutMs, std::string* text)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long deadline = now.tv_sec * 1000L + now.tv_nsec / 1000000L + timeoutMs;
    bool timedOut = false;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = deadline - (now.tv_sec * 1000L + now.tv_nsec / 1000000L);
        if (left <= 0) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return timedOut;
}

// Runs `body` in a child and returns the text it produced. The child's standard output is
// left alone; only the returned text crosses back. A child that does not end normally
// within `seconds` is killed and the test fails.
inline std::string RunInChild(const std::function<std::string()>& body, int seconds = 30)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return "";
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        fflush(stdout);
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(3);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    bool timedOut = ReadChildOutput(fds[0], pid, seconds * 1000L, &result);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(timedOut) << "child process timed out";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child process failed, status " << status;
    return result;
}

// For a child only: moves into a network and mount namespace of its own, which holds only
// lo, up, and whose resolver is 127.0.0.1:53 (/etc/resolv.conf and /etc/nsswitch.conf
// bind-mounted from files made in `dir`). A stand-in of the test's there that never
// answers holds a look-up for the longest time-out the resolver takes, 30 s, tried once.
// "" when done, else what failed.
inline std::string EnterSilentNetwork(const std::string& dir)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount private: ") + strerror(errno);
    const struct {
        const char* target;
        const char* text;
    } files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& f : files) {
        std::string path = dir + "/" + (strrchr(f.target, '/') + 1);
        std::ofstream(path) << f.text;
        if (mount(path.c_str(), f.target, nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind ") + f.target + ": " + strerror(errno);
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        close(s);
    return up ? "" : std::string("lo up: ") + strerror(errno);
}

// Runs `body` in a child that first moves into a network namespace of its own, which
// holds nothing but a loopback device that is down; the namespace ends with the child.
inline std::string RunInNewNetworkNamespace(const std::function<std::string()>& body, int seconds = 30)
{
    return RunInChild(
        [&body]() -> std::string {
            if (unshare(CLONE_NEWNET) != 0)
                return "unshare(CLONE_NEWNET) failed";
            return body();
        },
        seconds);
}

#endif
