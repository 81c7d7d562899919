// The layout of the shared-memory log segment, shared by its writer and its reader, and the
// few rules both sides must apply identically (record size, wrap margin, level texts).
// This is a file format between processes: offsets and widths are fixed.
#ifndef PLSHMLOGINTERNALCOMM_H
#define PLSHMLOGINTERNALCOMM_H

#include <cstddef>
#include <cstdint>

const uint32_t PLSHM_LOG_MAGIC = 0xF252CB06u;
const int PLSHM_MODULE_SLOTS = 255;        // ids 0..254; 255 means "no module"
const unsigned char PLSHM_NO_MODULE = 255;
const int PLSHM_MODULE_NAME_SIZE = 10;     // NUL-terminated
const int PLSHM_RECORD_HEAD = 7;           // length, module id, level, 4 bytes of milliseconds
const int PLSHM_RECORD_MAX_TEXT = 255;
// Neither side starts a record closer than this to the end of the data area: the biggest
// record (7 + 255 + NUL) and the end mark after it always fit, so records never wrap.
const int PLSHM_WRAP_MARGIN = 282;
const int PLSHM_LEVEL_MAX = 5;
// The smallest data area either side accepts: room for the wrap margin twice over and more,
// so moving the read position past the margin at a wrap always lands on a written record.
const int PLSHM_MIN_DATA_SIZE = 1024;

// One module's entry in the header, 14 bytes.
struct ShmLogModuleEntry {
    char name[PLSHM_MODULE_NAME_SIZE];
    unsigned char level;       // records below it are not written
    unsigned char enabled;     // bit 0
    unsigned char fileLine;    // bit 0
    unsigned char threadID;    // bit 0
};

// The first 3608 bytes of the segment; host byte order.
struct ShmLogHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t dataSize;         // segment size minus the header
    uint32_t unused;
    int64_t startTime;         // Unix seconds when the writer initialised the segment
    unsigned char moduleCount;
    unsigned char pad1[3];
    int32_t readPos;           // offset in the data area of the oldest record in the ring
    int32_t writePos;          // offset in the data area of the next record
    ShmLogModuleEntry modules[PLSHM_MODULE_SLOTS];
    unsigned char pad2[2];
};

static_assert(sizeof(ShmLogModuleEntry) == 14, "module entry is 14 bytes");
static_assert(offsetof(ShmLogHeader, startTime) == 16, "start time at 16");
static_assert(offsetof(ShmLogHeader, moduleCount) == 24, "module count at 24");
static_assert(offsetof(ShmLogHeader, readPos) == 28, "read position at 28");
static_assert(offsetof(ShmLogHeader, writePos) == 32, "write position at 32");
static_assert(offsetof(ShmLogHeader, modules) == 36, "module table at 36");
static_assert(sizeof(ShmLogHeader) == 3608, "header is 3608 bytes");

const int PLSHM_HEADER_SIZE = static_cast<int>(sizeof(ShmLogHeader));

// One record of the data area. Records lie end to end at any byte offset, so the struct is
// packed: its fields are reached through it, never through an aligned pointer of their own.
// A record takes L + 8 bytes: its head, L text bytes and their NUL; the byte after the NUL
// is the next record's length, 0 (the end mark) until that record is written.
#pragma pack(push, 1)
struct ShmLogRecord {
    unsigned char len;         // text length L, 1..255; 0 marks the end of the written records
    unsigned char module;      // module id
    unsigned char level;       // ENUM_PLLOG_LEVEL
    uint32_t millis;           // milliseconds since the header's start time
    char text[PLSHM_RECORD_MAX_TEXT + 1];  // L bytes and a NUL; what follows is unused
};
#pragma pack(pop)

static_assert(offsetof(ShmLogRecord, module) == 1, "module id at 1");
static_assert(offsetof(ShmLogRecord, level) == 2, "level at 2");
static_assert(offsetof(ShmLogRecord, millis) == 3, "milliseconds at 3");
static_assert(offsetof(ShmLogRecord, text) == PLSHM_RECORD_HEAD, "text at 7");
static_assert(sizeof(ShmLogRecord) + 1 < PLSHM_WRAP_MARGIN, "the biggest record and its end mark fit the margin");

inline int shmLogRecordSize(unsigned char len) { return len + PLSHM_RECORD_HEAD + 1; }

// The record at offset pos of the data area (pos lies before the wrap margin).
inline ShmLogRecord* shmLogRecordAt(char* data, int pos) { return reinterpret_cast<ShmLogRecord*>(data + pos); }
inline const ShmLogRecord* shmLogRecordAt(const char* data, int pos)
{
    return reinterpret_cast<const ShmLogRecord*>(data + pos);
}

// The position after a record of `len` text bytes at `pos`, wrapping to 0 where the next
// record could not be sure to fit.
inline int shmLogNextPos(int pos, unsigned char len, int dataSize)
{
    pos += shmLogRecordSize(len);
    return pos + PLSHM_WRAP_MARGIN >= dataSize ? 0 : pos;
}

// The header's entry of module id: null without a header or for an id not entered in it.
ShmLogModuleEntry* shmLogModule(ShmLogHeader* header, unsigned char id);
// Sets one of the entry's flags to 1 or 0 / tells whether its bit 0 is set; false for a null
// entry.
bool shmLogSetFlag(ShmLogModuleEntry* e, unsigned char ShmLogModuleEntry::*flag, bool on);
bool shmLogFlag(const ShmLogModuleEntry* e, unsigned char ShmLogModuleEntry::*flag);

// "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"; null above 5.
const char* logLevelID2String(unsigned char level);

#endif
