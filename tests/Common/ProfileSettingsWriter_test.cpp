// The six-line profile file: its exact lines, its mode on a new and an existing file, what
// the client's settings reader makes of it, and the profiles it refuses. And how a settings
// file is put in place: what an existing file keeps (owner, group, mode, links), what is
// refused, and where the file is rewritten in place.
#include "ProfileSettingsWriter.h"

#include "CConfigFile.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

namespace {

const uid_t kNobody = 65534;
const std::string kNewText = "groupname=new\n";

struct stat lstatOf(const std::string& path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    lstat(path.c_str(), &st);
    return st;
}

TEST(ProfileSettingsWriter, SixLinesWithMode0600)
{
    TempDir dir;
    std::string path = dir.write("stun.config", "old=contents\nthat=is longer than the new file's\n");
    chmod(path.c_str(), 0644);
    ProfileSettings profile = {"", nullptr, "grp", "alice", "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69"};
    ASSERT_EQ(WriteProfileSettings(path.c_str(), profile), 0);
    EXPECT_EQ(ReadWholeFile(path),
              "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\n"
              "UserKey1=\n"
              "UserKey2=\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69\n");
    EXPECT_EQ(FileMode(path), 0600u) << "an existing file is tightened too";

    std::string fresh = dir.path() + "/fresh.config";
    ASSERT_EQ(WriteProfileSettings(fresh.c_str(), profile), 0);
    EXPECT_EQ(FileMode(fresh), 0600u);

    CConfigFile reader(fresh.c_str());
    ASSERT_EQ(reader.loadSetting(), 0);
    EXPECT_EQ(reader.getStringConfValue("groupname", "", nullptr), "grp");
    EXPECT_EQ(reader.getStringConfValue("username", "", nullptr), "alice");
    EXPECT_EQ(reader.getStringConfValue("passwd", "", nullptr), "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

// A line break in a value would add settings of its own; the file is left as it was.
TEST(ProfileSettingsWriter, RefusesLineBreaksAndUnwritablePaths)
{
    TempDir dir;
    std::string path = dir.write("stun.config", "kept\n");
    const char* const bad[] = {"g\nIndexSrvHost=10.0.0.1", "g\r", "\n"};
    for (const char* b : bad) {
        ProfileSettings profile = {"", "", b, "u", "p"};
        EXPECT_EQ(WriteProfileSettings(path.c_str(), profile), -1);
        profile = {"", "", "g", "u", b};
        EXPECT_EQ(WriteProfileSettings(path.c_str(), profile), -1);
    }
    EXPECT_EQ(ReadWholeFile(path), "kept\n");

    ProfileSettings ok = {"", "", "g", "u", "p"};
    EXPECT_EQ(WriteProfileSettings((dir.path() + "/missing/stun.config").c_str(), ok), -1);
    EXPECT_EQ(WriteProfileSettings(nullptr, ok), -1);
    EXPECT_EQ(WriteProfileSettings("", ok), -1);
}

// An existing file is replaced by one that has its owner and group, and its mode without
// the bits for others (it holds the password digest); a new one is made 0600.
TEST(ReplaceSettingsFile, ExistingFileKeepsOwnerGroupAndModeLessOthers)
{
    struct Case {
        bool otherOwner;  // 65534:65534, which needs root to give
        mode_t before;    // 0: no file yet
        mode_t after;
    } const cases[] = {
        {false, 0, 0600},    {false, 0644, 0640}, {false, 0600, 0600},
        {true, 0640, 0640},  {true, 0666, 0660},  {true, 0604, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.otherOwner) + " " + std::to_string(c.before));
        if (c.otherOwner && geteuid() != 0) {
            std::cout << "[ SKIPPED  ] a file of another owner needs root\n";
            continue;
        }
        TempDir dir;
        std::string path = dir.path() + "/stun.config";
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (c.before != 0) {
            dir.write("stun.config", "groupname=old\n");
            if (c.otherOwner) {
                uid = gid = kNobody;
                ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
            }
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        }
        ASSERT_EQ(ReplaceSettingsFile(path.c_str(), kNewText), 0);
        EXPECT_EQ(ReadWholeFile(path), kNewText);
        struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"stun.config"});
    }
}

// A hard link's other name sees the new text (the file is rewritten in place); a symbolic
// link leads to the file that is updated and stays a link, also in a chain, relative or
// absolute, and when the file it names is not there yet.
TEST(ReplaceSettingsFile, LinksLeadToTheFileTheyName)
{
    TempDir dir;
    std::string real = dir.write("real/stun.config", "groupname=old\n");
    chmod(real.c_str(), 0600);
    ino_t inode = lstatOf(real).st_ino;
    std::string hard = dir.path() + "/hard.config";
    ASSERT_EQ(link(real.c_str(), hard.c_str()), 0);
    ASSERT_EQ(ReplaceSettingsFile(hard.c_str(), "groupname=by the hard link\n"), 0);
    EXPECT_EQ(ReadWholeFile(real), "groupname=by the hard link\n");
    EXPECT_EQ(lstatOf(real).st_ino, inode);
    EXPECT_EQ(lstatOf(real).st_nlink, 2u);

    struct Case {
        const char* name;
        const char* to;  // what the link holds; "REAL" for the absolute path of the file
    } const cases[] = {
        {"relative.config", "real/stun.config"},
        {"absolute.config", "REAL"},
        {"chain.config", "relative.config"},
        {"dangling.config", "real/new.config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string linkPath = dir.path() + "/" + c.name;
        std::string to = strcmp(c.to, "REAL") == 0 ? real : c.to;
        ASSERT_EQ(symlink(to.c_str(), linkPath.c_str()), 0);
        std::string text = std::string("groupname=by ") + c.name + "\n";
        ASSERT_EQ(ReplaceSettingsFile(linkPath.c_str(), text), 0);
        EXPECT_EQ(ReadWholeFile(linkPath), text);
        EXPECT_TRUE(S_ISLNK(lstatOf(linkPath).st_mode));
        std::vector<char> held(PATH_MAX);
        ssize_t n = readlink(linkPath.c_str(), held.data(), held.size());
        EXPECT_EQ(std::string(held.data(), n > 0 ? static_cast<size_t>(n) : 0), to);
    }
    EXPECT_EQ(ReadWholeFile(real), "groupname=by chain.config\n");
    EXPECT_EQ(FileMode(dir.path() + "/real/new.config"), 0600u);
    EXPECT_EQ(NamesIn(dir.path() + "/real"), (std::vector<std::string>{"new.config", "stun.config"}));
}

// A folder, a device, a FIFO or a socket at the path (or at the end of its link) is not a
// settings file: it is refused, by the check and by the write, and stays as it was.
TEST(ReplaceSettingsFile, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    std::string folder = dir.path() + "/folder.config";
    std::string fifo = dir.path() + "/fifo.config";
    std::string sock = dir.path() + "/socket.config";
    std::string device = dir.path() + "/device.config";
    std::string toFifo = dir.path() + "/link-to-fifo.config";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
    std::vector<std::string> paths = {folder, fifo, sock, toFifo};
    // The same device as /dev/null, made in the test's own folder.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        paths.push_back(device);
    } else {
        std::cout << "[ SKIPPED  ] the device row needs root to make a device node\n";
    }
    std::vector<std::string> before = NamesIn(dir.path());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        struct stat was = lstatOf(path);
        EXPECT_EQ(CheckSettingsFileWritable(path.c_str()), kSettingsNotRegularFile);
        EXPECT_EQ(ReplaceSettingsFile(path.c_str(), kNewText), kSettingsNotRegularFile);
        struct stat now = lstatOf(path);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_rdev, was.st_rdev);
    }
    EXPECT_EQ(NamesIn(dir.path()), before);
    EXPECT_TRUE(NamesIn(folder).empty());
    EXPECT_STREQ(SettingsFileErrorText(kSettingsNotRegularFile), "not a regular file");
    EXPECT_STREQ(SettingsFileErrorText(EACCES), strerror(EACCES));
}

// A file whose name is as long as the system allows: the temporary file beside it has a
// short name of its own.
TEST(ReplaceSettingsFile, NameAtTheSystemLimit)
{
    TempDir dir;
    std::string path = dir.path() + "/" + std::string(NAME_MAX - 7, 'n') + ".config";
    ASSERT_EQ(ReplaceSettingsFile(path.c_str(), "groupname=first\n"), 0) << "a new file";
    ASSERT_EQ(ReplaceSettingsFile(path.c_str(), kNewText), 0) << "an existing one";
    EXPECT_EQ(ReadWholeFile(path), kNewText);
    EXPECT_EQ(NamesIn(dir.path()).size(), 1u);
}

// A user who may write the folder but cannot give a new file the old one's owner or group:
// the file is rewritten in place when they may write it (and keeps its owner), else
// refused, and the check says so first.
TEST(ReplaceSettingsFile, OwnerThatCannotBeGivenIsKeptByWritingInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as a user who cannot give the owner";
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t before, after;
        int result;
    } const cases[] = {
        // Someone else's file: its mode is theirs to change.
        {0, 0, 0666, 0666, 0},
        // The user's own file in a group they are not in.
        {kNobody, 0, 0664, 0660, 0},
        {0, 0, 0644, 0644, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " +
                     std::to_string(c.before));
        TempDir dir;
        const std::string old = "groupname=old\n";
        std::string path = dir.write("stun.config", old);
        ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        ino_t inode = lstatOf(path).st_ino;
        std::string out = RunInChild([&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return "cannot become the user";
            return std::to_string(CheckSettingsFileWritable(path.c_str())) + " " +
                   std::to_string(ReplaceSettingsFile(path.c_str(), kNewText));
        });
        EXPECT_EQ(out, std::to_string(c.result) + " " + std::to_string(c.result));
        struct stat st = lstatOf(path);
        EXPECT_EQ(ReadWholeFile(path), c.result == 0 ? kNewText : old);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"stun.config"});
    }
}

// Rewritten in place (the file has another hard link), the file ends where the new text
// ends, and a new text that does not fit (a full disk: a small tmpfs in a mount namespace
// of a child's own) leaves the old text as it was under both names, never cut.
TEST(ReplaceSettingsFile, InPlaceTheFileHoldsTheNewTextOrTheOld)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    // One page of the tmpfs; the longer text needs two.
    const std::string old = "# " + std::string(4000, 'o') + "\n";
    struct Case {
        const char* what;
        std::string text;
        bool fullDisk;
        int result;
    } const cases[] = {
        {"a shorter text", "groupname=short\n", false, 0},
        {"a longer text on a full disk", "# " + std::string(5000, 'n') + "\n", true, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string disk = dir.path() + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        std::string out = RunInChild([&]() -> std::string {
            std::string failed = MountSmallDisk(disk, "16k");
            if (!failed.empty())
                return failed;
            std::string path = disk + "/stun.config", other = disk + "/other.config";
            {
                std::ofstream(path, std::ios::binary) << old;
            }
            if (link(path.c_str(), other.c_str()) != 0)
                return "cannot link";
            if (c.fullDisk)
                FillDisk(disk);
            std::vector<std::string> names = NamesIn(disk);
            int result = ReplaceSettingsFile(path.c_str(), c.text);
            std::string want = c.result == 0 ? c.text : old;
            return std::to_string(result) +
                   (ReadWholeFile(path) == want && ReadWholeFile(other) == want
                        ? "|holds the text it should"
                        : "|holds " + std::to_string(ReadWholeFile(path).size()) + " bytes") +
                   (NamesIn(disk) == names ? "|no name added" : "|names changed");
        });
        EXPECT_EQ(out, std::to_string(c.result) + "|holds the text it should|no name added");
    }
}

// What a folder holds, every name under it with what it is (a link's text, a file's
// bytes), its owner and mode: a change anywhere in it, or a name added, shows.
std::map<std::string, std::string> treeOf(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string path = e.path().string();
        struct stat st = lstatOf(path);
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

// A shared folder (sticky and open to all, as /tmp) may hold names anyone put there. A
// link there, a folder's as well as the file's, is followed, and a file there written, only
// when it is this user's or root's, and a folder met there must again be theirs and closed
// to others; the shared folder itself must be theirs. A folder others may write that is
// not sticky is refused whatever it holds. Else the path is refused by the check and by
// the write, and nothing anywhere changes. In other folders of root's or this user's,
// links of any user are followed (only they could have put them there). The result is the tool's own, not the kernel's: where
// fs.protected_symlinks is 1 the kernel would refuse a folder's link in /tmp by itself
// (EACCES), and where it is 0 (as on many hosts) it follows it.
TEST(ReplaceSettingsFile, SharedFolderTrustsOnlyTheUsersAndTheFolderOwnersNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and files to another user";
    const std::string victimText = "groupname=victim\n";
    struct Name {
        const char* at;      // under the test's folder
        const char* linkTo;  // null: a regular file holding "groupname=theirs"; "/FOLDER": a
                             // folder open to all (0777); "/PRIVATE": a folder 0755
        uid_t owner;
    };
    struct Case {
        const char* what;
        mode_t sharedMode;  // of the folder "shared"
        uid_t sharedOwner;
        std::vector<Name> names;
        const char* path;     // the settings path, under the test's folder
        const char* written;  // the file that gets the new text; null: refused
        int result;
    } const cases[] = {
        {"another user's link to a file", 01777, 0,
         {{"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "shared/alice.conf", nullptr, kSettingsForeignLink},
        {"another user's link to a missing path", 01777, 0,
         {{"shared/alice.conf", "../victim/new.conf", kNobody}},
         "shared/alice.conf", nullptr, kSettingsForeignLink},
        {"a chain that passes another user's link", 01777, 0,
         {{"mine.conf", "shared/hop", 0}, {"shared/hop", "alice.conf", 0},
          {"shared/alice.conf", "/VICTIM", kNobody}},
         "mine.conf", nullptr, kSettingsForeignLink},
        {"another user's file", 01777, 0, {{"shared/alice.conf", nullptr, kNobody}},
         "shared/alice.conf", nullptr, kSettingsForeignFile},
        {"another user's file, through this user's link", 01777, 0,
         {{"mine.conf", "shared/alice.conf", 0}, {"shared/alice.conf", nullptr, kNobody}},
         "mine.conf", nullptr, kSettingsForeignFile},
        {"this user's own link", 01777, 0,
         {{"shared/alice.conf", "../victim/victim.conf", 0}},
         "shared/alice.conf", "victim/victim.conf", 0},
        // A shared folder must be root's or this user's; its owner's names are then theirs.
        {"another user's shared folder, his link in it", 01777, kNobody,
         {{"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "shared/alice.conf", nullptr, kSettingsForeignFolder},
        // A folder others may write and that is not sticky: anyone may change its names.
        {"another user's link in a folder that is not sticky", 0777, 0,
         {{"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "shared/alice.conf", nullptr, kSettingsOpenFolder},
        {"another user's link in a sticky folder others may not write", 01755, 0,
         {{"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "shared/alice.conf", "victim/victim.conf", 0},
        // The group may write it: anyone may join the group.
        {"another user's link in a sticky folder its group may write", 01775, 0,
         {{"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "shared/alice.conf", nullptr, kSettingsForeignLink},
        {"another user's file in a folder that is not sticky", 0777, 0,
         {{"shared/alice.conf", nullptr, kNobody}},
         "shared/alice.conf", nullptr, kSettingsOpenFolder},
        {"a folder that is not sticky and its group may write", 0770, 0,
         {{"shared/alice.conf", nullptr, 0}},
         "shared/alice.conf", nullptr, kSettingsOpenFolder},
        // Links met as folders on the way.
        {"another user's link as a folder, to this user's closed folder", 01777, 0,
         {{"shared/X", "../victim", kNobody}},
         "shared/X/victim.conf", nullptr, kSettingsForeignLink},
        {"the same, to a name not there yet", 01777, 0,
         {{"shared/X", "../victim", kNobody}},
         "shared/X/new.conf", nullptr, kSettingsForeignLink},
        {"another user's link as a folder, with folders he made through it (mkdir -p)", 01777, 0,
         {{"open", "/FOLDER", 0}, {"shared/X", "../open", kNobody}, {"open/a", "/FOLDER", kNobody},
          {"open/a/b", "/FOLDER", kNobody}},
         "shared/X/a/b/alice.conf", nullptr, kSettingsForeignLink},
        {"another user's link as a folder, after this user's own link as a folder", 01777, 0,
         {{"mine", "shared", 0}, {"shared/X", "../victim", kNobody}},
         "mine/X/victim.conf", nullptr, kSettingsForeignLink},
        // The shared folder is judged by itself, not by the link that leads there.
        {"another user's link in a shared folder reached through this user's link", 01777, 0,
         {{"mine", "shared", 0}, {"shared/alice.conf", "../victim/victim.conf", kNobody}},
         "mine/alice.conf", nullptr, kSettingsForeignLink},
        {"this user's own link as a folder", 01777, 0, {{"shared/X", "../victim", 0}},
         "shared/X/victim.conf", "victim/victim.conf", 0},
        {"the folder owner's link as a folder, the folder another user's", 01777, kNobody,
         {{"shared/X", "../victim", kNobody}}, "shared/X/victim.conf", nullptr,
         kSettingsForeignFolder},
        {"another user's link as a folder, in a folder that is not sticky", 0777, 0,
         {{"shared/X", "../victim", kNobody}}, "shared/X/victim.conf", nullptr,
         kSettingsOpenFolder},
        // The next folder after a shared one must again be root's or this user's.
        {"another user's own folder in a shared folder", 01777, 0,
         {{"shared/X", "/FOLDER", kNobody}}, "shared/X/alice.conf", nullptr,
         kSettingsForeignFolder},
        {"another user's own folder, the name not there yet", 01777, 0,
         {{"shared/X", "/FOLDER", kNobody}}, "shared/X/new.conf", nullptr,
         kSettingsForeignFolder},
        {"root's own folder in a shared folder, open to all", 01777, 0,
         {{"shared/X", "/FOLDER", 0}}, "shared/X/alice.conf", nullptr, kSettingsOpenFolder},
        {"root's own folder in a shared folder", 01777, 0,
         {{"shared/X", "/PRIVATE", 0}}, "shared/X/alice.conf", "shared/X/alice.conf", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string victim = dir.write("victim/victim.conf", victimText);
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ASSERT_EQ(chmod((dir.path() + "/victim").c_str(), 0700), 0);
        std::string shared = dir.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), c.sharedOwner, c.sharedOwner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.sharedMode), 0);
        for (const Name& n : c.names) {
            std::string at = dir.path() + "/" + n.at;
            if (n.linkTo && n.linkTo[0] == '/' && strcmp(n.linkTo, "/VICTIM") != 0) {
                mode_t mode = strcmp(n.linkTo, "/FOLDER") == 0 ? 0777 : 0755;
                ASSERT_EQ(mkdir(at.c_str(), mode), 0);
                ASSERT_EQ(chmod(at.c_str(), mode), 0);
            } else if (n.linkTo) {
                std::string to = strcmp(n.linkTo, "/VICTIM") == 0 ? victim : n.linkTo;
                ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
            } else {
                dir.write(n.at, "groupname=theirs\n");
                ASSERT_EQ(chmod(at.c_str(), 0600), 0);
            }
            ASSERT_EQ(lchown(at.c_str(), n.owner, n.owner), 0);
        }
        std::string path = dir.path() + "/" + c.path;
        std::map<std::string, std::string> before = treeOf(dir.path());

        EXPECT_EQ(CheckSettingsFileWritable(path.c_str()), c.result);
        EXPECT_EQ(ReplaceSettingsFile(path.c_str(), kNewText), c.result);

        std::map<std::string, std::string> after = treeOf(dir.path());
        if (c.written) {
            EXPECT_EQ(ReadWholeFile(dir.path() + "/" + c.written), kNewText);
            before.erase(std::string("/") + c.written);
            after.erase(std::string("/") + c.written);
        }
        EXPECT_EQ(after, before);
    }
    EXPECT_STREQ(SettingsFileErrorText(kSettingsForeignLink),
                 "it leads through another user's symbolic link in a sticky folder that others "
                 "may write");
    EXPECT_STREQ(SettingsFileErrorText(kSettingsForeignFile),
                 "it is another user's file in a sticky folder that others may write");
}

// A user who is not root, in a shared folder of root's: his own names there are trusted as
// root's are, his own file written and his own link followed, a folder's too; another
// user's link there is still refused, and so is root's file, which he may not replace
// there by a file of his own.
TEST(ReplaceSettingsFile, SharedFolderTrustsTheOwnNamesOfAUserWhoIsNotRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    struct Case {
        const char* what;
        const char* path;     // under the shared folder
        const char* written;  // under the test's folder; null: refused
        int result;
    } const cases[] = {
        {"his own file", "own.conf", "shared/own.conf", 0},
        {"a new file", "new.conf", "shared/new.conf", 0},
        {"his own link to a file of his", "own-link.conf", "home/alice.conf", 0},
        {"his own link as a folder", "own-folder/alice.conf", "home/alice.conf", 0},
        {"root's link, to a file of his", "roots-link.conf", "home/alice.conf", 0},
        {"another user's link", "their-link.conf", nullptr, kSettingsForeignLink},
        // Only root could replace it there, and written in place it would stay root's,
        // with root's mode.
        {"root's file that all may write", "roots.conf", nullptr, kSettingsSharedNotOwn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::string shared = dir.path() + "/shared", home = dir.path() + "/home";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string own = dir.write("shared/own.conf", "groupname=old\n");
        std::string his = dir.write("home/alice.conf", "groupname=old\n");
        std::string roots = dir.write("shared/roots.conf", "groupname=root\n");
        ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
        for (const std::string& f : {own, his, home}) {
            ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
        }
        struct Link {
            const char* at;
            const char* to;
            uid_t owner;
        } const links[] = {
            {"own-link.conf", "../home/alice.conf", kNobody},
            {"own-folder", "../home", kNobody},
            {"roots-link.conf", "../home/alice.conf", 0},
            {"their-link.conf", "../home/alice.conf", kNobody + 1},
        };
        for (const Link& l : links) {
            std::string at = shared + "/" + l.at;
            ASSERT_EQ(symlink(l.to, at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), l.owner, l.owner), 0);
        }
        std::string path = shared + "/" + c.path;
        std::map<std::string, std::string> before = treeOf(dir.path());
        std::string out = RunInChild([&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return "cannot become the user";
            // The check first: it must judge the path as it was.
            std::string checked = std::to_string(CheckSettingsFileWritable(path.c_str()));
            return checked + " " + std::to_string(ReplaceSettingsFile(path.c_str(), kNewText));
        });
        EXPECT_EQ(out, std::to_string(c.result) + " " + std::to_string(c.result));
        std::map<std::string, std::string> after = treeOf(dir.path());
        if (c.written) {
            EXPECT_EQ(ReadWholeFile(dir.path() + "/" + c.written), kNewText);
            EXPECT_EQ(lstatOf(dir.path() + "/" + c.written).st_uid, kNobody);
            before.erase(std::string("/") + c.written);
            after.erase(std::string("/") + c.written);
        }
        EXPECT_EQ(after, before);
    }
}

// A folder on the way that belongs to another user, or that others may write without
// being sticky, is refused by the check and by the write with a text that names it as the
// walk reached it (also from a relative path, through "..", or through a link), its owner,
// and what to do; nothing anywhere changes. Another user's folder in /tmp is the case: he
// could put a link there, or move the folder away, at any moment.
TEST(ReplaceSettingsFile, ARefusedFolderIsNamedWithItsOwnerAndWhatToDo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    TempDir dir;
    dir.write("victim/victim.conf", "groupname=victim\n");
    std::string shared = dir.path() + "/shared", his = shared + "/D", open = dir.path() + "/open";
    for (const std::string& f : {shared, his, open})
        ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chown(his.c_str(), kNobody, kNobody), 0);
    std::string hisLink = his + "/alice.conf";
    ASSERT_EQ(symlink("../../victim/victim.conf", hisLink.c_str()), 0);
    ASSERT_EQ(lchown(hisLink.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink("shared/D", (dir.path() + "/mine").c_str()), 0);
    const std::string hisFolder =
        "the folder " + his + " belongs to nobody (uid 65534), who could change what it holds: "
        "run the tool as that user, or choose a folder of your own";
    struct Case {
        const char* what;
        std::string path;
        const char* from;  // the working folder for a relative path; null: none
        int result;
        std::string reason;
    } const cases[] = {
        {"his link in his folder", hisLink, nullptr, kSettingsForeignFolder, hisFolder},
        {"a name not there yet in his folder", his + "/new.conf", nullptr, kSettingsForeignFolder,
         hisFolder},
        {"a relative path from inside his folder", "alice.conf", "shared/D",
         kSettingsForeignFolder, hisFolder},
        {"through \"..\"", shared + "/../shared/D/alice.conf", nullptr, kSettingsForeignFolder,
         hisFolder},
        {"through this user's link", dir.path() + "/mine/alice.conf", nullptr,
         kSettingsForeignFolder, hisFolder},
        {"a folder others may write", open + "/alice.conf", nullptr, kSettingsOpenFolder,
         "the folder " + open + " (owner root (uid 0), mode 0777) may be written by other "
         "users, who could change what it holds: choose a folder of your own that no one else "
         "may write"},
    };
    std::map<std::string, std::string> before = treeOf(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = RunInChild([&]() -> std::string {
            if (c.from && chdir((dir.path() + "/" + c.from).c_str()) != 0)
                return "cannot chdir";
            std::string checked, written;
            int check = CheckSettingsFileWritable(c.path.c_str(), &checked);
            int write = ReplaceSettingsFile(
                c.path.c_str(),
                [](const std::string*, std::string* text) {
                    *text = kNewText;
                    return 0;
                },
                &written);
            return std::to_string(check) + " " + std::to_string(write) + "|" + checked + "|" +
                   written;
        });
        EXPECT_EQ(out, std::to_string(c.result) + " " + std::to_string(c.result) + "|" +
                           c.reason + "|" + c.reason);
    }
    EXPECT_EQ(treeOf(dir.path()), before);
    EXPECT_STREQ(SettingsFileErrorText(kSettingsForeignFolder),
                 "it passes a folder that belongs to another user");
    EXPECT_STREQ(SettingsFileErrorText(kSettingsOpenFolder),
                 "it passes a folder that other users may write");
}

// Runs `body` in a child as uid and gid 65534 with no other groups: another user of the
// machine. "cannot become the user" where that fails.
std::string AsNobody(const std::function<std::string()>& body)
{
    return RunInChild([&body]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return "cannot become the user";
        return body();
    });
}

// What another user gets who opens `path` to read it: "refused" or what he read.
std::string ReadByNobody(const std::string& path)
{
    return AsNobody([&path]() -> std::string {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == EACCES ? "refused" : std::string("open: ") + strerror(errno);
        char buf[256] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        return "read: " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    });
}

// A file with a second name (a hard link) in a shared folder: anyone may have made that
// name for another user's file (a file his group may write, which fs.protected_hardlinks
// lets him link, or any where that is 0), to have root write into it, and chosen its group
// and mode. It is not rewritten in place: the name gets a new file that belongs to the
// user who runs the tool and his own group, mode 0600, whatever the old one had; the other
// name, its text, and a descriptor opened on it before keep the old. Where no such new file
// can take the name (the sticky bit lets only root or the file's owner replace it), it is
// refused.
TEST(ReplaceSettingsFile, ASecondNameInASharedFolderGetsAFileOfItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const std::string oldText = "groupname=victim\n";
    struct Case {
        const char* what;
        uid_t linkBy;  // who makes the second name
        bool linkAfterCheck;  // made between the check and the write
        uid_t runAs;
        uid_t owner;
        gid_t group;
        mode_t mode;
        int result;
    } const cases[] = {
        {"root's file", 0, false, 0, 0, 0, 0644, 0},
        {"root's file that all may write", 0, false, 0, 0, 0, 0666, 0},
        {"root's file of his group, his link", kNobody, false, 0, 0, kNobody, 0660, 0},
        {"the same, his link made after the check", kNobody, true, 0, 0, kNobody, 0660, 0},
        {"his own file of root's group, as he runs the tool", 0, false, kNobody, kNobody, 0,
         0666, 0},
        {"root's file that all may write, as he runs the tool", 0, false, kNobody, 0, 0, 0666,
         kSettingsSharedHardLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::string victim = dir.write("etc/X", oldText);
        ASSERT_EQ(chmod((dir.path() + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(chown(victim.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(victim.c_str(), c.mode), 0);
        std::string shared = dir.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = shared + "/alice.conf";
        auto makeLink = [&]() -> std::string {
            if (c.linkBy == 0)
                return link(victim.c_str(), path.c_str()) == 0 ? "linked" : strerror(errno);
            return AsNobody([&]() -> std::string {
                return link(victim.c_str(), path.c_str()) == 0 ? "linked" : strerror(errno);
            });
        };
        if (!c.linkAfterCheck) {
            ASSERT_EQ(makeLink(), "linked");
        }
        ino_t inode = lstatOf(victim).st_ino;
        int openedBefore = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(openedBefore, 0);
        std::string out = RunInChild([&]() -> std::string {
            if (c.runAs != 0 &&
                (setgroups(0, nullptr) != 0 || setgid(c.runAs) != 0 || setuid(c.runAs) != 0))
                return "cannot become the user";
            std::string checked = std::to_string(CheckSettingsFileWritable(path.c_str()));
            if (c.linkAfterCheck && makeLink() != "linked")
                return "cannot link";
            return checked + " " + std::to_string(ReplaceSettingsFile(path.c_str(), kNewText));
        });
        EXPECT_EQ(out, std::to_string(c.result) + " " + std::to_string(c.result));
        struct stat v = lstatOf(victim), p = lstatOf(path);
        EXPECT_EQ(ReadWholeFile(victim), oldText);
        EXPECT_EQ(v.st_ino, inode);
        EXPECT_EQ(v.st_mode & 07777, c.mode);
        char buf[64] = {};
        EXPECT_EQ(pread(openedBefore, buf, sizeof buf - 1, 0),
                  static_cast<ssize_t>(oldText.size()));
        EXPECT_EQ(std::string(buf), oldText);
        close(openedBefore);
        if (c.result == 0) {
            EXPECT_EQ(ReadWholeFile(path), kNewText);
            EXPECT_NE(p.st_ino, inode);
            EXPECT_EQ(v.st_nlink, 1u);
            EXPECT_EQ(p.st_uid, c.runAs);
            EXPECT_EQ(p.st_gid, c.runAs) << "the group of the user who ran the tool";
            EXPECT_EQ(p.st_mode & 07777, 0600u);
            EXPECT_EQ(p.st_nlink, 1u);
            if (c.runAs == 0) {
                EXPECT_EQ(ReadByNobody(path), "refused");
            }
        } else {
            EXPECT_EQ(p.st_ino, inode);
        }
        EXPECT_EQ(NamesIn(shared), std::vector<std::string>{"alice.conf"});
    }
}

// Gives `folder` a default ACL that lets uid 65534 read every file made in it (as
// `setfacl -d -m u:65534:r` does): "" or why not.
std::string GiveDefaultAclForNobody(const std::string& folder)
{
    const uint32_t none = static_cast<uint32_t>(ACL_UNDEFINED_ID);
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    } const entries[] = {
        {ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE, none},
        {ACL_USER, ACL_READ, kNobody},
        {ACL_GROUP_OBJ, ACL_READ | ACL_EXECUTE, none},
        {ACL_MASK, ACL_READ | ACL_EXECUTE, none},
        {ACL_OTHER, 0, none},
    };
    // Little-endian on the wire, as the machines the tests run on are.
    std::string blob;
    auto put = [&blob](const void* p, size_t n) { blob.append(static_cast<const char*>(p), n); };
    uint32_t version = POSIX_ACL_XATTR_VERSION;
    put(&version, sizeof version);
    for (const Entry& e : entries) {
        put(&e.tag, sizeof e.tag);
        put(&e.perm, sizeof e.perm);
        put(&e.id, sizeof e.id);
    }
    if (setxattr(folder.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0) != 0)
        return std::string("setxattr: ") + strerror(errno);
    return "";
}

// Whether the file has an ACL of its own beyond its mode: "none", "an ACL", or the error.
std::string AclOf(const std::string& path)
{
    if (getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
        return "an ACL";
    return errno == ENODATA ? "none" : strerror(errno);
}

// A folder's default ACL gives every file made in it the entries it names, and the new
// file the writer makes (for a name not there yet, or in place of the old file, whose mode
// it keeps) would let the user it names read the digest once its mode opens the group's
// bits. The new file has only its mode: those entries are taken off, and that user's read
// is refused.
TEST(ReplaceSettingsFile, ANewFileHasNoEntryOfTheFoldersDefaultAcl)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t before;  // 0: no file yet
        mode_t after;
    } const cases[] = {
        {"a file 0640 without an ACL", 0755, 0640, 0640},
        {"a file 0660", 0755, 0660, 0660},
        {"a name not there yet", 0755, 0, 0600},
        {"a file 0640 in a shared folder", 01777, 0640, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::string folder = dir.path() + "/acl", path = folder + "/alice.conf";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        if (c.before != 0) {
            dir.write("acl/alice.conf", "groupname=old\n");
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        }
        std::string failed = GiveDefaultAclForNobody(folder);
        if (failed == std::string("setxattr: ") + strerror(EOPNOTSUPP))
            GTEST_SKIP() << "the file system of /tmp keeps no ACL";
        ASSERT_EQ(failed, "");
        ASSERT_EQ(ReplaceSettingsFile(path.c_str(), kNewText), 0);
        EXPECT_EQ(ReadWholeFile(path), kNewText);
        EXPECT_EQ(lstatOf(path).st_mode & 07777, c.after);
        EXPECT_EQ(AclOf(path), "none");
        EXPECT_EQ(ReadByNobody(path), "refused");
    }
}

// Up to 40 links on a path are followed, as the system follows them; one more, or a link
// that leads to itself, is a loop (ELOOP), said at once.
TEST(ReplaceSettingsFile, FortyLinksAreFollowedAndNoMore)
{
    TempDir dir;
    std::string file = dir.write("stun.config", "groupname=old\n");
    // link1 -> link2 -> ... -> link41 -> stun.config: from linkN, 42 - N links.
    const int kLinks = 41;
    for (int n = 1; n <= kLinks; ++n) {
        std::string to = n == kLinks ? "stun.config" : "link" + std::to_string(n + 1);
        ASSERT_EQ(symlink(to.c_str(), (dir.path() + "/link" + std::to_string(n)).c_str()), 0);
    }
    ASSERT_EQ(symlink("loop", (dir.path() + "/loop").c_str()), 0);
    // The folders' links count with the file's.
    ASSERT_EQ(symlink(".", (dir.path() + "/here").c_str()), 0);
    struct Case {
        std::string path;
        int result;
    } const cases[] = {
        {dir.path() + "/link2", 0},    // 40 links
        {dir.path() + "/link1", ELOOP}, // 41
        {dir.path() + "/here/link3", 0},     // 1 + 39
        {dir.path() + "/here/link2", ELOOP}, // 1 + 40
        {dir.path() + "/loop", ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // In a child with a bound, so that a walk that never ends fails instead of hanging.
        std::string out = RunInChild(
            [&]() -> std::string {
                std::string checked = std::to_string(CheckSettingsFileWritable(c.path.c_str()));
                return checked + " " + std::to_string(ReplaceSettingsFile(c.path.c_str(), kNewText));
            },
            10);
        EXPECT_EQ(out, std::to_string(c.result) + " " + std::to_string(c.result));
        EXPECT_EQ(ReadWholeFile(file), c.result == 0 ? kNewText : "groupname=old\n");
        dir.write("stun.config", "groupname=old\n");
    }
    EXPECT_EQ(NamesIn(dir.path()).size(), 44u);
}

}  // namespace
