// The six-line login profile file.
#include "ProfileSettingsWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const char kProfileNoticeLine[] =
    "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF";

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

int WriteProfileSettings(const char* path, const ProfileSettings& profile)
{
    if (!path || !*path)
        return -1;
    const char* const lines[][2] = {
        {"UserKey1=", profile.userKey1},  {"UserKey2=", profile.userKey2},
        {"groupname=", profile.groupName}, {"username=", profile.userName},
        {"passwd=", profile.passwd},
    };
    std::string text = std::string(kProfileNoticeLine) + "\n";
    for (const auto& l : lines) {
        const char* value = l[1] ? l[1] : "";
        if (strpbrk(value, "\r\n"))
            return -1;
        text += l[0];
        text += value;
        text += "\n";
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // An existing file keeps its mode on open.
    int ok = fchmod(fd, 0600) == 0 && writeAll(fd, text);
    if (close(fd) != 0)
        ok = 0;
    return ok ? 0 : -1;
}
