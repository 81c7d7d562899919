// Small file look-ups for tests: a whole file's bytes, its permission bits, a folder's names.
#ifndef TESTFILES_H
#define TESTFILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Whether the file system of `folder` can make a file without a name (O_TMPFILE): where it
// cannot, a writer needs a temporary name, which SIGKILL can leave behind.
inline bool CanMakeUnnamedFilesIn(const std::string& folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The file's bytes; "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of the file, or 0xffff when it is not there.
inline unsigned FileMode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xffff;
}

// The names in a folder, sorted, hidden ones included, so that a temporary file left
// behind shows.
inline std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#endif
