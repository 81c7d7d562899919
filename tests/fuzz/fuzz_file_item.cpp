// Fuzzes the console tool's settings reader: the input is the settings file, read through
// ReadConfig (every profile key with GetItem) and line by line with GetLineFromFile,
// CutTwoPart and Format, as the tool reads a file a user may have edited by hand.
#include "ConfigTool.h"
#include "FileItem.h"
#include "FuzzInputFile.h"

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    FuzzInputFile file(data, size);
    if (file.path().empty())
        return 0;
    std::vector<char> path(file.path().begin(), file.path().end());
    path.push_back('\0');
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    ReadConfig(path.data(), &record);

    int fd = open(path.data(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::vector<char> line(kMaxLineText + 1), key(kMaxLineText + 1), value(kMaxLineText + 1);
    for (int i = 0; i < 10000 && GetLineFromFile(fd, line.data()) >= 0; ++i) {
        CutTwoPart(line.data(), key.data(), value.data());
        Format(key.data());
        Format(value.data());
    }
    char small[8];
    GetItem(fd, "groupname", small, sizeof small);
    close(fd);
    return 0;
}
