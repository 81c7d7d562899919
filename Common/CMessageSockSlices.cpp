// The message socket's long bodies and data packets: slicing and reassembly, the slice-cache
// sweep, data packets with their redundant copies, and the move to another local port.
#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "CMessageSockOwner.h"
#include "CSystemClock.h"
#include "DataPacket.h"
#include "MessageHandler.h"
#include "Util.h"

#include <ace/SOCK_Dgram.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
// Slices of one message sent at once; the rest wait for acknowledgements.
const int SLICES_AT_ONCE = 20;
const long PARTIAL_MESSAGE_LIFE_MS = 60000;
const long DATA_COPY_SPACING_MS = 10;
const long DATA_COPY_LIFE_MS = 800;
// Sequence numbers run over SEQ_NO_MAX + 1 values.
const int SEQ_NO_COUNT = SEQ_NO_MAX + 1;

// When the oldest of one sender's partial messages began (the cache is not empty).
ACE_Time_Value oldestPartial(const CSlicedCacheMsgMap& cache)
{
    ACE_Time_Value oldest = cache.begin()->second->m_created;
    for (CSlicedCacheMsgMap::const_iterator m = cache.begin(); m != cache.end(); ++m)
        if (m->second->m_created < oldest)
            oldest = m->second->m_created;
    return oldest;
}
}  // namespace

// ---- slicing -------------------------------------------------------------------------------

// Slice datagram: "STUN;" <9-digit seq> ";S;" <SlicedID> ";" <SlicedNum> ";" <chunk> ";" NUL
// SlicedID counts from 0; every slice takes its own sequence number, consecutive within a
// message, so the receiver finds the message as the slice's number minus its index.
int CMessageSock::sendSlicedMessage(const char* ip, unsigned short port, CBiDirectionBuffer& body, char type,
                                    int tries)
{
    ACE_INET_Addr to;
    int len = body.getDataLen();
    if (!ip || !*ip || len == 0 || ParseIPv4Endpoint(ip, port, to) != 0)
        return -1;
    const ACE_Time_Value start = CSystemClock::now();
    CBacklogMessageMap* backlog = backlogFor(endpointKey(to));
    if (backlog->size() > BACKLOG_LIMIT)
        return -1;
    int sends = (type == PKT_RELIABLE) ? tries : 1;
    if (sends < 1)
        return -1;
    int count = (len + SLICE_BODY_LEN - 1) / SLICE_BODY_LEN;
    if (count > MAX_SLICE_COUNT) {
        printf("CMessageSock: body of %d bytes to %s is longer than %d slices, not sent\n", len,
               endpointKey(to).c_str(), MAX_SLICE_COUNT);
        return -1;
    }
    const char* src = body.getData();
    int seq = -1;
    for (int i = 0; i < count; ++i) {
        int chunk = (len - i * SLICE_BODY_LEN < SLICE_BODY_LEN) ? len - i * SLICE_BODY_LEN : SLICE_BODY_LEN;
        CBiDirectionBuffer* slice = new (std::nothrow) CBiDirectionBuffer(src + i * SLICE_BODY_LEN, chunk);
        if (!slice || !slice->bHasBeenInitialized()) {
            if (slice)
                slice->delete_self();
            printf("Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
            return -1;
        }
        seq = getCurSeqNo();
        char header[64];
        int n = snprintf(header, sizeof(header), "STUN;%.9d;%c;%d;%d;", seq, PKT_SLICE, i, count);
        slice->push_front(header, n);
        slice->push_back(';');
        slice->push_back('\0');
        bool sentNow = i < SLICES_AT_ONCE;
        if (sentNow)
            SendUDPPkt(slice->getData(), static_cast<unsigned long>(slice->getDataLen()), to, 0);
        if (sentNow && sends <= 1) {
            slice->delete_self();
            continue;
        }
        CBacklogMessage* m = new (std::nothrow) CBacklogMessage(seq, slice, sends, start, type, nullptr);
        if (!m) {
            slice->delete_self();
            printf("Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
            return -1;
        }
        m->m_iSendCount = sentNow ? 1 : 0;
        backlog->myinsert(seq, m);
    }
    return seq;
}

int CMessageSock::getSlicedParas(const char* buf, int len, int* id, int* num, int* hdrLen)
{
    if (!buf || !id || !num || !hdrLen || len <= STUN_HEADER_LEN)
        return -1;
    const char* begin = buf + STUN_HEADER_LEN;
    const char* end = buf + len;
    int sliceId = 0, sliceNum = 0;
    const char* p = ReadDecimalField(begin, end, ';', &sliceId);
    if (!p)
        return -1;
    p = ReadDecimalField(p, end, ';', &sliceNum);
    if (!p || sliceNum <= 0)
        return -1;
    *id = sliceId;
    *num = sliceNum;
    *hdrLen = static_cast<int>(p - begin);
    return 0;
}

// ---- reassembly ----------------------------------------------------------------------------

CSlicedCacheMsg::CSlicedCacheMsg(int count)
    : m_iSliceCount(count), m_flags(count, '0'), m_iPktLen(count * SLICE_BODY_LEN + 16),
      m_created(CSystemClock::now()), m_buffer(static_cast<size_t>(m_iPktLen) + 1, '\0')
{
}

int CSlicedCacheMsg::AddSlice(int id, int n, const char* data)
{
    if (id < 0 || id >= m_iSliceCount || n < 0 || !data)
        return -1;
    size_t at = static_cast<size_t>(id) * SLICE_BODY_LEN;
    if (id < m_iSliceCount - 1) {
        // A slice before the last carries a full chunk, then ";" and NUL.
        if (n - 2 < SLICE_BODY_LEN)
            return -1;
        std::memcpy(&m_buffer[at], data, SLICE_BODY_LEN);
    } else {
        int capacity = m_iSliceCount * SLICE_BODY_LEN + 16;
        if (static_cast<long long>(at) + n > capacity)
            return -1;
        std::memcpy(&m_buffer[at], data, static_cast<size_t>(n));
        m_iPktLen = static_cast<int>(at) + n;
    }
    m_flags[static_cast<size_t>(id)] = '1';
    return 0;
}

int CSlicedCacheMsg::CheckSlice() const { return m_flags.find('0') == std::string::npos ? 1 : 0; }

CSlicedCacheMsgMap::~CSlicedCacheMsgMap()
{
    for (iterator it = begin(); it != end(); ++it)
        delete it->second;
}

CSlicedCacheMsg* CSlicedCacheMsgMap::SaveSlice(int base, int count, int id, int n, const char* data)
{
    iterator it = find(base);
    if (it == end()) {
        CSlicedCacheMsg* m = new (std::nothrow) CSlicedCacheMsg(count);
        if (!m)
            return nullptr;
        it = insert(value_type(base, m)).first;
    }
    it->second->AddSlice(id, n, data);
    return it->second;
}

void CSlicedCacheMsgMap::EraseSlice(int base)
{
    iterator it = find(base);
    if (it == end())
        return;
    delete it->second;
    erase(it);
}

int CMessageSock::receivedSlicedPkt(ACE_INET_Addr& from, int seq, int id, int num, char* data, int len)
{
    std::string sender = endpointKey(from);
    // The chunk is not printed: a sender would otherwise decide how much (and which bytes)
    // the client writes to its output.
    printf("This is in receivedSlicedPkt: srcAddr:port=%s, SeqNum=%d, SlicedID=%d, SlicedNum=%d\n", sender.c_str(),
           seq, id, num);
    if (!data || id < 0 || id >= num || num > MAX_SLICE_COUNT)
        return 0;
    // The base number is taken across the wrap of sequence numbers, so a message whose
    // slices straddle it still completes.
    int base = seq - id;
    if (base < 0)
        base += SEQ_NO_COUNT;

    SliceCacheMap::iterator sit = m_sliceCaches.find(sender);
    if (sit == m_sliceCaches.end()) {
        CSlicedCacheMsgMap* fresh = new (std::nothrow) CSlicedCacheMsgMap;
        if (!fresh)
            return 0;
        sit = m_sliceCaches.insert(SliceCacheMap::value_type(sender, fresh)).first;
    }
    CSlicedCacheMsgMap* cache = sit->second;
    bool isNew = cache->find(base) == cache->end();
    CSlicedCacheMsg* msg = cache->SaveSlice(base, num, id, len, data);
    if (!msg) {
        if (cache->empty()) {
            delete cache;
            m_sliceCaches.erase(sit);
        }
        return 0;
    }
    if (isNew)
        boundPartialMessages(sender, base);
    if (!msg->CheckSlice())
        return 0;

    printf("The sliced packets is full\n");
    // Unlinked before delivery: the handler may send, and nothing it does can reach this
    // message any more.
    std::unique_ptr<CSlicedCacheMsg> whole(msg);
    cache->erase(base);
    if (cache->empty()) {
        delete cache;
        m_sliceCaches.erase(sender);
    }
    if (m_pMsgHandler) {
        printf("Calling process_pkt for sliced packet, m_iPktLen=%d\n", whole->m_iPktLen);
        m_pMsgHandler->process_pkt(whole->m_buffer.data(), whole->m_iPktLen);
    }
    printf("The sliced packets is full1\n");
    printf("The sliced packets is full2\n");
    return 0;
}

void CMessageSock::boundPartialMessages(const std::string& sender, int keepBase)
{
    // Drops the oldest partial message of the sender at s, never the one just started; false
    // when it holds nothing else.
    auto evictOldestOf = [this, &sender, keepBase](SliceCacheMap::iterator s) {
        CSlicedCacheMsgMap* cache = s->second;
        CSlicedCacheMsgMap::iterator victim = cache->end();
        for (CSlicedCacheMsgMap::iterator m = cache->begin(); m != cache->end(); ++m) {
            if (s->first == sender && m->first == keepBase)
                continue;
            if (victim == cache->end() || m->second->m_created < victim->second->m_created)
                victim = m;
        }
        if (victim == cache->end())
            return false;
        cache->EraseSlice(victim->first);
        if (cache->empty()) {
            delete cache;
            m_sliceCaches.erase(s);
        }
        return true;
    };
    SliceCacheMap::iterator own = m_sliceCaches.find(sender);
    while (own != m_sliceCaches.end() && own->second->size() > MAX_PARTIAL_PER_SENDER && evictOldestOf(own)) {
    }
    if (partialMessageCount() <= MAX_PARTIAL_TOTAL)
        return;
    // Over the whole socket the sender holding the most pays, so that endpoints flooding
    // first slices do not push out the messages of one that holds few. Among senders holding
    // equally many, the one that began its messages last: an earlier message has more of its
    // slices in, and its sender will not send those again. That alone does not shield a
    // message begun after the flood, so the sender the owner names (the client's server)
    // pays only when no other sender holds a message that can go, and this bound still holds;
    // its own bound above applies to it as to anyone. Any other sender's message, a peer's
    // long one too, can still be evicted.
    std::string spared;
    ACE_INET_Addr sparedAddr;
    if (owner() != nullptr && owner()->SparedSliceSender(sparedAddr))
        spared = endpointKey(sparedAddr);
    auto paysBefore = [&spared](SliceCacheMap::const_iterator a, SliceCacheMap::const_iterator b) {
        if ((a->first == spared) != (b->first == spared))
            return b->first == spared;
        if (a->second->size() != b->second->size())
            return a->second->size() > b->second->size();
        return oldestPartial(*a->second) > oldestPartial(*b->second);
    };
    while (partialMessageCount() > MAX_PARTIAL_TOTAL) {
        SliceCacheMap::iterator payer = m_sliceCaches.end();
        for (SliceCacheMap::iterator s = m_sliceCaches.begin(); s != m_sliceCaches.end(); ++s) {
            if (s->second->empty() || (s->first == sender && s->second->size() == 1))
                continue;
            if (payer == m_sliceCaches.end() || paysBefore(s, payer))
                payer = s;
        }
        if (payer == m_sliceCaches.end() || !evictOldestOf(payer))
            break;
    }
}

int CMessageSock::CheckandDumpCachedMsg()
{
    ACE_Time_Value now = CSystemClock::now();
    for (SliceCacheMap::iterator it = m_sliceCaches.begin(); it != m_sliceCaches.end();) {
        SliceCacheMap::iterator cur = it++;
        CSlicedCacheMsgMap* cache = cur->second;
        // Every partial message past its life goes, also a sender's only one: a message
        // whose slices stopped coming is never completed.
        for (CSlicedCacheMsgMap::iterator m = cache->begin(); m != cache->end();) {
            CSlicedCacheMsgMap::iterator stale = m++;
            if (msSince(stale->second->m_created, now) > PARTIAL_MESSAGE_LIFE_MS)
                cache->EraseSlice(stale->first);
        }
        if (cache->empty()) {
            delete cache;
            m_sliceCaches.erase(cur);
        }
    }
    return 0;
}

// ---- data packets --------------------------------------------------------------------------

CBacklogDataPacket::CBacklogDataPacket(CBiDirectionBuffer* packet, int sends, const char* ip, unsigned short port)
    : CBacklogMessage(0, packet, sends, CSystemClock::now(), PKT_DATA, nullptr), m_ip(ip ? ip : "0.0.0.0"),
      m_port(port)
{
}

CBacklogDataPacketDeque::~CBacklogDataPacketDeque() { clearAll(); }

void CBacklogDataPacketDeque::mypush_back(CBiDirectionBuffer& packet, int sends, const char* ip,
                                          unsigned short port)
{
    CBiDirectionBuffer* copy = new (std::nothrow) CBiDirectionBuffer(packet);
    if (!copy)
        return;
    CBacklogDataPacket* p = new (std::nothrow) CBacklogDataPacket(copy, sends, ip, port);
    if (!p) {
        copy->delete_self();
        return;
    }
    push_back(p);
}

void CBacklogDataPacketDeque::clearAll()
{
    for (iterator it = begin(); it != end(); ++it)
        delete *it;
    clear();
}

void CMessageSock::SendDataPkt(CBiDirectionBuffer& packet, const char* ip, unsigned short port, int copies)
{
    ACE_INET_Addr to;
    if (!m_pSock || !ip || ParseIPv4Endpoint(ip, port, to) != 0)
        return;
    SendDataPkt(packet, to, copies);
}

void CMessageSock::SendDataPkt(CBiDirectionBuffer& packet, const ACE_INET_Addr& to, int copies)
{
    if (!m_pSock)
        return;
    const size_t len = static_cast<size_t>(packet.getDataLen());
    const sockaddr_in* addr = static_cast<const sockaddr_in*>(to.get_addr());
    if (m_bBatching && len <= sizeof m_txQueue[0].data && addr != nullptr && addr->sin_family == AF_INET) {
        if (m_txQueued == m_txQueue.size())
            flushDataBatch();
        QueuedDatagram& q = m_txQueue[m_txQueued++];
        q.to = *addr;
        q.len = len;
        memcpy(q.data, packet.getData(), len);
    } else if (sendRaw(to, packet.getData(), len) != 0) {
        printf("ACE_SOCK_Dgram::send failed, error: %d\n", errno);
    }
    if (copies > 1) {
        char ip[INET_ADDRSTRLEN];
        to.get_host_addr(ip, sizeof ip);
        m_dataBacklog.mypush_back(packet, copies - 1, ip, to.get_port_number());
    }
}

void CMessageSock::beginDataBatch() { m_bBatching = true; }

void CMessageSock::endDataBatch()
{
    flushDataBatch();
    m_bBatching = false;
}

void CMessageSock::flushDataBatch()
{
    const size_t n = m_txQueued;
    m_txQueued = 0;
    if (n == 0 || !m_pSock)
        return;
    mmsghdr msgs[DATA_BATCH_MAX];
    iovec iov[DATA_BATCH_MAX];
    for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = m_txQueue[i].data;
        iov[i].iov_len = m_txQueue[i].len;
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &m_txQueue[i].to;
        msgs[i].msg_hdr.msg_namelen = sizeof m_txQueue[i].to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The socket blocks as a single send would; a datagram the kernel refuses is reported
    // as a single send's failure would be, and the rest still go.
    size_t sent = 0;
    while (sent < n) {
        int r = sendmmsg(m_pSock->get_handle(), msgs + sent, static_cast<unsigned int>(n - sent), 0);
        if (r <= 0) {
            printf("ACE_SOCK_Dgram::send failed, error: %d\n", errno);
            ++sent;
        } else {
            sent += static_cast<size_t>(r);
        }
    }
}

int CMessageSock::ReTransDataPacket()
{
    const ACE_Time_Value start = CSystemClock::now();
    for (size_t i = 0; i < m_dataBacklog.size();) {
        ACE_Time_Value now = CSystemClock::now();
        if (msSince(start, now) >= PASS_BUDGET_MS)
            return 1;
        CBacklogDataPacket* p = m_dataBacklog[i];
        bool due = p->m_iSendCount < p->m_iMaxSends && msSince(p->m_lastSendTime, now) > DATA_COPY_SPACING_MS;
        if (due) {
            if (msSince(p->m_firstSendTime, now) >= DATA_COPY_LIFE_MS) {
                delete p;
                m_dataBacklog.erase(m_dataBacklog.begin() + static_cast<long>(i));
                continue;
            }
            ACE_INET_Addr to;
            if (ParseIPv4Endpoint(p->m_ip.c_str(), p->m_port, to) == 0)
                sendRaw(to, p->m_pPacket->getData(), static_cast<size_t>(p->m_pPacket->getDataLen()));
            ++p->m_iSendCount;
            p->m_lastSendTime = now;
        }
        if (p->m_iSendCount >= p->m_iMaxSends) {
            delete p;
            m_dataBacklog.erase(m_dataBacklog.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    return 0;
}

int CMessageSock::BuildDataPacket(CBiDirectionBuffer& frame, const char* userName, StunNode* peer)
{
    return DataPacket::BuildForPeer(frame, userName, peer);
}

// ---- local port ----------------------------------------------------------------------------

int CMessageSock::RefreshLocalListenPort(unsigned short port)
{
    closeSocket();
    return bindFrom(port) == 0 ? port : -1;
}
