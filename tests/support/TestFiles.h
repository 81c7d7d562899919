// Small file look-ups for tests: a whole file's bytes and its permission bits.
#ifndef TESTFILES_H
#define TESTFILES_H

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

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

#endif
