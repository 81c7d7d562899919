// The module-table look-ups and level texts of the shared-memory log, shared by its writer
// and its reader.
#include "PLShmLogInternalComm.h"

const char* logLevelID2String(unsigned char level)
{
    static const char* const texts[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    return level <= PLSHM_LEVEL_MAX ? texts[level] : nullptr;
}

ShmLogModuleEntry* shmLogModule(ShmLogHeader* header, unsigned char id)
{
    if (header == nullptr || id >= header->moduleCount)
        return nullptr;
    return &header->modules[id];
}

bool shmLogSetFlag(ShmLogModuleEntry* e, unsigned char ShmLogModuleEntry::*flag, bool on)
{
    if (e == nullptr)
        return false;
    e->*flag = on ? 1 : 0;
    return true;
}

bool shmLogFlag(const ShmLogModuleEntry* e, unsigned char ShmLogModuleEntry::*flag)
{
    return e != nullptr && (e->*flag & 1) != 0;
}
