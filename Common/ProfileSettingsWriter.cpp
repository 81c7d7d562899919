// The six-line login profile file.
#include "ProfileSettingsWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const char kProfileNoticeLine[] =
    "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF";
const char* const kProfileKeys[5] = {"UserKey1", "UserKey2", "groupname", "username", "passwd"};

namespace {

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
    int ok = fchmod(fd, 0600) == 0 && writeAll(fd, text);
    if (close(fd) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

int ReplaceSettingsFile(const char* path, const std::string& text)
{
    if (!path || !*path)
        return ENOENT;
    // mkstemp makes the file with mode 0600, in the folder of the path, so that the
    // rename stays within one file system.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    errno = 0;
    if (!writeAll(fd, text) || fsync(fd) != 0)
        err = errno ? errno : EIO;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temp.c_str(), path) != 0)
        err = errno;
    if (err != 0)
        unlink(temp.c_str());
    return err;
}
