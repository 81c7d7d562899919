// The reading side of the shared-memory log, for a separate viewer process: attaches to an
// existing log segment, follows its ring of records and turns each into one text line. It can
// also change what the writer logs through the shared header. The client never reads its log.
#ifndef PLSHMLOGREADER_H
#define PLSHMLOGREADER_H

#include <string>

#include "PLShmLogManager.h"

struct ShmLogModuleEntry;

class IPLLOGReader {
public:
    // The single reader; the first call (from any thread, exactly once) creates it.
    static IPLLOGReader* getInst();

    // Attaches to the segment of the key file `path`. False for a null path, a missing
    // segment, a wrong magic number or header sizes that do not fit the segment; the reader
    // then has no segment. A previous segment is detached first. The position is kept.
    virtual bool init(const char* path) = 0;
    // Id of a module named in the header at init; 255 otherwise.
    virtual unsigned char findLogger(const char* name) = 0;
    // Module flags and levels in the shared header (the writer sees them at once). False
    // without a segment or for an id not below the module count.
    virtual bool enableLog(unsigned char id, bool on) = 0;
    virtual bool isLogEnable(unsigned char id) = 0;
    virtual bool setDefaultLogLevel(ENUM_PLLOG_LEVEL level) = 0;
    virtual bool setLogLevel(unsigned char id, ENUM_PLLOG_LEVEL level) = 0;
    // The module's level; 6 without a segment or for an id not below the module count.
    virtual int getLogLevel(unsigned char id) = 0;
    // Size of the data area; 0 without a segment.
    virtual int getShmLogBufSize() = 0;
    // Moves to the writer's position (only records written from now on are read). False,
    // position kept, without a segment or when the header's position lies outside the ring.
    virtual bool seekLogEnd() = 0;
    // Moves to the oldest record in the ring, then over `skip` records. False as seekLogEnd.
    virtual bool seekLogBegin(int skip) = 0;
    // Reads the record at the position as "[LEVEL Module MM-DD hh:mm:ss mmm] text", the
    // module being the name in the header slot of the record's id (empty for id 255).
    // True with an empty line: nothing new yet. False (line empty, position kept): no
    // segment, or the record is not whole: its length, the NUL after its text or its level
    // is wrong (the writer may be writing it; try again).
    virtual bool nextLog(std::string& line) = 0;
    // The header's entry of module `id`; null without a segment or for id 255. Its name
    // field is the writer's and is not guaranteed to be NUL-terminated.
    virtual ShmLogModuleEntry* getLogTag(unsigned char id) = 0;

protected:
    virtual ~IPLLOGReader() {}
};

#endif
