// The recursive mutex of the shared-memory log library.
#include "PLMutex.h"

CPLMutex::CPLMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Because the type is recursive, a thread that already holds the mutex does not deadlock on a
    // second lock().
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    // Only pthread_mutex_init reads the attribute object, so it can be destroyed right afterwards.
    pthread_mutexattr_destroy(&attr);
}

CPLMutex::~CPLMutex() { pthread_mutex_destroy(&m_mutex); }

void CPLMutex::lock() { pthread_mutex_lock(&m_mutex); }

void CPLMutex::unLock() { pthread_mutex_unlock(&m_mutex); }
