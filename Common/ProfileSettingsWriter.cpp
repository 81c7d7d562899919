// The six-line login profile file.
#include "ProfileSettingsWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// More links than this on one path are taken for a loop, as the system takes them.
const int kMaxLinksFollowed = 40;

// A descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// While it lives, every signal that ends a program by default and is sent to it from
// outside (^C, kill, the terminal hung up, a timer, a pipe without a reader, SIGUSR1, the
// real-time ones...) waits on the calling thread, and takes its course once it is gone:
// the file is then whole, old or new, and no temporary name is left beside it. Left out:
// SIGKILL and SIGSTOP, which cannot wait; the faults a program raises on itself (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), which end it at once whatever the
// mask; and those whose default ends nothing (SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the
// stops).
class EndingSignalsHeld {
public:
    EndingSignalsHeld()
    {
        sigset_t ending;
        sigfillset(&ending);
        for (int signo : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
                          SIGABRT, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU})
            sigdelset(&ending, signo);
        pthread_sigmask(SIG_BLOCK, &ending, &m_before);
    }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t m_before;
};

// Whether root or this user may be the only ones to change a name.
bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// Whether users other than a folder's owner may write it: the group's bit counts too,
// since no one can tell who may join the group.
bool othersMayWrite(mode_t mode)
{
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A shared folder: sticky, and others may write it (as /tmp). There anyone may add names,
// but only a name's owner (or the folder's) may remove or rename it.
bool isShared(mode_t mode)
{
    return (mode & S_ISVTX) && othersMayWrite(mode);
}

// Whether a name that belongs to `owner`, in the folder `folder` (a descriptor), may be
// trusted: 0, else `refusal` (or the errno value of a folder that cannot be looked at). In
// a shared folder anyone may have put a name there, so only one that belongs to this user
// or to root (one of whom owns such a folder, as the walk requires) is trusted: the
// kernel's rules for such folders (protected_symlinks, protected_regular,
// protected_hardlinks), which a host may have turned off and which never see the links
// this writer follows itself.
// Elsewhere everything is: only root or this user may have put it there.
int trustIn(int folder, uid_t owner, int refusal)
{
    struct stat f;
    if (fstat(folder, &f) != 0)
        return errno;
    if (!isShared(f.st_mode) || trustedOwner(owner))
        return 0;
    return refusal;
}

// A user as a message names them: "nobody (uid 65534)", or "uid 1234" without a name.
std::string userNamed(uid_t uid)
{
    std::string named = "uid " + std::to_string(uid);
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (" + named + ")";
    return named;
}

// Adds the names of `path` to `names`, a stack: the first name to walk goes on top.
void pushNames(const std::string& path, std::vector<std::string>* names)
{
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.find_last_of('/', end - 1);
        size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (start < end)
            names->push_back(path.substr(start, end - start));
        end = slash == std::string::npos ? 0 : slash;
    }
}

// What the settings path stands for: a name in a folder, held open, for the file its
// symbolic links lead to, which may not be there yet.
struct SettingsTarget {
    Fd folder;  // O_PATH
    std::string name;
    bool exists = false;
    struct stat st;  // of the file, when it exists
    bool shared = false;  // the folder is a shared one
    // The folder a walk refused (kSettingsForeignFolder, kSettingsOpenFolder): as the walk
    // reached it, its owner and mode.
    std::string refusedFolder;
    uid_t refusedOwner = 0;
    mode_t refusedMode = 0;
};

// The folder the walk is in, as a path from "/", for the messages.
std::string shownFolder(const std::vector<std::string>& where)
{
    std::string shown;
    for (const std::string& n : where)
        shown += "/" + n;
    return shown.empty() ? "/" : shown;
}

// Whether the walk may go on in `folder` (its descriptor, reached by the names `where`):
// it must be root's or this user's, and no one else may write it unless it is shared,
// where each name is then judged (see trustIn). 0, or why not, the folder kept in target.
int judgeFolder(int folder, const std::vector<std::string>& where, SettingsTarget* target)
{
    struct stat f;
    if (fstat(folder, &f) != 0)
        return errno;
    int err = 0;
    if (!trustedOwner(f.st_uid))
        err = kSettingsForeignFolder;
    else if (othersMayWrite(f.st_mode) && !isShared(f.st_mode))
        err = kSettingsOpenFolder;
    if (err != 0) {
        target->refusedFolder = shownFolder(where);
        target->refusedOwner = f.st_uid;
        target->refusedMode = f.st_mode & 07777;
    }
    return err;
}

// The text that says why the walk refused the path: for a folder, which one, whose, and
// what to do about it.
std::string refusalText(int err, const SettingsTarget& target)
{
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(target.refusedMode));
    switch (err) {
    case kSettingsForeignFolder:
        return "the folder " + target.refusedFolder + " belongs to " +
               userNamed(target.refusedOwner) +
               ", who could change what it holds: run the tool as that user, or choose a "
               "folder of your own";
    case kSettingsOpenFolder:
        return "the folder " + target.refusedFolder + " (owner " +
               userNamed(target.refusedOwner) + ", mode " + mode +
               ") may be written by other users, who could change what it holds: choose a "
               "folder of your own that no one else may write";
    default:
        return SettingsFileErrorText(err);
    }
}

// Walks `path` one name at a time from "/" (a relative one after the working folder's own
// path, so that the folders above it are judged too), each name looked up in the folder
// the walk holds open, never by a path the kernel resolves again: so every folder and
// every symbolic link on the way, a folder's or the file's, is met here and judged where it
// lies (see judgeFolder and trustIn), and what follows is done in the folder that was
// judged. 0 when the path leads to a regular file that may be trusted, or to a name that is
// not there yet in an existing folder; else why not.
int findTarget(const char* path, SettingsTarget* target)
{
    if (!path || !*path)
        return ENOENT;
    // The walk would take a longer path, but nothing could open the file by it afterwards:
    // not the client, nor the tool reading it again.
    size_t length = strlen(path);
    if (length >= PATH_MAX)
        return ENAMETOOLONG;
    Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    std::vector<std::string> where;  // the names from "/" to the folder held
    int err = judgeFolder(folder.get(), where, target);
    if (err != 0)
        return err;
    std::vector<std::string> names;
    pushNames(path, &names);
    if (path[0] != '/') {
        std::vector<char> cwd(PATH_MAX + 1);
        if (!getcwd(cwd.data(), cwd.size()))
            return errno;
        // "(unreachable)/..." names no folder from "/".
        if (cwd[0] != '/')
            return ENOENT;
        pushNames(cwd.data(), &names);
    }
    // "NAME/" names a folder.
    bool mustBeFolder = path[length - 1] == '/';
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.back());
        names.pop_back();
        bool last = names.empty();
        if (name == "." && !last)
            continue;
        Fd item(openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (item.get() < 0) {
            if (errno != ENOENT || !last || mustBeFolder)
                return errno;
            struct stat f;
            if (fstat(folder.get(), &f) != 0)
                return errno;
            target->shared = isShared(f.st_mode);
            target->folder.reset(folder.release());
            target->name = name;
            target->exists = false;
            return 0;
        }
        struct stat st;
        if (fstat(item.get(), &st) != 0)
            return errno;
        if (S_ISLNK(st.st_mode)) {
            err = trustIn(folder.get(), st.st_uid, kSettingsForeignLink);
            if (err != 0)
                return err;
            if (++links > kMaxLinksFollowed)
                return ELOOP;
            std::vector<char> to(PATH_MAX + 1);
            ssize_t n = readlinkat(item.get(), "", to.data(), to.size() - 1);
            if (n < 0)
                return errno;
            if (n == 0)
                return ENOENT;
            std::string next(to.data(), static_cast<size_t>(n));
            if (next[0] == '/') {
                folder.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.get() < 0)
                    return errno;
                where.clear();
            }
            if (last && next.back() == '/')
                mustBeFolder = true;
            pushNames(next, &names);
            continue;
        }
        if (last && !mustBeFolder) {
            if (!S_ISREG(st.st_mode))
                return kSettingsNotRegularFile;
            err = trustIn(folder.get(), st.st_uid, kSettingsForeignFile);
            if (err != 0)
                return err;
            struct stat f;
            if (fstat(folder.get(), &f) != 0)
                return errno;
            target->shared = isShared(f.st_mode);
            target->folder.reset(folder.release());
            target->name = name;
            target->exists = true;
            target->st = st;
            return 0;
        }
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        // A folder met in a shared one must be root's or this user's as well: judgeFolder
        // holds it to that.
        if (name == "..") {
            if (!where.empty())
                where.pop_back();
        } else if (name != ".") {
            where.push_back(name);
        }
        err = judgeFolder(item.get(), where, target);
        if (err != 0)
            return err;
        folder.reset(item.release());
    }
    // The path ends in a folder.
    return kSettingsNotRegularFile;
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

// Takes off the entries of a file's ACL beyond its mode: those a folder's default ACL gave
// a new file, which would let the users and groups it names read what the mode keeps from
// them. 0, also where the file system keeps no ACL, or the errno value of what failed.
int dropExtendedAcl(int fd)
{
    if (fremovexattr(fd, "system.posix_acl_access") == 0)
        return 0;
    return errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
}

// Whether this user may replace the name of the file `st` in a shared folder held by
// `folder`: the sticky bit lets only the file's owner, the folder's owner or root remove or
// rename it.
bool mayReplaceInShared(int folder, const struct stat& st)
{
    struct stat f;
    return geteuid() == 0 || st.st_uid == geteuid() ||
           (fstat(folder, &f) == 0 && f.st_uid == geteuid());
}

// Why a file in a shared folder cannot be replaced by a new file of this user's own:
// `folderErr` is why no file can be made in the folder, 0 when one can.
int sharedRefusal(const struct stat& st, int folderErr)
{
    if (st.st_nlink > 1)
        return kSettingsSharedHardLink;
    return folderErr != 0 ? folderErr : kSettingsSharedNotOwn;
}

// The existing file as it was opened for the write: the file is judged by this descriptor,
// whatever was looked at before.
struct OpenedFile {
    Fd fd;                 // -1: it could be neither read nor written
    bool writable = false;
    int notWritable = 0;   // why it could not be opened for writing
    struct stat st;
    std::string old;       // its text, when it could be read
};

// Opens the file the walk found, for reading and writing where the user may, else for
// reading. Not following a link, not waiting on a FIFO and not taking a terminal, should
// another name have taken the file's place since the walk looked: what was opened is
// judged again. 0, or why it cannot be written.
int openFound(const SettingsTarget& target, OpenedFile* file)
{
    const int how = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    file->st = target.st;
    file->fd.reset(openat(target.folder.get(), target.name.c_str(), O_RDWR | how));
    file->writable = file->fd.get() >= 0;
    if (!file->writable) {
        file->notWritable = errno;
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY)
            return errno;
        file->fd.reset(openat(target.folder.get(), target.name.c_str(), O_RDONLY | how));
        // A file the user may neither read nor write can still be replaced.
        if (file->fd.get() < 0)
            return errno == EACCES ? 0 : errno;
    }
    if (fstat(file->fd.get(), &file->st) != 0)
        return errno;
    if (!S_ISREG(file->st.st_mode))
        return kSettingsNotRegularFile;
    int err = trustIn(target.folder.get(), file->st.st_uid, kSettingsForeignFile);
    if (err != 0)
        return err;
    return readAllFromStart(file->fd.get(), &file->old);
}

// Rewrites the file itself, keeping its inode with its owner, links and everything else.
// The new text goes over the old and the file is cut to its length only then, so a write
// that fails (a full disk, a file size limit) never leaves it cut: the old text, read
// first, is written back, the file cut to the old length and given its old mode.
int rewriteInPlace(const OpenedFile& file, const std::string& text)
{
    if (!file.writable)
        return file.notWritable;
    int fd = file.fd.get();
    const struct stat& st = file.st;
    const std::string& old = file.old;
    // Only the owner may change the mode; a file of someone else's keeps theirs. Before
    // the write, so that others never read the new text.
    bool tightened = (st.st_mode & S_IRWXO) != 0 && fchmod(fd, keptMode(st.st_mode)) == 0;
    int err = writeAllFromStart(fd, text);
    if (err == 0 && text.size() < old.size() && ftruncate(fd, static_cast<off_t>(text.size())) != 0)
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
    return err;
}

// A temporary name ".settings-XXXXXX", short so that it fits wherever the file's own name
// does; `tries` varies it where the system gives no random bytes.
std::string temporaryName(int tries)
{
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    {
        unsigned char r[6];
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
            // Only the name's uniqueness rests on it, and O_EXCL guards that.
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            unsigned long v = static_cast<unsigned long>(now.tv_nsec) ^
                              (static_cast<unsigned long>(getpid()) << 20) ^
                              static_cast<unsigned long>(tries) * 2654435761u;
            for (unsigned char& b : r) {
                b = static_cast<unsigned char>(v);
                v = v * 6364136223846793005ul + 1442695040888963407ul;
                b ^= static_cast<unsigned char>(v >> 33);
            }
        }
        std::string n = ".settings-";
        for (unsigned char b : r)
            n += letters[b % (sizeof letters - 1)];
        return n;
    }
}

// Makes a new file with a temporary name and mode 0600 in the folder: its descriptor (its
// name in `name`), or -1 with errno set.
int makeTemporaryIn(int folder, std::string* name)
{
    for (int tries = 0; tries < 100; ++tries) {
        std::string n = temporaryName(tries);
        int fd = openat(folder, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file `fd` the name `name` in the folder: 0, or the errno value of what
// failed (EEXIST when the name is taken). Through the descriptor itself where the process
// may (CAP_DAC_READ_SEARCH), else through its /proc link.
int linkUnnamed(int fd, int folder, const char* name)
{
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL)
        return errno;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Puts the unnamed file `fd` in place of the name in the folder, an existing file's or a
// name not there yet. A name cannot be linked over, so an existing file is replaced
// through a temporary name that the rename takes away at once, the file already whole.
int nameUnnamed(int fd, const SettingsTarget& target)
{
    int folder = target.folder.get();
    if (!target.exists)
        return linkUnnamed(fd, folder, target.name.c_str());
    for (int tries = 0; tries < 100; ++tries) {
        std::string temp = temporaryName(tries);
        int err = linkUnnamed(fd, folder, temp.c_str());
        if (err == EEXIST)
            continue;
        if (err != 0)
            return err;
        if (renameat(folder, temp.c_str(), folder, target.name.c_str()) != 0) {
            err = errno;
            unlinkat(folder, temp.c_str(), 0);
        }
        return err;
    }
    return EEXIST;
}

// Makes the folder's new name durable too. The file is in place already, so a failure
// here is not the write's.
void syncFolder(int folder)
{
    Fd f(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.get() >= 0)
        fsync(f.get());
}

// Walks `path` and opens the file it leads to with `open` (see openFound): a name that
// became a link after the walk looked at it is walked again, so that the link is judged; a
// few times, not for ever. 0, or why not.
template <typename Open>
int walkAndOpen(const char* path, SettingsTarget* target, Open open)
{
    for (int walks = 1;; ++walks) {
        *target = SettingsTarget();
        int err = findTarget(path, target);
        if (err != 0 || !target->exists)
            return err;
        err = open(*target);
        if (err != ELOOP || walks == 3)
            return err;
    }
}

// Puts the text made by `make` (or `given`) in place of the file at `path`.
int replaceSettingsFile(const char* path, const SettingsTextMaker* make, const std::string* given,
                        SettingsTarget& target)
{
    // First, so that it is let go last: after any temporary name is gone.
    EndingSignalsHeld held;
    OpenedFile file;
    int err = walkAndOpen(path, &target, [&file](const SettingsTarget& t) {
        file = OpenedFile();
        return openFound(t, &file);
    });
    if (err != 0)
        return err;
    if (make && target.exists && file.fd.get() < 0)
        return EACCES;
    std::string made;
    if (make) {
        err = (*make)(target.exists ? &file.old : nullptr, &made);
        if (err != 0)
            return err;
    }
    const std::string& text = make ? made : *given;
    // What was judged above stays so until the write: in a shared folder no one else may
    // remove or rename root's or this user's names, elsewhere no one else may change the
    // folders at all, and everything is done in the folder the walk holds, by a name that
    // is no path, in a file that was opened already or is made new; the rename replaces a
    // name and follows no link.
    // Elsewhere a new name for the file would leave its other names with the old text.
    // In a shared folder anyone may have made the other name, to have this user's text
    // written into a file of someone else's (where the kernel does not protect hard links,
    // or where the file may be written by all), and the old file's group, or its mode, may
    // be the other user's choice: what is written there is a new file of this user's own,
    // in his own group, mode 0600, and the other names keep the old text.
    if (target.exists && !target.shared && file.st.st_nlink > 1)
        return rewriteInPlace(file, text);
    if (target.exists && target.shared && !mayReplaceInShared(target.folder.get(), file.st))
        return sharedRefusal(file.st, 0);
    // Where no new file can stand for it.
    auto instead = [&]() {
        return target.shared ? sharedRefusal(file.st, errno) : rewriteInPlace(file, text);
    };
    // In the file's folder, so that the new name stays within one file system. Unnamed
    // until it is whole, where the file system can make such a file.
    int folder = target.folder.get();
    std::string temp;
    Fd out(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (out.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        out.reset(makeTemporaryIn(folder, &temp));
    if (out.get() < 0) {
        // A folder the user may not write: the file itself may still be.
        if (target.exists && (errno == EACCES || errno == EPERM))
            return instead();
        return errno;
    }
    // Only the mode's permissions, before anything else: the folder's default ACL may have
    // added entries, which a mode wider than 0600 would then open.
    err = dropExtendedAcl(out.get());
    // In a shared folder his own group even where the folder's set-group-ID bit gave the
    // file the folder's.
    const bool ownFile = target.shared || !target.exists;
    const uid_t owner = ownFile ? geteuid() : file.st.st_uid;
    const gid_t group = ownFile ? getegid() : file.st.st_gid;
    // The owner first: a change of owner can clear mode bits.
    if (err == 0 && (target.exists || target.shared) && fchown(out.get(), owner, group) != 0) {
        err = errno;
        if (!target.shared) {
            out.reset();
            if (!temp.empty())
                unlinkat(folder, temp.c_str(), 0);
            return instead();
        }
    }
    if (err == 0 && fchmod(out.get(), ownFile ? 0600 : keptMode(file.st.st_mode)) != 0)
        err = errno;
    if (err == 0)
        err = writeAndSync(out.get(), text);
    if (temp.empty()) {
        if (err == 0)
            err = nameUnnamed(out.get(), target);
        out.reset();
    } else {
        if (close(out.release()) != 0 && err == 0)
            err = errno;
        if (err == 0 && renameat(folder, temp.c_str(), folder, target.name.c_str()) != 0)
            err = errno;
        if (err != 0)
            unlinkat(folder, temp.c_str(), 0);
    }
    if (err == 0)
        syncFolder(folder);
    return err;
}

int replaceSettingsFile(const char* path, const SettingsTextMaker* make, const std::string* given,
                        std::string* reason)
{
    SettingsTarget target;
    int err = replaceSettingsFile(path, make, given, target);
    if (err != 0 && reason)
        *reason = refusalText(err, target);
    return err;
}

// Whether the file the walk found may be written: see CheckSettingsFileWritable.
int writableTarget(const SettingsTarget& target)
{
    int folderErr =
        faccessat(target.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    if (!target.exists)
        return folderErr;
    // Never rewritten in place there, and the new file is this user's own: see
    // replaceSettingsFile.
    if (target.shared) {
        if (folderErr != 0)
            return sharedRefusal(target.st, folderErr);
        return mayReplaceInShared(target.folder.get(), target.st) ? 0
                                                                   : sharedRefusal(target.st, 0);
    }
    bool replaceable = folderErr == 0 && canGiveOwner(target.st);
    // Written in place, which reads the old text first to put it back on a failure.
    if (faccessat(target.folder.get(), target.name.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return 0;
    int fileErr = errno;
    // Replaced by a new file that stands for it.
    if (replaceable && target.st.st_nlink == 1)
        return 0;
    return fileErr;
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
    case kSettingsForeignFolder:
        return "it passes a folder that belongs to another user";
    case kSettingsOpenFolder:
        return "it passes a folder that other users may write";
    case kSettingsSharedHardLink:
        return "it has more than one name (hard links) in a sticky folder that others may "
               "write, and no new file of its own can take its place";
    case kSettingsSharedNotOwn:
        return "it is root's file in a sticky folder that others may write, where only root "
               "may replace it with a file of this user's own: run the tool as root, or "
               "choose another file";
    default:
        return strerror(err);
    }
}

int CheckSettingsFileWritable(const char* path, std::string* reason, int* oldFile)
{
    if (oldFile)
        *oldFile = -1;
    SettingsTarget target;
    Fd old;
    // Opened for reading only, not following a link and not waiting on a FIFO, should
    // another name have taken the file's place since the walk looked; judged again.
    int err = walkAndOpen(path, &target, [&old](const SettingsTarget& t) {
        const int how = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        old.reset(openat(t.folder.get(), t.name.c_str(), how));
        if (old.get() < 0)
            return errno == EACCES ? 0 : errno;  // the write decides; nothing to read
        struct stat st;
        if (fstat(old.get(), &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode))
            return kSettingsNotRegularFile;
        return trustIn(t.folder.get(), st.st_uid, kSettingsForeignFile);
    });
    if (err == 0)
        err = writableTarget(target);
    if (err != 0) {
        if (reason)
            *reason = refusalText(err, target);
        return err;
    }
    if (oldFile)
        *oldFile = old.release();
    return 0;
}

int ReplaceSettingsFile(const char* path, const std::string& text)
{
    return replaceSettingsFile(path, nullptr, &text, nullptr);
}

int ReplaceSettingsFile(const char* path, const SettingsTextMaker& make, std::string* reason)
{
    return replaceSettingsFile(path, &make, nullptr, reason);
}
