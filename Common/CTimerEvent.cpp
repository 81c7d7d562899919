// Timer records in a binary min-heap keyed by expiry time.
#include "CTimerEvent.h"

#include "CSystemClock.h"

#include <climits>
#include <cstdlib>
#include <new>

namespace {
// Splits milliseconds into seconds and microseconds; for example, 2500 gives 2 s and 500000 µs.
ACE_Time_Value millis(unsigned int ms) { return ACE_Time_Value(ms / 1000, (ms % 1000) * 1000); }

// A strict comparison, so equal expiries never swap places during a sift.
bool later(const min_heap_elem_* a, const min_heap_elem_* b) { return a->expire > b->expire; }
}  // namespace

CTimerEvent::CTimerEvent(unsigned int intervalMs, TimerCallback callback, void* argument, int type)
    : m_iTimerID(0), m_uiInterval(intervalMs), m_callback(callback), m_pArgument(argument),
      m_createTime(CSystemClock::now()), m_iType(type)
{
    (void)m_iTimerID;
}

// A record with a zero interval or no callback does nothing and returns 0; otherwise it runs the
// callback once and returns 1.
int CTimerEvent::doEvent()
{
    if (m_uiInterval == 0 || m_callback == nullptr)
        return 0;
    m_callback(m_pArgument);
    return 1;
}

// Handles start at 1, so a valid handle never converts to a null pointer, which add_Timer uses to
// report failure.
CTimerEventQueue::CTimerEventQueue() : m_heap{nullptr, 0, 0}, m_nextHandle(1), m_pFiring(nullptr), m_bFiringDeleted(false)
{
}

CTimerEventQueue::~CTimerEventQueue()
{
    for (unsigned int i = 0; i < m_heap.n; ++i) {
        delete m_heap.p[i]->timer;
        delete m_heap.p[i];
    }
    free(m_heap.p);
}

// Returns the handle as a pointer, or null for 0 ms, a null callback or a failed allocation or
// heap growth; any partly built record is freed first.
void* CTimerEventQueue::add_Timer(unsigned int ms, TimerCallback callback, void* argument, int type)
{
    if (ms == 0 || callback == nullptr)
        return nullptr;
    CTimerEvent* timer = new (std::nothrow) CTimerEvent(ms, callback, argument, type);
    min_heap_elem_* e = timer ? new (std::nothrow) min_heap_elem_ : nullptr;
    if (e == nullptr) {
        delete timer;
        return nullptr;
    }
    e->min_heap_idx = -1;
    // For example, at 10.000 s a 250 ms timer expires at 10.250 s.
    e->expire = CSystemClock::now() + millis(ms);
    e->timer = timer;
    e->handle = m_nextHandle++;
    if (!insert(e)) {
        delete timer;
        delete e;
        return nullptr;
    }
    // m_live maps each handle to its record, so del_Timer can spot unknown or already-removed
    // handles without touching freed memory.
    m_live[e->handle] = e;
    return reinterpret_cast<void*>(e->handle);
}

void CTimerEventQueue::del_Timer(void* handle)
{
    auto it = m_live.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_live.end())
        return;
    min_heap_elem_* e = it->second;
    m_live.erase(it);
    erase(e);
    if (e == m_pFiring) {
        // Its callback is running: doEvent frees the record once it returns.
        m_bFiringDeleted = true;
        return;
    }
    freeRecord(e);
}

int CTimerEventQueue::doEvent()
{
    int result = -1;
    while (m_heap.n > 0) {
        ACE_Time_Value now = CSystemClock::now();
        min_heap_elem_* e = m_heap.p[0];
        // The root is the earliest expiry; for example, a root due at 10.250 s when now is 10.200
        // s makes the call return 50.
        if (e->expire > now) {
            long ms = (e->expire - now).msec();
            result = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            break;
        }
        // Marking the record as firing lets del_Timer, if called from inside the callback, defer
        // freeing it until the callback returns.
        m_pFiring = e;
        m_bFiringDeleted = false;
        e->timer->doEvent();
        m_pFiring = nullptr;
        result = 0;
        if (m_bFiringDeleted) {
            freeRecord(e);
            continue;
        }
        // The callback may have moved the record in the heap: take it out where it is now.
        erase(e);
        if (e->timer->getTimerType() == ONE_SHOT_TIMER) {
            m_live.erase(e->handle);
            freeRecord(e);
            continue;
        }
        // The next expiry counts from the previous one, not from now, so a late loop catches up.
        // With a 100 ms interval due at 10.0 s and the clock at 10.25 s, the timer fires for 10.0,
        // 10.1 and 10.2 in this one call.
        e->expire += millis(e->timer->getInterval());
        insert(e);  // reuses its slot: the heap cannot need to grow here
    }
    return result;
}

void CTimerEventQueue::freeRecord(min_heap_elem_* e)
{
    delete e->timer;
    delete e;
}

bool CTimerEventQueue::insert(min_heap_elem_* e)
{
    // Capacity goes 8, 16, 32 and so on; if doubling wraps, the result is not larger than the old
    // capacity and the insert is refused.
    if (m_heap.n == m_heap.a) {
        unsigned int grown = m_heap.a == 0 ? 8 : m_heap.a * 2;
        if (grown <= m_heap.a)
            return false;
        void* p = realloc(m_heap.p, sizeof(min_heap_elem_*) * static_cast<size_t>(grown));
        if (p == nullptr)
            return false;
        m_heap.p = static_cast<min_heap_elem_**>(p);
        m_heap.a = grown;
    }
    shiftUp(m_heap.n++, e);
    return true;
}

void CTimerEventQueue::erase(min_heap_elem_* e)
{
    // An index below 0 means the record is not in the heap, so erasing it twice is harmless.
    if (e->min_heap_idx < 0)
        return;
    unsigned int hole = static_cast<unsigned int>(e->min_heap_idx);
    min_heap_elem_* last = m_heap.p[--m_heap.n];
    e->min_heap_idx = -1;
    if (last == e)
        return;
    // The last record fills the hole, moving up past a later parent or else down.
    if (hole > 0 && later(m_heap.p[(hole - 1) / 2], last))
        shiftUp(hole, last);
    else
        shiftDown(hole, last);
}

// Moves the hole toward the root while the parent expires later than e, then places e there,
// keeping every record's min_heap_idx up to date.
void CTimerEventQueue::shiftUp(unsigned int hole, min_heap_elem_* e)
{
    while (hole > 0) {
        unsigned int parent = (hole - 1) / 2;
        if (!later(m_heap.p[parent], e))
            break;
        m_heap.p[hole] = m_heap.p[parent];
        m_heap.p[hole]->min_heap_idx = static_cast<int>(hole);
        hole = parent;
    }
    m_heap.p[hole] = e;
    e->min_heap_idx = static_cast<int>(hole);
}

void CTimerEventQueue::shiftDown(unsigned int hole, min_heap_elem_* e)
{
    for (;;) {
        // The children of hole are 2h+1 and 2h+2; when the right index equals n, only the left
        // child exists.
        unsigned int child = 2 * hole + 2;  // the right child
        if (child > m_heap.n)
            break;
        // The left child when the right one is strictly later or absent.
        if (child == m_heap.n || later(m_heap.p[child], m_heap.p[child - 1]))
            --child;
        // Stops once e is not later than its earlier child, which restores the heap order.
        if (!later(e, m_heap.p[child]))
            break;
        m_heap.p[hole] = m_heap.p[child];
        m_heap.p[hole]->min_heap_idx = static_cast<int>(hole);
        hole = child;
    }
    m_heap.p[hole] = e;
    e->min_heap_idx = static_cast<int>(hole);
}
