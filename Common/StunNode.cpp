// The peer node and its status table; see StunNode.h.
#include "StunNode.h"

#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "PLShmLogManager.h"

#include <cstring>
#include <new>

// 255 marks the log as not yet created: the first BasicInit creates it and every later node reuses
// that ID.
unsigned char StunNode::m_logID = 255;

// Puts the fields in their starting state: no cipher, NEVER_REACHED, no path, and a CryptPara
// stamp of now, so CanSendCryptParaNow answers 0 until the spacing has passed. In the table, hello
// and direct events move status 0 and 2 to CAN_BE_REACHED and leave status 1 as it is; a failed
// send is allowed only from status 1, which it moves to NO_LONGER_REACHED.
void StunNode::BasicInit()
{
    // [event][status]: allowed, next status (-1: stay).
    static const NodeStatusCell status_matrix[kEventCount][kStatusCount] = {
        /* NODE_RX_HELLO_EVENT  */ {{1, CAN_BE_REACHED}, {1, -1}, {1, CAN_BE_REACHED}},
        /* NODE_RX_DIRECT_EVENT */ {{1, CAN_BE_REACHED}, {1, -1}, {1, CAN_BE_REACHED}},
        /* NODE_TX_FAILED_EVENT */ {{0, -1}, {1, NO_LONGER_REACHED}, {0, -1}},
    };
    if (m_logID == 255) {
        m_logID = IPLLOGManager::getInst()->createLog("StunNode", 0);
        IPLLOGManager::getInst()->setLogLevel(m_logID, PLLOG_LEVEL_TRACE);
    }
    statusMatrix = status_matrix;
    status = NEVER_REACHED;
    pCryptogram = nullptr;
    pathID = "";
    peerSrvPathVerified = 0;
    lastCryptParaTime = CSystemClock::now();
    sessionRenewedTime = ACE_Time_Value::zero;
    inSameLan = 0;
    peerLineID = "0";
    peerVersion = "";
    peerServerAddr = "";
    mappingPort = 0;
}

// BasicInit runs first, so null strings leave their fields at its defaults or unset, and an empty
// lineID keeps peerLineID at "0". Heartbeat and update times both start at now. With a nonzero
// cryptoFlag a CCryptogram(1) is made; if that allocation fails, pCryptogram stays null.
void StunNode::init(const char* user, const char* virtualIP, const char* extIP,
                    unsigned short extPort, const char* peerServer, const char* version,
                    int life, int cryptoFlag, const char* lineID)
{
    BasicInit();
    if (user != nullptr)
        userName = user;
    if (virtualIP != nullptr)
        internalIP = virtualIP;
    if (extIP != nullptr)
        externalIP = extIP;
    if (peerServer != nullptr)
        peerServerAddr = peerServer;
    if (version != nullptr)
        peerVersion = version;
    externalPort = extPort;
    ACE_Time_Value now = CSystemClock::now();
    RefreshLastHeartBeatTime(now);
    RefreshLastUpdateTime(now);
    lifeValue = life;
    if (cryptoFlag != 0)
        pCryptogram = new (std::nothrow) CCryptogram(1);
    if (lineID != nullptr && lineID[0] != '\0')
        peerLineID = lineID;
}

// The trailing unnamed argument is not used.
StunNode::StunNode(const char* user, const char* virtualIP, const char* extIP,
                   unsigned short extPort, const char* peerServer, const char* version,
                   int life, int cryptoFlag, const char* lineID, const char*)
{
    init(user, virtualIP, extIP, extPort, peerServer, version, life, cryptoFlag, lineID);
}

StunNode::StunNode(std::string& user, std::string& virtualIP, std::string& extIP,
                   unsigned short extPort, const char* peerServer, const char* version,
                   int life, int cryptoFlag, const char* lineID, const char*)
{
    init(user.c_str(), virtualIP.c_str(), extIP.c_str(), extPort, peerServer, version, life,
         cryptoFlag, lineID);
}

StunNode::StunNode(int life)
{
    // Only the life value is given: empty user and addresses, port 0, no cipher, no line ID.
    init("", "", "", 0, nullptr, nullptr, life, 0, nullptr);
}

namespace {

// a is known (port 0: not) and b is on its host.
bool sameHost(const ACE_INET_Addr& a, const ACE_INET_Addr& b)
{
    // Only a's port is checked: port 0 marks an unset address, so an empty introduced or opened
    // endpoint never matches anything.
    return a.get_port_number() != 0 && a.get_ip_address() == b.get_ip_address();
}

bool sameEndpoint(const ACE_INET_Addr& a, const ACE_INET_Addr& b)
{
    return sameHost(a, b) && a.get_port_number() == b.get_port_number();
}

}  // namespace

const ACE_INET_Addr* StunNode::externalEndpoint() const
{
    // Parses only when externalIP or externalPort differ from the pair parsed last, so repeated
    // calls cost one compare; a pair that fails to parse gives null until either field changes.
    if (externalPort != m_endpointPort || externalIP != m_endpointIP) {
        m_endpointIP = externalIP;
        m_endpointPort = externalPort;
        m_endpointValid = ParseIPv4Endpoint(externalIP.c_str(), externalPort, m_endpoint) == 0;
    }
    return m_endpointValid ? &m_endpoint : nullptr;
}

void StunNode::SetIntroducedEndpoint(const char* ip, unsigned short port)
{
    // Cleared first, so an IP that fails to parse leaves no old endpoint behind, and IsOwnPlace
    // then matches nothing through it.
    m_introducedEndpoint = ACE_INET_Addr();
    ACE_INET_Addr a;
    if (ParseIPv4Endpoint(ip, port, a) == 0)
        m_introducedEndpoint = a;
}

void StunNode::SetIntroducedLanEndpoints(const std::vector<ACE_INET_Addr>& endpoints)
{
    m_introducedLanEndpoints = endpoints;
}

bool StunNode::IsOwnPlace(const ACE_INET_Addr& from) const
{
    if (sameEndpoint(m_introducedEndpoint, from))
        return true;
    // Also accepts the introduced host at mappingPort in place of its own port: introduced host H
    // at port 5000 with mappingPort 6000 also matches H:6000. A mappingPort of 0 turns this off.
    return mappingPort != 0 && sameHost(m_introducedEndpoint, from) && from.get_port_number() == mappingPort;
}

// IsOwnSource accepts this address besides the introduced places; each call replaces the one
// before.
void StunNode::NoteOpenedFrom(const ACE_INET_Addr& from) { m_openedEndpoint = from; }

bool StunNode::IsOwnSource(const ACE_INET_Addr& from) const
{
    return IsOwnPlace(from) || sameEndpoint(m_openedEndpoint, from);
}

bool StunNode::IsRecentPacket(unsigned long long fingerprint) const
{
    // 0 is what PacketFingerprint returns for an unusable payload, so it is never reported as
    // seen.
    if (fingerprint == 0)
        return false;
    for (unsigned long long seen : m_recentPackets)
        if (seen == fingerprint)
            return true;
    return false;
}

unsigned long long StunNode::PacketFingerprint(const char* payload, int length)
{
    // 0 here means no fingerprint; IsRecentPacket never matches it.
    if (payload == nullptr || length < 8)
        return 0;
    unsigned long long last = 0;
    memcpy(&last, payload + length - 8, 8);
    // The length is folded in, so packets with the same last 8 bytes but different lengths differ;
    // the 8 bytes are read in the host's byte order.
    const unsigned long long f = last ^ (static_cast<unsigned long long>(length) * 0x9E3779B97F4A7C15ull);
    // A real result of 0 becomes 1, so that 0 keeps meaning no fingerprint.
    return f != 0 ? f : 1;
}

bool StunNode::IntroducedBehind(const ACE_INET_Addr& host) const
{
    // Any port of the introduced IP counts; it is false while no endpoint has been introduced.
    return sameHost(m_introducedEndpoint, host);
}

bool StunNode::IsIntroducedLanSource(const ACE_INET_Addr& from) const
{
    // LAN endpoints count as a source only while mappingPort is set.
    return mappingPort != 0 && IsIntroducedLanEndpoint(from);
}

bool StunNode::IsIntroducedLanEndpoint(const ACE_INET_Addr& from) const
{
    for (const ACE_INET_Addr& lan : m_introducedLanEndpoints)
        if (sameEndpoint(lan, from))
            return true;
    return false;
}

StunNode::StunNode(const StunNode& other)
{
    // BasicInit first sets the fields copyFields leaves alone, statusMatrix among them. The other
    // node's cipher is copied deeply, so each node deletes only its own.
    BasicInit();
    copyFields(other);
    if (other.pCryptogram != nullptr)
        pCryptogram = new (std::nothrow) CCryptogram(*other.pCryptogram);
}

StunNode& StunNode::operator=(const StunNode& other)
{
    if (this == &other)
        return *this;
    // BasicInit nulls pCryptogram, so the current cipher is kept aside to be reused or deleted
    // below.
    CCryptogram* keep = pCryptogram;
    BasicInit();
    pCryptogram = keep;
    copyFields(other);
    // An existing cipher is assigned into. A new one is made only when this node had none, and
    // this node's is deleted when the other has none.
    if (other.pCryptogram != nullptr && pCryptogram != nullptr) {
        *pCryptogram = *other.pCryptogram;
    } else if (other.pCryptogram != nullptr) {
        pCryptogram = new (std::nothrow) CCryptogram(*other.pCryptogram);
    } else {
        delete pCryptogram;
        pCryptogram = nullptr;
    }
    return *this;
}

void StunNode::copyFields(const StunNode& other)
{
    userName = other.userName;
    internalIP = other.internalIP;
    externalIP = other.externalIP;
    externalPort = other.externalPort;
    status = other.status;
    lifeValue = other.lifeValue;
    lastCryptParaTime = other.lastCryptParaTime;
    sessionRenewedTime = other.sessionRenewedTime;
    peerLineID = other.peerLineID;
    peerServerAddr = other.peerServerAddr;
    peerVersion = other.peerVersion;
    pathID = other.pathID;
    peerSrvPathVerified = other.peerSrvPathVerified;
    inSameLan = other.inSameLan;
    mappingPort = other.mappingPort;
    m_introducedEndpoint = other.m_introducedEndpoint;
    m_openedEndpoint = other.m_openedEndpoint;
    keyWanted = other.keyWanted;
    // The fingerprints are copied as one block, together with m_recentNext.
    memcpy(m_recentPackets, other.m_recentPackets, sizeof m_recentPackets);
    m_recentNext = other.m_recentNext;
    m_introducedLanEndpoints = other.m_introducedLanEndpoints;
    // Going through the refresh calls recomputes heartBeatDeadline from the copied heartbeat time.
    RefreshLastHeartBeatTime(other.lastHeartBeatTime);
    RefreshLastUpdateTime(other.lastUpdateTime);
}

StunNode::~StunNode()
{
    delete pCryptogram;
    if (status != NEVER_REACHED)
        printf("Des of StunNode\n");
}

int StunNode::change_status(NODE_EVENT_enum event)
{
    int e = static_cast<int>(event);
    // Returns -1 for an event or status outside the table and for a cell that is not allowed;
    // otherwise it returns 0 and status takes the cell's next, where -1 keeps it. For example,
    // NODE_TX_FAILED_EVENT at status 0 returns -1 and leaves status unchanged.
    if (statusMatrix == nullptr || e < 0 || e >= kEventCount || status < 0 || status >= kStatusCount)
        return -1;
    const NodeStatusCell& cell = statusMatrix[e][status];
    if (!cell.allowed)
        return -1;
    if (cell.next >= 0 && cell.next < kStatusCount)
        status = cell.next;
    return 0;
}

void StunNode::RefreshLastUpdateTime(const ACE_Time_Value& t) { lastUpdateTime = t; }

void StunNode::RefreshLastHeartBeatTime(const ACE_Time_Value& t)
{
    lastHeartBeatTime = t;
    // The deadline always lies kHeartBeatDeadlineSec past the latest heartbeat.
    heartBeatDeadline = t + ACE_Time_Value(kHeartBeatDeadlineSec, 0);
}

int StunNode::CanSendCryptParaNow()
{
    ACE_Time_Value now = CSystemClock::now();
    // Unsigned on purpose: a stamp in the future counts as a long time ago.
    unsigned int elapsed = static_cast<unsigned int>((now - lastCryptParaTime).sec());
    // Answers 1 and restamps once at least kCryptParaSpacingSec seconds have passed since the last
    // 1. With a spacing of 10 and a stamp at 100, a call at 105 gives 0 and a call at 110 gives 1.
    if (elapsed < static_cast<unsigned int>(kCryptParaSpacingSec))
        return 0;
    lastCryptParaTime = now;
    return 1;
}

void StunNode::putForwardBytesStatistics(std::string key, unsigned int bytes)
{
    // A new key starts at zero, and each key's total sums every call made for it.
    forwardBytes[key] += bytes;
}

void StunNode::printForwardBytesStatistics(FILE* out)
{
    if (out == nullptr)
        return;
    for (const auto& kv : forwardBytes)
        fprintf(out, "    ==> %s : %llu Bytes\n", kv.first.c_str(), kv.second);
}
