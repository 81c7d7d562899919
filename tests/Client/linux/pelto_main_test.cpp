// The console program in a child process: its block-buffered output still reaches a pipe
// while it runs; SIGINT, SIGQUIT, SIGTERM and SIGHUP end it with status 0 once no index
// query is under way, with every line up to the last of the teardown written; stop signals
// on any thread while clients come and go; the exit status of each way the client ends; the
// profile it runs with; its command line; and the program itself, which keeps a stop that
// comes while it starts, ends at once while a query it abandoned still waits on the
// resolver, and in an AddressSanitizer build still checks for leaks at its end.
#include "pelto_main.h"

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "ChildProcess.h"
#include "ClientTestSettings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

namespace {

// A settings path that is a FIFO with no writer is no settings file: the program says so
// and ends at once. (Opened to be read the ordinary way, it would wait for a writer for
// ever; the bound below then fails the test, and the child is killed.)
TEST(ConsoleCommandLine, ASettingsPathThatIsAFifoEndsTheProgramAtOnce)
{
    TempDir dir;
    std::string fifo = dir.path() + "/pelto.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ConsoleChild child({"pelto", fifo});
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(child.waitForOutput("cannot read settings file " + fifo + ": not a regular file",
                                    3000))
        << child.seen();
    EXPECT_EQ(child.waitExit(3000), 1) << child.seen();
}

// The console program itself, started as a shell starts it: `setUp` runs in the child
// before the exec (dispositions, mask, environment). Its standard output and error go to
// the pipe whose reading end is put in *out. Returns its process id, or -1.
pid_t startConsoleProgram(const std::vector<std::string>& args,
                          const std::function<void()>& setUp, int* out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        // No core file from a row that SIGQUIT ends.
        rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setUp();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PELTO_PROGRAM));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PELTO_PROGRAM, argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

// How the program ended once its output closed: its exit status, 128 + the signal that
// ended it, or -1 when it was still running after timeoutMs (it is then killed).
int waitForTheEnd(pid_t pid, int out, long timeoutMs, std::string* seen)
{
    bool timedOut = ReadChildOutput(out, pid, timeoutMs, seen);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timedOut)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A stop that comes while the program starts, before its handler is in place, is kept for
// the client: the program ends with status 0 and its whole teardown, as for a later stop.
// That holds for a program started with the signal at its default (which would end it at
// once) and with it ignored, as a shell starts a script's background job (the stop would
// be lost, and the program run on). The stop is raised by a shim preloaded into the
// program, exactly at the moment of each row: as the settings file is opened to be read,
// and as the first stop handler is about to be installed.
TEST(ConsoleEarlyStop, AStopBeforeTheHandlersIsKept)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings("groupname=g\nusername=u\n"
                                                                  "passwd=p\n"));
    struct Case {
        int signo;
        bool ignoredAtStart;
        std::string at;  // STOP_SHIM_AT
    };
    std::vector<Case> cases;
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        for (bool ignored : {false, true})
            cases.push_back({signo, ignored, "open:" + path});
    }
    cases.push_back({SIGINT, false, "handler"});
    cases.push_back({SIGINT, true, "handler"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.ignoredAtStart ? ", ignored" : "") +
                     " at " + c.at);
        int out = -1;
        pid_t pid = startConsoleProgram(
            {path},
            [&c] {
                signal(c.signo, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
                setenv("STOP_SHIM_SIGNAL", std::to_string(c.signo).c_str(), 1);
                setenv("STOP_SHIM_AT", c.at.c_str(), 1);
                setenv("LD_PRELOAD", STOP_SIGNAL_SHIM, 1);
                // The shim comes before the sanitizer runtime in the sanitizer tree.
                const char* asan = getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS",
                       (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
            },
            &out);
        ASSERT_GT(pid, 0);
        std::string seen;
        // A kept stop ends the program within a pass of its loop; the bound is for a
        // sanitizer build on a busy machine.
        EXPECT_EQ(waitForTheEnd(pid, out, 10000, &seen), 0) << seen;
        EXPECT_NE(seen.find("Out destruction of EventHandler\n"), std::string::npos) << seen;
    }
}

// The stop signals are held back only until their handler is in place: the client runs
// with the mask the program was started with, and so do the commands it starts.
TEST(ConsoleEarlyStop, TheClientRunsWithTheMaskTheProgramWasStartedWith)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings("groupname=g\nusername=u\n"
                                                                  "passwd=p\n"));
    int out = -1;
    pid_t pid = startConsoleProgram(
        {path},
        [] {
            sigset_t startedWith;
            sigemptyset(&startedWith);
            sigaddset(&startedWith, SIGUSR2);
            sigprocmask(SIG_SETMASK, &startedWith, nullptr);
        },
        &out);
    ASSERT_GT(pid, 0);
    // The client exists once the program holds its first socket (the client's UDP socket).
    std::string proc = "/proc/" + std::to_string(pid);
    bool running = false;
    for (int i = 0; i < 1000 && !running; ++i) {
        if (DIR* fds = opendir((proc + "/fd").c_str())) {
            while (dirent* e = readdir(fds)) {
                char target[64] = {0};
                std::string link = proc + "/fd/" + e->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                    strncmp(target, "socket:", 7) == 0)
                    running = true;
            }
            closedir(fds);
        }
        if (!running)
            usleep(10000);
    }
    ASSERT_TRUE(running) << "no socket after 10 s";
    // SigBlk of the main thread: the thread that runs the client's loop and starts its
    // commands, which inherit its mask. A sanitizer runtime blocks everything for a moment
    // now and then (while it starts a thread), so the mask is read until it is the one the
    // program was started with, or 10 s have passed.
    char startedWith[17];
    snprintf(startedWith, sizeof startedWith, "%016llx", 1ull << (SIGUSR2 - 1));
    std::string blocked;
    for (int i = 0; i < 1000 && blocked != startedWith; ++i) {
        std::ifstream status(proc + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0)
                blocked = line.substr(line.find_first_not_of(" \t", 7));
        }
        if (blocked != startedWith)
            usleep(10000);
    }
    EXPECT_EQ(blocked, startedWith);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string seen;
    EXPECT_EQ(waitForTheEnd(pid, out, 10000, &seen), 0) << seen;
}

// A socket on 127.0.0.1 of the child's own namespace; -1 when it cannot be made.
int localSocket(int type, unsigned short port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The program ends while the query it abandoned still waits on the resolver: the index
// reply names the registration server by a name whose look-up is never answered, and the
// stop comes while the hand-back looks it up. Nothing can cut that look-up short and
// nothing waits for it; the program still ends at once with status 0, and what its exit
// destroys is never touched by the thread left behind (the ThreadSanitizer tree reports
// any such touch, and the program then ends with its status instead).
//
//     child process, network and mount namespace of its own, lo only:
//       pelto --TCP--> 127.0.0.1:80  index stand-in: one reply naming srv-silent.test
//             --UDP--> 127.0.0.1:53  resolver stand-in: reads nothing, answers nothing
TEST(ConsoleExit, EndsAtOnceWhileItsQueryStillLooksUpTheServerName)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    TempDir dir;
    std::string path = dir.write("pelto.conf", ClientTestSettings("groupname=g\nusername=u\n"
                                                                  "passwd=p\n"));
    std::string failure = RunInChild(
        [&]() -> std::string {
            std::string err = EnterSilentNetwork(dir.path());
            if (!err.empty())
                return err;
            int resolver = localSocket(SOCK_DGRAM, 53);
            int index = localSocket(SOCK_STREAM, 80);
            if (resolver < 0 || index < 0)
                return std::string("stand-ins: ") + strerror(errno);
            int out = -1;
            pid_t pid = startConsoleProgram({path}, [] {}, &out);
            if (pid <= 0)
                return "the program did not start";
            std::string why;
            // Bounds for a sanitizer build on a busy machine.
            int conn = readable(index, 15000) ? accept4(index, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (conn < 0) {
                why = "the index stand-in got no connection";
            } else {
                std::string request;
                char buf[512];
                while (request.find("\n\n") == std::string::npos && readable(conn, 10000)) {
                    ssize_t n = read(conn, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<size_t>(n));
                }
                const std::string reply = "HTTP/1.0 200 OK\r\n\r\nx;00;srv-silent.test;1800;\n";
                if (write(conn, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    why = "the reply could not be sent";
                close(conn);
            }
            // The hand-back's look-up stands at the resolver, unanswered.
            std::string query;
            if (why.empty()) {
                char buf[512];
                ssize_t n = readable(resolver, 15000) ? recv(resolver, buf, sizeof buf, MSG_PEEK) : -1;
                if (n > 0)
                    query.assign(buf, static_cast<size_t>(n));
                if (query.find("srv-silent") == std::string::npos)
                    why = "the server name was never looked up";
            }
            kill(pid, SIGINT);
            std::string seen;
            int status = waitForTheEnd(pid, out, 10000, &seen);
            close(resolver);
            close(index);
            if (!why.empty())
                return why + "\n" + seen;
            if (status != 0 || seen.find("ThreadSanitizer") != std::string::npos)
                return "exit status " + std::to_string(status) + "\n" + seen;
            if (seen.find("Out destruction of EventHandler\n") == std::string::npos)
                return "no teardown line\n" + seen;
            // The stop came after the reply was parsed, and before any hand-back.
            if (seen.find("Result code from index server: 00, new server address:srv-silent.test:1800") ==
                    std::string::npos ||
                seen.find("IndexServerContactResult") != std::string::npos)
                return "not stopped in the hand-back's look-up\n" + seen;
            return "";
        },
        90);
    EXPECT_EQ(failure, "");
}

// The program ends through _exit, which skips the leak check that exit() runs in an
// AddressSanitizer build; the program runs that check itself before it ends. A shim
// preloaded into it forgets one block before main: the check reports it and the program
// then ends with the sanitizer's status, after the program's own output; without the shim
// the same run ends with 0 and no report.
TEST(ConsoleExit, AnAddressSanitizerBuildStillChecksForLeaksAtTheEnd)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only an AddressSanitizer build checks for leaks";
#else
    for (bool leaking : {false, true}) {
        SCOPED_TRACE(leaking ? "a block forgotten before main" : "no leak");
        int out = -1;
        pid_t pid = startConsoleProgram(
            {"--help"},
            [leaking] {
                const char* before = getenv("ASAN_OPTIONS");
                std::string asan = std::string(before ? before : "") + ":detect_leaks=1";
                if (leaking) {
                    setenv("EXIT_SHIM", "leak", 1);
                    setenv("LD_PRELOAD", EXIT_SHIM, 1);
                    // The shim comes before the sanitizer runtime.
                    asan += ":verify_asan_link_order=0";
                }
                setenv("ASAN_OPTIONS", asan.c_str(), 1);
            },
            &out);
        ASSERT_GT(pid, 0);
        std::string seen;
        const int status = waitForTheEnd(pid, out, 20000, &seen);
        EXPECT_NE(seen.find("--help"), std::string::npos) << seen;
        if (leaking) {
            EXPECT_NE(status, 0) << seen;
            EXPECT_NE(seen.find("LeakSanitizer: detected memory leaks"), std::string::npos) << seen;
            EXPECT_NE(seen.find("4096 byte(s) leaked"), std::string::npos) << seen;
        } else {
            EXPECT_EQ(status, 0) << seen;
            EXPECT_EQ(seen.find("LeakSanitizer"), std::string::npos) << seen;
        }
    }
#endif
}

}  // namespace
