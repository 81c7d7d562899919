// The Documents folder: the user-dirs setting and its fallbacks, the per-process look-up
// from the environment that creates the folder, and the worker object's files without a
// folder. The test process itself never looks the folder up: each case needs a child that
// finds it for the first time.
#include "DocumentsFolder.h"

#include "CClientConfigFile.h"
#include "CMemoryCredentialStore.h"
#include "CStunClient.h"
#include "ChildProcess.h"
#include "ClientTestSettings.h"
#include "PLThread.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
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
// put the caller's file at the root of the file system. A settings file and a saved profile
// wait at each child's root, so that reading either would show, and the root must hold
// them alone, unchanged.
TEST(DocumentsFolder, NoHomeGivesNoFolderAndNoPath)
{
    if (!CanEnterRootWithoutHome())
        GTEST_SKIP() << "making a root without a user database needs root";
    const std::string atTheRoot = ClientTestSettings("heartBeatTxInterval=1234\n");
    const std::string profileAtTheRoot = "groupname=rootgroup\nusername=rootuser\npasswd=rootpass\n";
    const struct {
        const char* name;
        std::function<std::string()> body;
        const char* result;
    } cases[] = {
        {"the look-up",
         []() -> std::string {
             return "folder[" + DocumentsFolder() + "] path[" + DocumentsPath("stun.config") + "]";
         },
         "folder[] path[]"},
        // The client is made on its built-in settings, and the savers and the reader find
        // no file to write or read.
        {"the worker object",
         []() -> std::string {
             CMemoryCredentialStore store;
             PLThread worker(&store);
             worker.set_login_param("g", "u", "p");
             CStunClient* client = static_cast<CStunClient*>(worker.client());
             if (!client)
                 return "no client";
             std::string interval = std::to_string(client->GetConfigFile()->getHeartBeatTxInterval());
             worker.release_handle();
             worker.save_param();
             worker.save_info();
             return "heartbeat[" + interval + "] load_info[" + std::to_string(worker.load_info()) + "]";
         },
         "heartbeat[10000] load_info[1]"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const std::string placed = root.write("stun.config", atTheRoot);
        const std::string placedProfile = root.write("stun.config_save", profileAtTheRoot);
        // Its own network namespace keeps the client's look-ups of its built-in hosts off
        // every network.
        std::string result = RunInNewNetworkNamespace([&]() -> std::string {
            std::string failed = EnterRootWithoutHome(root.path());
            return failed.empty() ? c.body() : failed;
        });
        EXPECT_EQ(result, c.result) << c.name;
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.path()))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"stun.config", "stun.config_save"}))
            << c.name << ": nothing is made at the root";
        EXPECT_EQ(ReadWholeFile(placed), atTheRoot) << c.name;
        EXPECT_EQ(ReadWholeFile(placedProfile), profileAtTheRoot) << c.name;
    }
}

}  // namespace
