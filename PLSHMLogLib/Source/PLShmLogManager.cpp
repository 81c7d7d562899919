// The shared-memory log writer: creates and clears the segment, keeps the module table in its
// header and appends records to the ring. It does not read the log back (the reader does).
#include "CPLLOGManagerImp.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Key file handed to ftok; it is a writable array because g_PLSHM_LOG_PATH is a plain char
// pointer.
char defaultLogPath[] = "/var/run/stunclient";
CPLLOGManagerImp* theLogManager = nullptr;

// Built on first use, so it exists before any caller locks it. It guards theLogManager and the
// choice of key path.
CPLMutex& creationLock()
{
    static CPLMutex lock;
    return lock;
}
}  // namespace

char* g_PLSHM_LOG_PATH = defaultLogPath;
int g_PLSHM_DEFAULT_BUFFER_SIZE = 10485760;

// The key path can change only before getInst has built the manager. The pointer itself is stored,
// so the caller's text must outlive the manager.
bool setShmLogKeyPath(char* path)
{
    CPLAutoLock guard(creationLock());
    if (theLogManager != nullptr || path == nullptr)
        return false;
    g_PLSHM_LOG_PATH = path;
    return true;
}

// Builds the single manager on the first call and runs Init under the same lock, so a second
// caller never sees a half-set-up instance.
IPLLOGManager* IPLLOGManager::getInst()
{
    CPLAutoLock guard(creationLock());
    if (theLogManager == nullptr) {
        theLogManager = new CPLLOGManagerImp();
        theLogManager->Init();
    }
    return theLogManager;
}

// Level 2 is "INFO ". With no injected clock, now falls back to gettimeofday.
CPLLOGManagerImp::CPLLOGManagerImp()
    : m_pShm(nullptr), m_pData(nullptr), m_dataSize(0), m_pHeader(nullptr), m_defaultLevel(2), m_clock(nullptr)
{
    setup(g_PLSHM_LOG_PATH, g_PLSHM_DEFAULT_BUFFER_SIZE);
}

// Takes an injected clock, so the segment's start time and record times can be chosen.
CPLLOGManagerImp::CPLLOGManagerImp(const char* path, int size, Clock clock)
    : m_pShm(nullptr), m_pData(nullptr), m_dataSize(0), m_pHeader(nullptr), m_defaultLevel(2), m_clock(clock)
{
    setup(path, size);
}

void CPLLOGManagerImp::now(struct timeval* tv) const
{
    if (m_clock != nullptr)
        m_clock(tv);
    else
        gettimeofday(tv, nullptr);
}

CPLLOGManagerImp::~CPLLOGManagerImp()
{
    if (m_pShm != nullptr)
        shmdt(m_pShm);
}

// m_dataSize first holds the whole segment size and ends as the data area's size. For example,
// 10485760 becomes 10485760 - 3608 = 10482152. On any failure m_pHeader stays null, entry returns
// null and pushLog writes nothing.
void CPLLOGManagerImp::setup(const char* path, int size)
{
    m_dataSize = size;
    CreateShmFile(path);
    // A segment too small for the header and one record cannot hold a ring.
    if (size < PLSHM_HEADER_SIZE + PLSHM_MIN_DATA_SIZE) {
        fprintf(stderr, "shared memory log size %d too small\n", size);
        return;
    }
    m_pShm = GetShm(path, m_dataSize);
    if (m_pShm == nullptr)
        return;

    m_pHeader = reinterpret_cast<ShmLogHeader*>(m_pShm);
    memset(m_pHeader, 0, sizeof(ShmLogHeader));
    m_pHeader->magic = PLSHM_LOG_MAGIC;
    m_pHeader->headerSize = PLSHM_HEADER_SIZE;
    m_pHeader->dataSize = static_cast<uint32_t>(size - PLSHM_HEADER_SIZE);
    m_pHeader->readPos = 0;
    m_pHeader->writePos = 0;
    m_pHeader->moduleCount = 0;
    struct timeval tv;
    now(&tv);
    m_pHeader->startTime = tv.tv_sec;
    m_pData = m_pShm + PLSHM_HEADER_SIZE;
    m_dataSize = static_cast<int>(m_pHeader->dataSize);
}

bool CPLLOGManagerImp::Init()
{
    createLog("Main", 0);
    return true;
}

bool CPLLOGManagerImp::CreateShmFile(const char*) { return false; }

// The key file must exist for ftok. The whole segment is zeroed, so offset 0 of the data area
// starts as the end mark of an empty ring.
char* CPLLOGManagerImp::GetShm(const char* path, int size)
{
    key_t key = ftok(path, 0);
    if (key == -1) {
        fprintf(stderr, "user file %s as key for shared memory\n", path);
        fprintf(stderr, "%s\n", strerror(errno));
        return nullptr;
    }
    int id = shmget(key, size, 0);
    if (id == -1) {
        if (errno == EINVAL) {
            // A smaller segment from an older run holds the key: make room for ours.
            int old = shmget(key, 0, 0);
            if (old != -1)
                shmctl(old, IPC_RMID, nullptr);
        }
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id == -1) {
            fprintf(stderr, "shmget failed when create, error: %s\n", strerror(errno));
            return nullptr;
        }
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "shmat failed, error: %s\n", strerror(errno));
        return nullptr;
    }
    memset(addr, 0, size);
    return static_cast<char*>(addr);
}

unsigned char CPLLOGManagerImp::createLog(const char*, unsigned char) { return PLSHM_NO_MODULE; }

// Empty and null names are answered without taking the lock.
unsigned char CPLLOGManagerImp::findLogger(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return PLSHM_NO_MODULE;
    CPLAutoLock guard(m_mutex);
    auto it = m_moduleMap.find(name);
    return it == m_moduleMap.end() ? PLSHM_NO_MODULE : it->second;
}

bool CPLLOGManagerImp::prePushLog(unsigned char, int) { return false; }

// Null without a header or for an id at or above moduleCount, so every per-module call fails
// cleanly before setup succeeds.
ShmLogModuleEntry* CPLLOGManagerImp::entry(unsigned char id) { return shmLogModule(m_pHeader, id); }

bool CPLLOGManagerImp::pushLog(unsigned char id, int level, const char*, int, const char* format,
                               ...)
{
    ShmLogModuleEntry* e = entry(id);
    // Level and enable bit are checked before locking. A null format returns true without writing
    // anything.
    if (e == nullptr || level < e->level || (e->enabled & 1) == 0)
        return false;
    CPLAutoLock guard(m_mutex);
    if (format == nullptr)
        return true;

    int wp = m_pHeader->writePos;
    ShmLogRecord* rec = shmLogRecordAt(m_pData, wp);
    char* text = rec->text;
    va_list ap;
    va_start(ap, format);
    // Formats straight into the ring at writePos, at most 255 text bytes plus a NUL.
    int n = vsnprintf(text, PLSHM_RECORD_MAX_TEXT + 1, format, ap);
    va_end(ap);
    // An empty text is not written, since length 0 would read as the end mark.
    if (n <= 0)
        return true;
    unsigned char len;
    // A text of 300 bytes is cut to 255, and its last byte becomes a newline to show the cut.
    if (n > PLSHM_RECORD_MAX_TEXT) {
        text[PLSHM_RECORD_MAX_TEXT - 1] = '\n';
        len = PLSHM_RECORD_MAX_TEXT;
    } else {
        len = static_cast<unsigned char>(n);
    }
    text[len] = '\0';
    // Puts the end mark after the new record before the record becomes visible. For L = 10, the
    // mark lands at wp + 18.
    shmLogRecordAt(m_pData, wp + shmLogRecordSize(len))->len = 0;

    struct timeval tv;
    now(&tv);
    rec->module = id;
    rec->level = static_cast<unsigned char>(level);
    rec->millis = static_cast<uint32_t>((tv.tv_sec - m_pHeader->startTime) * 1000 + tv.tv_usec / 1000);
    // The length byte goes last: until it is set, a reader sees the end mark and waits.
    std::atomic_thread_fence(std::memory_order_release);
    rec->len = len;

    wp += shmLogRecordSize(len);
    int rp = m_pHeader->readPos;
    // No record starts within the margin of the end. If the oldest record is at 0, the read
    // position moves past the first 282 bytes, which the next records overwrite.
    if (wp + PLSHM_WRAP_MARGIN >= m_dataSize) {
        wp = 0;
        if (rp == 0) {
            while (rp <= PLSHM_WRAP_MARGIN)
                rp += shmLogRecordSize(shmLogRecordAt(m_pData, rp)->len);
        }
        // What lies at the start is a lap old: mark it as the end so that a reader which
        // follows the writer waits here instead of reading it again.
        shmLogRecordAt(m_pData, 0)->len = 0;
    }
    // Keeps more than the margin between writer and oldest record. With wp = 100 and rp = 300, the
    // gap of 200 makes rp skip whole records until the gap is enough or rp wraps to 0.
    while (wp < rp && rp - wp <= PLSHM_WRAP_MARGIN) {
        rp += shmLogRecordSize(shmLogRecordAt(m_pData, rp)->len);
        if (rp + PLSHM_WRAP_MARGIN >= m_dataSize) {
            rp = 0;
            break;
        }
    }
    m_pHeader->readPos = rp;
    m_pHeader->writePos = wp;
    return true;
}

// Kept for later use, and also written into every module already entered in the header.
bool CPLLOGManagerImp::setDefaultLogLevel(ENUM_PLLOG_LEVEL level)
{
    m_defaultLevel = level;
    if (m_pHeader != nullptr) {
        for (int i = 0; i < m_pHeader->moduleCount; ++i)
            m_pHeader->modules[i].level = static_cast<unsigned char>(level);
    }
    return true;
}

bool CPLLOGManagerImp::setLogLevel(unsigned char, ENUM_PLLOG_LEVEL) { return false; }

// Only bit 0 of each flag byte is set or tested.
bool CPLLOGManagerImp::enableLog(unsigned char id, bool on)
{
    return shmLogSetFlag(entry(id), &ShmLogModuleEntry::enabled, on);
}

bool CPLLOGManagerImp::isLogEnable(unsigned char id)
{
    return shmLogFlag(entry(id), &ShmLogModuleEntry::enabled);
}

bool CPLLOGManagerImp::enableFileLine(unsigned char id, bool on)
{
    return shmLogSetFlag(entry(id), &ShmLogModuleEntry::fileLine, on);
}

bool CPLLOGManagerImp::enableThreadID(unsigned char id, bool on)
{
    return shmLogSetFlag(entry(id), &ShmLogModuleEntry::threadID, on);
}

bool CPLLOGManagerImp::isFileLineEnable(unsigned char id)
{
    return shmLogFlag(entry(id), &ShmLogModuleEntry::fileLine);
}

bool CPLLOGManagerImp::isThreadIDEnable(unsigned char id)
{
    return shmLogFlag(entry(id), &ShmLogModuleEntry::threadID);
}

// True only when the oldest record is whole: nonzero length, NUL right after its text, and a known
// level. An empty ring gives false.
bool CPLLOGManagerImp::Check(int)
{
    if (m_pHeader == nullptr)
        return false;
    int rp = m_pHeader->readPos;
    if (rp < 0 || rp + PLSHM_WRAP_MARGIN >= m_dataSize)
        return false;
    const ShmLogRecord* rec = shmLogRecordAt(m_pData, rp);
    return rec->len != 0 && strnlen(rec->text, rec->len + 1) == rec->len && rec->level <= PLSHM_LEVEL_MAX;
}
