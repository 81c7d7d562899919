// The timer queue of the client loop: periodic and one-shot timers in a min-heap ordered by
// expiry on the system clock. It does not wait or sleep; the loop calls doEvent and waits
// itself for the time doEvent reports.
#ifndef CTIMEREVENT_H
#define CTIMEREVENT_H

#include <ace/Time_Value.h>

#include <cstdint>
#include <unordered_map>

// Timer types. Any type other than ONE_SHOT_TIMER is re-armed after firing.
#define PERIODIC_TIMER 0
#define ONE_SHOT_TIMER 1

typedef void (*TimerCallback)(void*);

// One timer's definition.
class CTimerEvent {
public:
    CTimerEvent(unsigned int intervalMs, TimerCallback callback, void* argument, int type);

    // Calls callback(argument) and returns 1; returns 0 without a call when the interval is 0
    // or there is no callback.
    int doEvent();
    int getTimerType() const { return m_iType; }
    unsigned int getInterval() const { return m_uiInterval; }

private:
    int m_iTimerID;  // 0 for every timer
    unsigned int m_uiInterval;
    TimerCallback m_callback;
    void* m_pArgument;
    ACE_Time_Value m_createTime;
    int m_iType;
};

// A timer record in the heap.
struct min_heap_elem_ {
    int min_heap_idx;  // position in the heap array, -1 while not in it
    ACE_Time_Value expire;
    CTimerEvent* timer;  // owned
    uintptr_t handle;    // the key add_Timer handed out
};

struct min_heap {
    min_heap_elem_** p;
    unsigned int n;  // records in the heap
    unsigned int a;  // capacity of p
};

// Not locked: every call is made under the client lock (or before the loop runs), and the
// callbacks run inside doEvent on the loop thread with that lock held.
//
// Handles are keys that are never handed out twice, so a handle that is void (its one-shot
// timer has fired, or it was deleted) or was never handed out is recognised and ignored.
// A callback may add timers and delete any timer, its own included.
class CTimerEventQueue {
public:
    CTimerEventQueue();
    // Pending timers are deleted without running.
    ~CTimerEventQueue();
    CTimerEventQueue(const CTimerEventQueue&) = delete;
    CTimerEventQueue& operator=(const CTimerEventQueue&) = delete;

    // First expiry: now + ms. Null when ms is 0, the callback is null or there is no room.
    void* add_Timer(unsigned int ms, TimerCallback callback, void* argument, int type);
    // The timer never fires again; null, void and unknown handles are ignored.
    void del_Timer(void* handle);
    // Runs every due timer (a periodic one once per period missed: it is re-armed from its
    // previous expiry, not from now). -1 when the queue is empty, 0 when a timer fired and
    // the queue is now empty, else the whole milliseconds to the earliest expiry.
    int doEvent();

private:
    bool insert(min_heap_elem_* e);
    void erase(min_heap_elem_* e);
    void shiftUp(unsigned int hole, min_heap_elem_* e);
    void shiftDown(unsigned int hole, min_heap_elem_* e);
    void freeRecord(min_heap_elem_* e);

    min_heap m_heap;
    std::unordered_map<uintptr_t, min_heap_elem_*> m_live;
    uintptr_t m_nextHandle;
    // The record whose callback is running, and whether that callback deleted it.
    min_heap_elem_* m_pFiring;
    bool m_bFiringDeleted;
};

#endif
