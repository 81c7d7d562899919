// The receive-buffer free list: buffers come back through delete_self and are handed out
// again empty, the idle list is bounded, and buffers may outlive their pool.
#include "CBufferPool.h"

#include "CBiDirectionString.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CBufferPool, ABufferComesBackEmptyWithItsSpareBytesZero)
{
    CBufferPool pool(2000, 4);
    CBiDirectionString* b = pool.acquire();
    ASSERT_NE(b, nullptr);
    // Used as the socket uses it: a direct write up to the capacity and the NUL behind it.
    memset(b->getBuffer(), 'x', 2000);
    b->getBuffer()[2000] = '\0';
    b->push_end_index(2000);
    b->push_begin_index(17);
    b->push_front("hdr");
    b->delete_self();
    EXPECT_EQ(pool.idleCount(), 1u);

    CBiDirectionString* again = pool.acquire();
    EXPECT_EQ(again, b);
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_EQ(again->getDataLen(), 0);
    EXPECT_EQ(again->getData(), again->getBuffer());
    EXPECT_STREQ(again->getString(), "");
    for (int i = 2000; i < 2004; ++i)
        EXPECT_EQ(again->getBuffer()[i], '\0') << i;
    // Capacity and head-room are as for a fresh buffer.
    std::string full(2000, 'y');
    again->push_back(full.data(), 2000);
    EXPECT_EQ(again->getDataLen(), 2000);
    std::string head(511, 'h');
    again->push_front(head.data(), 511);
    EXPECT_EQ(again->getDataLen(), 2511);
    again->delete_self();
}

TEST(CBufferPool, IdleListIsBoundedAndBuffersMayOutliveThePool)
{
    CBiDirectionString* late = nullptr;
    {
        CBufferPool pool(64, 2);
        CBiDirectionString* b[4];
        for (CBiDirectionString*& x : b)
            x = pool.acquire();
        for (CBiDirectionString* x : b)
            x->delete_self();
        EXPECT_EQ(pool.idleCount(), 2u);  // the other two were freed
        late = pool.acquire();
        CBiDirectionBuffer* plain = pool.acquire();
        delete plain;  // a plain delete is also sound
    }
    // The pool is gone: the buffer is freed, not handed back (the sanitizer build checks).
    late->push_back("abc");
    EXPECT_EQ(late->getDataLen(), 3);
    late->delete_self();
}
