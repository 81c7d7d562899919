// Fuzzes the log reader over a memory image of a segment: the input is the whole image, kept
// exactly as big as it is so that any read outside it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CPLLOGReaderImp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image(data, data + size);
    CPLLOGReaderImp reader;
    if (!reader.initFromImage(image.data(), image.size()))
        return 0;

    std::string line;
    unsigned char first = size > 0 ? data[0] : 0;
    for (int pass = 0; pass < 3; ++pass) {
        bool placed = pass == 0 ? reader.seekLogBegin(0)
                    : pass == 1 ? reader.seekLogBegin(first % 7)
                                : reader.seekLogEnd();
        if (!placed)
            continue;
        // Bounded: a damaged ring may never show an end mark.
        for (int i = 0; i < 4096; ++i) {
            if (!reader.nextLog(line) || line.empty())
                break;
        }
    }
    reader.skipLog(first);
    reader.nextLog(line);

    for (int id : {0, 1, int(first), 254, 255}) {
        unsigned char m = static_cast<unsigned char>(id);
        reader.getLogLevel(m);
        reader.isLogEnable(m);
        if (ShmLogModuleEntry* e = reader.getLogTag(m))
            reader.findLogger(std::string(e->name, strnlen(e->name, sizeof e->name)).c_str());
        reader.setLogLevel(m, PLLOG_LEVEL_DEBUG);
        reader.enableLog(m, true);
    }
    reader.setDefaultLogLevel(PLLOG_LEVEL_WARN);
    reader.getShmLogBufSize();
    return 0;
}
