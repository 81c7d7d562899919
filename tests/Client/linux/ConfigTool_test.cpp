// The console configuration tool as a person meets it: answered on a terminal (a
// pseudo-terminal: the password does not show, the echo is back on every way out, and
// nothing half typed is left for the shell), answered through a pipe, and the settings file it writes: every other line of an existing
// file kept, a failed write leaving the old file as it was.
#include "ConfigTool.h"
#include "pelto_main.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kDigestOfSecret = "5ebe2294ecd0e0f08eab7690d2a6ee69";  // MD5("secret")
const std::string kNotice =
    "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\n";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct stat lstatOf(const std::string& path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    lstat(path.c_str(), &st);
    return st;
}

// Runs the tool with `answers` on a pipe as its input; returns its result, with the
// prompts it printed in `prompts`.
int answerThroughPipe(const std::string& path, const std::string& answers, std::string* prompts)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
        return -1;
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char* outText = nullptr;
    size_t outLen = 0;
    FILE* out = open_memstream(&outText, &outLen);
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    int result = ConfigByManual(p.data(), in, out);
    fclose(in);
    fclose(out);
    if (prompts)
        *prompts = std::string(outText, outLen);
    free(outText);
    return result;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// "pelto --config PATH" on a pseudo-terminal of its own, the way a person runs it from a
// shell: a session on the terminal whose leader stands for the shell, with the program as
// a job in the foreground, in a process group of its own (a stop from the terminal stops
// it; the kernel would drop a stop signal to a process group without a shell, an orphaned
// one). What the program prints comes back on the terminal, and what is typed is echoed
// there unless the program turned the echo off. The test keeps the terminal's other side
// open, to read its settings at any moment, and continues a stopped job itself, as `fg`
// does.
class TerminalSession {
public:
    // asUser: the user id the program runs as (-1: this test's own). withShell false: the
    // program leads the session itself, with no shell that could continue it (as under
    // `ssh -t host pelto ...`), so the system does not stop it. program: the console
    // program to run, started as a shell starts it; null: this test's own copy of its code.
    // fileSizeLimit: the program's limit in bytes (`ulimit -f`).
    explicit TerminalSession(const std::string& path, int asUser = -1, bool withShell = true,
                             const char* program = nullptr,
                             rlim_t fileSizeLimit = RLIM_INFINITY)
        : m_fileSizeLimit(fileSizeLimit), m_program(program)
    {
        int job[2];
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0 || pipe(job) != 0)
            return;
        fflush(stdout);
        m_leader = fork();
        if (m_leader == 0) {
            close(m_master);
            close(job[0]);
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            if (!withShell)
                runProgram(path, asUser);
            // The shell hands the terminal to its job.
            signal(SIGTTOU, SIG_IGN);
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                tcsetpgrp(m_slave, getpid());
                signal(SIGTTOU, SIG_DFL);
                runProgram(path, asUser);
            }
            setpgid(pid, pid);
            if (write(job[1], &pid, sizeof pid) != sizeof pid)
                _exit(98);
            close(job[1]);
            // Stops are the test's to see; only the job's end ends the shell.
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        close(job[1]);
        if (!withShell)
            m_pid = m_leader;
        else if (m_leader < 0 || read(job[0], &m_pid, sizeof m_pid) != sizeof m_pid)
            m_pid = -1;
        close(job[0]);
    }
    ~TerminalSession()
    {
        if (m_leader > 0 && !m_reaped) {
            // The job first: the shell's end would hang the terminal up on it.
            if (m_pid > 0)
                kill(m_pid, SIGKILL);
            kill(m_leader, SIGKILL);
            waitpid(m_leader, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
        if (m_slave >= 0)
            close(m_slave);
    }

    bool started() const { return m_pid > 0; }
    // The program's process.
    pid_t pid() const { return m_pid; }

    void type(const std::string& keys)
    {
        ASSERT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads what the terminal shows until `text` has appeared after what an earlier wait
    // found; false after 10 s.
    bool waitFor(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t at = m_shown.find(text, m_mark);
            if (at != std::string::npos) {
                m_mark = at + text.size();
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !readSome(left))
                return false;
        }
    }

    // Whether the terminal echoes what is typed now.
    bool echoes() const
    {
        termios t;
        return tcgetattr(m_slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

    // What a shell does when its job stops: its own settings, with the echo on, are put in
    // place.
    void echoAsTheShellDoes()
    {
        termios t;
        if (tcgetattr(m_slave, &t) == 0) {
            t.c_lflag |= ECHO;
            tcsetattr(m_slave, TCSANOW, &t);
        }
    }

    // Whether the terminal stops echoing within 10 s.
    bool waitEchoOff() const
    {
        for (int i = 0; i < 1000 && echoes(); ++i)
            usleep(10000);
        return !echoes();
    }

    // The key that stops the job in the foreground (^Z unless the terminal says otherwise).
    std::string suspendKey() const
    {
        termios t;
        return std::string(1, tcgetattr(m_slave, &t) == 0 ? static_cast<char>(t.c_cc[VSUSP])
                                                           : '\x1a');
    }

    // Whether the program is stopped within 10 s.
    bool waitStopped() const
    {
        for (int i = 0; i < 1000; ++i) {
            if (processState(m_pid) == 'T')
                return true;
            usleep(10000);
        }
        return false;
    }

    // How the program ended: its exit status, 128 + the signal that ended it, or -1 when it
    // is still running after 10 s. Whatever it printed last is read first.
    int waitExit()
    {
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (waitpid(m_leader, &status, WNOHANG) == m_leader) {
                m_reaped = true;
                while (readSome(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readSome(5);
        }
        return -1;
    }

    const std::string& shown() const { return m_shown; }

    // The line the shell that has the terminal now reads next, once the person presses
    // Enter: what was left typed before, if anything ("" when nothing was).
    std::string lineTheShellReadsNext()
    {
        type("\n");
        pollfd p = {m_slave, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return "(no line after 10 s)";
        char buf[4096];
        ssize_t n = read(m_slave, buf, sizeof buf);
        if (n <= 0)
            return "(no line: " + std::string(strerror(errno)) + ")";
        std::string line(buf, static_cast<size_t>(n));
        if (line.back() == '\n')
            line.pop_back();
        return line;
    }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p = {m_master, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_shown.append(buf, static_cast<size_t>(n));
        return true;
    }

    // The program, as the job: stdin, stdout and stderr on the terminal; no core file from
    // the row that quits it with SIGQUIT.
    [[noreturn]] void runProgram(const std::string& path, int asUser)
    {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(m_slave, fd);
        if (m_slave > STDERR_FILENO)
            close(m_slave);
        rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        rlimit size = {m_fileSizeLimit, m_fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &size);
        // As a shell starts a program: a write past the limit raises SIGXFSZ, which would
        // end it.
        signal(SIGXFSZ, SIG_DFL);
        if (asUser >= 0 && (setgid(asUser) != 0 || setuid(asUser) != 0))
            _exit(99);
        std::string program = m_program ? m_program : "pelto", option = "--config", file = path;
        char* argv[] = {&program[0], &option[0], &file[0], nullptr};
        if (m_program) {
            execv(m_program, argv);
            _exit(127);
        }
        int status = console_main(3, argv);
        fflush(stdout);
        _exit(status);
    }

    // The state letter of /proc/PID/stat ('T' stopped), or 0.
    static char processState(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
    }

    rlim_t m_fileSizeLimit;
    const char* m_program;
    int m_master = -1;
    int m_slave = -1;
    pid_t m_leader = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::string m_shown;
    size_t m_mark = 0;
};

// Answers the group and user name questions with "grp" and "alice", as typed keys, and
// waits for the password question.
bool answerUpToThePassword(TerminalSession& t)
{
    if (!t.waitFor("Your group name is ["))
        return false;
    t.type("grp\n");
    if (!t.waitFor("Your user name is ["))
        return false;
    t.type("alice\n");
    return t.waitFor("the password for the user alice is :");
}

// Types the password at its prompt and confirms: the echo is on again for the confirmation,
// the program ends well, the password never showed and the file holds its digest.
void typePasswordAndConfirm(TerminalSession& t, const std::string& path,
                            const std::string& password)
{
    t.type(password + "\n");
    ASSERT_TRUE(t.waitFor("Are you sure?[Y/N]:")) << t.shown();
    EXPECT_TRUE(t.echoes());
    t.type("y\n");
    EXPECT_EQ(t.waitExit(), 0) << t.shown();
    EXPECT_TRUE(t.echoes());
    EXPECT_EQ(t.shown().find(password), std::string::npos) << t.shown();
    char digest[34];
    encrypt_passwd(password.c_str(), digest);
    EXPECT_NE(ReadWholeFile(path).find(std::string("passwd=") + digest + "\n"), std::string::npos)
        << ReadWholeFile(path);
}

TEST(EncryptPasswd, DigestForm)
{
    char out[34];
    encrypt_passwd("secret", out);
    EXPECT_EQ(std::string(out), std::string("\x01") + kDigestOfSecret);
    encrypt_passwd("", out);
    EXPECT_EQ(std::string(out), std::string("\x01") + "d41d8cd98f00b204e9800998ecf8427e");
}

// Typed on a terminal: the group and user name show as they are typed, the password does
// not, and the echo is on again for the question that follows.
TEST(ConfigOnATerminal, PasswordIsNotEchoedAndEchoComesBack)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    TerminalSession t(path);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
    EXPECT_FALSE(t.echoes());
    typePasswordAndConfirm(t, path, "topsecret");
    EXPECT_NE(t.shown().find("[]:grp\r\n"), std::string::npos) << t.shown();
    EXPECT_NE(t.shown().find("[]:alice\r\n"), std::string::npos) << t.shown();
}

// Every way out while the password prompt waits puts the echo back: ^C, ^\, the signals
// that end a program (SIGTERM, and SIGHUP when the terminal goes), ^D (end of input, which
// a script sees as a failure). Nothing is written.
TEST(ConfigOnATerminal, EchoIsBackOnEveryWayOutOfThePasswordPrompt)
{
    struct Case {
        const char* name;
        const char* keys;  // typed while the prompt waits; null: `signo` is sent instead
        int signo;
        int ending;        // exit status, or 128 + the signal
    } const cases[] = {
        {"^C", "\x03", 0, 128 + SIGINT},
        {"^\\", "\x1c", 0, 128 + SIGQUIT},
        {"SIGTERM", nullptr, SIGTERM, 128 + SIGTERM},
        {"SIGQUIT", nullptr, SIGQUIT, 128 + SIGQUIT},
        {"SIGHUP", nullptr, SIGHUP, 128 + SIGHUP},
        {"^D", "\x04", 0, 1},
        {"^D after a few keys typed", "abc\x04\x04", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path() + "/pelto.conf";
        TerminalSession t(path);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
        EXPECT_FALSE(t.echoes());
        if (c.keys)
            t.type(c.keys);
        else
            ASSERT_EQ(kill(t.pid(), c.signo), 0);
        EXPECT_EQ(t.waitExit(), c.ending) << t.shown();
        EXPECT_TRUE(t.echoes());
        EXPECT_FALSE(exists(path));
    }
}

// ^Z at the password prompt and then `fg`: while the program is stopped the shell has a
// terminal that echoes; when it continues the echo is off again and the question is shown
// once more, so the password typed then does not show either. The same after SIGSTOP,
// which the program cannot see coming.
TEST(ConfigOnATerminal, StopAndContinueAtThePasswordPrompt)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    TerminalSession t(path);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
    for (int stop = 0; stop < 2; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        EXPECT_FALSE(t.echoes());
        t.type(t.suspendKey());
        ASSERT_TRUE(t.waitStopped()) << t.shown();
        EXPECT_TRUE(t.echoes());
        ASSERT_EQ(kill(t.pid(), SIGCONT), 0);
        ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
        EXPECT_FALSE(t.echoes());
    }
    // A stop that no handler sees, after which the shell put its own settings in place.
    ASSERT_EQ(kill(t.pid(), SIGSTOP), 0);
    ASSERT_TRUE(t.waitStopped()) << t.shown();
    t.echoAsTheShellDoes();
    ASSERT_EQ(kill(t.pid(), SIGCONT), 0);
    EXPECT_TRUE(t.waitEchoOff());
    typePasswordAndConfirm(t, path, "topsecret");
}

// ^Z where no shell could continue the program: the system does not stop it, and the
// echo, put back for a stop, goes off again at once, with the question shown again.
TEST(ConfigOnATerminal, StopThatTheSystemRefusesLeavesTheEchoOff)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    TerminalSession t(path, -1, false);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
    t.type(t.suspendKey());
    ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
    EXPECT_FALSE(t.echoes());
    typePasswordAndConfirm(t, path, "topsecret");
}

// A password half typed when a signal from elsewhere ends or stops the tool at its prompt
// is dropped with the rest of what was typed: the shell that gets the terminal reads none
// of it, so it neither echoes it nor runs it as the start of a command. (The terminal drops
// it by itself for the keys ^C, ^Z and ^\ but not for a signal sent with kill.) After a
// stop the question comes again, and the password is only what is typed then.
TEST(ConfigOnATerminal, NothingTypedAtThePasswordPromptIsLeftForTheShell)
{
    for (int signo : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP}) {
        SCOPED_TRACE(strsignal(signo));
        TempDir dir;
        std::string path = dir.path() + "/pelto.conf";
        TerminalSession t(path);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
        t.type("secr3t");
        ASSERT_EQ(kill(t.pid(), signo), 0);
        if (signo == SIGTSTP) {
            ASSERT_TRUE(t.waitStopped()) << t.shown();
            EXPECT_EQ(t.lineTheShellReadsNext(), "");
            ASSERT_EQ(kill(t.pid(), SIGCONT), 0);
            ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
            typePasswordAndConfirm(t, path, "topsecret");
        } else {
            EXPECT_EQ(t.waitExit(), 128 + signo) << t.shown();
            EXPECT_TRUE(t.echoes());
            EXPECT_EQ(t.lineTheShellReadsNext(), "");
            EXPECT_FALSE(exists(path));
        }
    }
}

// The program itself, as a person starts it: the stop signals that its main holds back
// for a client are the tool's again, so ^C at any of its questions ends it at once, with
// the echo on and nothing written.
TEST(ConfigOnATerminal, InterruptAtAnyQuestionOfTheProgramEndsItAtOnce)
{
    const char* const questions[] = {"Your group name is [", "Your user name is [",
                                     "the password for the user alice is :",
                                     "Are you sure?[Y/N]:"};
    const char* const answers[] = {"grp\n", "alice\n", "topsecret\n"};
    for (int at = 0; at < 4; ++at) {
        SCOPED_TRACE(questions[at]);
        TempDir dir;
        std::string path = dir.path() + "/pelto.conf";
        TerminalSession t(path, -1, true, PELTO_PROGRAM);
        ASSERT_TRUE(t.started());
        for (int q = 0; q < at; ++q) {
            ASSERT_TRUE(t.waitFor(questions[q])) << t.shown();
            t.type(answers[q]);
        }
        ASSERT_TRUE(t.waitFor(questions[at])) << t.shown();
        t.type("\x03");
        EXPECT_EQ(t.waitExit(), 128 + SIGINT) << t.shown();
        EXPECT_TRUE(t.echoes());
        EXPECT_FALSE(exists(path));
    }
}


// A NUL byte typed at the terminal (^@), at a question and at the password prompt: refused
// with the reason and asked again, and the value written is the one finally typed, never
// what came before the NUL.
TEST(ConfigOnATerminal, NulByteTypedIsRefused)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    TerminalSession t(path);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("Your group name is [")) << t.shown();
    t.type("g\0x\n"s);
    ASSERT_TRUE(t.waitFor("The group name must not contain a NUL byte (^@).")) << t.shown();
    ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
    t.type("\0zz\n"s);
    ASSERT_TRUE(t.waitFor("The password must not contain a NUL byte (^@).")) << t.shown();
    ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
    typePasswordAndConfirm(t, path, "secret");
    EXPECT_NE(ReadWholeFile(path).find("\ngroupname=grp\n"), std::string::npos)
        << ReadWholeFile(path);
}
// A file the person runs the tool on holds more than the profile: comments, the index
// hosts, the TAP device, keys written in other spellings. All of it stays, byte for byte
// and in its order; the profile lines the client reads are the new ones.
TEST(ConfigByManual, KeepsEveryOtherLineOfTheFile)
{
    TempDir dir;
    const std::string before =
        "# my settings\n"
        "IndexSrvHost=198.51.100.7\n"
        " groupname=not an item: it begins with a blank\n"
        "IndexSrvHost2 = backup.example\r\n"
        "GROUPNAME =  oldgroup  \n"
        "[KERNEL]\n"
        "TapInterface=tap7\n"
        "#passwd=commented out\n"
        "passwd=old1\n"
        "username=olduser\n"
        "\n"
        "PASSWD=old2\n"
        "lifeValueCheckInterval=5000";  // last line without a line feed
    std::string path = dir.write("pelto.conf", before);
    chmod(path.c_str(), 0644);
    std::string prompts;
    ASSERT_EQ(answerThroughPipe(path, "newgroup\nbob\nsecret\ny\n", &prompts), 1) << prompts;
    EXPECT_NE(prompts.find("Your group name is [oldgroup]:"), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("Your user name is [olduser]:"), std::string::npos) << prompts;
    EXPECT_EQ(ReadWholeFile(path),
              "# my settings\n"
              "IndexSrvHost=198.51.100.7\n"
              " groupname=not an item: it begins with a blank\n"
              "IndexSrvHost2 = backup.example\r\n"
              "groupname=newgroup\n"
              "[KERNEL]\n"
              "TapInterface=tap7\n"
              "#passwd=commented out\n"
              "passwd=\x01" + kDigestOfSecret + "\n"
              "username=bob\n"
              "\n"
              "lifeValueCheckInterval=5000\n"
              "UserKey1=" + std::string(kConsoleUserKey1Default) + "\n"
              "UserKey2=1800\n");
    // The mode it had, less the bits for others: it holds the password digest now.
    EXPECT_EQ(FileMode(path), 0640u);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(ConfigByManual, NewFileGetsTheSixLinesWithMode0600)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    std::string prompts;
    EXPECT_EQ(answerThroughPipe(path, "grp\nalice\nsecret\ny\n", &prompts), 1);
    EXPECT_EQ(ReadWholeFile(path),
              kNotice + "UserKey1=" + std::string(kConsoleUserKey1Default) + "\n"
              "UserKey2=1800\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=\x01" + kDigestOfSecret + "\n");
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(prompts,
              "Your group name is []:Your user name is []:the password for the user alice is :"
              "The program will write the new value to the config file:" + path + "\n"
              "Are you sure?[Y/N]:");
    // The password itself is never shown.
    EXPECT_EQ(prompts.find("secret"), std::string::npos);
}

// Answers from a file written with CR LF line ends read as the same answers: the CR is
// not part of them (nor of the password that is digested).
TEST(ConfigByManual, CrLfAnswersAreTheSameAnswers)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    std::string prompts;
    ASSERT_EQ(answerThroughPipe(path, "grp\r\nalice\r\nsecret\r\ny\r\n", &prompts), 1)
        << prompts;
    EXPECT_EQ(ReadWholeFile(path),
              kNotice + "UserKey1=" + std::string(kConsoleUserKey1Default) + "\n"
              "UserKey2=1800\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=\x01" + kDigestOfSecret + "\n");
}

// The whole password is digested, however long; the record keeps only the digest.
TEST(ConfigByManual, LongPasswordIsDigestedWhole)
{
    std::string password;
    for (int i = 0; i < 100; ++i)
        password += static_cast<char>('a' + i % 26);
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    ASSERT_EQ(answerThroughPipe(path, "g\nu\n" + password + "\ny\n", nullptr), 1);
    // MD5 of those 100 letters, worked out apart from this program.
    EXPECT_NE(ReadWholeFile(path).find("passwd=\x01" "c850e15189ee11cd8535000b8d8fd6de\n"),
              std::string::npos)
        << ReadWholeFile(path);
}

// Answers the tool cannot take are refused with the reason and asked for again; the value
// finally taken is the one written, never a cut or shifted one.
TEST(ConfigByManual, RefusedAnswersAreAskedForAgain)
{
    const std::string g32(32, 'g'), g31(31, 'g'), u20(20, 'u'), u19(19, 'u');
    // Eleven characters of three bytes each, and ten of them with one more byte: 33 and 31.
    const std::string han11 = "我们的局域网游戏小组名", han10a = "我们的局域网游戏小组a";
    struct Case {
        std::string answers;
        const char* reason;
        const char* prompt;  // shown twice: once more after the refusal
        std::string group, user;
    } const cases[] = {
        {g32 + "\n" + g31 + "\nu\nsecret\ny\n",
         "The group name must not be longer than 31 bytes.", "Your group name is", g31, "u"},
        {han11 + "\n" + han10a + "\nu\nsecret\ny\n",
         "The group name must not be longer than 31 bytes.", "Your group name is", han10a, "u"},
        {"g\n" + u20 + "\n" + u19 + "\nsecret\ny\n",
         "The user name must not be longer than 19 bytes.", "Your user name is", "g", u19},
        {"my group\ng\nu\nsecret\ny\n", "The group name must not contain blanks.",
         "Your group name is", "g", "u"},
        {"g\n\nu\nsecret\ny\n", "The user name must not be empty.", "Your user name is", "g",
         "u"},
        // The second word is not taken as the answer to the next question.
        {"g\nu\nsec ret\nsecret\ny\n", "The password must not contain blanks.",
         "the password for the user u is :", "g", "u"},
        {"g\nu\nsecret\ny es\ny\n", "The answer must not contain blanks.", "Are you sure?[Y/N]:",
         "g", "u"},
        {"g\nu\nsecret\n\ny\n", "The answer must not be empty.", "Are you sure?[Y/N]:", "g", "u"},
        // A NUL byte would end the value short: "g" for "g\0x", an empty password for "\0zz".
        {"g\0x\ng\nu\nsecret\ny\n"s, "The group name must not contain a NUL byte (^@).",
         "Your group name is", "g", "u"},
        {"g\n\0\nu\nsecret\ny\n"s, "The user name must not contain a NUL byte (^@).",
         "Your user name is", "g", "u"},
        {"g\nu\n\0zz\nsecret\ny\n"s, "The password must not contain a NUL byte (^@).",
         "the password for the user u is :", "g", "u"},
        {"g\nu\nsecret\ny\0\ny\n"s, "The answer must not contain a NUL byte (^@).",
         "Are you sure?[Y/N]:", "g", "u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir dir;
        std::string path = dir.path() + "/pelto.conf";
        std::string prompts;
        ASSERT_EQ(answerThroughPipe(path, c.answers, &prompts), 1) << prompts;
        EXPECT_EQ(count(prompts, c.reason), 1u) << prompts;
        EXPECT_EQ(count(prompts, c.prompt), 2u) << prompts;
        EXPECT_EQ(ReadWholeFile(path), kNotice + "UserKey1=" + kConsoleUserKey1Default +
                                           "\nUserKey2=1800\ngroupname=" + c.group +
                                           "\nusername=" + c.user + "\npasswd=\x01" +
                                           kDigestOfSecret + "\n");
    }
}

// Nothing is written, and the tool says so: three refused answers, "N", the end of input.
TEST(ConfigByManual, NothingWrittenIsSaid)
{
    // A declined write is the user's choice (1); a run that took no answer or lost its
    // input failed (0), so that a script sees it.
    struct Case {
        std::string answers;
        const char* said;
        int result;
    } const cases[] = {
        {"a b\n\n" + std::string(32, 'g') + "\ng\nu\nsecret\ny\n",
         "No group name taken after 3 tries: nothing written.", 0},
        {"g\nu\na b\nc d\ne f\nsecret\ny\n", "No password taken after 3 tries: nothing written.",
         0},
        {"g\nu\nsecret\nN\n", "Nothing written to ", 1},
        {"g\nu\nsecret\nno\n", "Nothing written to ", 1},
        {"g\nu\nsecret\n", "End of input: nothing written.", 0},
        {"g\nu", "End of input: nothing written.", 0},
        {"", "End of input: nothing written.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        TempDir dir;
        std::string path = dir.write("pelto.conf", "IndexSrvHost=198.51.100.7\ngroupname=old\n");
        std::string prompts;
        EXPECT_EQ(answerThroughPipe(path, c.answers, &prompts), c.result);
        EXPECT_NE(prompts.find(c.said), std::string::npos) << prompts;
        EXPECT_EQ(ReadWholeFile(path), "IndexSrvHost=198.51.100.7\ngroupname=old\n");
    }
}

// A path that cannot be written is said before the first question, so that nobody types a
// password for nothing: the program names the path and the reason, ends with a non-zero
// status, and what is at the path stays as it was. Run as a person runs it.
TEST(ConfigOnATerminal, UnwritablePathIsReportedBeforeTheFirstQuestion)
{
    TempDir dir;
    const std::string before = "# mine\nIndexSrvHost=198.51.100.7\ngroupname=old\n";
    std::string fifo = dir.path() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir.path() + "/folder.conf").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int asUser;
        const char* reason;
    } const cases[] = {
        // Under a file that is not a folder.
        {dir.write("plain", "x") + "/pelto.conf", -1, strerror(ENOTDIR)},
        {dir.path() + "/missing/pelto.conf", -1, strerror(ENOENT)},
        {dir.path() + "/folder.conf", -1, "not a regular file"},
        // Whose reading would block as well.
        {fifo, -1, "not a regular file"},
        // A file the user may read but not write, in a folder they may not write.
        {dir.write("ro/pelto.conf", before), 65534, strerror(EACCES)},
        // No file yet, in such a folder.
        {dir.path() + "/ro/new.conf", 65534, strerror(EACCES)},
        // The user's own file that they may write but not read, in such a folder: rewritten
        // in place, its old text could not be put back after a failed write.
        {dir.write("ro/writeonly.conf", before), 65534, strerror(EACCES)},
    };
    // The user of the last cases may pass through and read, not write.
    chmod(dir.path().c_str(), 0755);
    chmod((dir.path() + "/ro").c_str(), 0755);
    chmod(cases[4].path.c_str(), 0644);
    if (geteuid() == 0)
        chown(cases[6].path.c_str(), 65534, 65534);
    chmod(cases[6].path.c_str(), 0200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.asUser >= 0 && geteuid() != 0) {
            std::cout << "[ SKIPPED  ] the row run as another user needs root\n";
            continue;
        }
        TerminalSession t(c.path, c.asUser);
        ASSERT_TRUE(t.started());
        EXPECT_EQ(t.waitExit(), 1) << t.shown();
        EXPECT_NE(t.shown().find("Cannot write the config file " + c.path + ": " + c.reason),
                  std::string::npos)
            << t.shown();
        EXPECT_EQ(t.shown().find("Your group name is"), std::string::npos) << t.shown();
    }
    EXPECT_EQ(ReadWholeFile(cases[4].path), before);
    EXPECT_FALSE(exists(cases[5].path));
    if (geteuid() == 0) {
        EXPECT_EQ(ReadWholeFile(cases[6].path), before);
    }
    struct stat st;
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat((dir.path() + "/folder.conf").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/ro"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// A file the user may write in a folder they may not: the new file that would take its
// place cannot be made there, so the file itself is rewritten, and keeps its inode, owner
// and mode. A write that fails there (here beyond a file size limit, below the old file's
// length) is said as any other, and the file keeps its text.
TEST(ConfigByManual, WritableFileInAFolderThatIsNotIsRewrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as a user who may not write the folder";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        rlim_t sizeLimit;  // RLIM_INFINITY: none
    } const cases[] = {
        {"written", RLIM_INFINITY},
        {"write fails", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string before = "# mine\ngroupname=old\nIndexSrvHost=198.51.100.7\n";
        std::string path = dir.write("ro/pelto.conf", before);
        chmod(dir.path().c_str(), 0755);
        chmod((dir.path() + "/ro").c_str(), 0755);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        struct stat was;
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        std::string out = RunInChild([&]() -> std::string {
            rlimit limit = {c.sizeLimit, c.sizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                return "cannot become the user";
            std::string prompts;
            int result = answerThroughPipe(path, "g\nu\nsecret\ny\n", &prompts);
            size_t said = prompts.find("Cannot write the config file ");
            return std::to_string(result) + "|" +
                   (said == std::string::npos ? "written" : prompts.substr(said));
        });
        bool fails = c.sizeLimit != RLIM_INFINITY;
        EXPECT_EQ(out, fails ? "0|Cannot write the config file " + path + ": " + strerror(EFBIG) + "\n"
                             : "1|written");
        struct stat now;
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_uid, nobody);
        EXPECT_EQ(now.st_mode & 0777, 0640u);
        if (!fails) {
            EXPECT_EQ(ReadWholeFile(path), "# mine\ngroupname=g\nIndexSrvHost=198.51.100.7\n"
                                           "UserKey1=" + std::string(kConsoleUserKey1Default) +
                                               "\nUserKey2=1800\nusername=u\npasswd=\x01" +
                                               kDigestOfSecret + "\n");
        } else {
            EXPECT_EQ(ReadWholeFile(path), before);
        }
        EXPECT_EQ(NamesIn(dir.path() + "/ro"), std::vector<std::string>{"pelto.conf"});
    }
}

// A file with CR LF line ends: a replaced line keeps its CR LF, every other line stays byte
// for byte.
TEST(ConfigByManual, ReplacedLinesKeepTheirLineEnds)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf",
                                 "# mine\r\n"
                                 "groupname=old\r\n"
                                 "IndexSrvHost=198.51.100.7\r\n"
                                 "username=olduser\n"
                                 "passwd=x\r\n"
                                 "UserKey1=k\r\n"
                                 "UserKey2=9\r\n"
                                 "TapInterface=tap7\r");
    ASSERT_EQ(answerThroughPipe(path, "g\nu\nsecret\ny\n", nullptr), 1);
    EXPECT_EQ(ReadWholeFile(path), "# mine\r\n"
                                   "groupname=g\r\n"
                                   "IndexSrvHost=198.51.100.7\r\n"
                                   "username=u\n"
                                   "passwd=\x01" + kDigestOfSecret + "\r\n"
                                   "UserKey1=k\r\n"
                                   "UserKey2=9\r\n"
                                   "TapInterface=tap7\r");
}

// Neither a file size limit (`ulimit -f`) nor a full disk loses the settings file, whichever
// way it is written: replaced by a new file, or rewritten in place (here because it has
// another hard link). The old file is shorter than the limit and takes one page of a small
// tmpfs; the new text, with the profile lines added, is longer than the limit and needs
// two pages. (Rewritten in place, the file was cut first and then failed half-way; under
// the limit SIGXFSZ ended the tool and left the temporary file.) Each run ends with the
// reason said, the old text byte for byte, the old mode and no name added. The tool runs
// in a child, with SIGXFSZ at its default as a shell leaves it, in a mount namespace of its
// own that takes the tmpfs with it. WriteConfig, run the same way after it, fails the same
// way.
TEST(ConfigByManual, NoSizeLimitNorFullDiskLosesTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const std::string before = "# " + std::string(4000, 'x') + "\nIndexSrvHost=198.51.100.7\n";
    const rlim_t limit = 4096;
    struct Case {
        const char* what;
        bool inPlace;
        bool fullDisk;  // else past the file size limit
        int reason;
    } const cases[] = {
        {"replaced, past the size limit", false, false, EFBIG},
        {"replaced, on a full disk", false, true, ENOSPC},
        {"in place, past the size limit", true, false, EFBIG},
        {"in place, on a full disk", true, true, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string disk = dir.path() + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        std::string out = RunInChild([&]() -> std::string {
            signal(SIGXFSZ, SIG_DFL);
            std::string failed = MountSmallDisk(disk, "16k");
            if (!failed.empty())
                return failed;
            std::string path = disk + "/pelto.conf";
            {
                std::ofstream(path, std::ios::binary) << before;
            }
            // Others' bits, which a written file loses and a failed write keeps.
            chmod(path.c_str(), 0644);
            if (c.inPlace && link(path.c_str(), (disk + "/other-name.conf").c_str()) != 0)
                return "cannot link";
            if (c.fullDisk) {
                FillDisk(disk);
            } else {
                rlimit size = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &size) != 0)
                    return "cannot set the limit";
            }
            std::vector<std::string> names = NamesIn(disk);
            unsigned mode = FileMode(path);
            std::string prompts;
            int result = answerThroughPipe(path, "g\nu\nsecret\ny\n", &prompts);
            std::string said = "Cannot write the config file " + path + ": " + strerror(c.reason);
            std::string report = std::to_string(result) + "|" +
                                 (prompts.find(said) != std::string::npos ? "reason said" : prompts);

            CONF_FILE record;
            memset(&record, 0, sizeof record);
            strcpy(record.groupname, "g");
            strcpy(record.username, "u");
            encrypt_passwd("secret", record.passwd);
            std::vector<char> p(path.begin(), path.end());
            p.push_back('\0');
            errno = 0;
            int written = WriteConfig(record, p.data());
            report += "|" + std::to_string(written) + " " + strerror(errno);

            report += ReadWholeFile(path) == before && FileMode(path) == mode ? "|old file whole"
                                                                              : "|old file changed";
            report += NamesIn(disk) == names ? "|no name added" : "|names changed";
            return report;
        });
        EXPECT_EQ(out, std::string("0|reason said|0 ") + strerror(c.reason) +
                           "|old file whole|no name added");
    }
}

// `ulimit -f 0; pelto --config FILE`, as a person runs it, on either route: the tool says
// the reason and ends with 1 (SIGXFSZ ended it with 153 before), and the file is as it was,
// its mode too, with no temporary file beside it.
TEST(ConfigOnATerminal, FileSizeLimitIsReportedAndTheFileKept)
{
    struct Case {
        const char* what;
        bool inPlace;  // the file has another hard link
    } const cases[] = {{"replaced", false}, {"in place", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string before = "# mine\nIndexSrvHost=198.51.100.7\n";
        std::string path = dir.write("pelto.conf", before);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        if (c.inPlace) {
            ASSERT_EQ(link(path.c_str(), (dir.path() + "/other-name.conf").c_str()), 0);
        }
        std::vector<std::string> names = NamesIn(dir.path());
        TerminalSession t(path, -1, true, nullptr, 0);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
        t.type("secret\n");
        ASSERT_TRUE(t.waitFor("Are you sure?[Y/N]:")) << t.shown();
        t.type("y\n");
        EXPECT_EQ(t.waitExit(), 1) << t.shown();
        EXPECT_NE(t.shown().find("Cannot write the config file " + path + ": File too large"),
                  std::string::npos)
            << t.shown();
        EXPECT_EQ(ReadWholeFile(path), before);
        EXPECT_EQ(FileMode(path), 0644u);
        EXPECT_EQ(NamesIn(dir.path()), names);
    }
}

// The real program on a terminal, with the shim preloaded that raises `signo` at its first
// fsync (see stop_signal_shim.c); noUnnamedFiles: the shim also refuses O_TMPFILE.
std::unique_ptr<TerminalSession> startWithSignalAtFsync(const std::string& path, int signo,
                                                        bool noUnnamedFiles = false)
{
    setenv("STOP_SHIM_SIGNAL", std::to_string(signo).c_str(), 1);
    setenv("STOP_SHIM_AT", "fsync", 1);
    if (noUnnamedFiles)
        setenv("STOP_SHIM_NO_TMPFILE", "1", 1);
    setenv("LD_PRELOAD", STOP_SIGNAL_SHIM, 1);
    // The shim comes before the sanitizer runtime in the sanitizer tree.
    const char* asanBefore = getenv("ASAN_OPTIONS");
    std::string asan = asanBefore ? asanBefore : "";
    setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
    auto t = std::make_unique<TerminalSession>(path, -1, true, PELTO_PROGRAM);
    unsetenv("LD_PRELOAD");
    unsetenv("STOP_SHIM_NO_TMPFILE");
    unsetenv("STOP_SHIM_AT");
    unsetenv("STOP_SHIM_SIGNAL");
    if (asanBefore)
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    return t;
}

// A stop from outside (^C, kill, the terminal hung up, or any other signal that ends a
// program by default) while the new file is written: here it comes exactly as the new text
// is being made durable, raised by a shim preloaded into the program at its first fsync, as
// a slow disk would let it come. It takes its course only once the file is whole: the
// program ends by it, the file holds the new text, and no temporary file is left beside it
// (before, the temporary file was left, holding the new text with the password's digest).
TEST(ConfigOnATerminal, AStopDuringTheWriteLeavesNothingBehind)
{
    struct Case {
        const char* what;
        int signo;
        bool existing;
        bool noUnnamedFiles = false;  // the shim refuses O_TMPFILE, as some file systems do
    } const cases[] = {
        {"SIGINT, an existing file", SIGINT, true},
        {"SIGTERM, an existing file", SIGTERM, true},
        {"SIGHUP, an existing file", SIGHUP, true},
        {"SIGQUIT, an existing file", SIGQUIT, true},
        {"SIGTERM, a new file", SIGTERM, false},
        // Every other signal that ends a program by default waits too (before, SIGUSR1 and
        // the like ended it at once, leaving ".settings-XXXXXX" with the digest).
        {"SIGUSR1, an existing file", SIGUSR1, true},
        {"SIGALRM, an existing file", SIGALRM, true},
        {"SIGPIPE, a new file", SIGPIPE, false},
        {"SIGUSR2, no unnamed files", SIGUSR2, true, true},
        {"SIGVTALRM, a new file, no unnamed files", SIGVTALRM, false, true},
        // SIGKILL cannot wait, but the new file has no name until it is whole: the old file
        // stands, and nothing is left.
        {"SIGKILL, an existing file", SIGKILL, true},
        {"SIGKILL, a new file", SIGKILL, false},
    };
    const std::string oldText = "# mine\ngroupname=old\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path =
            c.existing ? dir.write("pelto.conf", oldText) : dir.path() + "/pelto.conf";
        if (c.signo == SIGKILL && !CanMakeUnnamedFilesIn(dir.path())) {
            std::cout << "[ SKIPPED  ] SIGKILL: this file system makes no file without a name\n";
            continue;
        }
        std::unique_ptr<TerminalSession> session =
            startWithSignalAtFsync(path, c.signo, c.noUnnamedFiles);
        TerminalSession& t = *session;
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(answerUpToThePassword(t)) << t.shown();
        t.type("secret\n");
        ASSERT_TRUE(t.waitFor("Are you sure?[Y/N]:")) << t.shown();
        t.type("y\n");
        EXPECT_EQ(t.waitExit(), 128 + c.signo) << t.shown();
        if (c.signo == SIGKILL) {
            EXPECT_EQ(NamesIn(dir.path()), c.existing ? std::vector<std::string>{"pelto.conf"}
                                                      : std::vector<std::string>{});
            EXPECT_EQ(ReadWholeFile(path), c.existing ? oldText : "");
            continue;
        }
        std::string text = ReadWholeFile(path);
        EXPECT_NE(text.find("\ngroupname=grp\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nusername=alice\n"), std::string::npos) << text;
        EXPECT_NE(text.find("passwd=\x01" + kDigestOfSecret + "\n"), std::string::npos) << text;
        EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"pelto.conf"});
    }
}

// A folder of another user's on the way (his folder in /tmp, or a sticky one of his open
// to all, as /tmp is): he could put a link there, or move it away, at any moment, so
// whatever it holds, `sudo pelto --config` refuses it before the first question, naming the
// folder, its owner and what to do. Nothing anywhere is written or made. (Before, root's
// file behind his link was rewritten, his file got the digest, and a name not there yet
// was open to his link.)
TEST(ConfigOnATerminal, AFolderOfAnotherUsersIsRefusedBeforeTheFirstQuestion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* what;
        mode_t folderMode;
        const char* item;  // at the name: "link" (his, to root's file), "file" (his, 0666), "" none
    } const cases[] = {
        {"his folder, his link in it", 0755, "link"},
        {"his folder, his file all may write in it", 0755, "file"},
        {"his folder, the name not there yet", 0755, ""},
        {"his sticky folder open to all, his link in it", 01777, "link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string victimText = "# root's own\ngroupname=old\n";
        std::string victim = dir.write("victim.conf", victimText);
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        std::string shared = dir.path() + "/shared", his = shared + "/D";
        for (const std::string& f : {shared, his})
            ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(chown(his.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(his.c_str(), c.folderMode), 0);
        std::string path = his + "/alice.conf";
        if (strcmp(c.item, "link") == 0) {
            ASSERT_EQ(symlink("../../victim.conf", path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
        } else if (strcmp(c.item, "file") == 0) {
            dir.write("shared/D/alice.conf", "groupname=his\n");
            ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        struct stat was = lstatOf(path);
        TerminalSession t(path);
        ASSERT_TRUE(t.started());
        EXPECT_EQ(t.waitExit(), 1) << t.shown();
        EXPECT_NE(t.shown().find("Cannot write the config file " + path + ": the folder " + his +
                                 " belongs to nobody (uid 65534), who could change what it "
                                 "holds: run the tool as that user, or choose a folder of "
                                 "your own"),
                  std::string::npos)
            << t.shown();
        EXPECT_EQ(t.shown().find("Your group name is"), std::string::npos) << t.shown();
        EXPECT_EQ(ReadWholeFile(victim), victimText);
        EXPECT_EQ(FileMode(victim), 0644u);
        EXPECT_EQ(NamesIn(his), *c.item ? std::vector<std::string>{"alice.conf"}
                                        : std::vector<std::string>{});
        struct stat now = lstatOf(path);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        if (strcmp(c.item, "file") == 0) {
            EXPECT_EQ(ReadWholeFile(path), "groupname=his\n");
        }
    }
}

// In a shared folder (sticky and open to all, as /tmp), `sudo pelto --config` on another
// user's link or file there: refused before the first question, with the reason, and
// nothing anywhere written or made. A link put there while the questions are asked is
// refused at the write just the same.
TEST(ConfigOnATerminal, SharedFolderRefusesAnotherUsersLinkOrFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and files to another user";
    const uid_t nobody = 65534;
    const char* const throughLink =
        "it leads through another user's symbolic link in a sticky folder that others may write";
    const char* const theirFile =
        "it is another user's file in a sticky folder that others may write";
    struct Case {
        const char* what;
        const char* linkTo;  // null: a regular file of theirs
        bool putThereLater;  // after the first question shows
        const char* reason;
    } const cases[] = {
        {"a link to a file", "../victim.conf", false, throughLink},
        {"a link to a missing path", "../new.conf", false, throughLink},
        {"a file", nullptr, false, theirFile},
        {"a link put there during the questions", "../victim.conf", true, throughLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string victimText = "# root's own\ngroupname=old\n";
        const std::string theirText = "groupname=theirs\n";
        std::string victim = dir.write("victim.conf", victimText);
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ino_t victimInode = lstatOf(victim).st_ino;
        std::string shared = dir.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = shared + "/alice.conf";
        auto putThere = [&]() {
            if (c.linkTo) {
                ASSERT_EQ(symlink(c.linkTo, path.c_str()), 0);
            } else {
                dir.write("shared/alice.conf", theirText);
                ASSERT_EQ(chmod(path.c_str(), 0644), 0);
            }
            ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
        };
        if (!c.putThereLater)
            putThere();
        TerminalSession t(path);
        ASSERT_TRUE(t.started());
        if (c.putThereLater) {
            ASSERT_TRUE(t.waitFor("Your group name is [")) << t.shown();
            putThere();
            t.type("grp\n");
            ASSERT_TRUE(t.waitFor("Your user name is [")) << t.shown();
            t.type("alice\n");
            ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
            t.type("secret\n");
            ASSERT_TRUE(t.waitFor("Are you sure?[Y/N]:")) << t.shown();
            t.type("y\n");
        }
        EXPECT_EQ(t.waitExit(), 1) << t.shown();
        EXPECT_NE(t.shown().find("Cannot write the config file " + path + ": " + c.reason),
                  std::string::npos)
            << t.shown();
        if (!c.putThereLater) {
            EXPECT_EQ(t.shown().find("Your group name is"), std::string::npos) << t.shown();
        }
        EXPECT_EQ(ReadWholeFile(victim), victimText);
        EXPECT_EQ(lstatOf(victim).st_ino, victimInode);
        EXPECT_EQ(FileMode(victim), 0644u);
        EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"shared", "victim.conf"}));
        EXPECT_EQ(NamesIn(shared), std::vector<std::string>{"alice.conf"});
        struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, nobody);
        if (!c.linkTo) {
            EXPECT_EQ(ReadWholeFile(path), theirText);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

// In a shared folder, another user's link met as a folder on the way: refused with the
// tool's own reason (whatever the kernel's fs.protected_symlinks, which would follow it
// where it is 0), before the first question when it is there from the start, at the write
// when a folder there becomes such a link while the questions are asked. Nothing anywhere
// is written or made.
TEST(ConfigOnATerminal, SharedFolderRefusesAnotherUsersLinkAsAFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and folders to another user";
    const uid_t nobody = 65534;
    const std::string reason =
        "it leads through another user's symbolic link in a sticky folder that others may write";
    struct Case {
        const char* what;
        const char* path;  // under the shared folder
        bool swapAtAQuestion;
    } const cases[] = {
        {"his link to a closed folder of root's", "X/alice.conf", false},
        {"folders he made through his link (mkdir -p)", "X/a/b/alice.conf", false},
        // Root's folder: a folder of his is refused before any question. Moved away and
        // replaced by his link (only root may, in a shared folder; it stands for any change
        // of a name the walk trusted).
        {"a folder swapped for his link at a question", "X/alice.conf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string rootsText = "# root's own\ngroupname=old\n";
        std::string roots = dir.write("closed/alice.conf", rootsText);
        ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
        ASSERT_EQ(chmod((dir.path() + "/closed").c_str(), 0700), 0);
        std::string open = dir.path() + "/open", shared = dir.path() + "/shared";
        for (const std::string& f : {open, shared})
            ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string x = shared + "/X";
        auto hisLink = [&](const char* to) {
            ASSERT_EQ(symlink(to, x.c_str()), 0);
            ASSERT_EQ(lchown(x.c_str(), nobody, nobody), 0);
        };
        if (c.swapAtAQuestion) {
            ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
        } else if (strcmp(c.path, "X/alice.conf") == 0) {
            hisLink("../closed");
        } else {
            hisLink("../open");
            for (const std::string& f : {open + "/a", open + "/a/b"}) {
                ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
                ASSERT_EQ(chown(f.c_str(), nobody, nobody), 0);
            }
        }
        std::string path = shared + "/" + c.path;
        TerminalSession t(path);
        ASSERT_TRUE(t.started());
        if (c.swapAtAQuestion) {
            ASSERT_TRUE(t.waitFor("Your group name is [")) << t.shown();
            ASSERT_EQ(rename(x.c_str(), (shared + "/X.old").c_str()), 0);
            hisLink("../closed");
            t.type("grp\n");
            ASSERT_TRUE(t.waitFor("Your user name is [")) << t.shown();
            t.type("alice\n");
            ASSERT_TRUE(t.waitFor("the password for the user alice is :")) << t.shown();
            t.type("secret\n");
            ASSERT_TRUE(t.waitFor("Are you sure?[Y/N]:")) << t.shown();
            t.type("y\n");
        }
        EXPECT_EQ(t.waitExit(), 1) << t.shown();
        EXPECT_NE(t.shown().find("Cannot write the config file " + path + ": " + reason),
                  std::string::npos)
            << t.shown();
        if (!c.swapAtAQuestion) {
            EXPECT_EQ(t.shown().find("Your group name is"), std::string::npos) << t.shown();
        }
        EXPECT_EQ(ReadWholeFile(roots), rootsText);
        EXPECT_EQ(FileMode(roots), 0644u);
        EXPECT_EQ(NamesIn(dir.path() + "/closed"), std::vector<std::string>{"alice.conf"});
        EXPECT_EQ(NamesIn(shared), c.swapAtAQuestion ? (std::vector<std::string>{"X", "X.old"})
                                                     : std::vector<std::string>{"X"});
        if (c.swapAtAQuestion) {
            EXPECT_TRUE(NamesIn(shared + "/X.old").empty());
        } else if (strcmp(c.path, "X/alice.conf") != 0) {
            EXPECT_TRUE(NamesIn(open + "/a/b").empty());
        }
    }
}

// WriteConfig's refusals each say why through errno, as a failed system call would: the
// tool's own refusals have no errno value of their own, so another user's link or file in
// a shared folder gives EACCES (what the kernel gives there where it refuses), and what is
// not a regular file EINVAL.
TEST(WriteConfig, RefusalsSayWhyInErrno)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and files to another user";
    TempDir dir;
    std::string shared = dir.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string victim = dir.write("victim.conf", "groupname=old\n");
    std::string theirLink = shared + "/link.conf", theirFile = dir.write("shared/file.conf", "x\n");
    ASSERT_EQ(symlink("../victim.conf", theirLink.c_str()), 0);
    ASSERT_EQ(lchown(theirLink.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(theirFile.c_str(), 65534, 65534), 0);
    struct Case {
        std::string path;
        int err;
    } const cases[] = {
        {theirLink, EACCES},
        {theirFile, EACCES},
        {dir.path(), EINVAL},
        {dir.path() + "/missing/pelto.conf", ENOENT},
    };
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    strcpy(record.groupname, "g");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<char> p(c.path.begin(), c.path.end());
        p.push_back('\0');
        errno = 0;
        EXPECT_EQ(WriteConfig(record, p.data()), 0);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    EXPECT_EQ(ReadWholeFile(victim), "groupname=old\n");
    EXPECT_EQ(ReadWholeFile(theirFile), "x\n");
}

// A path just short of the system's limit (4092 bytes) with a short last name is written:
// the temporary file is made through the folder, so its longer name never adds to the path
// (before, the questions were all asked and the write then failed with "File name too
// long"). A path at the limit or beyond, which neither the client nor the tool could open
// by its name, is refused before the first question.
TEST(ConfigByManual, PathJustShortOfTheSystemLimitIsWritten)
{
    TempDir dir;
    const std::string last = "/a.conf";
    // Folders of 200 bytes, the last one as long as needed.
    std::string folder = dir.path();
    while (folder.size() + 1 + 200 + last.size() < PATH_MAX - 4)
        folder += "/" + std::string(200, 'd');
    size_t rest = PATH_MAX - 4 - last.size() - folder.size() - 1;
    ASSERT_GT(rest, 0u);
    folder += "/" + std::string(rest, 'e');
    std::filesystem::create_directories(folder);
    std::string path = folder + last;
    ASSERT_EQ(path.size(), 4092u);
    std::string prompts;
    EXPECT_EQ(answerThroughPipe(path, "g\nu\nsecret\ny\n", &prompts), 1) << prompts;
    EXPECT_NE(ReadWholeFile(path).find("\ngroupname=g\n"), std::string::npos);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"a.conf"});

    std::string tooLong = folder + "/" + std::string(3, 'b') + last;
    ASSERT_EQ(tooLong.size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(answerThroughPipe(tooLong, "g\nu\nsecret\ny\n", &prompts), 0);
    EXPECT_EQ(prompts, "Cannot write the config file " + tooLong + ": " + strerror(ENAMETOOLONG) + "\n");
}

TEST(ReadConfig, MissingFileKeepsTheRecord)
{
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    strcpy(record.groupname, "kept");
    char path[] = "/nonexistent-dir/pelto.conf";
    EXPECT_EQ(ReadConfig(path, &record), 0);
    EXPECT_STREQ(record.groupname, "kept");
}

}  // namespace
