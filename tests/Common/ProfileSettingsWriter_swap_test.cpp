// A settings file whose name is given to something else between the walk that judged it and
// the open that writes it: the open follows no link and judges the file it opened, so what
// took the name is refused as the walk would have refused it. The test stands in the window
// itself: this program's openat (which the writer, linked in, calls) first makes the swap.
// And a signal that ends the program while the new text is made durable: this program's
// fsync raises it, and its openat can refuse files without a name, as some file systems do.
#include "ProfileSettingsWriter.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Run once by the next openat of this name for reading or writing (not O_PATH).
std::string swapAtOpenOf;
std::function<void()> swap;
bool swapped = false;
// An openat for a file without a name fails as where the file system cannot make one.
bool refuseUnnamedFiles = false;
// Raised by the next fsync, before it syncs; 0: none.
int signalAtFsync = 0;
// Run with the descriptor by the next pwrite, before it writes; then cleared.
std::function<void(int)> atPwrite;

}  // namespace

extern "C" int fsync(int fd)
{
    if (signalAtFsync != 0) {
        int signo = signalAtFsync;
        signalAtFsync = 0;
        raise(signo);
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    if (atPwrite) {
        std::function<void(int)> now = std::move(atPwrite);
        atPwrite = nullptr;
        now(fd);
    }
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buf, count, offset));
}

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (refuseUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (swap && !(flags & O_PATH) && swapAtOpenOf == path) {
        std::function<void()> now = std::move(swap);
        swap = nullptr;
        now();
        swapped = true;
    }
    return static_cast<int>(syscall(SYS_openat, folder, path, flags, mode));
}

namespace {

const uid_t kNobody = 65534;
const std::string kNewText = "groupname=new\n";

// Every name under a folder with its owner, mode and what it holds (a link's text, a
// file's bytes).
std::map<std::string, std::string> treeOf(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string path = e.path().string();
        struct stat st;
        lstat(path.c_str(), &st);
        std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> to(PATH_MAX);
            ssize_t n = readlink(path.c_str(), to.data(), to.size());
            what += "-> " + std::string(to.data(), n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            what += ReadWholeFile(path);
        }
        tree[path.substr(folder.size())] = what;
    }
    return tree;
}

// In a shared folder, root's own settings file, judged by the walk, is replaced before
// the open by another user's link or file (root may do so there; here it stands for any
// name the walk trusted that changes). Refused, with the reason the walk would give, and
// nothing anywhere changed after the swap; also where the file would be written in place
// (the new file has another hard link).
TEST(ReplaceSettingsFile, WhatTookTheNameSinceTheWalkIsJudgedAtTheOpen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and files to another user";
    struct Case {
        const char* what;
        bool link;        // else a regular file of theirs
        bool secondName;  // the file put there has another hard link
        int result;
    } const cases[] = {
        {"another user's link", true, false, kSettingsForeignLink},
        {"another user's file", false, false, kSettingsForeignFile},
        {"another user's file with a second name", false, true, kSettingsForeignFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string victim = dir.write("victim/victim.conf", "groupname=victim\n");
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        std::string shared = dir.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = dir.write("shared/alice.conf", "groupname=old\n");
        std::map<std::string, std::string> afterTheSwap;
        swapAtOpenOf = "alice.conf";
        swapped = false;
        swap = [&]() {
            unlink(path.c_str());
            if (c.link) {
                symlink("../victim/victim.conf", path.c_str());
            } else {
                dir.write("shared/alice.conf", "groupname=theirs\n");
                chmod(path.c_str(), 0666);
                if (c.secondName)
                    link(path.c_str(), (shared + "/their-other-name").c_str());
            }
            lchown(path.c_str(), kNobody, kNobody);
            afterTheSwap = treeOf(dir.path());
        };
        int result = ReplaceSettingsFile(path.c_str(), kNewText);
        swap = nullptr;
        ASSERT_TRUE(swapped) << "the writer opened no file by its name";
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(treeOf(dir.path()), afterTheSwap);
    }
}

// A signal that ends the program by default, sent from outside while the new text is made
// durable: it waits until the file is whole and no other name holds the text, then ends the
// program as it would have. Where the file system can make the new file without a name,
// even SIGKILL, which cannot wait, leaves nothing behind: the old file stands whole. Where
// it cannot, the temporary name is removed before the signal takes its course.
TEST(ReplaceSettingsFile, ASignalThatEndsTheProgramLeavesNoOtherNameForTheText)
{
    const int signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGPIPE,   SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                           SIGIO,   SIGSTKFLT, SIGPWR,  SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
    struct Case {
        int signo;
        bool unnamed;  // the file system can make a file without a name
    };
    std::vector<Case> cases;
    for (int signo : signals) {
        cases.push_back({signo, true});
        cases.push_back({signo, false});
    }
    cases.push_back({SIGKILL, true});
    const std::string oldText = "groupname=old\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + (c.unnamed ? "" : ", no unnamed files"));
        TempDir dir;
        std::string path = dir.write("alice.conf", oldText);
        if (c.signo == SIGKILL && !CanMakeUnnamedFilesIn(dir.path())) {
            std::cout << "[ SKIPPED  ] SIGKILL: this file system makes no file without a name\n";
            continue;
        }
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            refuseUnnamedFiles = !c.unnamed;
            signalAtFsync = c.signo;
            signal(c.signo, SIG_DFL);
            ReplaceSettingsFile(path.c_str(), kNewText);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << "status " << status;
        EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"alice.conf"});
        // What cannot wait ends it before the new file has a name.
        EXPECT_EQ(ReadWholeFile(path), c.signo == SIGKILL ? oldText : kNewText);
    }
}

// The new text, whole, is renamed over the old file's name; where that rename fails (here
// the name is a mount point: a file bound over it in a mount namespace of a child's own),
// the other name the text was given for it is taken away again, with unnamed files and
// without: the folder holds what it held, the old file its text.
TEST(ReplaceSettingsFile, ARenameThatFailsLeavesNoTemporaryName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to bind a file over the name";
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        TempDir dir;
        std::string path = dir.write("alice.conf", "groupname=old\n");
        std::string cover = dir.write("cover", "groupname=bound\n");
        std::string out = RunInChild([&]() -> std::string {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(cover.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("cannot bind: ") + strerror(errno);
            refuseUnnamedFiles = !unnamed;
            int result = ReplaceSettingsFile(path.c_str(), kNewText);
            std::string names;
            for (const std::string& n : NamesIn(dir.path()))
                names += " " + n;
            return std::to_string(result) + "|" + ReadWholeFile(path) + "|" + names;
        });
        EXPECT_EQ(out, std::to_string(EBUSY) + "|groupname=bound\n| alice.conf cover");
        EXPECT_EQ(ReadWholeFile(path), "groupname=old\n");
    }
}


// A file rewritten in place (it has another hard link, outside a shared folder) loses the
// bits for others before the new text goes in, so that no one else may read the text even
// for a moment: the mode is read at the writer's first write.
TEST(ReplaceSettingsFile, InPlaceTheModeIsTightenedBeforeTheTextGoesIn)
{
    struct Case {
        mode_t before, atTheWrite;
    } const cases[] = {{0644, 0640}, {0666, 0660}, {0604, 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before));
        TempDir dir;
        std::string path = dir.write("alice.conf", "groupname=old\n");
        ASSERT_EQ(link(path.c_str(), (dir.path() + "/other.conf").c_str()), 0);
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        mode_t atTheWrite = 0;
        atPwrite = [&atTheWrite](int fd) {
            struct stat st;
            if (fstat(fd, &st) == 0)
                atTheWrite = st.st_mode & 07777;
        };
        int result = ReplaceSettingsFile(path.c_str(), kNewText);
        atPwrite = nullptr;
        EXPECT_EQ(result, 0);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
        EXPECT_EQ(atTheWrite, c.atTheWrite);
        EXPECT_EQ(ReadWholeFile(dir.path() + "/other.conf"), kNewText);
    }
}

}  // namespace
