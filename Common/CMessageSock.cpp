// The message socket's framing, receive path, acknowledgements, duplicate filters, sequence
// numbers and the plain send path. Reliable delivery and slicing live in their own sources.
#include "CMessageSock.h"

#include "CBiDirectionString.h"
#include "CIPAndNetmask.h"
#include "CMessageSockOwner.h"
#include "CSystemClock.h"
#include "EventHandler.h"
#include "MessageHandler.h"
#include "PLShmLogManager.h"
#include "Util.h"

#include <ace/OS_NS_arpa_inet.h>
#include <ace/SOCK_Dgram.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

// Shared by every socket in the process: a reliable message's key is remembered across sockets,
// keyed by sender address, port and sequence number.
CMessageSock::CReliableAckMap CMessageSock::rcvReliableMsgMap;
// 255 marks "log not created yet"; the first constructed socket creates it.
unsigned char CMessageSock::m_logID = 255;

namespace {
const int RX_BUFFER_LEN = 2000;
// Datagrams read per readiness of the socket at most.
const int RX_BATCH = 64;
// Idle receive buffers kept for reuse.
const size_t RX_POOL_KEEP = 8;
// Highest port bindFrom tries before giving up.
const unsigned short LAST_PORT_TRIED = 60000;
// Entries kept by the processed-message filter; the oldest is dropped first.
const size_t PROCESSED_KEEP = 21;
// Age in seconds after which eraseNode forgets an acknowledged key.
const long ACK_KEY_LIFE_SEC = 10;
}  // namespace

int ParseIPv4Endpoint(const char* ip, unsigned short port, ACE_INET_Addr& addr)
{
    if (!ip || !*ip)
        return -1;
    in_addr a;
    if (ACE_OS::inet_aton(ip, &a) == 0)
        return -1;
    // The address goes to ACE in host order with encoding on; returns ACE's result, 0 when set.
    return addr.set(port, ntohl(a.s_addr), 1, 0);
}

namespace {
// The address of addr as dotted text into text (INET_ADDRSTRLEN bytes).
void dottedText(const ACE_INET_Addr& addr, char* text)
{
    in_addr a;
    // get_ip_address is in host order while inet_ntop wants network order, hence the htonl.
    a.s_addr = htonl(addr.get_ip_address());
    if (!inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN))
        std::strcpy(text, "0.0.0.0");
}
}  // namespace

std::string CMessageSock::endpointKey(const ACE_INET_Addr& addr)
{
    char text[INET_ADDRSTRLEN];
    dottedText(addr, text);
    char key[32];
    snprintf(key, sizeof(key), "%s:%d", text, static_cast<int>(addr.get_port_number()));
    return key;
}

// Orders sequence numbers across the wrap: a number above 999998999 counts as before one under
// 1000. Example: (999999500, 5) is true and (5, 999999500) is false; other pairs compare plainly.
bool seq_no_less::operator()(int a, int b) const
{
    if (a > 999998999 && b < 1000)
        return true;
    if (a < 1000 && b > 999998999)
        return false;
    return a < b;
}

CMessageSock::CMessageSock(unsigned short& port, EventHandler* evh, MessageHandler* handler,
                           MsgTxErrorDealer dealer, void* dealerArg)
    : m_pEventHandler(evh), m_pMsgHandler(handler), m_pSock(nullptr), m_iSeq(0), m_dealer(dealer),
      m_pDealerArg(dealerArg), m_rxPool(RX_BUFFER_LEN, RX_POOL_KEEP), m_txQueue(DATA_BATCH_MAX), m_txQueued(0),
      m_bBatching(false)
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("MsgSock", 0);
    ACE_Time_Value now = CSystemClock::now();
    // Example: 12 s and 345678 us give 12345 ms. The value is cut to 32 bits, then reduced modulo
    // SEQ_NO_MAX, so each socket starts its numbering at a clock-dependent point.
    uint64_t ms = static_cast<uint64_t>(now.sec()) * 1000u + static_cast<uint64_t>(now.usec()) / 1000u;
    m_iSeq = static_cast<int>(static_cast<uint32_t>(ms) % static_cast<uint32_t>(SEQ_NO_MAX));
    bindFrom(port);
}

CMessageSock::~CMessageSock()
{
    // The socket is closed and deregistered first, so no read callback can reach the queues and
    // caches being freed after it.
    printf("destruct CMessageSock\n");
    closeSocket();
    FlushUndeliveredMessage();
    m_dataBacklog.clearAll();
    for (SliceCacheMap::iterator it = m_sliceCaches.begin(); it != m_sliceCaches.end(); ++it)
        delete it->second;
    m_sliceCaches.clear();
}

void CMessageSock::closeSocket()
{
    if (!m_pSock)
        return;
    // Deregistered while the descriptor is still open, so the event loop never keeps a closed
    // descriptor number.
    if (m_pEventHandler)
        m_pEventHandler->del_handle(m_pSock->get_handle());
    m_pSock->close();
    delete m_pSock;
    m_pSock = nullptr;
}

long CMessageSock::msSince(const ACE_Time_Value& then, const ACE_Time_Value& now)
{
    ACE_Time_Value d = now - then;
    // Example: then 1.9 s, now 3.1 s gives d = 1 s 200000 us, which is 1200 ms.
    return static_cast<long>(d.sec()) * 1000 + static_cast<long>(d.usec()) / 1000;
}

int CMessageSock::get_handle() const { return m_pSock ? m_pSock->get_handle() : -1; }

int CMessageSock::bindFrom(unsigned short& port)
{
    const unsigned short first = port;
    ACE_SOCK_Dgram* sock = new (std::nothrow) ACE_SOCK_Dgram;
    if (!sock) {
        printf("Fatal error, failed to new ACE_SOCK_Dgram!\n");
        return -1;
    }
    int err = 0;
    // Tries `port`, then each next port up to LAST_PORT_TRIED. On failure `port` is left at the
    // last value tried; on success it holds the port really bound, so asking for port 0 reports
    // the port the system chose.
    for (;;) {
        ACE_INET_Addr local(port, static_cast<ACE_UINT32>(INADDR_ANY));
        if (sock->open(local, PF_INET, 0, 0) == 0)
            break;
        err = errno;
        if (port >= LAST_PORT_TRIED) {
            // Reported here, and the descriptor never reaches the event loop: a socket
            // without a port must not be polled.
            printf("CMessageSock: bind UDP port %u to %u failed: %s\n", static_cast<unsigned>(first),
                   static_cast<unsigned>(port), strerror(err));
            delete sock;
            return -1;
        }
        ++port;
    }
    ACE_INET_Addr bound;
    if (sock->get_local_addr(bound) == 0)
        port = bound.get_port_number();
    m_pSock = sock;
    if (m_pEventHandler)
        m_pEventHandler->add_handle(m_pSock->get_handle(), &CMessageSock::UdpSockRxCallBack, nullptr, this,
                                    HANDLE_READ);
    return 0;
}

int CMessageSock::getCurSeqNo()
{
    int seq = m_iSeq;
    // Returns the current number and advances it; SEQ_NO_MAX itself is handed out once before the
    // wrap to 0.
    m_iSeq = (m_iSeq < SEQ_NO_MAX) ? m_iSeq + 1 : 0;
    return seq;
}

int CMessageSock::SendUDPPkt(const void* data, unsigned long len, const ACE_Addr& to, int ignored)
{
    (void)ignored;
    if (!m_pSock) {
        printf("ACE_SOCK_Dgram::send failed, error: %d\n", EBADF);
        return -1;
    }
    ACE_Time_Value wait(0, 1000);
    // The send waits at most 1 ms; a datagram sent only in part counts as a failure.
    ssize_t sent = m_pSock->send(data, len, to, 0, &wait);
    if (sent < 0 || static_cast<unsigned long>(sent) != len) {
        printf("ACE_SOCK_Dgram::send failed, error: %d\n", errno);
        return -1;
    }
    return 0;
}

int CMessageSock::sendRaw(const ACE_INET_Addr& to, const char* data, size_t len)
{
    if (!m_pSock)
        return -1;
    // Unlike SendUDPPkt: no wait bound and nothing printed on failure.
    ssize_t sent = m_pSock->send(data, len, to);
    return (sent >= 0 && static_cast<size_t>(sent) == len) ? 0 : -1;
}

void CMessageSock::sendAck(ACE_INET_Addr& to, int seq)
{
    if (!m_pSock)
        return;
    char ack[STUN_HEADER_LEN + 8];
    // The header format written into `ack` is 17 characters. The length sent covers
    // STUN_HEADER_LEN plus one byte, which takes in the NUL snprintf wrote, the final byte
    // isValidateStunPacket requires.
    snprintf(ack, sizeof(ack), "%s;%.9d;%c;", "STUN", seq, PKT_ACK);
    SendUDPPkt(ack, STUN_HEADER_LEN + 1, to, 0);
}

CMessageSockOwner* CMessageSock::owner() const
{
    return m_pMsgHandler != nullptr ? m_pMsgHandler->m_pClient : nullptr;
}

bool CMessageSock::inVirtualSubnet(const ACE_INET_Addr& addr) const
{
    if (owner() == nullptr)
        return false;
    const CIPAndNetmask& virt = owner()->getVirtualIPAndNetmask();
    uint32_t mask = virt.getNetMask_U32();
    if (mask == 0)
        return false;
    uint32_t dst = htonl(addr.get_ip_address());
    return (dst & mask) == (virt.getIPAddr_U32() & mask);
}

int CMessageSock::SendMessage(CBiDirectionBuffer& body, char type, const char* ip, unsigned short port, int tries,
                              CHandlerArg* arg)
{
    // The handler argument is owned from here on. Only the reliable path takes it over; every
    // other return frees it, and so does the sliced path.
    std::unique_ptr<CHandlerArg> owned(arg);
    if (!m_pSock)
        return -1;
    ACE_INET_Addr to;
    if (ParseIPv4Endpoint(ip, port, to) != 0)
        return -1;
    if (inVirtualSubnet(to))
        return -1;
    if (type != PKT_RELIABLE && type != PKT_UNRELIABLE && type != PKT_ACK)
        return -1;
    // A body that is too long goes out in slices and is never framed here.
    if (body.getDataLen() > SLICE_BODY_LEN)
        return sendSlicedMessage(ip, port, body, type, tries);

    char header[STUN_HEADER_LEN + 8];
    snprintf(header, sizeof(header), "STUN;%.9d;%c;", getCurSeqNo(), type);
    // The sequence number is read back from the header just written, so the number recorded for
    // reliable delivery is the one on the wire.
    int seq = getSequenceNumber(header, STUN_HEADER_LEN);
    int before = body.getDataLen();
    body.push_front(header, STUN_HEADER_LEN);
    if (body.getDataLen() != before + STUN_HEADER_LEN)
        return -1;  // no head-room left (a body framed before): nothing sane to send
    // A body that fills its capacity goes out without the NUL; receivers add it.
    body.push_back('\0');

    // A reliable message is kept for resending together with its handler argument; other types are
    // sent once.
    if (type == PKT_RELIABLE)
        return sendReliableMessage(ip, port, seq, body, type, tries, owned.release());
    return SendUDPPkt(body.getData(), static_cast<unsigned long>(body.getDataLen()), to, 0);
}

int CMessageSock::getSequenceNumber(const char* buf, int len)
{
    if (!buf || len < STUN_HEADER_LEN - 2)
        return -1;
    // Exactly nine digits: the field must end at the ";" in byte 14.
    const char* fieldEnd = buf + 15;
    int seq = 0;
    // ReadDecimalField parses the digits starting at byte 5; the number is refused unless the
    // field ends exactly at fieldEnd.
    if (ReadDecimalField(buf + 5, fieldEnd, ';', &seq) != fieldEnd)
        return -1;
    return seq;
}

char CMessageSock::getPacketType(const char* buf, int len)
{
    if (!buf || len < STUN_HEADER_LEN)
        return 0;
    // Byte 15 holds the type only when byte 16 closes the header with ';'; otherwise 0 is
    // returned.
    return buf[16] == ';' ? buf[15] : 0;
}

int CMessageSock::isValidateStunPacket(char* buf, int len)
{
    // A packet must be longer than 16 bytes, end in NUL, and have ';' just before that NUL.
    // handleDatagram adds the NUL when a sender left it off.
    if (!buf || len <= 16) {
        printf("Warning Packet not long enough!\n");
        return 0;
    }
    unsigned char* u = reinterpret_cast<unsigned char*>(buf);
    if (buf[4] != ';') {
        printf("Warning dataBuf[end]!=;, its value:%c(%.2X)\n", buf[4], u[4]);
        return 0;
    }
    if (std::memcmp(buf, "STUN", 4) != 0) {
        char magic[5];
        std::memcpy(magic, buf, 4);
        magic[4] = '\0';
        printf("Warning Packet with wrong header:%s\n", magic);
        return 0;
    }
    if (buf[len - 1] != '\0') {
        printf("Warning dataBuf[DataLen-1] is not %.2X(%.2X)!\n", 0, u[len - 1]);
        return 0;
    }
    if (buf[len - 2] != ';') {
        printf("Warning dataBuf[DataLen-2] is not %c(%c ==> %.2X)!\n", ';', buf[len - 2], u[len - 2]);
        return 0;
    }
    return 1;
}

int CMessageSock::UdpSockRxCallBack(CBiDirectionBuffer* ignored, void* context)
{
    (void)ignored;
    // The context is the socket that bindFrom registered with the event handler.
    CMessageSock* self = static_cast<CMessageSock*>(context);
    if (!self) {
        printf("Warning Invalid pCMessageSock!\n");
        return 0;
    }
    if (!self->m_pSock) {
        printf("Warning Invalid pTmpUDPSock!\n");
        return 0;
    }
    // Under load one readiness serves a batch: the reads do not wait, so the batch ends as
    // soon as nothing is left, and its bound keeps the device and the timers served in time.
    self->receivePending(RX_BATCH);
    return 0;
}

int CMessageSock::receivePending(int max)
{
    // A handler may move the socket to a new port; the next read then uses the new one.
    int n = 0;
    // The batch ends at `max` reads, when the socket is gone, or at the first nonzero receiveOne
    // result, such as a read that would block.
    while (n < max && m_pSock && receiveOne() == 0)
        ++n;
    return n;
}

int CMessageSock::receiveOne()
{
    // The buffer is returned to the pool on every early exit; otherwise handleDatagram takes
    // ownership of it.
    CBiDirectionString* buf = m_rxPool.acquire();
    if (!buf) {
        printf("Error new CBiDirectionString failed!\n");
        return -1;
    }
    char* area = buf->getBuffer();
    if (!area) {
        printf("Error pUDPRxBiDirectBuf->getBuffer returns NULL!\n");
        buf->delete_self();
        return -1;
    }
    // MSG_TRUNC makes the kernel report a datagram's real length, so one longer than the
    // buffer is seen and dropped instead of being handled cut short.
    ssize_t n = m_pSock->recv(area, RX_BUFFER_LEN, m_srcAddr, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) {
        buf->delete_self();
        return n == 0 ? 0 : -1;  // an empty datagram is dropped; an error ends the batch
    }
    if (n > RX_BUFFER_LEN) {
        printf("Warning datagram of %ld bytes from %s is longer than %d bytes, dropped\n", static_cast<long>(n),
               endpointKey(m_srcAddr).c_str(), RX_BUFFER_LEN);
        buf->delete_self();
        return 0;
    }
    // A reused buffer holds an older datagram behind this one: zero a few bytes behind it,
    // as a fresh buffer would have them.
    memset(area + n, 0, static_cast<size_t>(RX_BUFFER_LEN - n) < 4 ? static_cast<size_t>(RX_BUFFER_LEN - n) : 4);
    handleDatagram(buf, static_cast<int>(n));
    return 0;
}

void CMessageSock::handleDatagram(CBiDirectionBuffer* buf, int len)
{
    // The guard frees the buffer on every return, unless a data packet hands it to the owner.
    std::unique_ptr<CBiDirectionBuffer, void (*)(CBiDirectionBuffer*)> guard(
        buf, [](CBiDirectionBuffer* b) {
            if (b)
                b->delete_self();
        });
    char* data = buf->getBuffer();
    // The area has spare bytes behind its capacity, so the NUL fits even behind a full one;
    // such a datagram is then refused by the commit below.
    if (data[len - 1] == ';') {
        data[len] = '\0';
        ++len;
    }
    if (!isValidateStunPacket(data, len)) {
        printf("Is not a valid stun packet!\n");
        return;
    }
    // Commits `len` bytes as the buffer's data, which lets the data path strip the header with
    // push_begin_index; a length past the capacity is refused.
    if (buf->push_end_index(len) != 0) {
        printf("pUDPRxBiDirectBuf->push_end_index failed!\n");
        return;
    }

    char type = getPacketType(data, len);
    // Data packets skip sequence parsing, acknowledgement and duplicate filtering; their header is
    // stripped and the buffer goes to the owner.
    if (type == PKT_DATA) {
        if (owner() == nullptr)
            return;
        buf->push_begin_index(STUN_HEADER_LEN);
        owner()->RecvData(guard.release(), m_srcAddr);
        return;
    }
    int seq = getSequenceNumber(data, len);
    if (seq < 0) {
        printf("Invalid sequence number!\n");
        return;
    }
    char* body = data + STUN_HEADER_LEN;
    int bodyLen = len - STUN_HEADER_LEN;
    switch (type) {
    case PKT_ACK: {
        // What was sent to the very source comes first; only an acknowledgement that
        // answers nothing queued there may answer what was sent elsewhere.
        if (receivedAck(m_srcAddr, seq) == 0)
            creditClaimedAck(m_srcAddr, seq);
        if (m_pMsgHandler)
            m_pMsgHandler->RcvdAckPostProcess(m_srcAddr, seq);
        return;
    }
    case PKT_RELIABLE:
        // Acknowledged first, new or not, so that a sender whose acknowledgement was lost
        // stops resending.
        sendAck(m_srcAddr, seq);
        // A reliable message has two filters: the shared key map, whose entries live up to ten
        // seconds, and the per-socket list of the last 21 processed messages.
        if (rcvReliableMsgMap.Ack(seq, m_srcAddr) == 1)
            return;
        rcvReliableMsgMap.eraseNode();
        if (msgHasBeenProcessed(seq, m_srcAddr) == 0) {
            // This copy is taken before the handler runs, so the saved key is this datagram's
            // source even if m_srcAddr changes while the message is processed.
            ACE_INET_Addr from = m_srcAddr;
            if (m_pMsgHandler)
                m_pMsgHandler->process_pkt(body, bodyLen);
            saveProcessedMsgSeq(seq, from);
        }
        return;
    case PKT_SLICE: {
        sendAck(m_srcAddr, seq);
        if (rcvReliableMsgMap.Ack(seq, m_srcAddr) == 1)
            return;
        rcvReliableMsgMap.eraseNode();
        int id = 0, num = 0, hdrLen = 0;
        // getSlicedParas gives the slice's message id, slice count and slice-header length; the
        // slice payload starts after that header.
        if (getSlicedParas(data, len, &id, &num, &hdrLen) == 0)
            receivedSlicedPkt(m_srcAddr, seq, id, num, body + hdrLen, bodyLen - hdrLen);
        return;
    }
    case PKT_UNRELIABLE:
        if (m_pMsgHandler)
            m_pMsgHandler->process_pkt(body, bodyLen);
        return;
    default:
        return;
    }
}

int CMessageSock::msgHasBeenProcessed(int seq, ACE_INET_Addr& from)
{
    ProcessedKey k = {from.get_ip_address(), from.get_port_number(), seq};
    // A linear scan, bounded by PROCESSED_KEEP entries.
    for (const ProcessedKey& p : m_processed)
        if (p == k)
            return 1;
    return 0;
}

void CMessageSock::saveProcessedMsgSeq(int seq, ACE_INET_Addr& from)
{
    if (m_processed.size() >= PROCESSED_KEEP)
        m_processed.pop_front();
    m_processed.push_back(ProcessedKey{from.get_ip_address(), from.get_port_number(), seq});
}

size_t CMessageSock::CReliableAckMap::KeyHash::operator()(const Key& k) const noexcept
{
    // Address, port and sequence number are placed in different bit ranges before the xor, and the
    // shift-multiply rounds spread the result over all bits.
    uint64_t h = (static_cast<uint64_t>(k.addr) << 32) ^ (static_cast<uint64_t>(k.port) << 16) ^
                 static_cast<uint32_t>(k.seq);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

int CMessageSock::CReliableAckMap::Ack(int seq, ACE_INET_Addr& from)
{
    Key key = {from.get_ip_address(), seq, from.get_port_number()};
    // The insert also serves as the lookup: an existing key means the message was already seen, so
    // 1 is returned.
    if (!m_keys.insert(key).second)
        return 1;
    ACE_Time_Value now = CSystemClock::now();
    m_order.push_back(Filed{key, static_cast<int64_t>(now.sec()) * 1000000 + now.usec()});
    // MAX_KEYS bounds the map, dropping keys in arrival order; m_order and m_keys always hold the
    // same keys.
    while (m_keys.size() > MAX_KEYS)
        forgetOldest();
    return 0;
}

void CMessageSock::CReliableAckMap::forgetOldest()
{
    // The caller must make sure m_order is not empty.
    m_keys.erase(m_order.front().key);
    m_order.pop_front();
}

void CMessageSock::CReliableAckMap::eraseNode()
{
    ACE_Time_Value limit = CSystemClock::now() - ACE_Time_Value(ACK_KEY_LIFE_SEC, 0);
    const int64_t limitUsec = static_cast<int64_t>(limit.sec()) * 1000000 + limit.usec();
    // Keys are appended with their arrival time, so the scan stops at the first key newer than the
    // ten-second window.
    while (!m_order.empty() && m_order.front().usec < limitUsec)
        forgetOldest();
}

size_t CMessageSock::backlogSize(const char* key) const
{
    // A null key reads as absent: the size is 0 and the retransmission timeout is -1.
    BacklogMap::const_iterator it = key ? m_backlog.find(key) : m_backlog.end();
    return it == m_backlog.end() ? 0 : it->second->size();
}

int CMessageSock::backlogRto(const char* key) const
{
    BacklogMap::const_iterator it = key ? m_backlog.find(key) : m_backlog.end();
    return it == m_backlog.end() ? -1 : it->second->m_iRto;
}

size_t CMessageSock::partialMessageCount() const
{
    size_t n = 0;
    // The sum over all slice caches of the entries each holds.
    for (SliceCacheMap::const_iterator it = m_sliceCaches.begin(); it != m_sliceCaches.end(); ++it)
        n += it->second->size();
    return n;
}
