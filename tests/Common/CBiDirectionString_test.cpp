// Push limits, index moves, constructor capacities and copies of the head-room buffers.
#include "CBiDirectionString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string dataOf(const CBiDirectionBuffer& b) { return std::string(b.getData(), b.getDataLen()); }

std::string pattern(int n)
{
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST(CBiDirectionBuffer, PushBackStopsExactlyAtCapacity)
{
    CBiDirectionBuffer b(2000);
    for (int i = 0; i < 2000; ++i)
        b.push_back('x');
    EXPECT_EQ(b.getDataLen(), 2000);
    b.push_back('y');
    EXPECT_EQ(b.getDataLen(), 2000);
    EXPECT_EQ(b.getData()[1999], 'x');
    // The spare bytes behind the data area stay zero, so the full text is still terminated.
    EXPECT_EQ(b.getData()[2000], '\0');
}

TEST(CBiDirectionBuffer, PushFrontUsesOnly511HeadRoomBytes)
{
    CBiDirectionBuffer b(16);
    b.push_back('z');
    for (int i = 0; i < 512; ++i)
        b.push_front(static_cast<char>('0' + i % 10));
    EXPECT_EQ(b.getDataLen(), 512);  // 511 in front plus the 'z'
    EXPECT_EQ(b.getData()[511], 'z');
    EXPECT_EQ(b.getData()[510], '0');  // the first byte pushed is nearest to the body
    EXPECT_EQ(b.getData() + 511, b.getBuffer());
}

TEST(CBiDirectionBuffer, CountedPushesAddAllOrNothing)
{
    struct Case {
        const char* name;
        int capacity, preBack, n;
        bool front;
        int expectLen;
    };
    const Case cases[] = {
        {"back fits exactly", 10, 4, 6, false, 10},
        {"back one too many", 10, 4, 7, false, 4},
        {"back zero count", 10, 4, 0, false, 4},
        {"back negative count", 10, 4, -3, false, 4},
        {"front 511 fits", 10, 0, 511, true, 511},
        {"front 512 refused", 10, 0, 512, true, 0},
        {"front after body", 10, 3, 100, true, 103},
    };
    const std::string src = pattern(600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBiDirectionBuffer b(c.capacity);
        b.push_back(src.data(), c.preBack);
        std::string before = dataOf(b);
        char* r = c.front ? b.push_front(src.data(), c.n) : b.push_back(src.data(), c.n);
        EXPECT_EQ(r, b.getData());
        EXPECT_EQ(b.getDataLen(), c.expectLen);
        if (c.expectLen == static_cast<int>(before.size()))
            EXPECT_EQ(dataOf(b), before);
        else if (c.front)
            EXPECT_EQ(dataOf(b), src.substr(0, c.n) + before);
        else
            EXPECT_EQ(dataOf(b), before + src.substr(0, c.n));
    }
}

TEST(CBiDirectionBuffer, HeaderPrependedLastPartFirst)
{
    CBiDirectionString s(2000);
    s.push_back("body;");
    s.push_front("D;");
    s.push_front("000000042;");
    s.push_front("STUN;");
    EXPECT_STREQ(s.getString(), "STUN;000000042;D;body;");
    s.push_back(static_cast<const char*>(nullptr));
    s.push_front("");
    EXPECT_STREQ(s.getString(), "STUN;000000042;D;body;");
}

TEST(CBiDirectionBuffer, IndexMoves)
{
    struct Case {
        const char* name;
        int held;  // bytes pushed back first
        bool begin;
        int n;
        int expectResult, expectLen;
    };
    const Case cases[] = {
        {"skip whole 17-byte header", 17, true, 17, 0, 0},
        {"skip 17 of 16 refused", 16, true, 17, -1, 16},
        {"give back 510 head-room bytes", 5, true, -510, 0, 515},
        {"give back 511 refused", 5, true, -511, -1, 5},
        {"end to exactly capacity", 5, false, 95, 0, 100},
        {"end beyond capacity", 5, false, 96, -1, 5},
        {"drop all trailing bytes", 5, false, -5, 0, 0},
        {"drop below begin refused", 5, false, -6, -1, 5},
        {"huge move does not wrap", 5, false, 0x7fffffff, -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBiDirectionBuffer b(100);
        b.push_back(pattern(c.held).data(), c.held);
        int r = c.begin ? b.push_begin_index(c.n) : b.push_end_index(c.n);
        EXPECT_EQ(r, c.expectResult);
        EXPECT_EQ(b.getDataLen(), c.expectLen);
    }
}

TEST(CBiDirectionBuffer, DirectWriteThenCommit)
{
    CBiDirectionBuffer b(2000);
    memcpy(b.getBuffer(), "frame", 5);
    ASSERT_EQ(b.push_end_index(5), 0);
    EXPECT_EQ(dataOf(b), "frame");
    // A consumed header leaves getBuffer() at the data area, not at the data.
    ASSERT_EQ(b.push_begin_index(2), 0);
    EXPECT_EQ(dataOf(b), "ame");
    EXPECT_EQ(b.getBuffer() + 2, b.getData());
}

TEST(CBiDirectionBuffer, CountedConstructorCapacities)
{
    struct Case {
        int n, capacity;
    };
    const Case cases[] = {{1, 2000}, {1743, 2000}, {1744, 1776}, {3000, 3032}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::string src = pattern(c.n);
        CBiDirectionBuffer b(src.data(), c.n);
        ASSERT_EQ(dataOf(b), src);
        EXPECT_EQ(b.getData(), b.getBuffer());
        EXPECT_EQ(b.push_end_index(c.capacity - c.n), 0);
        EXPECT_EQ(b.push_end_index(1), -1);
    }
    EXPECT_FALSE(CBiDirectionBuffer(nullptr, 10).bHasBeenInitialized());
    EXPECT_FALSE(CBiDirectionBuffer("abc", 0).bHasBeenInitialized());
}

TEST(CBiDirectionBuffer, CopyStartsAtDataAreaWithSameCapacity)
{
    CBiDirectionBuffer src(100);
    src.push_back("body");
    src.push_front("hdr:");
    CBiDirectionBuffer copy(src);
    EXPECT_EQ(dataOf(copy), "hdr:body");
    EXPECT_EQ(copy.getData(), copy.getBuffer());
    EXPECT_EQ(copy.push_end_index(92), 0);
    EXPECT_EQ(copy.push_end_index(1), -1);
}

TEST(CBiDirectionBuffer, CopyOfDataReachingFarIntoHeadRoomKeepsEveryByte)
{
    // 500 bytes in front of 20 in a buffer of capacity 20: 520 bytes of data.
    CBiDirectionBuffer src(20);
    std::string body = pattern(20), head = std::string(500, 'H');
    src.push_back(body.data(), 20);
    src.push_front(head.data(), 500);
    ASSERT_EQ(src.getDataLen(), 520);
    CBiDirectionBuffer copy(src);
    EXPECT_EQ(dataOf(copy), head + body);
    EXPECT_EQ(copy.getData(), copy.getBuffer());
    // The copy still has its full head-room for a further header.
    copy.push_front("X");
    EXPECT_EQ(copy.getDataLen(), 521);
}

TEST(CBiDirectionBuffer, WithoutStorageEverythingIsRefused)
{
    CBiDirectionBuffer zero(0), negative(-5);
    CBiDirectionBuffer copy(zero);
    for (CBiDirectionBuffer* b : {&zero, &negative, &copy}) {
        EXPECT_FALSE(b->bHasBeenInitialized());
        EXPECT_STREQ(b->getData(), "");
        EXPECT_EQ(b->getDataLen(), 0);
        EXPECT_STREQ(b->push_back('a'), "");
        EXPECT_STREQ(b->push_front('a'), "");
        EXPECT_STREQ(b->push_back("abc", 3), "");
        EXPECT_STREQ(b->push_front("abc"), "");
        EXPECT_EQ(b->push_begin_index(-1), -1);
        EXPECT_EQ(b->push_end_index(1), -1);
        b->ClearData();
        EXPECT_EQ(b->getDataLen(), 0);
    }
}

TEST(CBiDirectionBuffer, ClearDataZeroesStorageAndResetsIndexes)
{
    CBiDirectionBuffer b(8);
    b.push_back("12345678");
    b.push_front("hh");
    b.ClearData();
    EXPECT_EQ(b.getDataLen(), 0);
    EXPECT_EQ(b.getData(), b.getBuffer());
    for (int i = -511; i < 12; ++i)
        EXPECT_EQ(b.getBuffer()[i], '\0') << i;
}

TEST(CBiDirectionBuffer, DeleteSelfFreesThroughTheSubclass)
{
    CBiDirectionBuffer* b = new CBiDirectionString("abc");
    b->delete_self();  // the sanitizer build checks the matching delete
    CBiDirectionBuffer* plain = new CBiDirectionBuffer(4);
    plain->delete_self();
}

TEST(CBiDirectionString, TextConstructor)
{
    CBiDirectionString s("hello");
    EXPECT_STREQ(s.getString(), "hello");
    EXPECT_EQ(s.push_end_index(1), -1);  // capacity is exactly the text length

    for (const char* t : {static_cast<const char*>(nullptr), ""}) {
        CBiDirectionString e(t);
        EXPECT_TRUE(e.bHasBeenInitialized());
        EXPECT_EQ(e.getDataLen(), 0);
        EXPECT_EQ(e.push_end_index(2000), 0);
        EXPECT_EQ(e.push_end_index(1), -1);
    }
}

TEST(CBiDirectionString, AssignmentRebuildsStorage)
{
    CBiDirectionString s("old text");
    s = "new";
    EXPECT_STREQ(s.getString(), "new");
    EXPECT_EQ(s.getData(), s.getBuffer() - 3);  // put in front of the data area

    s = static_cast<const char*>(nullptr);
    EXPECT_STREQ(s.getString(), "new");

    std::string fits(511, 'f'), tooLong(512, 'l');
    s = fits.c_str();
    EXPECT_EQ(s.getString(), fits);
    s = tooLong.c_str();
    EXPECT_EQ(s.getDataLen(), 0);
    EXPECT_TRUE(s.bHasBeenInitialized());

    // A text inside the buffer's own storage, whole or its tail: read before the storage goes
    // (the sanitizer tree reports any read of the released storage).
    s = fits.c_str();
    s = s.getString();
    EXPECT_EQ(s.getString(), fits);
    s = "own tail";
    s = s.getString() + 4;
    EXPECT_STREQ(s.getString(), "tail");

    s = "";
    EXPECT_FALSE(s.bHasBeenInitialized());
    EXPECT_STREQ(s.getString(), "");
}

TEST(CBiDirectionString, Equality)
{
    CBiDirectionString fresh(100);
    EXPECT_EQ(fresh == "", 1);
    EXPECT_EQ(fresh == static_cast<const char*>(nullptr), 0);

    CBiDirectionString consumed(100);
    consumed.push_back('a');
    ASSERT_EQ(consumed.push_begin_index(1), 0);
    EXPECT_EQ(consumed.getDataLen(), 0);
    EXPECT_EQ(consumed == "", 0);  // empty but not in the cleared position

    CBiDirectionString text("abc");
    EXPECT_EQ(text == "abc", 1);
    EXPECT_EQ(text == "ab", 0);
    EXPECT_EQ(text == "abcd", 0);
}

TEST(CBiDirectionString, CopyKeepsTextAndCapacity)
{
    CBiDirectionString s(50);
    s.push_back("tail");
    s.push_front("head-");
    CBiDirectionString c(s);
    EXPECT_STREQ(c.getString(), "head-tail");
    EXPECT_EQ(c.push_end_index(41), 0);
    EXPECT_EQ(c.push_end_index(1), -1);
}
