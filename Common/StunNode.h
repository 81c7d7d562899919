// The client's record of one other member of its group: who it is, where and how it is
// reached, how long it stays, and its crypto session. It holds data and one small status
// machine; it sends nothing and takes no lock.
#ifndef STUNNODE_H
#define STUNNODE_H

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class CCryptogram;

// Member statuses.
enum { NEVER_REACHED = 0, CAN_BE_REACHED = 1, NO_LONGER_REACHED = 2 };

// The events that move a member's status; change_status is the only way it changes.
enum NODE_EVENT_enum {
    NODE_RX_HELLO_EVENT = 0,   // a "Hello" from a member that is not reachable yet
    NODE_RX_DIRECT_EVENT = 1,  // direct traffic: a data packet not relayed, a direct path test
    NODE_TX_FAILED_EVENT = 2   // a reliable message to the member ran out of sends
};

// One cell of the status table: whether the event is allowed in the status, and the next
// status (-1: stay).
struct NodeStatusCell {
    int allowed;
    int next;
};

// No lock: read and written on the client's core thread or under the client lock.
class StunNode {
public:
    static const int kStatusCount = 3;
    static const int kEventCount = 3;
    // Seconds from a heartbeat stamp to its deadline.
    static const int kHeartBeatDeadlineSec = 110;
    // Least spacing of two "CryptPara" messages to the member.
    static const int kCryptParaSpacingSec = 30;

    // The constructor the client uses. Null texts leave their member at its initial value;
    // a non-zero cryptoFlag gives the node a fresh session with a key pair; an empty or null
    // lineID leaves peerLineID at "0". The tenth argument is not used.
    StunNode(const char* userName, const char* virtualIP, const char* externalIP,
             unsigned short externalPort, const char* peerServer, const char* peerVersion,
             int lifeValue, int cryptoFlag, const char* lineID, const char* unused);
    StunNode(std::string& userName, std::string& virtualIP, std::string& externalIP,
             unsigned short externalPort, const char* peerServer, const char* peerVersion,
             int lifeValue, int cryptoFlag, const char* lineID, const char* unused);
    explicit StunNode(int lifeValue);
    // Copies identity, addresses, status, times and path; the copy gets its own copy of the
    // crypto session. The forward-byte statistics are not copied.
    StunNode(const StunNode& other);
    StunNode& operator=(const StunNode& other);
    ~StunNode();

    // One step of the status table: 0 when the event is allowed in the current status
    // (whether or not the status changed), -1 when refused (status unchanged).
    int change_status(NODE_EVENT_enum event);
    void RefreshLastUpdateTime(const ACE_Time_Value& t);
    // Also moves heartBeatDeadline to t + 110 s.
    void RefreshLastHeartBeatTime(const ACE_Time_Value& t);
    // 1 when 30 s have passed since the last allowed "CryptPara" (then restarts the wait),
    // else 0. A stamp in the future (clock set back) allows at once.
    int CanSendCryptParaNow();
    void putForwardBytesStatistics(std::string key, unsigned int bytes);
    // One line per key, in key order; nothing for an empty map or a null stream.
    void printForwardBytesStatistics(FILE* out);

    // The public endpoint (externalIP, externalPort) in binary form, for the data path: it
    // is parsed again only after either field changed, so a frame costs no text round
    // trip. Null when externalIP is not a numeric IPv4 address.
    const ACE_INET_Addr* externalEndpoint() const;

    // The places the member's server gave for him, and where his own datagrams may come
    // from: they choose nothing of where he is sent to, which follows his traffic (a mapped
    // member's stays at his mapping). The external endpoint his introduction gave, which his
    // server vouches for (an ip that is no numeric IPv4 address sets none):
    void SetIntroducedEndpoint(const char* ip, unsigned short port);
    // The LAN endpoints (address and LAN port) of the member's own list as its server passed
    // it on in the introduction. A router that honours the member's mapping from its LAN side
    // passes a neighbour's datagrams on unchanged, so the member answers that neighbour from
    // its LAN address. The caller keeps only private addresses off the own server's host: a
    // member writes its own list. Replaces what was kept before.
    void SetIntroducedLanEndpoints(const std::vector<ACE_INET_Addr>& endpoints);
    // Whether the introduction gave the member a public address equal to host's: whether,
    // as far as the server can tell, he sits behind that host's router.
    bool IntroducedBehind(const ACE_INET_Addr& host) const;
    // One of the member's own places that his server gave: exactly the external endpoint of
    // his introduction, or, behind a fixed port mapping, his mapped port on that host. Not
    // another port of that host: machines behind one carrier-grade NAT or office router
    // share the public address and differ only by port. LAN endpoints are the caller's to
    // judge (they need the caller's public address).
    bool IsOwnPlace(const ACE_INET_Addr& from) const;
    // The source of an enciphered packet of the member's that opened with his key: only he
    // holds it, so that place is his too, until a packet that opens comes from another.
    void NoteOpenedFrom(const ACE_INET_Addr& from);
    // Whether from is one of his own places or the place his last packet that opened came
    // from: where his key messages, his "UserQuit" and his other messages may come from.
    // Where he is sent to is not enough: without a key, a datagram from another port of
    // his host may have put him there.
    bool IsOwnSource(const ACE_INET_Addr& from) const;
    // Whether an enciphered packet with this fingerprint (see PacketFingerprint) opened
    // among his last kRecentPackets; and the record of one that opened. A repeat of one
    // of his recent packets proves nothing of where he is: anyone who saw it can send it.
    static constexpr int kRecentPackets = 64;
    bool IsRecentPacket(unsigned long long fingerprint) const;
    void NoteRecentPacket(unsigned long long fingerprint)
    {
        m_recentPackets[m_recentNext] = fingerprint;
        m_recentNext = (m_recentNext + 1) % kRecentPackets;
    }
    // An enciphered payload's fingerprint: its length and its last cipher block, which in
    // chained mode depends on every byte before it. 0 for a payload under one block.
    static unsigned long long PacketFingerprint(const char* payload, int length);
    // Whether the member is mapped and from is exactly one of his introduced LAN endpoints.
    // Private endpoints repeat on every LAN: the caller takes them only from a member whose
    // introduced public address is the caller's own (IntroducedBehind), the one sign of a
    // shared LAN it has; two LANs behind one public address pass that test as one.
    bool IsIntroducedLanSource(const ACE_INET_Addr& from) const;
    // Whether from is on the host of the public endpoint the introduction gave, at any port:
    // a NAT may give each destination a port of its own, but the server saw the member's
    // address. False while no introduction gave one (a node a Hello made).
    bool IsIntroducedHost(const ACE_INET_Addr& from) const
    {
        return m_introducedEndpoint.get_port_number() != 0 &&
               m_introducedEndpoint.get_ip_address() == from.get_ip_address();
    }
    // Whether from is exactly one of the introduced LAN endpoints, mapped member or not. The
    // same caveat as for IsIntroducedLanSource: the caller takes it only from a member behind
    // its own public address.
    bool IsIntroducedLanEndpoint(const ACE_INET_Addr& from) const;

    const NodeStatusCell (*statusMatrix)[kStatusCount];
    ACE_Time_Value lastCryptParaTime;
    std::map<std::string, unsigned long long> forwardBytes;
    std::string userName;
    std::string internalIP;
    std::string externalIP;
    unsigned short externalPort;
    unsigned short mappingPort;
    std::string peerServerAddr;  // "a.b.c.d:port" of the member's registration server
    ACE_Time_Value lastUpdateTime;
    ACE_Time_Value lastHeartBeatTime;
    ACE_Time_Value heartBeatDeadline;
    std::string pathID;
    int peerSrvPathVerified;
    CCryptogram* pCryptogram;  // owned; null when there is none
    std::string peerVersion;
    int status;
    int lifeValue;
    int inSameLan;
    std::string peerLineID;
    // Both sides encrypt: the member's introduction or his "CryptPara" asked for a key while
    // this side's encryption is on. From then on, until he is introduced again, only his own
    // places or a packet that opens with his key tell where he is.
    bool keyWanted = false;
    // When the key owner last replaced the member's session on its request to begin again;
    // zero until then. Requests within a few seconds of it get the current session's offer.
    ACE_Time_Value sessionRenewedTime;

private:
    // What externalEndpoint() parsed last, and the text and port it came from: a cache of
    // the two public fields, so refreshing it changes nothing a reader of the node sees.
    mutable std::string m_endpointIP;
    mutable unsigned short m_endpointPort = 0;
    mutable bool m_endpointValid = false;
    mutable ACE_INET_Addr m_endpoint;
    // Port 0 while unknown.
    ACE_INET_Addr m_introducedEndpoint;
    ACE_INET_Addr m_openedEndpoint;
    std::vector<ACE_INET_Addr> m_introducedLanEndpoints;
    // Ring of the fingerprints of his last packets that opened; 0 marks an empty slot.
    unsigned long long m_recentPackets[kRecentPackets] = {};
    int m_recentNext = 0;

    void BasicInit();
    void copyFields(const StunNode& other);
    void init(const char* userName, const char* virtualIP, const char* externalIP,
              unsigned short externalPort, const char* peerServer, const char* peerVersion,
              int lifeValue, int cryptoFlag, const char* lineID);

    static unsigned char m_logID;
};

#endif
