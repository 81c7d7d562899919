// A free list of same-sized buffers for the socket's receive path: a buffer handed to a new
// owner comes back to the list through its delete_self instead of being freed, so a datagram
// costs no allocation and no clearing of a fresh buffer. It is not a general allocator.
#ifndef CBUFFERPOOL_H
#define CBUFFERPOOL_H

#include <cstddef>
#include <vector>

class CBiDirectionString;

// Core thread, under the client lock, like every buffer it hands out. The pool may end
// before buffers it handed out: those are then freed by their delete_self.
class CBufferPool {
public:
    // Buffers of capacity bytes; at most keep idle ones are held, more are freed.
    CBufferPool(int capacity, size_t keep);
    ~CBufferPool();
    CBufferPool(const CBufferPool&) = delete;
    CBufferPool& operator=(const CBufferPool&) = delete;

    // An empty buffer (begin index -1, end index 0, spare bytes zero). The caller owns it;
    // its delete_self() gives it back. Null when none could be made.
    CBiDirectionString* acquire();

    size_t idleCount() const;

    struct Shared;

private:
    Shared* m_pShared;
};

#endif
