// The receive-buffer free list; see CBufferPool.h.
#include "CBufferPool.h"

#include "CBiDirectionString.h"

#include <new>

// What the pool and its handed-out buffers share. It lives while the pool or any handed-out
// buffer does: users counts the buffers out plus one for the pool itself.
struct CBufferPool::Shared {
    int capacity;
    size_t keep;
    size_t users;
    bool poolAlive;
    std::vector<CBiDirectionString*> idle;

    void release()
    {
        if (--users == 0)
            delete this;
    }
};

namespace {

class PooledBuffer : public CBiDirectionString {
public:
    PooledBuffer(int capacity, CBufferPool::Shared* shared)
        : CBiDirectionString(capacity), m_pShared(shared), m_bLent(false)
    {
    }
    // A buffer freed by plain delete still lets go of the shared part.
    ~PooledBuffer() override
    {
        if (m_bLent)
            m_pShared->release();
    }

    void lend()
    {
        m_bLent = true;
        ++m_pShared->users;
    }

    // Back to the free list while the pool lives and has room; otherwise freed.
    void delete_self() override
    {
        CBufferPool::Shared* shared = m_pShared;
        if (!m_bLent || !shared->poolAlive || shared->idle.size() >= shared->keep) {
            delete this;
            return;
        }
        ResetForReuse();
        m_bLent = false;
        shared->idle.push_back(this);
        shared->release();  // the pool's own count keeps the shared part alive
    }

private:
    CBufferPool::Shared* m_pShared;
    bool m_bLent;
};

}  // namespace

CBufferPool::CBufferPool(int capacity, size_t keep) : m_pShared(new Shared{capacity, keep, 1, true, {}})
{
    m_pShared->idle.reserve(keep);
}

CBufferPool::~CBufferPool()
{
    m_pShared->poolAlive = false;
    for (CBiDirectionString* b : m_pShared->idle)
        delete static_cast<PooledBuffer*>(b);
    m_pShared->idle.clear();
    m_pShared->release();
}

CBiDirectionString* CBufferPool::acquire()
{
    PooledBuffer* b = nullptr;
    if (!m_pShared->idle.empty()) {
        b = static_cast<PooledBuffer*>(m_pShared->idle.back());
        m_pShared->idle.pop_back();
    } else {
        b = new (std::nothrow) PooledBuffer(m_pShared->capacity, m_pShared);
        if (b == nullptr)
            return nullptr;
        if (!b->bHasBeenInitialized()) {
            delete b;
            return nullptr;
        }
    }
    b->lend();
    return b;
}

size_t CBufferPool::idleCount() const { return m_pShared->idle.size(); }
