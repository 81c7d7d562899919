// The settings tool's read of the old values, with the settings file's name given to
// something else at the worst moment: as the tool first opens the name for reading or
// writing (this program's open and openat, which the tool, linked in, calls), or, where
// it opens nothing before the questions, as it reads the first answer. The old values come
// from the file the check judged, never by the name again: what took the name is not read
// (no wait on a FIFO, no text through another user's link), and the write judges it again.
#include "ConfigTool.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Run once, by the first open or openat of this name (not O_PATH) or the first read of the
// answers, whichever comes first.
std::string swapAtOpenOf;
std::function<void()> swap;

void swapNow()
{
    if (swap) {
        std::function<void()> now = std::move(swap);
        swap = nullptr;
        now();
    }
}

int openedByName(int folder, const char* path, int flags, va_list args)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    const char* slash = strrchr(path, '/');
    if (!(flags & O_PATH) && swapAtOpenOf == (slash ? slash + 1 : path))
        swapNow();
    return static_cast<int>(syscall(SYS_openat, folder, path, flags, mode));
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openedByName(folder, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openedByName(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

namespace {

const uid_t kNobody = 65534;

// The answers, read by the tool; the swap is made before the first byte is given, if it
// was not made before.
ssize_t readAnswers(void* cookie, char* buf, size_t size)
{
    swapNow();
    auto* left = static_cast<std::string*>(cookie);
    size_t n = std::min(size, left->size());
    memcpy(buf, left->data(), n);
    left->erase(0, n);
    return static_cast<ssize_t>(n);
}

// Runs the tool on `path` in a child (10 s at most) with the answers for a whole profile:
// its result and what it printed.
std::string runTool(const std::string& path)
{
    return RunInChild(
        [&]() -> std::string {
            std::string answers = "grp\nalice\nsecret\ny\n";
            cookie_io_functions_t io = {readAnswers, nullptr, nullptr, nullptr};
            FILE* in = fopencookie(&answers, "r", io);
            char* text = nullptr;
            size_t length = 0;
            FILE* out = open_memstream(&text, &length);
            std::vector<char> p(path.begin(), path.end());
            p.push_back('\0');
            int result = ConfigByManual(p.data(), in, out);
            fclose(in);
            fclose(out);
            std::string shown = std::to_string(result) + "|" + std::string(text, length);
            free(text);
            return shown;
        },
        10);
}

// In a shared folder (as /tmp) or a private one, root's settings file, or no file yet, is
// replaced by a FIFO or by another user's link to root's other file right as the tool looks
// at it (root may do so there; it stands for any change of a name the walk trusted, and
// for another user's link where the name was not there yet). Before, the tool opened the
// name again to read the old values: it waited on the FIFO for ever, and showed the other
// file's values in its questions.
TEST(ConfigByManual, TheOldValuesAreReadFromTheFileTheCheckJudged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links to another user";
    const char* const throughLink =
        "it leads through another user's symbolic link in a sticky folder that others may write";
    struct Case {
        const char* what;
        bool fileThere;   // root's own file at the name from the start
        bool fifo;        // else his link to the victim
        std::string shown;  // after the result: what the tool printed, "PATH" for the path
    } const cases[] = {
        {"a FIFO where root's file was", true, true,
         "0|Cannot write the config file PATH: not a regular file\n"},
        {"his link where root's file was", true, false,
         "0|Cannot write the config file PATH: " + std::string(throughLink) + "\n"},
        {"his link where no file was yet", false, false,
         "0|Your group name is []:Your user name is []:the password for the user alice is :"
         "The program will write the new value to the config file:PATH\n"
         "Are you sure?[Y/N]:Cannot write the config file PATH: " +
             std::string(throughLink) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string victimText = "groupname=victim\nusername=root\n";
        std::string victim = dir.write("victim.conf", victimText);
        std::string shared = dir.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = shared + "/alice.conf";
        const std::string rootsText = "groupname=roots-own\n";
        if (c.fileThere)
            dir.write("shared/alice.conf", rootsText);
        swapAtOpenOf = "alice.conf";
        swap = [&]() {
            unlink(path.c_str());
            if (c.fifo) {
                mkfifo(path.c_str(), 0666);
            } else {
                symlink("../victim.conf", path.c_str());
                lchown(path.c_str(), kNobody, kNobody);
            }
        };
        std::string out = runTool(path);
        swap = nullptr;
        std::string want = c.shown;
        for (size_t at = want.find("PATH"); at != std::string::npos; at = want.find("PATH"))
            want.replace(at, 4, path);
        EXPECT_EQ(out, want);
        EXPECT_EQ(ReadWholeFile(victim), victimText);
        EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"shared", "victim.conf"}));
        EXPECT_EQ(NamesIn(shared), std::vector<std::string>{"alice.conf"});
    }
}

}  // namespace
