// The application delegate's log file. The delegate takes over the process's standard
// streams and closes one of them at the end, so each case runs it in a child process and
// reads the file back in the test: the test binary keeps its own streams for its report.
#include "GuiTestKit.h"

#include "DocumentsFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs body in a forked child and returns its exit status, or -1 when it did not end
// within 10 s (it is then killed). The body's result is the child's exit status.
int inChild(const std::function<int()>& body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

using Delegate = GuiFixture;

TEST_F(Delegate, LogFileInTheDocumentsFolderTakesBothStreamsUntilTheEnd)
{
    const std::string log = DocumentsPath("pelto_log.txt");
    const std::string lastRun = DocumentsPath("pelto_log.last");
    // The last run's log, also reachable under a second name: a new run starts a new file
    // and leaves that one as it was.
    {
        std::ofstream(log) << "last run\n";
    }
    unlink(lastRun.c_str());
    ASSERT_EQ(0, link(log.c_str(), lastRun.c_str()));

    int status = inChild([&] {
        delegate->redirectLogToDucumentFile();
        fputs("from the log\n", stderr);
        fputs("from the core\n", stdout);
        delegate->perfromClose();
        delegate->applicationWillTerminate();
        // The log file's stream on standard output is closed at the end; standard error
        // still takes the last line.
        return fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF ? 0 : 3;
    });
    EXPECT_EQ(0, status);
    // The core's output is buffered until the stream is closed; the log is not.
    EXPECT_EQ("from the log\nclose\nfrom the core\napplicationWillTerminate\n", readFile(log));
    EXPECT_EQ("last run\n", readFile(lastRun));
}

TEST_F(Delegate, WithoutALogFileTheEndOnlyLogs)
{
    testing::internal::CaptureStderr();
    delegate->applicationWillTerminate();
    delegate->perfromClose();
    EXPECT_EQ("applicationWillTerminate\nclose\n", testing::internal::GetCapturedStderr());
    // The test's own standard output is still open.
    EXPECT_NE(-1, fcntl(STDOUT_FILENO, F_GETFD));
}
