// The client that the console's stop signals reach, shared with signal handlers on any
// thread. Sequentially consistent atomics: a handler counts itself in before it reads the
// client, and clear() empties the slot before it reads the count, so either clear() sees the
// handler and waits, or the handler sees the empty slot. In the same way a handler records
// its stop before it reads the client, and set() stores the client before it reads the
// record, so either the handler finds the client or set() finds the stop: none is lost.
#include "SignalStopTarget.h"

#include "CStunBase.h"

#include <sched.h>

static_assert(std::atomic<CStunBase*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

SignalStopTarget::Use::Use(SignalStopTarget& target) : m_target(target), m_client(nullptr)
{
    m_target.m_uses.fetch_add(1);
    m_client = m_target.m_client.load();
}

SignalStopTarget::Use::~Use() { m_target.m_uses.fetch_sub(1); }

void SignalStopTarget::requestStop()
{
    m_stopRequested.store(true);
    Use use(*this);
    if (CStunBase* client = use.client())
        client->stop();
}

void SignalStopTarget::set(CStunBase* client)
{
    m_client.store(client);
    if (client != nullptr && m_stopRequested.load())
        client->stop();
}

void SignalStopTarget::clear()
{
    m_client.store(nullptr);
    // A handler holds on only for the few instructions of a stop; it never waits for this
    // thread, so the wait ends. One that interrupts this thread finds the slot empty.
    while (m_uses.load() != 0)
        sched_yield();
}
