// A recursive POSIX mutex and its scope guard, used inside the shared-memory log library.
// It guards threads of one process only; the segment itself is shared without a lock.
#ifndef PLMUTEX_H
#define PLMUTEX_H

#include <pthread.h>

class CPLMutex {
public:
    CPLMutex();
    virtual ~CPLMutex();
    CPLMutex(const CPLMutex&) = delete;
    CPLMutex& operator=(const CPLMutex&) = delete;

    // The owner may lock again; each lock() needs its unLock().
    void lock();
    void unLock();

private:
    pthread_mutex_t m_mutex;
};

// Locks on construction, unlocks on destruction.
class CPLAutoLock {
public:
    explicit CPLAutoLock(CPLMutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~CPLAutoLock() { m_mutex.unLock(); }
    CPLAutoLock(const CPLAutoLock&) = delete;
    CPLAutoLock& operator=(const CPLAutoLock&) = delete;

private:
    CPLMutex& m_mutex;
};

#endif
