// Level texts of the shared-memory log, shared by its writer and its reader.
#include "PLShmLogInternalComm.h"

const char* logLevelID2String(unsigned char level)
{
    static const char* const texts[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    return level <= PLSHM_LEVEL_MAX ? texts[level] : nullptr;
}
