// The descriptor event loop: registrations of a few descriptors with their read and write
// callbacks, and one wait-then-dispatch step per process_event call. It is not a reactor:
// no timers (see CTimerEvent.h), no signals, no ownership of the descriptors.
#ifndef EVENTHANDLER_H
#define EVENTHANDLER_H

#include "CBiDirectionString.h"

#include <ace/Handle_Set.h>
#include <ace/Thread_Mutex.h>

#include <poll.h>

// Interest bits of a registration.
#define HANDLE_READ 1
#define HANDLE_WRITE 2

// A descriptor callback: called with a null buffer and the registration's context; the
// callback does its own read. Its result is ignored.
typedef int (*HandleDealer)(CBiDirectionBuffer*, void*);

// One registration, owned by its handler's list. Building it with an interest bit sets the
// descriptor's bit in the handler's registered set; destroying it clears that bit (also for
// another registration of the same descriptor, which is then no longer waited on).
class HandleAndItsDealer {
public:
    // readSet / writeSet: the handler's registered sets, null for the poll variant.
    HandleAndItsDealer(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags,
                       ACE_Handle_Set* readSet, ACE_Handle_Set* writeSet);
    ~HandleAndItsDealer();
    HandleAndItsDealer(const HandleAndItsDealer&) = delete;
    HandleAndItsDealer& operator=(const HandleAndItsDealer&) = delete;

    // Clears the descriptor's bits now and forgets the sets, so that a later destruction
    // touches no set (a new registration of the same descriptor may own the bit by then).
    void clearBits();

    int m_iHandle;                 // -1 when built without any interest bit
    int m_iFlags;                  // HANDLE_READ | HANDLE_WRITE
    int m_bValid;                  // 1 once built with at least one interest bit
    HandleDealer m_readDealer;     // only with HANDLE_READ
    HandleDealer m_writeDealer;    // only with HANDLE_WRITE
    void* m_pContext;              // the record itself when add_handle had none
    ACE_Handle_Set* m_pReadSet;
    ACE_Handle_Set* m_pWriteSet;
    HandleAndItsDealer* m_pNext;
    // Removed during a dispatch: skipped, and destroyed once the dispatch is over.
    bool m_bRemoved;
};

// The registrations and the dispatch walk shared by both loops. Not locked: registrations are
// changed on the loop thread only, inside callbacks (under the client lock) or before the
// loop starts. A callback may add registrations and remove any of them, its own included:
// a removed registration is not dispatched again, and is destroyed after the walk.
// Deleting the handler from one of its own callbacks is not allowed.
class EventHandler {
public:
    EventHandler();
    virtual ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Registers descriptor with the callbacks for the interest bits in flags; a null context
    // is replaced by the registration's own address. No caller reads the result.
    virtual int add_handle(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags) = 0;
    // Removes the first registration of descriptor; unknown descriptors and -1 are ignored.
    virtual int del_handle(int descriptor) = 0;
    // Removes every registration.
    virtual int clr_handle() = 0;
    // One wait for readiness, then the callbacks of the ready descriptors with lock held.
    // The caller must not hold lock (it is the client's one non-recursive mutex, which the
    // callbacks must not take again). The result is 0 after a dispatch or a time-out, -1
    // when the wait failed.
    virtual int process_event(ACE_Thread_Mutex& lock, int ms) = 0;

protected:
    // Appends at the tail; null is ignored.
    void addToLink(HandleAndItsDealer* record);
    // Removes the first live registration of descriptor (-1 is ignored); true when found.
    bool delFromLink(int descriptor);
    void delAllLinkMember();
    // The first live registration of descriptor, or null.
    HandleAndItsDealer* findLive(int descriptor) const;

    // A dispatch walk brackets its callbacks with these, so that removals inside them are
    // deferred until the walk is over.
    void beginDispatch() { ++m_iDispatchDepth; }
    void endDispatch();

    HandleAndItsDealer* m_pHead;

private:
    void removeRecord(HandleAndItsDealer* record);

    int m_iDispatchDepth;
    bool m_bHasRemoved;

    static unsigned char m_logID;
};

// The select-based loop, the one the client uses. Waits ms x 10 microseconds (one hundredth
// of the caller's time to its next timer), so the loop checks its timers again early.
class SelectEventHandler : public EventHandler {
public:
    SelectEventHandler();
    ~SelectEventHandler() override;

    int add_handle(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags) override;
    int del_handle(int descriptor) override;
    int clr_handle() override;
    int process_event(ACE_Thread_Mutex& lock, int ms) override;

private:
    ACE_Handle_Set m_readSet;
    ACE_Handle_Set m_writeSet;
};

// A poll-based loop over at most 20 descriptors, with a fixed 300 ms wait.
class PollEventHandler : public EventHandler {
public:
    enum { MAX_POLL_FDS = 20 };

    PollEventHandler();
    ~PollEventHandler() override;

    // Descriptors -1 and 0 and flags without an interest bit take no slot (result 0); with
    // every slot in use the registration stays in the list unwatched and the result is -1.
    int add_handle(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags) override;
    int del_handle(int descriptor) override;
    int clr_handle() override;
    int process_event(ACE_Thread_Mutex& lock, int ms) override;

private:
    pollfd m_fds[MAX_POLL_FDS];
    int m_inUse[MAX_POLL_FDS];
    int m_iCount;
};

#endif
