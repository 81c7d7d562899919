// The shared-memory log reader. The segment belongs to another process and may be written,
// re-created or damaged while it is read, so every size, position, length, module id and
// text taken from it is checked against the attached size before use.
#include "CPLLOGReaderImp.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PLMutex.h"

namespace {
CPLLOGReaderImp* theLogReader = nullptr;

CPLMutex& creationLock()
{
    static CPLMutex lock;
    return lock;
}

// The header sizes make sense and the header plus data area fit in `size` bytes.
bool headerFits(uint32_t headerSize, uint32_t dataSize, size_t size)
{
    if (headerSize < static_cast<uint32_t>(PLSHM_HEADER_SIZE) ||
        dataSize < static_cast<uint32_t>(PLSHM_MIN_DATA_SIZE))
        return false;
    unsigned long long total = static_cast<unsigned long long>(headerSize) + dataSize;
    return total <= static_cast<unsigned long long>(INT_MAX) && total <= size;
}
}  // namespace

IPLLOGReader* IPLLOGReader::getInst()
{
    CPLAutoLock guard(creationLock());
    if (theLogReader == nullptr)
        theLogReader = new CPLLOGReaderImp();
    return theLogReader;
}

CPLLOGReaderImp::CPLLOGReaderImp()
    : m_pShm(nullptr), m_pData(nullptr), m_dataSize(0), m_pHeader(nullptr), m_position(0),
      m_attached(false)
{
}

CPLLOGReaderImp::~CPLLOGReaderImp() { detach(); }

void CPLLOGReaderImp::detach()
{
    if (m_attached && m_pShm != nullptr)
        shmdt(m_pShm);
    m_moduleMap.clear();
    m_pShm = nullptr;
    m_pData = nullptr;
    m_dataSize = 0;
    m_pHeader = nullptr;
    m_attached = false;
}

char* CPLLOGReaderImp::GetShmAddrforRead(const char* path, size_t* size)
{
    key_t key = ftok(path, 0);
    if (key == -1) {
        fprintf(stderr, "ftok failed(%s), %s not exist!\n", strerror(errno), path);
        return nullptr;
    }
    int id = shmget(key, PLSHM_HEADER_SIZE, 0);
    if (id == -1) {
        fprintf(stderr, "for read shmget failed(%s)\n", strerror(errno));
        return nullptr;
    }
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "shmat failed(%s)\n", strerror(errno));
        return nullptr;
    }
    const ShmLogHeader* h = static_cast<const ShmLogHeader*>(addr);
    uint32_t headerSize = h->headerSize;
    uint32_t dataSize = h->dataSize;
    shmdt(addr);
    if (!headerFits(headerSize, dataSize, INT_MAX)) {
        fprintf(stderr, "shared memory log of %s has unusable sizes (header %u, data %u)\n",
                path, headerSize, dataSize);
        return nullptr;
    }

    id = shmget(key, headerSize + dataSize, 0);
    if (id == -1) {
        fprintf(stderr, "shmget failed(%s)\n", strerror(errno));
        return nullptr;
    }
    addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "shmat failed(%s)\n", strerror(errno));
        return nullptr;
    }
    // The real size of what is attached, whatever the header says (it may have changed).
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        fprintf(stderr, "shmctl failed(%s)\n", strerror(errno));
        shmdt(addr);
        return nullptr;
    }
    *size = ds.shm_segsz;
    return static_cast<char*>(addr);
}

bool CPLLOGReaderImp::init(const char* path)
{
    detach();
    if (path == nullptr)
        return false;
    size_t size = 0;
    char* addr = GetShmAddrforRead(path, &size);
    if (addr == nullptr)
        return false;
    if (!initFromImage(addr, size)) {
        shmdt(addr);
        return false;
    }
    m_attached = true;
    return true;
}

bool CPLLOGReaderImp::initFromImage(void* image, size_t size)
{
    detach();
    if (image == nullptr || size < static_cast<size_t>(PLSHM_HEADER_SIZE))
        return false;
    ShmLogHeader* h = static_cast<ShmLogHeader*>(image);
    if (h->magic != PLSHM_LOG_MAGIC)
        return false;
    uint32_t headerSize = h->headerSize;
    uint32_t dataSize = h->dataSize;
    if (!headerFits(headerSize, dataSize, size))
        return false;

    m_pShm = static_cast<char*>(image);
    m_pHeader = h;
    m_pData = m_pShm + headerSize;
    m_dataSize = static_cast<int>(dataSize);
    unsigned char count = h->moduleCount;
    for (unsigned char i = 0; i < count; ++i) {
        const char* name = h->modules[i].name;
        m_moduleMap.insert(std::make_pair(std::string(name, strnlen(name, PLSHM_MODULE_NAME_SIZE)), i));
    }
    return true;
}

// Positions where a record may start: 0, or far enough from the end for the biggest record.
bool CPLLOGReaderImp::inRing(long pos) const
{
    return pos == 0 || (pos > 0 && pos + PLSHM_WRAP_MARGIN < m_dataSize);
}

ShmLogModuleEntry* CPLLOGReaderImp::entry(unsigned char id) { return shmLogModule(m_pHeader, id); }

unsigned char CPLLOGReaderImp::findLogger(const char* name)
{
    if (name == nullptr)
        return PLSHM_NO_MODULE;
    auto it = m_moduleMap.find(name);
    return it == m_moduleMap.end() ? PLSHM_NO_MODULE : it->second;
}

bool CPLLOGReaderImp::enableLog(unsigned char id, bool on)
{
    return shmLogSetFlag(entry(id), &ShmLogModuleEntry::enabled, on);
}

bool CPLLOGReaderImp::isLogEnable(unsigned char id)
{
    return shmLogFlag(entry(id), &ShmLogModuleEntry::enabled);
}

bool CPLLOGReaderImp::setDefaultLogLevel(ENUM_PLLOG_LEVEL level)
{
    if (m_pHeader == nullptr)
        return false;
    for (int i = 0; i < m_pHeader->moduleCount; ++i)
        m_pHeader->modules[i].level = static_cast<unsigned char>(level);
    return true;
}

bool CPLLOGReaderImp::setLogLevel(unsigned char id, ENUM_PLLOG_LEVEL level)
{
    ShmLogModuleEntry* e = entry(id);
    if (e == nullptr)
        return false;
    e->level = static_cast<unsigned char>(level);
    return true;
}

int CPLLOGReaderImp::getLogLevel(unsigned char id)
{
    const ShmLogModuleEntry* e = entry(id);
    return e == nullptr ? PLSHM_LEVEL_MAX + 1 : e->level;
}

int CPLLOGReaderImp::getShmLogBufSize() { return m_pHeader == nullptr ? 0 : m_dataSize; }

bool CPLLOGReaderImp::seekLogEnd()
{
    if (m_pHeader == nullptr)
        return false;
    int pos = m_pHeader->writePos;
    if (!inRing(pos))
        return false;
    m_position = pos;
    return true;
}

bool CPLLOGReaderImp::seekLogBegin(int skip)
{
    if (m_pHeader == nullptr)
        return false;
    int pos = m_pHeader->readPos;
    if (!inRing(pos))
        return false;
    m_position = pos;
    if (skip > 0)
        skipLog(skip);
    return true;
}

bool CPLLOGReaderImp::skipLog(int count)
{
    if (m_pHeader == nullptr)
        return false;
    for (int i = 0; i < count && inRing(m_position); ++i) {
        unsigned char len = shmLogRecordAt(m_pData, m_position)->len;
        // Past the end mark lies only what an earlier lap left.
        if (len == 0)
            break;
        m_position = shmLogNextPos(m_position, len, m_dataSize);
    }
    return true;
}

bool CPLLOGReaderImp::nextLog(std::string& line)
{
    line.clear();
    if (m_pHeader == nullptr || !inRing(m_position))
        return false;
    const ShmLogRecord* rec = shmLogRecordAt(m_pData, m_position);
    // The writer sets the length byte last; read it once, then the rest of the record.
    unsigned char len = *reinterpret_cast<const volatile unsigned char*>(&rec->len);
    if (len == 0)
        return true;
    std::atomic_thread_fence(std::memory_order_acquire);

    // One copy of the whole record (head, text, NUL): it fits the data area because the
    // position lies before the wrap margin, and the copy because L is at most 255.
    ShmLogRecord work;
    memcpy(&work, rec, shmLogRecordSize(len));
    unsigned char id = work.module;
    unsigned char level = work.level;
    uint32_t ms = work.millis;
    const char* text = work.text;
    if (strnlen(text, len + 1) != len || level > PLSHM_LEVEL_MAX)
        return false;

    // The module id is not part of what makes a record whole: a record is named after the
    // header slot of its id, entered or not, so that an id the reader does not know (a
    // damaged segment, a writer with more modules) never holds a follower on that record.
    // Id 255 has no slot and prints an empty name.
    char name[PLSHM_MODULE_NAME_SIZE + 1] = {};
    if (const ShmLogModuleEntry* module = getLogTag(id))
        memcpy(name, module->name, PLSHM_MODULE_NAME_SIZE);

    // Unsigned: a damaged start time must not overflow.
    uint64_t seconds = static_cast<uint64_t>(m_pHeader->startTime) + ms / 1000;
    time_t when = static_cast<time_t>(seconds);
    struct tm t;
    if (localtime_r(&when, &t) == nullptr)
        memset(&t, 0, sizeof t);
    char head[80];
    snprintf(head, sizeof head, "[%s %s %.2d-%.2d %.2d:%.2d:%.2d %.3d] ", logLevelID2String(level),
             name, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             static_cast<int>(ms % 1000));
    line = head;
    line.append(text, len);

    m_position = shmLogNextPos(m_position, len, m_dataSize);
    return true;
}

ShmLogModuleEntry* CPLLOGReaderImp::getLogTag(unsigned char id)
{
    if (m_pHeader == nullptr || id == PLSHM_NO_MODULE)
        return nullptr;
    return &m_pHeader->modules[id];
}
