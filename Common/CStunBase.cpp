// The client base and its run loop; see CStunBase.h.
#include "CStunBase.h"

#include "CBiDirectionString.h"
#include "CConfigFile.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "CTimerEvent.h"
#include "EventHandler.h"
#include "MessageHandler.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>

#include <cstdio>
#include <iterator>

namespace {
// A pass lasts about this long; without an event loop it sleeps as long instead.
const int kPassMs = 100;
// A pass without settings only sleeps.
const int kIdlePassMs = 300;
// Wait given to the event loop when no timer is queued (it waits t x 10 microseconds).
const int kNoTimerWait = 100;
// Standard output is flushed this often: a line printed just after a flush is out within
// one interval plus one wait and one batch of callbacks, well inside 200 ms.
const int kFlushIntervalMs = 100;

// Converts milliseconds to the microsecond field of ACE_Time_Value; for example, 300 ms becomes
// ACE_Time_Value(0, 300000).
void sleepMs(int ms)
{
    ACE_OS::sleep(ACE_Time_Value(0, ms * 1000));
}

// A scoped guard: it takes m_mutex when built and releases it at the end of its block, so each
// locked step below stays inside its own braces and the lock is never held across a sleep or a
// wait.
typedef ACE_Guard<ACE_Thread_Mutex> Lock;
}  // namespace

// The timer queue is created here so the life-value timer can be armed at once; the handler, event
// loop and socket start null, and the destructor deletes only the pointers that are still set.
CStunBase::CStunBase(CConfigFile* settings)
    : m_bStop(0),
      m_pConfigFile(settings),
      m_msgID(0),
      m_pMsgHandler(nullptr),
      m_pEventHandler(nullptr),
      m_pTimerQueue(new CTimerEventQueue()),
      m_pMSGSock(nullptr),
      m_outputFlusher(kFlushIntervalMs)
{
    // The interval is in milliseconds: 5000 arms a periodic timer every 5 s with this object as
    // its argument, and each check then takes 5 from every member's life value.
    int interval = m_pConfigFile != nullptr ? m_pConfigFile->getLifeValueCheckInterval() : 0;
    if (interval > 0)
        m_pTimerQueue->add_Timer(static_cast<unsigned int>(interval), &CStunBase::updateUserLifeValue,
                                 this, PERIODIC_TIMER);
}

CStunBase::~CStunBase()
{
    // The timer queue goes first, freeing its pending records without running them, so no timer
    // callback can fire while the other members are being torn down.
    delete m_pTimerQueue;
    m_pTimerQueue = nullptr;
    delete m_pMSGSock;
    m_pMSGSock = nullptr;
    delete m_pMsgHandler;
    m_pMsgHandler = nullptr;
    delete m_pEventHandler;
    m_pEventHandler = nullptr;
    delete m_pConfigFile;
    m_pConfigFile = nullptr;
}

// ---- loop ----------------------------------------------------------------------------------

void CStunBase::run()
{
    // The atomic flag is read before each pass, so a stop() from another thread or a signal
    // handler ends the loop after the current pass.
    while (m_bStop.load() == 0)
        run_event_once();
    // Lines printed during the last pass would otherwise stay in a block buffer after run()
    // returns.
    m_outputFlusher.flushNow();
}

void CStunBase::run_event_once()
{
    // Without settings the pass only sleeps and flushes; nothing else is touched.
    if (m_pConfigFile == nullptr) {
        sleepMs(kIdlePassMs);
        m_outputFlusher.flushWhenDue();
        return;
    }
    {
        Lock lock(m_mutex);
        if (m_pMSGSock != nullptr)
            m_pMSGSock->ReTransDataPacket();
    }
    if (m_pEventHandler != nullptr) {
        // For example, a pass starting at 10.000 s gets a deadline of 10.100 s, and the inner loop
        // repeats until the clock reaches it or the stop flag is set.
        const ACE_Time_Value deadline = CSystemClock::now() + ACE_Time_Value(0, kPassMs * 1000);
        while (m_bStop.load() == 0) {
            int wait;
            {
                Lock lock(m_mutex);
                // doEvent fires every due timer and returns the milliseconds until the next
                // expiry, 0 when it fired something and nothing else is queued, or -1 for an empty
                // queue; a null queue is treated as empty.
                wait = m_pTimerQueue != nullptr ? m_pTimerQueue->doEvent() : -1;
            }
            // An empty queue still gets a short wait, so the descriptors go on being polled.
            if (wait < 0)
                wait = kNoTimerWait;
            m_outputFlusher.flushWhenDue();
            // Takes the lock itself for the callbacks of the ready descriptors.
            m_pEventHandler->process_event(m_mutex, wait);
            // The deadline is tested after the wait, so each pass with an event loop waits at
            // least once.
            if (!(CSystemClock::now() < deadline))
                break;
        }
    } else {
        // With no event loop the pass still lasts about as long, so retransmissions keep the same
        // pace.
        sleepMs(kPassMs);
    }
    {
        Lock lock(m_mutex);
        if (m_pMSGSock != nullptr)
            m_pMSGSock->ReTransmitReliableMsg();
    }
    {
        // A non-zero result from a subclass stops the loop: run() returns once this pass has
        // finished.
        Lock lock(m_mutex);
        if (otherActions() != 0)
            m_bStop.store(1);
    }
    m_outputFlusher.flushWhenDue();
}

void CStunBase::stop() { m_bStop.store(1); }

int CStunBase::otherActions() { return 0; }

void CStunBase::updateMsgIDMap() {}

void CStunBase::SetDebugLevel(int) {}

// ---- groups --------------------------------------------------------------------------------

void CStunBase::create_group(const char* name)
{
    // try_emplace leaves an existing group and its members untouched; a new name gets an empty
    // table.
    if (name != nullptr)
        m_groupMap.try_emplace(name);
}

void CStunBase::delete_group(const char* name)
{
    if (name != nullptr)
        m_groupMap.erase(name);
}

int CStunBase::ExistGroup(const char* name)
{
    return name != nullptr && m_groupMap.count(name) != 0 ? 1 : 0;
}

// *table is written as soon as the group is found, even when the user is absent, so a caller can
// insert into that table; an entry whose node is null counts as absent.
int CStunBase::checkUserExist(const char* group, const char* user, StunNode** node, CStunNodeMap** table)
{
    if (group == nullptr || user == nullptr)
        return 0;
    auto g = m_groupMap.find(group);
    if (g == m_groupMap.end())
        return 0;
    if (table != nullptr)
        *table = &g->second;
    auto u = g->second.find(user);
    if (u == g->second.end() || u->second == nullptr)
        return 0;
    if (node != nullptr)
        *node = u->second;
    return 1;
}

int CStunBase::checkUserExist(std::string& group, std::string& user, StunNode** node, CStunNodeMap** table)
{
    return checkUserExist(group.c_str(), user.c_str(), node, table);
}

StunNode* CStunBase::getStunNode(const char* group, const char* user)
{
    StunNode* node = nullptr;
    return checkUserExist(group, user, &node, nullptr) ? node : nullptr;
}

int CStunBase::checkUserIPExist(const char* group, const char* virtualIP, StunNode** node)
{
    if (group == nullptr || virtualIP == nullptr || node == nullptr)
        return 0;
    auto g = m_groupMap.find(group);
    // An empty group returns 0 before its virtual IP index is consulted.
    if (g == m_groupMap.end() || g->second.empty())
        return 0;
    StunNode* found = g->second.findIP(virtualIP);
    if (found == nullptr)
        return 0;
    *node = found;
    return 1;
}

StunNode* CStunBase::getStunNodeByIP(const char* group, const char* virtualIP)
{
    StunNode* node = nullptr;
    return checkUserIPExist(group, virtualIP, &node) ? node : nullptr;
}

const char* CStunBase::getUserNameFromIntIP(const char* group, const char* virtualIP, StunNode** node)
{
    if (group == nullptr || virtualIP == nullptr || group[0] == '\0' || virtualIP[0] == '\0')
        return nullptr;
    StunNode* found = getStunNodeByIP(group, virtualIP);
    if (found == nullptr)
        return nullptr;
    if (node != nullptr)
        *node = found;
    // The pointer refers to the node's own string, so it becomes invalid when the member is
    // removed.
    return found->userName.c_str();
}

void CStunBase::delete_user(GroupMap::iterator group, const char* user)
{
    // kickOut passes find() straight through, so an unknown group arrives here as end() and is
    // ignored.
    if (user == nullptr || group == m_groupMap.end())
        return;
    auto u = group->second.find(user);
    if (u != group->second.end())
        group->second.eraseNodeIter(u);
}

void CStunBase::kickOut(const char* group, const char* user)
{
    if (group == nullptr || user == nullptr)
        return;
    // The line is printed even when the group or the user turns out to be absent.
    printf("KickOut [%s : %s]\n", group, user);
    delete_user(m_groupMap.find(group), user);
}

void CStunBase::kickOut(const char* externalIP, unsigned short port)
{
    if (externalIP == nullptr || externalIP[0] == '\0')
        return;
    for (auto& g : m_groupMap) {
        CStunNodeMap& table = g.second;
        // The next position is taken before eraseNodeIter removes the current entry. Every group
        // is scanned, so an endpoint listed in two groups is removed from both.
        for (auto it = table.begin(); it != table.end();) {
            auto next = std::next(it);
            StunNode* n = it->second;
            if (n != nullptr && n->externalIP == externalIP && n->externalPort == port) {
                printf("Kick out %s!\n", n->userName.c_str());
                table.eraseNodeIter(it);
            }
            it = next;
        }
    }
}

// ---- life values ---------------------------------------------------------------------------

void CStunBase::ReplenishLifeValue(StunNode& node)
{
    if (m_pConfigFile != nullptr)
        node.lifeValue = m_pConfigFile->getMaxLifeValue();
}

void CStunBase::ReplenishLifeValue(const char* group, const char* user)
{
    StunNode* node = getStunNode(group, user);
    if (node != nullptr)
        ReplenishLifeValue(*node);
}

void CStunBase::ReplenishLifeValue(const char* externalIP, unsigned short port)
{
    if (externalIP == nullptr || externalIP[0] == '\0')
        return;
    // Unlike kickOut by endpoint, this stops at the first matching member.
    for (auto& g : m_groupMap) {
        for (auto& member : g.second) {
            StunNode* n = member.second;
            if (n != nullptr && n->externalIP == externalIP && n->externalPort == port) {
                ReplenishLifeValue(*n);
                return;
            }
        }
    }
}

void CStunBase::updateUserLifeValue(void* argument)
{
    CStunBase* base = static_cast<CStunBase*>(argument);
    if (base == nullptr)
        return;
    // Only whole seconds count: an interval of 2500 ms gives a step of 2, and an interval below
    // 1000 ms gives 0, so life values never fall and only members already at 0 or below are kicked
    // out.
    int step = base->m_pConfigFile != nullptr ? base->m_pConfigFile->getLifeValueCheckInterval() / 1000 : 0;
    for (auto g = base->m_groupMap.begin(); g != base->m_groupMap.end(); ++g) {
        CStunNodeMap& table = g->second;
        // The next member is found before the current one may be removed.
        for (auto it = table.begin(); it != table.end();) {
            auto next = std::next(it);
            StunNode* n = it->second;
            // With a life of 5 and a step of 2, successive checks give 3, then 1, then -1, and the
            // fourth check kicks the member out. A null node is kicked out at once.
            if (n != nullptr && n->lifeValue > 0) {
                n->lifeValue -= step;
            } else {
                // kickOut erases the entry, which owns the key string, so the name is copied
                // first.
                const std::string user = it->first;  // the entry goes with the kick-out
                base->kickOut(g->first.c_str(), user.c_str());
            }
            it = next;
        }
    }
}

// ---- sending and ids -----------------------------------------------------------------------

int CStunBase::SendMessageToUser(CBiDirectionString& message, char type, const char* group,
                                 const char* user, const char*)
{
    if (group == nullptr || user == nullptr || m_pMSGSock == nullptr)
        return -1;
    StunNode* node = getStunNode(group, user);
    if (node == nullptr)
        return -1;
    // The member's public endpoint is the one that was stored for it; the socket retries the
    // message up to MAX_SEND_TIMES times.
    return m_pMSGSock->SendMessage(message, type, node->externalIP.c_str(), node->externalPort,
                                   MAX_SEND_TIMES, nullptr);
}

std::string CStunBase::getMsgID()
{
    char text[16];
    // Sixteen bytes hold the at most eight hex digits of a 32-bit counter plus the NUL.
    snprintf(text, sizeof text, "%x", static_cast<unsigned int>(m_msgID));
    // Wraps instead of overflowing.
    m_msgID = static_cast<int>(static_cast<unsigned int>(m_msgID) + 1u);
    return text;
}

void CStunBase::SendReliableMsgFailed(ACE_INET_Addr& peer)
{
    // The buffer starts as an empty text, so the print always receives a terminated string.
    char host[64] = "";
    peer.get_host_addr(host, sizeof host);
    printf("Message send to %s:%d failed\n", host, static_cast<int>(peer.get_port_number()));
}

void CStunBase::msg_tx_error_dealer(void* argument, ACE_INET_Addr& peer)
{
    // A null argument is ignored; the call is virtual, so a subclass's override handles the
    // failure.
    if (argument != nullptr)
        static_cast<CStunBase*>(argument)->SendReliableMsgFailed(peer);
}
