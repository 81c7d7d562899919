// The select- and poll-based descriptor loops and their shared registration list.
#include "EventHandler.h"

#include "PLShmLogManager.h"

#include <ace/OS_NS_sys_select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Marks that the log shared by every handler has not been created yet.
const unsigned char kNoLogID = 255;

// Descriptors that fit a select set; others are never put in one (FD_SET would overrun it).
bool fitsSelectSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// The range test runs first, so is_set is never asked about a descriptor outside the set.
bool readyIn(const ACE_Handle_Set& set, int fd) { return fitsSelectSet(fd) && set.is_set(fd); }
}  // namespace

unsigned char EventHandler::m_logID = kNoLogID;

HandleAndItsDealer::HandleAndItsDealer(int descriptor, HandleDealer read, HandleDealer write, void* context,
                                       int flags, ACE_Handle_Set* readSet, ACE_Handle_Set* writeSet)
    : m_iHandle(-1), m_iFlags(flags), m_bValid(0), m_readDealer(nullptr), m_writeDealer(nullptr),
      m_pContext(nullptr), m_pReadSet(nullptr), m_pWriteSet(nullptr), m_pNext(nullptr), m_bRemoved(false)
{
    // Without an interest bit the record keeps handle -1, which delFromLink ignores, so it is only
    // freed with the whole list.
    if ((flags & (HANDLE_READ | HANDLE_WRITE)) == 0)
        return;
    m_iHandle = descriptor;
    m_bValid = 1;
    // Callbacks always get a non-null context.
    m_pContext = context != nullptr ? context : this;
    if (flags & HANDLE_READ) {
        m_readDealer = read;
        m_pReadSet = readSet;
        // A descriptor at FD_SETSIZE or above is listed but never waited on by select.
        if (m_pReadSet != nullptr && fitsSelectSet(descriptor))
            m_pReadSet->set_bit(descriptor);
    }
    if (flags & HANDLE_WRITE) {
        m_writeDealer = write;
        m_pWriteSet = writeSet;
        if (m_pWriteSet != nullptr && fitsSelectSet(descriptor))
            m_pWriteSet->set_bit(descriptor);
    }
}

HandleAndItsDealer::~HandleAndItsDealer() { clearBits(); }

void HandleAndItsDealer::clearBits()
{
    if (fitsSelectSet(m_iHandle)) {
        if (m_pReadSet != nullptr)
            m_pReadSet->clr_bit(m_iHandle);
        if (m_pWriteSet != nullptr)
            m_pWriteSet->clr_bit(m_iHandle);
    }
    // Forgetting the sets keeps a later clearBits or destruction of a record already marked
    // removed from clearing a bit that a new registration of the same descriptor has set since.
    m_pReadSet = nullptr;
    m_pWriteSet = nullptr;
}

EventHandler::EventHandler() : m_pHead(nullptr), m_iDispatchDepth(0), m_bHasRemoved(false)
{
    // Only the first handler created makes the log; later ones reuse the static id.
    if (m_logID == kNoLogID)
        m_logID = IPLLOGManager::getInst()->createLog("EventHandler", 0);
}

EventHandler::~EventHandler()
{
    printf("In destruction of EventHandler\n");
    // For the select loop the derived destructor has already emptied the list, so nothing is left
    // for this call.
    delAllLinkMember();
    printf("Out destruction of EventHandler\n");
}

void EventHandler::addToLink(HandleAndItsDealer* record)
{
    if (record == nullptr)
        return;
    record->m_pNext = nullptr;
    // Walks the chain of next-pointers to the tail, so registration order is also the dispatch
    // order.
    HandleAndItsDealer** tail = &m_pHead;
    while (*tail != nullptr)
        tail = &(*tail)->m_pNext;
    *tail = record;
}

HandleAndItsDealer* EventHandler::findLive(int descriptor) const
{
    for (HandleAndItsDealer* r = m_pHead; r != nullptr; r = r->m_pNext)
        if (!r->m_bRemoved && r->m_iHandle == descriptor)
            return r;
    return nullptr;
}

bool EventHandler::delFromLink(int descriptor)
{
    if (descriptor == -1)
        return false;
    HandleAndItsDealer* r = findLive(descriptor);
    if (r == nullptr)
        return false;
    removeRecord(r);
    return true;
}

void EventHandler::delAllLinkMember()
{
    HandleAndItsDealer* r = m_pHead;
    while (r != nullptr) {
        // The successor is saved first because removeRecord may delete r.
        HandleAndItsDealer* next = r->m_pNext;
        // Records already marked are destroyed by endDispatch, not here.
        if (!r->m_bRemoved)
            removeRecord(r);
        r = next;
    }
}

// Outside a dispatch a record is unlinked and destroyed at once. Inside one the walk may
// still hold it (or be about to step onto it), so it is only marked and its bits cleared;
// endDispatch destroys it.
void EventHandler::removeRecord(HandleAndItsDealer* record)
{
    if (m_iDispatchDepth > 0) {
        record->clearBits();
        record->m_bRemoved = true;
        m_bHasRemoved = true;
        return;
    }
    // Finds the link that points at the record and redirects it past the record before deleting
    // it.
    HandleAndItsDealer** link = &m_pHead;
    while (*link != nullptr && *link != record)
        link = &(*link)->m_pNext;
    if (*link == record)
        *link = record->m_pNext;
    delete record;
}

void EventHandler::endDispatch()
{
    // Only the outermost walk sweeps, and it does so only when a removal was deferred.
    if (--m_iDispatchDepth > 0 || !m_bHasRemoved)
        return;
    m_bHasRemoved = false;
    HandleAndItsDealer** link = &m_pHead;
    while (*link != nullptr) {
        HandleAndItsDealer* r = *link;
        // The record is unlinked before it is deleted, so link never points at freed memory.
        if (r->m_bRemoved) {
            *link = r->m_pNext;
            delete r;
        } else {
            link = &r->m_pNext;
        }
    }
}

SelectEventHandler::SelectEventHandler() {}

SelectEventHandler::~SelectEventHandler()
{
    // Records clear their bits in the sets, so they go before the sets do.
    delAllLinkMember();
}

int SelectEventHandler::add_handle(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags)
{
    // The record sets its bits in, and later clears them from, this handler's registered sets.
    addToLink(new HandleAndItsDealer(descriptor, read, write, context, flags, &m_readSet, &m_writeSet));
    return 0;
}

int SelectEventHandler::del_handle(int descriptor)
{
    delFromLink(descriptor);
    return 0;
}

int SelectEventHandler::clr_handle()
{
    delAllLinkMember();
    return 0;
}

int SelectEventHandler::process_event(ACE_Thread_Mutex& lock, int ms)
{
    // ms x 10 microseconds; computed wide so that long times to the next timer do not wrap.
    long long usec = ms > 0 ? static_cast<long long>(ms) * 10 : 0;
    // For example ms 250 gives 2500 microseconds, 0 s 2500 us; ms 200000 gives 2 s 0 us; ms 0 or
    // below gives a zero time-out, so select returns at once.
    ACE_Time_Value timeout(static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000));

    // The wait overwrites its arguments: it works on copies of the registered sets.
    ACE_Handle_Set readReady(m_readSet);
    ACE_Handle_Set writeReady(m_writeSet);
    int highest = readReady.max_set() > writeReady.max_set() ? readReady.max_set() : writeReady.max_set();
    // The wait runs without the lock, so other threads can take it meanwhile.
    int n = ACE_OS::select(highest + 1, readReady, writeReady, nullptr, &timeout);

    // Taken whatever select returned, so the release below always pairs with it.
    lock.acquire();
    int result = 0;
    if (n == -1) {
        printf("select error\n");
        result = -1;
    } else if (n > 0) {
        beginDispatch();
        // Reading r->m_pNext after the callbacks stays valid because removals are only marked
        // until endDispatch.
        for (HandleAndItsDealer* r = m_pHead; r != nullptr; r = r->m_pNext) {
            if (r->m_bRemoved)
                continue;
            if (r->m_readDealer != nullptr && readyIn(readReady, r->m_iHandle))
                r->m_readDealer(nullptr, r->m_pContext);
            // The read callback may have removed this registration; the ready copy still has its
            // bit, so the removed flag is checked again.
            if (!r->m_bRemoved && r->m_writeDealer != nullptr && readyIn(writeReady, r->m_iHandle))
                r->m_writeDealer(nullptr, r->m_pContext);
        }
        endDispatch();
    }
    lock.release();
    return result;
}

PollEventHandler::PollEventHandler() : m_iCount(0)
{
    memset(m_fds, 0, sizeof(m_fds));
    memset(m_inUse, 0, sizeof(m_inUse));
}

PollEventHandler::~PollEventHandler() {}

int PollEventHandler::add_handle(int descriptor, HandleDealer read, HandleDealer write, void* context, int flags)
{
    // The record is listed even when no slot is taken, but then poll never reports its descriptor.
    addToLink(new HandleAndItsDealer(descriptor, read, write, context, flags, nullptr, nullptr));
    if (descriptor == -1 || descriptor == 0 || (flags & (HANDLE_READ | HANDLE_WRITE)) == 0)
        return 0;
    if (m_iCount >= MAX_POLL_FDS) {
        printf("There is no room in fdSet array\n");
        return -1;
    }
    // New slots go at m_iCount, so the used slots stay contiguous from index 0.
    pollfd& slot = m_fds[m_iCount];
    slot.fd = descriptor;
    slot.events = 0;
    slot.revents = 0;
    if (flags & HANDLE_READ)
        slot.events |= POLLIN;
    if (flags & HANDLE_WRITE)
        slot.events |= POLLOUT;
    m_inUse[m_iCount] = 1;
    ++m_iCount;
    return 0;
}

int PollEventHandler::del_handle(int descriptor)
{
    // Only the first table slot with this descriptor is freed, matching delFromLink's first live
    // registration.
    delFromLink(descriptor);
    if (descriptor == -1 || descriptor == 0)
        return 0;
    for (int i = 0; i < m_iCount; ++i) {
        if (m_fds[i].fd != descriptor)
            continue;
        // Keep the used slots at the front, in their order.
        memmove(&m_fds[i], &m_fds[i + 1], sizeof(pollfd) * (m_iCount - i - 1));
        --m_iCount;
        // The vacated last slot is zeroed so the table beyond m_iCount holds no stale descriptor.
        memset(&m_fds[m_iCount], 0, sizeof(pollfd));
        m_inUse[m_iCount] = 0;
        break;
    }
    return 0;
}

int PollEventHandler::clr_handle()
{
    delAllLinkMember();
    memset(m_fds, 0, sizeof(m_fds));
    memset(m_inUse, 0, sizeof(m_inUse));
    m_iCount = 0;
    return 0;
}

int PollEventHandler::process_event(ACE_Thread_Mutex& lock, int /*ms*/)
{
    // The caller's ms is not used; every wait lasts up to 300 ms.
    const int kPollTimeoutMs = 300;
    printf("poll\n");
    int n = poll(m_fds, static_cast<nfds_t>(m_iCount), kPollTimeoutMs);
    // Saved at once, before the lock call and printf can change errno.
    int savedErrno = errno;

    lock.acquire();
    int result = 0;
    if (n == -1) {
        printf("poll error(errno:%s)\n", strerror(savedErrno));
        result = -1;
    } else if (n > 0) {
        // Callbacks may remove slots, which moves the table: walk a copy of what poll reported.
        pollfd ready[MAX_POLL_FDS];
        int count = m_iCount;
        memcpy(ready, m_fds, sizeof(pollfd) * count);
        beginDispatch();
        for (int i = 0; i < count; ++i) {
            if (ready[i].revents & POLLIN) {
                // Looked up on each event because an earlier callback may have removed the
                // registration; with two registrations of one descriptor only the first live one
                // is called.
                HandleAndItsDealer* r = findLive(ready[i].fd);
                if (r != nullptr && r->m_readDealer != nullptr)
                    r->m_readDealer(nullptr, r->m_pContext);
            }
            if (ready[i].revents & POLLOUT) {
                // The read callback just above may have removed this registration, so it is looked
                // up again.
                HandleAndItsDealer* r = findLive(ready[i].fd);
                if (r != nullptr && r->m_writeDealer != nullptr)
                    r->m_writeDealer(nullptr, r->m_pContext);
            }
        }
        endDispatch();
    }
    lock.release();
    return result;
}
