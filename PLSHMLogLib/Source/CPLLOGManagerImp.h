// The log writer behind IPLLOGManager. Programs use IPLLOGManager::getInst(); tests may build
// their own writer on a segment of their own (a path and size of their choosing).
#ifndef CPLLOGMANAGERIMP_H
#define CPLLOGMANAGERIMP_H

#include <sys/time.h>

#include <map>
#include <string>

#include "PLMutex.h"
#include "PLShmLogInternalComm.h"
#include "PLShmLogManager.h"

class CPLLOGManagerImp : public IPLLOGManager {
public:
    // Creates (or re-creates) the segment of `path` with `size` bytes, clears it and writes a
    // fresh header. Without a segment (failure printed to standard error) the manager still
    // works and every operation that needs one answers false.
    // The start time and each record's milliseconds come from clock (null: gettimeofday);
    // tests give a writer of their own a fixed one.
    typedef void (*Clock)(struct timeval* now);
    CPLLOGManagerImp();
    CPLLOGManagerImp(const char* path, int size, Clock clock = nullptr);
    // Detaches the segment (the singleton is never destroyed; the segment stays for readers).
    ~CPLLOGManagerImp() override;

    unsigned char createLog(const char* name, unsigned char level) override;
    unsigned char findLogger(const char* name) override;
    bool prePushLog(unsigned char id, int level) override;
    bool pushLog(unsigned char id, int level, const char* file, int line, const char* format,
                 ...) override __attribute__((format(printf, 6, 7)));
    bool setDefaultLogLevel(ENUM_PLLOG_LEVEL level) override;
    bool setLogLevel(unsigned char id, ENUM_PLLOG_LEVEL level) override;
    bool enableLog(unsigned char id, bool on) override;
    bool isLogEnable(unsigned char id) override;
    bool enableFileLine(unsigned char id, bool on) override;
    bool enableThreadID(unsigned char id, bool on) override;
    bool isFileLineEnable(unsigned char id) override;
    bool isThreadIDEnable(unsigned char id) override;

    bool Init();
    // True when the record at the read position is whole. Nothing in the system calls it.
    bool Check(int);

private:
    bool CreateShmFile(const char* path);
    char* GetShm(const char* path, int size);
    void setup(const char* path, int size);
    ShmLogModuleEntry* entry(unsigned char id);

    void now(struct timeval* tv) const;

    CPLMutex m_mutex;
    std::map<std::string, unsigned char> m_moduleMap;
    char* m_pShm;
    char* m_pData;
    int m_dataSize;
    ShmLogHeader* m_pHeader;
    int m_defaultLevel;
    Clock m_clock;
};

#endif
