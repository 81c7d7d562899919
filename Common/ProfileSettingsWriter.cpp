// The six-line login profile file.
#include "ProfileSettingsWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char kProfileNoticeLine[] =
    "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF";
const char* const kProfileKeys[5] = {"UserKey1", "UserKey2", "groupname", "username", "passwd"};

namespace {

// Writes the text whole over the file from its start: 0, or the errno value of what failed.
int writeAllFromStart(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Reads the file whole from its start: 0, or the errno value of what failed.
int readAllFromStart(int fd, std::string* text)
{
    char buf[4096];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(text->size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        text->append(buf, static_cast<size_t>(n));
    }
}

// More links than this in a row are taken for a loop, as the system takes them.
const int kMaxLinksFollowed = 40;

std::string folderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `st`, a name in `folder`, may be trusted: 0, else `refusal` (or the errno value
// of a folder that cannot be looked at). In a shared folder (sticky, and others may write
// it, as /tmp) anyone may have put a name there, so only one that belongs to this user or
// to the folder's owner is trusted: the kernel's rules for such folders (protected_symlinks,
// protected_regular), which never see the links this writer follows itself. Elsewhere
// everything is.
int trustIn(const std::string& folder, const struct stat& st, int refusal)
{
    struct stat f;
    if (stat(folder.c_str(), &f) != 0)
        return errno;
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((f.st_mode & shared) != shared || st.st_uid == geteuid() || st.st_uid == f.st_uid)
        return 0;
    return refusal;
}

// What the settings path stands for: the file its symbolic links lead to, which may not
// be there yet.
struct SettingsTarget {
    std::string path;
    bool exists = false;
    struct stat st;
};

// 0 when `path` leads to a regular file, or to a name in an existing folder where one can
// be made, through links and to a file that may be trusted where they lie; else why not.
int findTarget(const char* path, SettingsTarget* target)
{
    if (!path || !*path)
        return ENOENT;
    std::string p = path;
    for (int links = 0;; ++links) {
        if (lstat(p.c_str(), &target->st) != 0)
            break;
        if (!S_ISLNK(target->st.st_mode)) {
            target->path = p;
            target->exists = true;
            if (!S_ISREG(target->st.st_mode))
                return kSettingsNotRegularFile;
            return trustIn(folderOf(p), target->st, kSettingsForeignFile);
        }
        int err = trustIn(folderOf(p), target->st, kSettingsForeignLink);
        if (err != 0)
            return err;
        if (links == kMaxLinksFollowed)
            return ELOOP;
        std::vector<char> to(PATH_MAX + 1);
        ssize_t n = readlink(p.c_str(), to.data(), to.size() - 1);
        if (n < 0)
            return errno;
        std::string next(to.data(), static_cast<size_t>(n));
        p = next[0] == '/' ? next : folderOf(p) + "/" + next;
    }
    if (errno != ENOENT)
        return errno;
    target->path = p;
    target->exists = false;
    struct stat folder;
    if (stat(folderOf(p).c_str(), &folder) != 0)
        return errno;
    return S_ISDIR(folder.st_mode) ? 0 : ENOTDIR;
}

bool inGroup(gid_t gid)
{
    if (gid == getegid())
        return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    n = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    }
    return false;
}

// Whether this process may give a new file the owner and group of `st`.
bool canGiveOwner(const struct stat& st)
{
    return geteuid() == 0 || (st.st_uid == geteuid() && inGroup(st.st_gid));
}

// The mode an existing settings file keeps: its own, without the bits for others.
mode_t keptMode(mode_t mode)
{
    return mode & 07777 & ~static_cast<mode_t>(S_IRWXO);
}

// Writes the text whole and makes it durable: 0, or the errno value of what failed.
int writeAndSync(int fd, const std::string& text)
{
    int err = writeAllFromStart(fd, text);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    return err;
}

// Rewrites the file itself, keeping its inode with its owner, links and everything else.
// The new text goes over the old and the file is cut to its length only then, so a write
// that fails (a full disk, a file size limit) never leaves it cut: the old text, read
// first, is written back, the file cut to the old length and given its old mode.
int rewriteInPlace(const SettingsTarget& target, const std::string& text)
{
    // Not following a link and not waiting on a FIFO that took the file's place meanwhile;
    // for reading too, since the old text is put back from what is read here.
    int fd = open(target.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    std::string old;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = kSettingsNotRegularFile;
    else  // the file that was opened, whatever was looked at before
        err = trustIn(folderOf(target.path), st, kSettingsForeignFile);
    if (err == 0)
        err = readAllFromStart(fd, &old);
    if (err == 0) {
        // Only the owner may change the mode; a file of someone else's keeps theirs. Before
        // the write, so that others never read the new text.
        bool tightened = (st.st_mode & S_IRWXO) != 0 && fchmod(fd, keptMode(st.st_mode)) == 0;
        err = writeAllFromStart(fd, text);
        if (err == 0 && text.size() < old.size() &&
            ftruncate(fd, static_cast<off_t>(text.size())) != 0)
            err = errno;
        if (err == 0 && fsync(fd) != 0)
            err = errno;
        if (err != 0) {
            // It went over the old text only, so putting the old text back takes no more room
            // than it had; what is reported is the first failure.
            if (writeAllFromStart(fd, old) == 0 && ftruncate(fd, static_cast<off_t>(old.size())) == 0)
                fsync(fd);
            if (tightened)
                fchmod(fd, st.st_mode & 07777);
        }
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

}  // namespace

bool ProfileSettingsLines(const ProfileSettings& profile, std::string (&lines)[5])
{
    const char* const values[5] = {profile.userKey1, profile.userKey2, profile.groupName,
                                   profile.userName, profile.passwd};
    for (int i = 0; i < 5; ++i) {
        const char* value = values[i] ? values[i] : "";
        if (strpbrk(value, "\r\n"))
            return false;
        lines[i] = std::string(kProfileKeys[i]) + "=" + value + "\n";
    }
    return true;
}

int WriteProfileSettings(const char* path, const ProfileSettings& profile)
{
    if (!path || !*path)
        return -1;
    std::string lines[5];
    if (!ProfileSettingsLines(profile, lines))
        return -1;
    std::string text = std::string(kProfileNoticeLine) + "\n";
    for (const std::string& l : lines)
        text += l;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // An existing file keeps its mode on open.
    int ok = fchmod(fd, 0600) == 0 && writeAllFromStart(fd, text) == 0;
    if (close(fd) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

const char* SettingsFileErrorText(int err)
{
    switch (err) {
    case kSettingsNotRegularFile:
        return "not a regular file";
    case kSettingsForeignLink:
        return "it leads through another user's symbolic link in a sticky folder that others "
               "may write";
    case kSettingsForeignFile:
        return "it is another user's file in a sticky folder that others may write";
    default:
        return strerror(err);
    }
}

int CheckSettingsFileWritable(const char* path)
{
    SettingsTarget target;
    int err = findTarget(path, &target);
    if (err != 0)
        return err;
    std::string folder = folderOf(target.path);
    int folderErr = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    if (!target.exists)
        return folderErr;
    // Written in place, which reads the old text first to put it back on a failure.
    if (faccessat(AT_FDCWD, target.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return 0;
    int fileErr = errno;
    // Replaced by a new file that stands for it.
    if (folderErr == 0 && target.st.st_nlink == 1 && canGiveOwner(target.st))
        return 0;
    return fileErr;
}

int ReplaceSettingsFile(const char* path, const std::string& text)
{
    SettingsTarget target;
    int err = findTarget(path, &target);
    if (err != 0)
        return err;
    // What was trusted above stays so until the write: in a shared folder no one else may
    // remove or rename this user's names or the folder owner's, and neither the temporary
    // file (made new) nor the rename (which replaces a name) follows a link.
    // A new name for the file would leave its other names with the old text.
    if (target.exists && target.st.st_nlink > 1)
        return rewriteInPlace(target, text);
    // In the file's folder, so that the rename stays within one file system; a short name,
    // so that it fits wherever the file's own name does. mkstemp makes it with mode 0600.
    std::string temp = folderOf(target.path) + "/.settings-XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        // A folder the user may not write: the file itself may still be.
        if (target.exists && (errno == EACCES || errno == EPERM))
            return rewriteInPlace(target, text);
        return errno;
    }
    if (target.exists) {
        // The owner first: a change of owner can clear mode bits.
        if (fchown(fd, target.st.st_uid, target.st.st_gid) != 0) {
            close(fd);
            unlink(temp.c_str());
            return rewriteInPlace(target, text);
        }
        if (fchmod(fd, keptMode(target.st.st_mode)) != 0)
            err = errno;
    }
    if (err == 0)
        err = writeAndSync(fd, text);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temp.c_str(), target.path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(temp.c_str());
    return err;
}
