// Reliable delivery of the message socket: the per-peer backlogs, acknowledgements with the
// adaptive time-out, the retransmission pass and the failure report.
#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "CMessageSockOwner.h"
#include "CSystemClock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
// Each new backlog starts with this retransmission time-out, and a backlog falls back to it
// whenever its front message has been sent more than 3 times.
const int INITIAL_RTO_MS = 500;
// Messages released at once by one acknowledgement.
const int RELEASE_PER_ACK = 2;
// An empty backlog with no insert or retransmission for longer than this is dropped by the
// retransmission pass.
const long EMPTY_BACKLOG_LIFE_SEC = 180;

// Parses an endpoint text "address:port" (the form of the backlog keys) into addr; 0 on
// success, -1 for a text without a numeric IPv4 address and a port of 0 to 65535.
int parseEndpointText(const char* text, ACE_INET_Addr& addr)
{
    // strrchr takes the last colon, so the address is everything before it. A text with no colon,
    // or one ending in a colon, fails.
    const char* colon = text ? std::strrchr(text, ':') : nullptr;
    if (!colon || colon[1] == '\0')
        return -1;
    char* end = nullptr;
    long port = std::strtol(colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
        return -1;
    return ParseIPv4Endpoint(std::string(text, colon - text).c_str(), static_cast<unsigned short>(port), addr);
}

// The canonical backlog key of an endpoint text "address:port"; the text itself when it does
// not parse (it then matches no backlog).
std::string canonicalKey(const char* text)
{
    ACE_INET_Addr addr;
    // Parsing and rebuilding through endpointKey turns a caller's text into the same key form that
    // backlogFor and the lookups use.
    if (parseEndpointText(text, addr) != 0)
        return text ? text : "";
    return CMessageSock::endpointKey(addr);
}
}  // namespace

// The message starts with no sends counted. Both its first and last send times begin at lastSend.
CBacklogMessage::CBacklogMessage(int seq, CBiDirectionBuffer* packet, int maxSends, const ACE_Time_Value& lastSend,
                                 char type, CHandlerArg* arg)
    : m_iSeq(seq), m_pPacket(packet), m_iSendCount(0), m_iMaxSends(maxSends), m_firstSendTime(lastSend),
      m_lastSendTime(lastSend), m_cType(type), m_pArg(arg)
{
}

// The message owns its packet, which it releases with delete_self, and its handler argument.
CBacklogMessage::~CBacklogMessage()
{
    if (m_pPacket)
        m_pPacket->delete_self();
    delete m_pArg;
}

// A new backlog counts as active from its creation, so even one left empty by a refused send lives
// EMPTY_BACKLOG_LIFE_SEC before the pass drops it.
CBacklogMessageMap::CBacklogMessageMap() : m_iRto(INITIAL_RTO_MS), m_lastActivity(CSystemClock::now()) {}

CBacklogMessageMap::~CBacklogMessageMap() { clear(); }

void CBacklogMessageMap::myinsert(int seq, CBacklogMessage* m)
{
    // Every insert refreshes the activity time that the empty-backlog sweep reads.
    m_lastActivity = CSystemClock::now();
    m_messages.insert(Messages::value_type(seq, m));
}

int CBacklogMessageMap::myerase(int& seq, ACE_Time_Value& firstSendOut, ACE_INET_Addr& from)
{
    (void)from;
    // Every entry with this number is removed together. No entry returns 0, so a repeated or stray
    // acknowledgement changes nothing.
    std::pair<Messages::iterator, Messages::iterator> r = m_messages.equal_range(seq);
    if (r.first == r.second)
        return 0;
    // Unlinked before the hook runs, so that a hook that sends cannot disturb the walk.
    std::vector<CBacklogMessage*> gone;
    for (Messages::iterator it = r.first; it != r.second; ++it)
        gone.push_back(it->second);
    m_messages.erase(r.first, r.second);
    // The caller measures the round trip from the front entry's first send time. Delivered is
    // called once, and only for that entry's argument.
    firstSendOut = gone.front()->m_firstSendTime;
    if (gone.front()->m_pArg)
        gone.front()->m_pArg->Delivered();
    for (CBacklogMessage* m : gone)
        delete m;
    return 1;
}

void CBacklogMessageMap::erase(Messages::iterator it)
{
    delete it->second;
    m_messages.erase(it);
}

void CBacklogMessageMap::clear()
{
    for (Messages::iterator it = m_messages.begin(); it != m_messages.end(); ++it)
        delete it->second;
    m_messages.clear();
}

// A backlog is created on demand. Paths that must not create one, such as receivedAck, awaitsAck
// and RemoveBacklogMessageMap, use find instead.
CBacklogMessageMap* CMessageSock::backlogFor(const std::string& key)
{
    BacklogMap::iterator it = m_backlog.find(key);
    if (it != m_backlog.end())
        return it->second;
    CBacklogMessageMap* b = new CBacklogMessageMap;
    m_backlog[key] = b;
    return b;
}

void CMessageSock::dropBacklog(BacklogMap::iterator it)
{
    delete it->second;
    m_backlog.erase(it);
}

int CMessageSock::sendReliableMessage(const char* ip, unsigned short port, int seq, CBiDirectionBuffer& packet,
                                      char type, int tries, CHandlerArg* arg)
{
    // arg is owned from the start, so every early return frees it. It is released only once the
    // queued message holds it.
    std::unique_ptr<CHandlerArg> owned(arg);
    ACE_INET_Addr to;
    if (!ip || !*ip || packet.getDataLen() == 0 || ParseIPv4Endpoint(ip, port, to) != 0)
        return -1;
    CBacklogMessageMap* backlog = backlogFor(endpointKey(to));
    // The test is strictly greater, so a backlog holding exactly BACKLOG_LIMIT messages still
    // accepts one more.
    if (backlog->size() > BACKLOG_LIMIT)
        return -1;  // refused: the caller must not take it for a queued message
    // Only PKT_RELIABLE uses tries. With fewer than two sends, for example PKT_RELIABLE with tries
    // 1, the packet is sent once and never queued.
    int sends = (type == PKT_RELIABLE) ? tries : 1;
    if (sends < 2) {
        SendUDPPkt(packet.getData(), static_cast<unsigned long>(packet.getDataLen()), to, 0);
        return seq;
    }
    CBiDirectionBuffer* copy = new (std::nothrow) CBiDirectionBuffer(packet);
    CBacklogMessage* m =
        copy ? new (std::nothrow) CBacklogMessage(seq, copy, sends, CSystemClock::now() - ACE_Time_Value(1, 0),
                                                  PKT_RELIABLE, owned.get())
             : nullptr;
    if (!m) {
        if (copy)
            copy->delete_self();
        printf("Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
        return -1;
    }
    owned.release();
    // A message is sent immediately only when it is the peer's only one. Otherwise it waits until
    // an acknowledgement releases it or it becomes the front.
    if (backlog->empty()) {
        SendUDPPkt(copy->getData(), static_cast<unsigned long>(copy->getDataLen()), to, 0);
        // Both times restart at the real send, so the round trip is not inflated by the back-dated
        // value.
        m->m_firstSendTime = m->m_lastSendTime = CSystemClock::now();
        m->m_iSendCount = 1;
    }
    backlog->myinsert(seq, m);
    return seq;
}

int CMessageSock::receivedAck(ACE_INET_Addr& from, int seq)
{
    // An acknowledgement is outside input: it never creates a backlog.
    BacklogMap::iterator it = m_backlog.find(endpointKey(from));
    if (it == m_backlog.end())
        return 0;
    CBacklogMessageMap* backlog = it->second;
    ACE_Time_Value firstSend;
    if (backlog->myerase(seq, firstSend, from) == 0)
        return 0;
    ACE_Time_Value now = CSystemClock::now();
    long long rtt = msSince(firstSend, now);
    // Two thirds old estimate plus one third sample. For example, an old value of 500 and a round
    // trip of 200 give (3000 + 600) / 9 = 400. The result is clamped to the int range.
    long long rto = (6LL * backlog->m_iRto + 3LL * rtt) / 9;
    backlog->m_iRto = static_cast<int>(rto < 0 ? 0 : (rto > 0x7fffffffLL ? 0x7fffffffLL : rto));

    int released = 0;
    // The walk runs in key order and sends up to RELEASE_PER_ACK never-sent messages. It stops at
    // the first message that was already sent.
    for (CBacklogMessageMap::Messages::iterator m = backlog->m_messages.begin();
         m != backlog->m_messages.end() && released < RELEASE_PER_ACK; ++m, ++released) {
        CBacklogMessage* msg = m->second;
        if (msg->m_iSendCount != 0 || !msg->m_pPacket)
            break;
        SendUDPPkt(msg->m_pPacket->getData(), static_cast<unsigned long>(msg->m_pPacket->getDataLen()), from, 0);
        msg->m_firstSendTime = msg->m_lastSendTime = now;
        ++msg->m_iSendCount;
    }
    return 1;
}

bool CMessageSock::awaitsAck(const ACE_INET_Addr& to, int seq) const
{
    BacklogMap::const_iterator it = m_backlog.find(endpointKey(to));
    return it != m_backlog.end() && it->second->holds(seq);
}

// The acknowledgement is credited only when exactly one distinct listed address waits for seq. The
// same address listed twice counts once.
void CMessageSock::creditClaimedAck(const ACE_INET_Addr& from, int seq)
{
    if (owner() == nullptr)
        return;
    std::vector<ACE_INET_Addr> claimed;
    owner()->AcknowledgedDestinations(from, claimed);
    const ACE_INET_Addr* waiting = nullptr;
    for (const ACE_INET_Addr& to : claimed) {
        if (!awaitsAck(to, seq) || (waiting != nullptr && *waiting == to))
            continue;
        if (waiting != nullptr)
            return;  // two places wait for this number: nobody can tell whose it is
        waiting = &to;
    }
    if (waiting != nullptr) {
        // A modifiable copy is made because receivedAck takes a non-const address.
        ACE_INET_Addr to = *waiting;
        receivedAck(to, seq);
    }
}

// Returns 1 when the pass stopped on PASS_BUDGET_MS, and the slice-cache sweep is then skipped.
// Otherwise the sweep runs and 0 is returned.
int CMessageSock::ReTransmitReliableMsg()
{
    const ACE_Time_Value start = CSystemClock::now();
    // Failed peers are reported after the walk, with their backlogs already gone, so that a
    // dealer that sends or drops backlogs cannot invalidate it.
    std::vector<ACE_INET_Addr> failed;
    int stopped = 0;
    for (BacklogMap::iterator it = m_backlog.begin(); it != m_backlog.end();) {
        // The iterator is advanced before the body, so dropBacklog(cur) leaves the walk valid.
        BacklogMap::iterator cur = it++;
        CBacklogMessageMap* backlog = cur->second;
        if (backlog->empty()) {
            if ((start - backlog->m_lastActivity).sec() > EMPTY_BACKLOG_LIFE_SEC)
                dropBacklog(cur);
            continue;
        }
        ACE_Time_Value now = CSystemClock::now();
        // The budget is checked only before a non-empty backlog, so empty ones are always swept.
        if (msSince(start, now) > PASS_BUDGET_MS) {
            stopped = 1;
            break;
        }
        // Each pass looks only at the lowest-numbered message of each backlog.
        CBacklogMessageMap::Messages::iterator front = backlog->m_messages.begin();
        CBacklogMessage* msg = front->second;
        // After more than 3 sends an inflated estimate, such as 3000 ms, falls back to 500.
        if (msg->m_iSendCount > 3)
            backlog->m_iRto = INITIAL_RTO_MS;
        if (msSince(msg->m_lastSendTime, now) <= backlog->m_iRto)
            continue;
        backlog->m_lastActivity = now;
        ACE_INET_Addr peer;
        // The destination is recovered from the backlog key.
        parseEndpointText(cur->first.c_str(), peer);
        if (msg->m_iSendCount < msg->m_iMaxSends) {
            msg->m_lastSendTime = now;
            // A message released late has never been sent, so its round trip counts from now.
            if (msg->m_iSendCount == 0)
                msg->m_firstSendTime = now;
            SendUDPPkt(msg->m_pPacket->getData(), static_cast<unsigned long>(msg->m_pPacket->getDataLen()), peer, 0);
            ++msg->m_iSendCount;
        }
        // This is checked right after the send, so with tries 5 the pass that makes the fifth send
        // also ends the message.
        if (msg->m_iSendCount >= msg->m_iMaxSends) {
            if (msg->m_cType == PKT_RELIABLE) {
                if (m_dealer)
                    failed.push_back(peer);
                // A reliable message that runs out of sends drops the peer's whole backlog. The
                // peer is recorded for the dealer only when one is set.
                dropBacklog(cur);
            } else {
                // A slice of an unreliable body has had its one send: only it goes, the
                // peer's reliable messages behind it stay.
                backlog->erase(front);
            }
        }
    }
    for (ACE_INET_Addr& peer : failed)
        m_dealer(m_pDealerArg, peer);
    if (stopped)
        return 1;
    CheckandDumpCachedMsg();
    return 0;
}

// An address that does not parse is ignored.
void CMessageSock::RemoveBacklogMessageMap(const char* ip, unsigned short port)
{
    ACE_INET_Addr addr;
    if (ParseIPv4Endpoint(ip, port, addr) != 0)
        return;
    BacklogMap::iterator it = m_backlog.find(endpointKey(addr));
    if (it != m_backlog.end())
        dropBacklog(it);
}

// Returns 1 when a backlog exists for the text, even an empty one.
int CMessageSock::CheckBacklogMessageMap(const char* key)
{
    if (!key)
        return 0;
    return m_backlog.find(canonicalKey(key)) != m_backlog.end() ? 1 : 0;
}

// The destructors free the packets and arguments without calling Delivered.
void CMessageSock::FlushUndeliveredMessage()
{
    for (BacklogMap::iterator it = m_backlog.begin(); it != m_backlog.end(); ++it)
        delete it->second;
    m_backlog.clear();
}
