// The log reader behind IPLLOGReader. Programs use IPLLOGReader::getInst(); tests and the fuzz
// harness may also read a memory image of a segment through initFromImage.
#ifndef CPLLOGREADERIMP_H
#define CPLLOGREADERIMP_H

#include <cstddef>
#include <map>
#include <string>

#include "PLShmLogInternalComm.h"
#include "PLShmLogReader.h"

class CPLLOGReaderImp : public IPLLOGReader {
public:
    CPLLOGReaderImp();
    // Detaches the segment it attached.
    ~CPLLOGReaderImp() override;
    CPLLOGReaderImp(const CPLLOGReaderImp&) = delete;
    CPLLOGReaderImp& operator=(const CPLLOGReaderImp&) = delete;

    bool init(const char* path) override;
    unsigned char findLogger(const char* name) override;
    bool enableLog(unsigned char id, bool on) override;
    bool isLogEnable(unsigned char id) override;
    bool setDefaultLogLevel(ENUM_PLLOG_LEVEL level) override;
    bool setLogLevel(unsigned char id, ENUM_PLLOG_LEVEL level) override;
    int getLogLevel(unsigned char id) override;
    int getShmLogBufSize() override;
    bool seekLogEnd() override;
    bool seekLogBegin(int skip) override;
    bool nextLog(std::string& line) override;
    ShmLogModuleEntry* getLogTag(unsigned char id) override;

    // Moves over `count` records (stopping at the end of the written records); false
    // without a segment.
    bool skipLog(int count);
    // Reads the segment image of `size` bytes at `image` as init does a segment; the caller
    // keeps the memory alive while the reader uses it and the reader never detaches it.
    bool initFromImage(void* image, size_t size);

private:
    char* GetShmAddrforRead(const char* path, size_t* size);
    void detach();
    bool inRing(long pos) const;
    ShmLogModuleEntry* entry(unsigned char id);

    std::map<std::string, unsigned char> m_moduleMap;
    char* m_pShm;
    char* m_pData;
    int m_dataSize;
    ShmLogHeader* m_pHeader;
    int m_position;
    bool m_attached;  // m_pShm is a segment this reader attached
};

#endif
