// The console program in a child process: its block-buffered output still reaches a pipe
// while it runs; SIGINT, SIGQUIT, SIGTERM and SIGHUP end it with status 0 once no index
// query is under way, with every line up to the last of the teardown written; stop signals
// on any thread while clients come and go; the exit status of each way the client ends; the
// profile it runs with; and its command line.
#include "pelto_main.h"

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "ChildProcess.h"
#include "ClientTestSettings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The console program forked from this test, its standard output and error on a pipe.
class ConsoleChild {
public:
    explicit ConsoleChild(std::vector<std::string> args) : m_pid(-1), m_out(-1)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            int status = console_main(static_cast<int>(args.size()), argv.data());
            // What exit() would do for the real program's main; _exit keeps the test's own
            // handlers out of the child.
            fflush(stdout);
            _exit(status);
        }
        close(fds[1]);
        m_out = fds[0];
    }
    ~ConsoleChild()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }

    pid_t pid() const { return m_pid; }

    // Reads output until `text` has appeared; false after timeoutMs.
    bool waitForOutput(const std::string& text, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_seen.find(text) == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0)
                return false;
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return false;
            m_seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // The exit status, or -1 when the child has not exited after timeoutMs.
    int waitExit(int timeoutMs)
    {
        for (int waited = 0; waited <= timeoutMs; waited += 5) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    const std::string& seen() const { return m_seen; }

private:
    pid_t m_pid;
    int m_out;
    bool m_reaped = false;
    std::string m_seen;
};

class SignalStop : public ::testing::TestWithParam<int> {};

TEST_P(SignalStop, ExitsZeroWithEveryLineWritten)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings("groupname=g\nusername=u\n"
                                                                  "passwd=p\n"));
    ConsoleChild child({"pelto", path});
    ASSERT_GT(child.pid(), 0);
    // The first index query has handed back (nothing answers on loopback port 80); the line
    // arrives while the client runs, so the loop flushes its buffered output.
    ASSERT_TRUE(child.waitForOutput("IndexServerContactResult", 15000)) << child.seen();
    // The loop ends after its pass; the bound only keeps a hung child from hanging the
    // test (a sanitizer build on a busy machine needs more than a pass).
    ASSERT_EQ(kill(child.pid(), GetParam()), 0);
    EXPECT_EQ(child.waitExit(10000), 0);
    // The teardown's last line: nothing buffered was lost at the exit.
    EXPECT_TRUE(child.waitForOutput("Out destruction of EventHandler\n", 1000)) << child.seen();
}

INSTANTIATE_TEST_SUITE_P(SigintSigquitSigtermSighup, SignalStop,
                         ::testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP));

// What a script reads: 0 only after a stop by a signal; each status that ends the loop by
// itself has an exit status of its own, also when a signal came with it.
TEST(ConsoleExitStatus, EachEndingHasItsOwnStatus)
{
    struct Case {
        int finalStatus;
        bool bySignal;
        int exitStatus;
    } const cases[] = {
        {SVRQUIT_STATUS, true, 0},        {ONLINE_STATUS, true, 0},
        {LOGINING_STATUS, true, 0},       {IDLE_STATUS, true, 0},
        {AUTHFAIL_STATUS, false, 3},      {TAPFAIL_STATUS, false, 5},
        {LOGINELSEWHERE_STATUS, false, 6}, {ADMINKICK_STATUS, false, 7},
        {AUTHFAIL_STATUS, true, 3},       {ADMINKICK_STATUS, true, 7},
        {ONLINE_STATUS, false, 1},        {SVRQUIT_STATUS, false, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConsoleExitStatus(c.finalStatus, c.bySignal), c.exitStatus)
            << c.finalStatus << " " << c.bySignal;
    }
}

// What the running client's profile was, as the handler below copied it: "group/user/passwd".
char profileSeen[256];
std::atomic<bool> profileCopied{false};

void appendText(char*& at, const char* end, const char* text)
{
    while (*text && at < end)
        *at++ = *text++;
}

// SIGUSR1, sent to the thread that runs pelto_main: pStunClient and the client's settings are
// read on the thread that writes them, so the reading needs no lock. A signal handler: it
// copies into a fixed buffer and allocates nothing.
void copyProfile(int)
{
    CStunClient* client = pStunClient;
    if (client == nullptr || profileCopied.load())
        return;
    CClientConfigFile* settings = client->GetConfigFile();
    char* at = profileSeen;
    const char* end = profileSeen + sizeof profileSeen - 1;
    appendText(at, end, settings->getGroupName());
    appendText(at, end, "/");
    appendText(at, end, settings->getUserName());
    appendText(at, end, "/");
    appendText(at, end, settings->getPassWord());
    *at = '\0';
    profileCopied.store(true);
}

// The client pelto_main builds takes the caller's profile only when told to; without one
// its profile is empty, whatever the settings file holds.
TEST(ConsoleProfile, WithAndWithoutTheCallersProfile)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings("groupname=fileg\n"
                                                                  "username=fileu\n"
                                                                  "passwd=filep\n"));
    struct Case {
        bool withProfile;
        const char* profile;  // group/user/passwd of the client built
    } const cases[] = {
        {true, "g/u/p"},
        {false, "//"},
    };
    for (const Case& c : cases) {
        std::string out = RunInChild(
            [&path, &c]() -> std::string {
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, STDOUT_FILENO);
                close(devnull);
                struct sigaction action;
                memset(&action, 0, sizeof action);
                action.sa_handler = copyProfile;
                sigemptyset(&action.sa_mask);
                action.sa_flags = SA_RESTART;
                sigaction(SIGUSR1, &action, nullptr);
                const pthread_t console = pthread_self();
                std::thread watcher([console] {
                    for (int i = 0; i < 2000 && !profileCopied.load(); ++i) {
                        pthread_kill(console, SIGUSR1);
                        usleep(5000);
                    }
                    // Stops the client, through the program's own handler.
                    raise(SIGINT);
                });
                pelto_main(c.withProfile, "g", "u", "p", path.c_str());
                watcher.join();
                return profileCopied.load() ? profileSeen : "no client";
            },
            60);
        EXPECT_EQ(out, c.profile) << c.withProfile;
    }
}

// Sends `signo` to every thread of this process (the index-query thread among them).
void signalEveryThread(int signo)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            syscall(SYS_tgkill, getpid(), atoi(entry->d_name), signo);
    }
    closedir(tasks);
}

// Stop signals arrive all the time, on every thread, while clients are built, run and torn
// down one after another: none of them crashes the process (a sanitizer build sees any use
// of a deleted client), and each client is still stopped by one.
TEST(ConsoleSignals, SignalsOnEveryThreadWhileClientsComeAndGo)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings());
    std::string out = RunInChild(
        [&path]() -> std::string {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            close(devnull);
            // Installed before the first signal; each pelto_main installs the same again.
            for (int signo : {SIGINT, SIGQUIT, SIGTERM})
                signal(signo, sig_proc);
            std::atomic<bool> done(false);
            std::thread signaller([&done] {
                const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
                for (unsigned n = 0; !done.load() && n < 1000000; ++n) {
                    signalEveryThread(signals[n % 3]);
                    usleep(50 + n % 5 * 50);
                }
            });
            const int runs = 40;
            int stopped = 0;
            for (int i = 0; i < runs; ++i)
                stopped += pelto_main(true, "g", "u", "p", path.c_str()) == 0;
            done.store(true);
            signaller.join();
            return "stopped " + std::to_string(stopped) + " of " + std::to_string(runs);
        },
        120);
    EXPECT_EQ(out, "stopped 40 of 40");
}

TEST(ConsoleCommandLine, HelpBadArgumentsAndMissingFile)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    } const cases[] = {
        {{"pelto", "--help"}, 0, "Usage:"},
        {{"pelto"}, 2, ""},
        {{"pelto", "--bogus"}, 2, ""},
        {{"pelto", "a", "b", "c"}, 2, ""},
        {{"pelto", "/nonexistent-dir/pelto.conf"}, 1, "No such file or directory"},
    };
    for (const Case& c : cases) {
        ConsoleChild child(c.args);
        ASSERT_GT(child.pid(), 0);
        if (*c.output) {
            EXPECT_TRUE(child.waitForOutput(c.output, 5000)) << c.args.size();
        }
        EXPECT_EQ(child.waitExit(5000), c.status) << c.args.back();
    }
}

// A settings file that is no file, or that leaves the login empty, ends the program at once
// with the reason: a client on it would only ask the index for an empty login for ever. The
// keys are read as the configuration tool reads them (any case, blanks around "=", the
// first line of a key, "#" lines skipped).
TEST(ConsoleCommandLine, AnUnusableSettingsFileEndsTheProgramWithTheReason)
{
    TempDir dir;
    struct Case {
        std::string path;
        const char* reason;
    } const cases[] = {
        {dir.path(), "Is a directory"},
        {"/dev/null", "not a regular file"},
        {dir.write("empty.conf", ""), "has no value for: groupname, username, passwd"},
        {dir.write("nopass.conf", ClientTestSettings("GROUPNAME = g\nusername=u\n"
                                                      "#passwd=p\n passwd=p\n")),
         "has no value for: passwd"},
        {dir.write("emptyuser.conf", "groupname=g\nusername=\nusername=u\npasswd=p\n"),
         "has no value for: username"},
    };
    for (const Case& c : cases) {
        ConsoleChild child({"pelto", c.path});
        ASSERT_GT(child.pid(), 0);
        EXPECT_TRUE(child.waitForOutput(c.reason, 3000)) << c.path << ": " << child.seen();
        EXPECT_EQ(child.waitExit(3000), 1) << c.path;
        EXPECT_NE(child.seen().find(c.path), std::string::npos) << child.seen();
    }
}

}  // namespace
