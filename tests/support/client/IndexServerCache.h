// The index client's process-wide server cache, as tests set it. A query thread of an
// earlier client (or of one just built) reads and writes the cache under its mutex at any
// moment, so a test touches it only under that mutex too. Test support only.
#ifndef INDEXSERVERCACHE_H
#define INDEXSERVERCACHE_H

#include "CIndexClient.h"

#include <mutex>

inline void ClearIndexServerCache()
{
    std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
    CIndexClient::m_serverIPPortMap.clear();
}

#endif
