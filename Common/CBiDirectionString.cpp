// Fixed-capacity byte buffers with head-room; see CBiDirectionString.h for the index rules.
#include "CBiDirectionString.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {
// Storage bytes beyond the data area: the head-room in front and the spare bytes behind.
const int kSpareBytes = 4;
// Storage bytes are capacity + 516, so a buffer of capacity 2000 allocates 2516 bytes.
const int kStorageOverhead = BUFFER_HEAD_ROOM + kSpareBytes;
// Capacity given to a copy of up to this many bytes; larger copies get n + kCopySlack.
const int kDefaultCopyCapacity = 2000;
const int kCopySlack = 32;
// For example, n = 10 gets capacity 2000 and n = 3000 gets 3032.
const int kLargeCopyThreshold = 1744;
// Lowest begin index an index move may reach (pushes may go one further).
const int kLowestMovedBegin = -(BUFFER_HEAD_ROOM - 1);
}  // namespace

// Returned by getData() of a buffer without storage; nothing writes it.
char CBiDirectionBuffer::s_emptyText[1] = {'\0'};

CBiDirectionBuffer::CBiDirectionBuffer() {}

CBiDirectionBuffer::CBiDirectionBuffer(int capacity) { BasicInit(capacity); }

CBiDirectionBuffer::CBiDirectionBuffer(const char* src, int n)
{
    // No allocation here, so the buffer answers as empty: getData() gives s_emptyText and every
    // push is refused.
    if (src == nullptr || n <= 0)
        return;
    BasicInit(n >= kLargeCopyThreshold ? n + kCopySlack : kDefaultCopyCapacity);
    // A failed allocation also leaves the buffer without storage.
    if (!bHasBeenInitialized())
        return;
    memcpy(m_pDataArea, src, n);
    // The begin index stays -1 from ClearData, so the copied bytes are data indexes 0 to n-1.
    m_iEndIndex = n;
}

CBiDirectionBuffer::CBiDirectionBuffer(const CBiDirectionBuffer& other)
{
    if (!other.bHasBeenInitialized())
        return;
    // For example, with capacity 100, begin -301 and end 100, len is 100 + 301 - 1 = 400, so the
    // copy gets capacity 400.
    int len = other.getDataLen();
    // Data that begin in the head-room can be longer than the capacity; the copy must
    // still hold every byte.
    BasicInit(len > other.m_iCapacity ? len : other.m_iCapacity);
    if (!bHasBeenInitialized())
        return;
    memcpy(m_pDataArea, other.getData(), len);
    m_iEndIndex = len;
}

CBiDirectionBuffer::~CBiDirectionBuffer() { ReleaseStorage(); }

void CBiDirectionBuffer::delete_self() { delete this; }

void CBiDirectionBuffer::BasicInit(int capacity)
{
    if (capacity <= 0)
        return;
    // The capacity is widened before the overhead is added, so a capacity near INT_MAX does not
    // overflow int.
    size_t size = static_cast<size_t>(capacity) + kStorageOverhead;
    orig_buffer = new (std::nothrow) char[size];
    if (orig_buffer == nullptr) {
        printf("Allocate buffer for orig_buffer failed in CBiDirectionBuffer::BasicInit\n");
        return;
    }
    // The capacity is set only after the allocation succeeds, and orig_buffer must be set before
    // ClearData, whose guard tests it and which places m_pDataArea.
    m_iCapacity = capacity;
    ClearData();
}

void CBiDirectionBuffer::ReleaseStorage()
{
    // delete[] of null does nothing, so a buffer without storage can be released again.
    delete[] orig_buffer;
    orig_buffer = nullptr;
    m_pDataArea = nullptr;
    m_iCapacity = 0;
    m_iBeginIndex = -1;
    m_iEndIndex = 0;
}

void CBiDirectionBuffer::ClearData()
{
    if (!bHasBeenInitialized())
        return;
    ResetForReuse();
    // This covers the head-room, the data area and the spare bytes.
    memset(orig_buffer, 0, static_cast<size_t>(m_iCapacity) + kStorageOverhead);
}

void CBiDirectionBuffer::ResetForReuse()
{
    if (!bHasBeenInitialized())
        return;
    m_iBeginIndex = -1;
    m_iEndIndex = 0;
    m_pDataArea = orig_buffer + BUFFER_HEAD_ROOM;
    m_pDataArea[0] = '\0';
    memset(m_pDataArea + m_iCapacity, 0, kSpareBytes);
}

char* CBiDirectionBuffer::getData() const
{
    if (!bHasBeenInitialized())
        return s_emptyText;
    // The begin index points one byte before the data; begin -1 gives data-area byte 0.
    return m_pDataArea + m_iBeginIndex + 1;
}

int CBiDirectionBuffer::getDataLen() const
{
    if (!bHasBeenInitialized())
        return 0;
    return m_iEndIndex - m_iBeginIndex - 1;
}

char* CBiDirectionBuffer::push_back(char c)
{
    // The end index never passes the capacity, so the spare bytes behind the data area stay zero.
    if (bHasBeenInitialized() && m_iEndIndex < m_iCapacity)
        m_pDataArea[m_iEndIndex++] = c;
    return getData();
}

char* CBiDirectionBuffer::push_front(char c)
{
    // The lowest index written is -511 (storage byte 1). Starting from begin -1, one push writes
    // index -1 and leaves begin at -2.
    if (bHasBeenInitialized() && m_iBeginIndex > -BUFFER_HEAD_ROOM)
        m_pDataArea[m_iBeginIndex--] = c;
    return getData();
}

char* CBiDirectionBuffer::push_back(const char* src, int n)
{
    // For example, with capacity 10 and end 8, n = 2 fits and n = 3 is ignored.
    if (bHasBeenInitialized() && src != nullptr && n > 0 && m_iCapacity - m_iEndIndex >= n) {
        memcpy(m_pDataArea + m_iEndIndex, src, n);
        m_iEndIndex += n;
    }
    return getData();
}

char* CBiDirectionBuffer::push_front(const char* src, int n)
{
    // Free head-room runs from index -511 to begin, which is begin + 511 bytes; with begin -1, up
    // to 511 bytes fit.
    if (bHasBeenInitialized() && src != nullptr && n > 0 && m_iBeginIndex + BUFFER_HEAD_ROOM >= n) {
        memcpy(m_pDataArea + m_iBeginIndex - n + 1, src, n);
        m_iBeginIndex -= n;
    }
    return getData();
}

char* CBiDirectionBuffer::push_back(const char* text)
{
    if (text != nullptr && *text != '\0')
        return push_back(text, static_cast<int>(strlen(text)));
    return getData();
}

char* CBiDirectionBuffer::push_front(const char* text)
{
    if (text != nullptr && *text != '\0')
        return push_front(text, static_cast<int>(strlen(text)));
    return getData();
}

int CBiDirectionBuffer::push_begin_index(int n)
{
    if (!bHasBeenInitialized())
        return -1;
    // The sum is done in long long so a huge n cannot wrap. Begin may reach end - 1 (empty data):
    // with begin -1 and end 5, n = 5 is accepted and n = 6 is refused.
    long long moved = static_cast<long long>(m_iBeginIndex) + n;
    if (moved < kLowestMovedBegin || moved >= m_iEndIndex)
        return -1;
    m_iBeginIndex = static_cast<int>(moved);
    return 0;
}

int CBiDirectionBuffer::push_end_index(int n)
{
    if (!bHasBeenInitialized())
        return -1;
    long long moved = static_cast<long long>(m_iEndIndex) + n;
    // End may fall to begin + 1 (empty) and rise at most to the capacity.
    if (moved <= m_iBeginIndex || moved > m_iCapacity)
        return -1;
    m_iEndIndex = static_cast<int>(moved);
    return 0;
}

CBiDirectionString::CBiDirectionString(const char* text)
{
    if (text == nullptr || *text == '\0') {
        BasicInit(kDefaultCopyCapacity);
        return;
    }
    int len = static_cast<int>(strlen(text));
    // The capacity is exactly the length, so the text fills the data area and its terminating NUL
    // is the first spare byte.
    BasicInit(len);
    push_back(text, len);
}

void CBiDirectionString::delete_self() { delete this; }

CBiDirectionString& CBiDirectionString::operator=(const char* text)
{
    if (text == nullptr)
        return *this;
    // The text may lie in this buffer's own storage (s = s.getString()): copy it first.
    const std::string copy(text);
    ReleaseStorage();
    // An empty text gives capacity 0, so the buffer is left without storage.
    BasicInit(static_cast<int>(copy.size()));
    push_front(copy.c_str());
    return *this;
}

int CBiDirectionString::operator==(const char* text) const
{
    if (text == nullptr)
        return 0;
    // A buffer without storage is also in this position. A buffer emptied by push_begin_index, for
    // example begin 4 and end 5, is not, so it gives 0.
    if (*text == '\0')
        return isAtClearedPosition() ? 1 : 0;
    return strcmp(getData(), text) == 0 ? 1 : 0;
}
