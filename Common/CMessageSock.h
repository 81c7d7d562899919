// The client's UDP message socket: datagram framing, the receive path, acknowledgements,
// duplicate filtering, reliable delivery with per-peer backlogs and retransmission, slicing
// and reassembly of long bodies, and data packets with their redundant copies. It carries
// bodies; it does not read them (that is the message handler's job).
#ifndef CMESSAGESOCK_H
#define CMESSAGESOCK_H

#include "CBufferPool.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class ACE_SOCK_Dgram;
class CBiDirectionBuffer;
class CMessageSockOwner;
class EventHandler;
class MessageHandler;
class StunNode;

// The 17-byte text header of every datagram, then the payload, then one NUL:
//   "STUN" ";" <sequence number, 9 decimal digits> ";" <type letter> ";"
// An acknowledgement is the header alone (carrying the acknowledged number) and the NUL:
// 18 bytes. Data packets always carry "000000000".
struct StunPacketHeader {
    char magic[4];
    char sep1;
    char seq[9];
    char sep2;
    char type;
    char sep3;
};
static_assert(sizeof(StunPacketHeader) == 17, "the packet header is 17 bytes on the wire");

const int STUN_HEADER_LEN = 17;

enum StunPacketType {
    PKT_RELIABLE = 'R',    // a body, acknowledged and retransmitted
    PKT_UNRELIABLE = 'U',  // a body, sent once
    PKT_ACK = 'A',         // acknowledges an "R" or "S" datagram
    PKT_SLICE = 'S',       // one slice of a long body, acknowledged like "R"
    PKT_DATA = 'D'         // a data packet (an Ethernet frame) for the owner's RecvData
};

// Sends per reliable message; every caller passes it.
const int MAX_SEND_TIMES = 30;
// A body longer than this is sliced; each slice carries at most this many body bytes.
const int SLICE_BODY_LEN = 1300;
// The most slices a long body may have, on either side (a body of at most 260 000 bytes).
const int MAX_SLICE_COUNT = 200;
// Partial long messages kept while their slices come in: a sender that starts more than the
// first bound loses its oldest ones; above the second bound, over all senders, the sender
// holding the most loses its oldest. The message just started is never the one lost. The
// sender the owner spares (CMessageSockOwner::SparedSliceSender: the client's server) loses
// one to the second bound only when no other sender holds one that can go, but its own first
// bound holds; a peer's long message can still be evicted by a flood. Each partial message
// holds up to 260 kB.
const size_t MAX_PARTIAL_PER_SENDER = 8;
const size_t MAX_PARTIAL_TOTAL = 32;
// A peer backlog holding more than this many messages takes no new one (long bodies
// included), so a peer that never acknowledges cannot make it grow without end.
const size_t BACKLOG_LIMIT = 300;
// Data packets queued in one batch at most (see CMessageSock::beginDataBatch).
const size_t DATA_BATCH_MAX = 64;
// Sequence numbers run from 0 to SEQ_NO_MAX, then wrap to 0.
const int SEQ_NO_MAX = 999999998;

// Called once for each peer whose front reliable message used up its sends; the peer's whole
// backlog is dropped (already, when the call is made). Core thread, client lock held. It may
// send messages, also to the failed peer: they start a fresh backlog.
typedef void (*MsgTxErrorDealer)(void* arg, ACE_INET_Addr& peer);

// An optional per-message object handed over with a reliable message. The socket owns it:
// Delivered() runs once when the message is acknowledged, just before the object is deleted;
// a message that ends any other way (tries used up, removed, refused) deletes it unrun.
class CHandlerArg {
public:
    virtual ~CHandlerArg() {}
    virtual void Delivered() = 0;
};

// Order of sequence numbers that keeps the numbers just before the wrap ahead of those just
// after it.
struct seq_no_less {
    bool operator()(int a, int b) const;
};

// One queued datagram: a full copy of the framed packet, so a resend rebuilds nothing.
class CBacklogMessage {
public:
    CBacklogMessage(int seq, CBiDirectionBuffer* packet, int maxSends, const ACE_Time_Value& lastSend,
                    char type, CHandlerArg* arg);
    ~CBacklogMessage();
    CBacklogMessage(const CBacklogMessage&) = delete;
    CBacklogMessage& operator=(const CBacklogMessage&) = delete;

    int m_iSeq;
    CBiDirectionBuffer* m_pPacket;  // owned
    int m_iSendCount;               // 0 while it waits
    int m_iMaxSends;
    ACE_Time_Value m_firstSendTime;  // the time to the acknowledgement is measured from it
    ACE_Time_Value m_lastSendTime;
    char m_cType;                   // "R", or "U" for a waiting slice of an unreliable body
    CHandlerArg* m_pArg;            // owned
};

// One peer's reliable messages, front first. One message is in flight while acknowledgements
// come back in order (the slices of a long body excepted).
class CBacklogMessageMap {
public:
    typedef std::multimap<int, CBacklogMessage*, seq_no_less> Messages;

    CBacklogMessageMap();
    ~CBacklogMessageMap();
    CBacklogMessageMap(const CBacklogMessageMap&) = delete;
    CBacklogMessageMap& operator=(const CBacklogMessageMap&) = delete;

    // Takes m; last activity := now.
    void myinsert(int seq, CBacklogMessage* m);
    // Removes every message numbered seq (running the first one's hook) and gives its first
    // send time. 0 when none had that number, else 1.
    int myerase(int& seq, ACE_Time_Value& firstSendOut, ACE_INET_Addr& from);
    void erase(Messages::iterator it);
    void clear();
    size_t size() const { return m_messages.size(); }
    bool empty() const { return m_messages.empty(); }
    bool holds(int seq) const { return m_messages.find(seq) != m_messages.end(); }

    Messages m_messages;
    int m_iRto;                     // retransmission time-out, milliseconds
    ACE_Time_Value m_lastActivity;
};

// One sender's long message being put back together from its slices.
class CSlicedCacheMsg {
public:
    explicit CSlicedCacheMsg(int count);
    CSlicedCacheMsg(const CSlicedCacheMsg&) = delete;
    CSlicedCacheMsg& operator=(const CSlicedCacheMsg&) = delete;

    // Files slice id of n bytes (its chunk, ";" and NUL). -1 when refused: an index outside
    // the count, a slice before the last shorter than a full one, a last slice too long.
    int AddSlice(int id, int n, const char* data);
    // 1 when every slice arrived.
    int CheckSlice() const;

    int m_iSliceCount;
    std::string m_flags;       // one "0"/"1" per slice
    int m_iPktLen;             // capacity until the last slice is in; then the body's length
    ACE_Time_Value m_created;
    std::vector<char> m_buffer;  // capacity + 1 bytes
};

// The messages of one sender being reassembled, by base sequence number.
class CSlicedCacheMsgMap : public std::map<int, CSlicedCacheMsg*> {
public:
    CSlicedCacheMsgMap() {}
    ~CSlicedCacheMsgMap();
    CSlicedCacheMsgMap(const CSlicedCacheMsgMap&) = delete;
    CSlicedCacheMsgMap& operator=(const CSlicedCacheMsgMap&) = delete;

    // The message under base (made with count when missing), with the slice filed into it.
    // Null when the message could not be made.
    CSlicedCacheMsg* SaveSlice(int base, int count, int id, int n, const char* data);
    void EraseSlice(int base);
};

// One pending redundant copy of a data packet.
class CBacklogDataPacket : public CBacklogMessage {
public:
    CBacklogDataPacket(CBiDirectionBuffer* packet, int sends, const char* ip, unsigned short port);
    std::string m_ip;
    unsigned short m_port;
};

// The pending redundant copies, oldest first.
class CBacklogDataPacketDeque : public std::deque<CBacklogDataPacket*> {
public:
    CBacklogDataPacketDeque() {}
    ~CBacklogDataPacketDeque();
    CBacklogDataPacketDeque(const CBacklogDataPacketDeque&) = delete;
    CBacklogDataPacketDeque& operator=(const CBacklogDataPacketDeque&) = delete;

    void mypush_back(CBiDirectionBuffer& packet, int sends, const char* ip, unsigned short port);
    void clearAll();
};

// All operations run on the core thread with the client lock held; the socket takes no lock
// of its own (the process-wide acknowledged-message map relies on the same lock).
class CMessageSock {
public:
    // The acknowledged-message map: the (sequence number, address, port) of received "R" and
    // "S" datagrams, kept in arrival order for at least 10 s, so that a retransmission whose
    // acknowledgement was lost is not delivered again. A key costs a few dozen bytes: one
    // fixed-size record in the arrival queue and one in the look-up set.
    class CReliableAckMap {
    public:
        // The most keys kept. Past it the oldest keys are forgotten before their 10 s, so that
        // a sender of fresh numbers at line rate cannot exhaust memory; ordinary traffic
        // stays far below it.
        static constexpr size_t MAX_KEYS = 100000;
        // 1 when the key was seen before; otherwise files it under now and returns 0.
        int Ack(int seq, ACE_INET_Addr& from);
        // Forgets every key filed more than 10 s ago.
        void eraseNode();
        size_t size() const { return m_keys.size(); }

    private:
        struct Key {
            uint32_t addr;
            int32_t seq;
            uint16_t port;
            bool operator==(const Key& o) const { return addr == o.addr && seq == o.seq && port == o.port; }
        };
        struct KeyHash {
            size_t operator()(const Key& k) const noexcept;
        };
        struct Filed {
            Key key;
            int64_t usec;  // arrival time
        };
        void forgetOldest();
        std::deque<Filed> m_order;  // oldest first
        std::unordered_set<Key, KeyHash> m_keys;
    };

    // Binds a UDP socket on INADDR_ANY at port, or the next free port up to 60000; port holds
    // the bound port afterwards (port 0 lets the system choose). A bound socket is registered
    // for reading with evh; when no port could be bound that is printed, nothing is
    // registered, every send fails and isBound() is false. evh, handler and the dealer are
    // not owned and must outlive the socket.
    CMessageSock(unsigned short& port, EventHandler* evh, MessageHandler* handler, MsgTxErrorDealer dealer,
                 void* dealerArg);
    ~CMessageSock();
    CMessageSock(const CMessageSock&) = delete;
    CMessageSock& operator=(const CMessageSock&) = delete;

    bool isBound() const { return m_pSock != nullptr; }
    // The bound descriptor, -1 without a socket.
    int get_handle() const;

    // The event loop's read callback; context is the socket. Receives and handles the
    // datagrams waiting, up to a bounded batch, without waiting for more. Returns 0.
    static int UdpSockRxCallBack(CBiDirectionBuffer* ignored, void* context);
    // Receives and handles up to max datagrams that are waiting, without waiting for more;
    // the number handled (dropped ones included). The read callback's work.
    int receivePending(int max);

    // Frames body in place (header in front, NUL behind) and sends it as type "R" or "U"
    // (a body over 1300 bytes is sliced). Results: -1 when refused (no socket, an address
    // that is not IPv4 or lies in the virtual subnet, a bad type, a full backlog); for "R"
    // the sequence number; for "U" 0 when the datagram went out whole. arg: see CHandlerArg.
    int SendMessage(CBiDirectionBuffer& body, char type, const char* ip, unsigned short port, int tries,
                    CHandlerArg* arg);

    // Sends len bytes, waiting at most 1 ms for the socket to take them. 0 when all went.
    int SendUDPPkt(const void* data, unsigned long len, const ACE_Addr& to, int ignored);
    void sendAck(ACE_INET_Addr& to, int seq);

    // The next sequence number; advances the counter.
    int getCurSeqNo();

    static int isValidateStunPacket(char* buf, int len);
    static int getSequenceNumber(const char* buf, int len);
    static char getPacketType(const char* buf, int len);

    // The duplicate filter of delivered "R" messages: the last 21 (address, port, number).
    int msgHasBeenProcessed(int seq, ACE_INET_Addr& from);
    void saveProcessedMsgSeq(int seq, ACE_INET_Addr& from);

    // Reliable delivery.
    int sendReliableMessage(const char* ip, unsigned short port, int seq, CBiDirectionBuffer& packet, char type,
                            int tries, CHandlerArg* arg);
    // 1 when a queued message was acknowledged. An endpoint without a backlog gets none.
    int receivedAck(ACE_INET_Addr& from, int seq);
    // Whether a message numbered seq is queued for to.
    bool awaitsAck(const ACE_INET_Addr& to, int seq) const;
    // An acknowledgement numbered seq from from that answers nothing queued there: credited
    // to the one destination the owner names for it at which a message of that number
    // waits. With several such destinations nobody can tell whose it is: none is credited.
    void creditClaimedAck(const ACE_INET_Addr& from, int seq);
    // One retransmission pass (then the slice-cache sweep). 1 when it stopped at its 20 ms
    // budget, else 0. Send-failure dealers run inside it.
    int ReTransmitReliableMsg();
    void RemoveBacklogMessageMap(const char* ip, unsigned short port);
    // 1 when a backlog exists for the endpoint text "address:port".
    int CheckBacklogMessageMap(const char* key);
    void FlushUndeliveredMessage();

    // Slicing and reassembly.
    int sendSlicedMessage(const char* ip, unsigned short port, CBiDirectionBuffer& body, char type, int tries);
    static int getSlicedParas(const char* buf, int len, int* id, int* num, int* hdrLen);
    int receivedSlicedPkt(ACE_INET_Addr& from, int seq, int id, int num, char* data, int len);
    int CheckandDumpCachedMsg();

    // Data packets: one send now and copies - 1 redundant sends on later passes (each more
    // than 10 ms after the previous one, none after 800 ms).
    void SendDataPkt(CBiDirectionBuffer& packet, const char* ip, unsigned short port, int copies);
    // The same to an endpoint already in binary form (the data path's form: no text is
    // parsed per frame).
    void SendDataPkt(CBiDirectionBuffer& packet, const ACE_INET_Addr& to, int copies);
    // One pass over the redundant copies; 1 when it stopped at its 20 ms budget, else 0.
    int ReTransDataPacket();

    // A batch of data packets: those sent through SendDataPkt between the two calls are
    // queued and go out together, in as few system calls as the kernel allows, when the
    // batch ends or the queue is full. The device's read callback opens one around the
    // frames it reads at one readiness. A send that fails is reported when the batch goes.
    void beginDataBatch();
    void endDataBatch();

    // Turns the frame into a data packet for peer in place, enciphered when the peer's session
    // key is ready. 0 when built, -1 when not (the caller drops the frame).
    int BuildDataPacket(CBiDirectionBuffer& frame, const char* userName, StunNode* peer);

    // Moves the socket to the first free port from port up to 60000, keeping backlogs, slice
    // caches and redundant copies. Returns the port bound, or -1 when none could be.
    int RefreshLocalListenPort(unsigned short port);

    // The source of the datagram being handled; the message handler reads it.
    ACE_INET_Addr m_srcAddr;

    static CReliableAckMap rcvReliableMsgMap;

    // The canonical endpoint text "dotted-address:port" under which backlogs and slice
    // caches are kept.
    static std::string endpointKey(const ACE_INET_Addr& addr);

    // State views for tests and the fuzzer.
    size_t backlogCount() const { return m_backlog.size(); }
    size_t backlogSize(const char* key) const;
    int backlogRto(const char* key) const;
    size_t partialMessageCount() const;
    size_t redundantCopyCount() const { return m_dataBacklog.size(); }

private:
    struct ProcessedKey {
        uint32_t addr;
        uint16_t port;
        int seq;
        bool operator==(const ProcessedKey& o) const { return addr == o.addr && port == o.port && seq == o.seq; }
    };
    typedef std::map<std::string, CBacklogMessageMap*> BacklogMap;
    typedef std::map<std::string, CSlicedCacheMsgMap*> SliceCacheMap;

    // Binds from port upward; 0 and the bound port in port, or -1.
    int bindFrom(unsigned short& port);
    // Reads one datagram without waiting and handles it; -1 when none was read (nothing
    // waiting, or no buffer), else 0.
    int receiveOne();
    void handleDatagram(CBiDirectionBuffer* buf, int len);
    // Whether sending to addr would enter the virtual subnet.
    bool inVirtualSubnet(const ACE_INET_Addr& addr) const;
    CBacklogMessageMap* backlogFor(const std::string& key);
    void dropBacklog(BacklogMap::iterator it);
    // The client that owns the socket, reached through the message handler; null without.
    CMessageSockOwner* owner() const;
    // Keeps the number of partial messages per sender and in all within bounds.
    void boundPartialMessages(const std::string& sender, int keepBase);
    int sendRaw(const ACE_INET_Addr& to, const char* data, size_t len);
    // Unregisters, closes and deletes the UDP socket, if any.
    void closeSocket();
    // Whole milliseconds from then to now.
    static long msSince(const ACE_Time_Value& then, const ACE_Time_Value& now);
    // Time budget of one retransmission or redundant-copy pass.
    static const long PASS_BUDGET_MS = 20;

    EventHandler* m_pEventHandler;
    MessageHandler* m_pMsgHandler;
    ACE_SOCK_Dgram* m_pSock;
    std::deque<ProcessedKey> m_processed;
    BacklogMap m_backlog;
    CBacklogDataPacketDeque m_dataBacklog;
    SliceCacheMap m_sliceCaches;
    int m_iSeq;
    MsgTxErrorDealer m_dealer;
    void* m_pDealerArg;
    // Receive buffers: a data packet's buffer comes back here once the device wrote it.
    CBufferPool m_rxPool;
    // The queued data packets of an open batch.
    struct QueuedDatagram {
        sockaddr_in to;
        size_t len;
        char data[2048];
    };
    std::vector<QueuedDatagram> m_txQueue;
    size_t m_txQueued;
    bool m_bBatching;
    void flushDataBatch();

    static unsigned char m_logID;
};

// Parses an IPv4 address text (numeric forms only: no name look-up on the core thread) into
// addr with port; 0 on success, -1 otherwise.
int ParseIPv4Endpoint(const char* ip, unsigned short port, ACE_INET_Addr& addr);

#endif
