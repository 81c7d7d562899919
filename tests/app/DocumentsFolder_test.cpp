// The Documents folder: the user-dirs setting and its fallbacks, and the per-process
// look-up from the environment that creates the folder. The test process itself never
// looks the folder up: each case needs a child that finds it for the first time.
#include "DocumentsFolder.h"

#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(DocumentsFolder, UserDirsTable)
{
    const std::string home = "/home/ann";
    const struct {
        const char* file;
        const char* folder;
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/ann/Docs"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", "/home/ann/文档"},
        {"  XDG_DOCUMENTS_DIR = \"/data/ann docs/\"  \n", "/data/ann docs"},
        {"XDG_DOCUMENTS_DIR=$HOME/Plain\n", "/home/ann/Plain"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/ann"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/ann"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/home/ann/B"},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", "/home/ann/Documents"},
        {"XDG_DOCUMENTS_DIR=\"relative/path\"\n", "/home/ann/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n", "/home/ann/Documents"},
        {"XDG_DOCUMENTS_DIR=\"unterminated\n", "/home/ann/Documents"},
        {"XDG_DOCUMENTS_DIR\n", "/home/ann/Documents"},
        {"XDG_DOCUMENTS_DIRX=\"/other\"\n", "/home/ann/Documents"},
        {"", "/home/ann/Documents"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string file = dir.write("user-dirs.dirs", c.file);
        EXPECT_EQ(FindDocumentsFolder(home, file), c.folder) << c.file;
    }
    EXPECT_EQ(FindDocumentsFolder(home, "/nonexistent/user-dirs.dirs"), "/home/ann/Documents");
    EXPECT_EQ(FindDocumentsFolder("", "/nonexistent/user-dirs.dirs"), "");
}

// Per process: XDG_CONFIG_HOME's file, else ~/.config's; the folder is made when missing.
TEST(DocumentsFolder, FoundOnceFromTheEnvironmentAndCreated)
{
    TempDir dir;
    std::string home = dir.path() + "/home";
    dir.write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n");
    dir.write("xdg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromXdg/Deeper\"\n");
    const struct {
        const char* xdgConfigHome;
        std::string folder;
    } cases[] = {
        {nullptr, home + "/FromDotConfig"},
        {"xdg", home + "/FromXdg/Deeper"},
        {"", home + "/FromDotConfig"},
    };
    for (const auto& c : cases) {
        std::string result = RunInChild([&]() -> std::string {
            setenv("HOME", home.c_str(), 1);
            if (c.xdgConfigHome && *c.xdgConfigHome)
                setenv("XDG_CONFIG_HOME", (dir.path() + "/" + c.xdgConfigHome).c_str(), 1);
            else if (c.xdgConfigHome)
                setenv("XDG_CONFIG_HOME", "", 1);
            else
                unsetenv("XDG_CONFIG_HOME");
            std::string first = DocumentsFolder();
            struct stat st;
            if (stat(first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return "not created: " + first;
            setenv("HOME", "/elsewhere", 1);
            if (DocumentsFolder() != first)
                return "looked up again";
            return DocumentsPath("stun.config");
        });
        EXPECT_EQ(result, c.folder + "/stun.config") << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)");
    }
}

// Without a home there is no folder, and no path in it: a path of "/" and the name would
// put the caller's file at the root of the file system.
TEST(DocumentsFolder, NoHomeGivesNoFolderAndNoPath)
{
    if (!CanEnterRootWithoutHome())
        GTEST_SKIP() << "making a root without a user database needs root";
    TempDir root;
    std::string result = RunInChild([&]() -> std::string {
        std::string failed = EnterRootWithoutHome(root.path());
        if (!failed.empty())
            return failed;
        return "folder[" + DocumentsFolder() + "] path[" + DocumentsPath("stun.config") + "]";
    });
    EXPECT_EQ(result, "folder[] path[]");
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "nothing is made at the root";
}

}  // namespace
