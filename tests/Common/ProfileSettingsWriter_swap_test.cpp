// A settings file whose name is given to something else between the walk that judged it and
// the open that writes it: the open follows no link and judges the file it opened, so what
// took the name is refused as the walk would have refused it. The test stands in the window
// itself: this program's openat (which the writer, linked in, calls) first makes the swap.
#include "ProfileSettingsWriter.h"

#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Run once by the next openat of this name for reading or writing (not O_PATH).
std::string swapAtOpenOf;
std::function<void()> swap;
bool swapped = false;

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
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

}  // namespace
