// The contacted side of an introduction ("ContactReq" in, "ContactAck" out), the "Hello"
// probes that open the NATs between two members and tell whether they share a LAN, and the
// removal of members. The requesting side is in CStunClient_intro.cpp.
#include "CStunClient.h"
#include "ServerSource.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "DataPlane.h"
#include "DecimalField.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "StunNodeMap.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>


// "Hello": username; own virtual IP; LanProbeFlag; own line id; HelloReplyFlag; version;
// own LocalNICIPList; configured server "addr:port".
int CStunClient::SendHelloMessage(const char* ip, unsigned short port, int lanProbe, int reply, char type)
{
    printf("SendHelloMessage pip=%s\n", ip ? ip : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || cfg->getForceForwardFlag() == FORCE_FORWARD_ALL || ip == nullptr || ip[0] == '\0')
        return -1;
    printf("Now send hello message to %s/%d\n", ip, port);
    MessageBuilder msg("Hello", 2000);
    msg.addPara(cfg->getUserName());
    msg.addPara(m_VirtualIPAndNetmask.getIPAddr());
    msg.addPara(lanProbe == 1 ? "1" : "0");
    msg.addPara(m_ISPIdentityCode);
    msg.addPara(reply == 1 ? "1" : "0");
    msg.addPara(glStrLanweaveVersion);
    msg.addPara(cfg->getLocalNICIPList());
    msg.addPara(PeerMessageFields::ConfiguredServer(*cfg));
    if (m_pMSGSock == nullptr)
        return -1;
    m_pMSGSock->SendMessage(msg.getMessageString(), type, ip, port, MAX_SEND_TIMES, nullptr);
    return 0;
}

// LocalNICIPList: the LAN port, then each LAN address, each followed by ",".
void CStunClient::ScanSendHelloMsg(const char* externalIP, unsigned short port, const char* lanList)
{
    const PeerMessageFields::LanList lan = PeerMessageFields::ReadLanList(lanList);
    for (const std::string& addr : lan.addresses)
        SendHelloMessage(addr.c_str(), lan.port, 1, 0, PKT_RELIABLE);
    printf("Now send message to \"%s:(%u-%u)\"\n", externalIP ? externalIP : "", port, port + 1u);
    if (port != 0 && port != 65535)
        SendHelloMessage(externalIP, port, 0, 0, PKT_RELIABLE);
}

void CStunClient::RxHello(const char* user, const char* interIP, const char* lanProbeFlag, const char* lineID,
                          const char* helloReplyFlag, const char* version, const char* lanList,
                          const char* peerServer, const char* /*ninth*/)
{
    if (m_pMSGSock == nullptr || user == nullptr || interIP == nullptr)
        return;
    const ACE_INET_Addr from = m_pMSGSock->m_srcAddr;
    char srcHost[INET_ADDRSTRLEN] = "";
    from.get_host_addr(srcHost, sizeof srcHost);
    const unsigned short srcPort = from.get_port_number();
    printf("RX Hello from: \"%s(InterIP:%s,ExtAddr:%s/%d)\"\n", user, interIP, srcHost, srcPort);

    CClientConfigFile* cfg = GetConfigFile();
    in_addr peerVirtual;
    if (m_pGroupNodeMap == nullptr || cfg == nullptr || inet_pton(AF_INET, interIP, &peerVirtual) != 1)
        return;
    const uint32_t mask = m_VirtualIPAndNetmask.getNetMask_U32();
    if ((peerVirtual.s_addr & mask) != (m_VirtualIPAndNetmask.getIPAddr_U32() & mask) ||
        strcmp(user, cfg->getUserName()) == 0)
        return;
    printf("We are in the same Virtual LAN\n");
    StunNode* node = getStunNodebyName(user);
    const bool known = node != nullptr;
    const bool fromPrivate = IsPrivateIP(srcHost) == 1;
    if (node != nullptr) {
        if (node->status == CAN_BE_REACHED) {
            TakeBackToOwnPlace(*node, from);
            return;
        }
        // Only a place the member's server gave for him makes his node reachable there: a
        // Hello is anyone's word for its name, and with a key agreed or being agreed another
        // port of his host counts only through a packet that opens. It is not answered
        // either: the member's own Hellos come from his introduced address, this side's
        // Hellos to that address and to his LAN list open its NAT for him, and an answer
        // would only tell a stranger this side's LAN list (30 tries, to wherever he likes).
        if (!MayHearUnprovenFrom(*node, from)) {
            if (!MaySendFramesTo(*node))
                printf("Hello from %s ignored: %s:%u, and no introduction vouched for him yet\n", user, srcHost,
                       static_cast<unsigned>(srcPort));
            else
                printf("Hello from %s ignored: %s:%u is no place his server gave for him\n", user, srcHost,
                       static_cast<unsigned>(srcPort));
            return;
        }
        if (node->change_status(NODE_RX_HELLO_EVENT) != 0) {
            PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
            return;
        }
        ReplenishLifeValue(cfg->getGroupName(), user);
        if (node->inSameLan == 0 || fromPrivate) {
            if (lanProbeFlag != nullptr && lanProbeFlag[0] == '1' && helloReplyFlag != nullptr &&
                helloReplyFlag[0] == '1' && fromPrivate) {
                printf("We are in the same LAN: %s:%u\n", srcHost, srcPort);
                node->inSameLan = 1;
            }
            if (node->mappingPort == 0) {
                if (!PeerMessageFields::HostIs(from, node->externalIP.c_str())) {
                    m_routeTables.ExternalAddressOfSomeOneChange(srcHost, node->externalIP);
                    node->externalIP = srcHost;
                }
                if (node->externalPort != srcPort)
                    node->externalPort = srcPort;
            }
        }
        node->lastUpdateTime = CSystemClock::now();
        ScanSendHelloMsg(srcHost, srcPort, lanList);
    } else if (m_iStatus.load() == ONLINE_STATUS) {
        auto member = m_groupMemberMap.find(interIP);
        if ((m_groupMemberMap.empty() || (member != m_groupMemberMap.end() && member->second == user)) &&
            !AddressHeldByVouchedNode(user, interIP) && MayMakeNodeFromHello(user)) {
            CreateNewStunNode(user, interIP, srcHost, srcPort, lineID, peerServer, version, 0);
            // Only the sender says who he is: no frame goes to the node until the server
            // has introduced the member, whose introduction also runs the key step and
            // probes the places the server gives. The Hello's own LAN list gets nothing:
            // it names whatever hosts the sender likes.
            if (StunNode* made = getStunNodebyName(user)) {
                m_unvouchedNodes.insert(made->userName);
                AskToVouchFor(*made);
            }
        }
    }
    if (helloReplyFlag != nullptr && helloReplyFlag[0] == '0') {
        const int lanProbe = lanProbeFlag != nullptr && lanProbeFlag[0] == '1' ? 1 : 0;
        // The node may have been replaced above; look it up again rather than keep a pointer.
        StunNode* answered = known ? getStunNodebyName(user) : nullptr;
        if (!AnswersHelloOf(answered, user))
            return;
        const unsigned short port = answered->mappingPort != 0 ? answered->mappingPort : srcPort;
        if (SendHelloMessage(srcHost, port, lanProbe, 1, PKT_RELIABLE) == 0)
            answered->lastUpdateTime = CSystemClock::now();
    }
}

// An answer is a reliable message (30 tries) to the Hello's source, which anyone can write
// on a datagram: only a member an introduction vouched for, heard at a place his server
// gave, is answered. Anyone else gets no more than the socket's acknowledgement; a member
// met before his introduction came is probed by it, and his own Hellos go on until then.
bool CStunClient::AnswersHelloOf(const StunNode* node, const char* user)
{
    if (node != nullptr && MaySendFramesTo(*node))
        return true;
    printf("Hello from %s not answered: no introduction vouched for him\n", user);
    return false;
}

// Anyone can send a "Hello" with a made-up name, and each node it makes sends the server a
// request, lives until the answer or for as long as the request is pending (10 to 15 s)
// and, with encryption on, searches a safe prime on this thread. So such nodes are bounded:
// the table never holds more members than the virtual subnet has host addresses, and at
// most kHelloNodesPerSecond are made in one second (the rest are ignored until the next),
// which also bounds those requests to as many a second.
bool CStunClient::MayMakeNodeFromHello(const char* user)
{
    const uint32_t mask = ntohl(m_VirtualIPAndNetmask.getNetMask_U32());
    const uint64_t span = static_cast<uint64_t>(~mask) + 1;
    const uint64_t hosts = span > 2 ? span - 2 : 1;
    if (m_pGroupNodeMap->size() >= hosts) {
        printf("Hello from %s ignored: the peer table holds %lu members, as many as the virtual subnet has hosts\n",
               user, static_cast<unsigned long>(m_pGroupNodeMap->size()));
        return false;
    }
    const time_t second = CSystemClock::now().sec();
    if (second != m_helloNodeSecond) {
        m_helloNodeSecond = second;
        m_helloNodesInSecond = 0;
    }
    if (m_helloNodesInSecond >= kHelloNodesPerSecond) {
        printf("Hello from %s ignored: %d new members from Hellos this second already\n", user,
               kHelloNodesPerSecond);
        return false;
    }
    ++m_helloNodesInSecond;
    return true;
}

// A Hello takes no virtual address from a member the server has introduced: the address
// index keeps his node. An address that only another Hello claimed is no member's yet.
bool CStunClient::AddressHeldByVouchedNode(const char* user, const char* interIP)
{
    std::string ip(interIP);
    StunNode* holder = findDstIPInStunNodeMap(ip);
    if (holder == nullptr || holder->userName == user || !MaySendFramesTo(*holder))
        return false;
    printf("Hello from %s ignored: %s is the address of %s\n", user, interIP, holder->userName.c_str());
    return true;
}

int CStunClient::IsPrivateIP(const char* ip) { return DataPlane::IsPrivateIP(ip); }

// "ContactReq": the requester's user; virtual IP; external IP; external port;
// LocalNICIPList; line id; its server; CryptParas; version; mapping port.
void CStunClient::RxContactReq(const char* user, const char* internalIP, const char* externalIP,
                               unsigned short externalPort, const char* lanList, const char* lineID,
                               const char* peerServer, const char* cryptParas, const char* version,
                               const char* mappingPort)
{
    printf("RX ContactReq from %s %s\n", user ? user : "", internalIP ? internalIP : "");
    const char* ownIP = m_VirtualIPAndNetmask.getIPAddr();
    if (user == nullptr || externalIP == nullptr || internalIP == nullptr || ownIP == nullptr ||
        ownIP[0] == '\0' || strcmp(internalIP, ownIP) == 0)
        return;
    unsigned short mapPort = 0;
    if (mappingPort != nullptr && mappingPort[0] != '\0')
        mapPort = DecimalFieldPort(mappingPort);
    const unsigned short port = mapPort != 0 ? mapPort : externalPort;
    if (!m_groupMemberMap.empty() && internalIP[0] != '\0')
        m_groupMemberMap[internalIP] = user;
    CCryptogram* session = SendContactAckNak(user, cryptParas, internalIP, 1);
    CreateNewStunNode(user, internalIP, externalIP, port, lineID, peerServer, version, mapPort);
    NoteIntroducedEndpoints(user, externalIP, externalPort, lanList);
    NoteKeyWanted(user, cryptParas);
    ScanSendHelloMsg(externalIP, port, lanList);
    PeerMessageFields::GiveSession(getStunNodebyName(user), session);
}

// "ContactAck": groupname; username; requester; "OK" or "Refuse"; own LocalNICIPList; own
// server "addr:port" when "OK", else ""; CryptParas; version; mapping port.
CCryptogram* CStunClient::SendContactAckNak(const char* requester, const char* cryptParas, const char* requesterIP,
                                            int ok)
{
    printf("SendContactAckNak pu=%s pip=%s\n", requester ? requester : "", requesterIP ? requesterIP : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || requester == nullptr || requester[0] == '\0')
        return nullptr;
    MessageBuilder msg("ContactAck", 2000);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    msg.addPara(requester);
    msg.addPara(ok ? "OK" : "Refuse");
    msg.addPara(cfg->getLocalNICIPList());
    msg.addPara(ok ? PeerMessageFields::ConfiguredServer(*cfg) : std::string());
    std::string crypt = "nocrypt";
    CCryptogram* session = nullptr;
    if (cfg->getEncryptionFlag() != 0 && cryptParas != nullptr && strncmp(cryptParas, "encrypt", 7) == 0)
        session = ContactAckCryptParas(requester, cryptParas, requesterIP, crypt);
    printf("CryptDbg  crypt paras %s in SendContactAckNak\n", crypt.c_str());
    msg.addPara(crypt);
    msg.addPara(glStrLanweaveVersion);
    msg.addPara(PeerMessageFields::MappingPort(*cfg));
    SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false);
    return session;
}

void CStunClient::kickOut(const char* name)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || name == nullptr || name[0] == '\0')
        return;
    m_UsrPathsMap.DelPathMap(name);
    CStunBase::kickOut(cfg->getGroupName(), name);
}

// A member's "UserQuit" counts only from the own server or from that member's known
// endpoint: anyone else could otherwise remove any member.
void CStunClient::RxUserQuit(const char* name)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || m_pMSGSock == nullptr || name == nullptr || name[0] == '\0')
        return;
    if (!FromServerOrNode(getStunNodebyName(name)))
        return;
    kickOut(name);
}

bool CStunClient::FromServerOrNode(const StunNode* node) const
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || m_pMSGSock == nullptr)
        return false;
    const ACE_INET_Addr& from = m_pMSGSock->m_srcAddr;
    return IsFromConfiguredServer(cfg, from) || (node != nullptr && IsMemberSource(*node, from));
}

bool CStunClient::IsMemberSource(const StunNode& node, const ACE_INET_Addr& from) const
{
    return node.IsOwnSource(from) || IsVouchedLanPlace(node, from);
}

bool CStunClient::KeyAgreedOrBeingAgreed(const StunNode& node) const
{
    CClientConfigFile* cfg = GetConfigFile();
    return cfg != nullptr && cfg->getEncryptionFlag() != 0 && node.pCryptogram != nullptr &&
           (node.keyWanted || node.pCryptogram->m_bKeyReady);
}

void CStunClient::TakeBackToOwnPlace(StunNode& node, const ACE_INET_Addr& from)
{
    const ACE_INET_Addr* sentTo = node.externalEndpoint();
    // A mapped member is sent to at his mapping whatever he sends from, and a member on
    // this LAN stays at his LAN address.
    if (node.mappingPort != 0 || (sentTo != nullptr && *sentTo == from) || !IsOwnPlace(node, from))
        return;
    char host[INET_ADDRSTRLEN] = "";
    from.get_host_addr(host, sizeof host);
    if (node.inSameLan != 0 && IsPrivateIP(host) != 1)
        return;
    printf("Hello from %s at his own place %s:%u: he is sent to there again\n", node.userName.c_str(), host,
           static_cast<unsigned>(from.get_port_number()));
    if (m_pMSGSock != nullptr)
        m_pMSGSock->RemoveBacklogMessageMap(node.externalIP.c_str(), node.externalPort);
    if (!PeerMessageFields::HostIs(from, node.externalIP.c_str())) {
        m_routeTables.ExternalAddressOfSomeOneChange(host, node.externalIP);
        node.externalIP = host;
    }
    node.externalPort = from.get_port_number();
    ReplenishLifeValue(node);
    node.lastUpdateTime = CSystemClock::now();
}

void CStunClient::NoteKeyWanted(const char* user, const char* cryptParas)
{
    CClientConfigFile* cfg = GetConfigFile();
    StunNode* node = getStunNodebyName(user);
    if (node != nullptr && cfg != nullptr)
        node->keyWanted =
            cfg->getEncryptionFlag() != 0 && cryptParas != nullptr && strncmp(cryptParas, "encrypt", 7) == 0;
}

bool CStunClient::IsVouchedLanPlace(const StunNode& node, const ACE_INET_Addr& from) const
{
    ACE_INET_Addr ownPublic;
    return node.IsIntroducedLanEndpoint(from) && ParseIPv4Endpoint(m_myExternalIP.c_str(), 0, ownPublic) == 0 &&
           node.IntroducedBehind(ownPublic);
}

void CStunClient::AcknowledgedDestinations(const ACE_INET_Addr& from, std::vector<ACE_INET_Addr>& destinations)
{
    // The server answers for itself, whatever a member may have claimed of its host.
    if (m_pGroupNodeMap == nullptr || IsConfiguredServerHost(GetConfigFile(), from))
        return;
    for (auto& member : *m_pGroupNodeMap) {
        StunNode* node = member.second;
        const ACE_INET_Addr* sentTo = node != nullptr ? node->externalEndpoint() : nullptr;
        if (sentTo == nullptr)
            continue;
        if (*sentTo == from) {
            destinations.clear();  // someone is sent to right there: it answers for itself
            return;
        }
        if (IsMemberSource(*node, from))
            destinations.push_back(*sentTo);
    }
}

// A member behind a fixed port mapping is sent to at the mapping, but its own datagrams
// leave its NAT from wherever the NAT maps them, as the server saw them: its introduction.
// On the client's own LAN they come from its LAN endpoint, as the list the server passed on
// names it (IsMemberSource takes it only from a member behind the client's own public
// address). The member writes that list itself, so only a private address counts, and none
// on the server's host: the server's messages stay the server's.
void CStunClient::NoteIntroducedEndpoints(const char* user, const char* externalIP, unsigned short externalPort,
                                          const char* lanList)
{
    StunNode* node = getStunNodebyName(user);
    if (node == nullptr)
        return;
    node->SetIntroducedEndpoint(externalIP, externalPort);
    const PeerMessageFields::LanList lan = PeerMessageFields::ReadLanList(lanList);
    std::vector<ACE_INET_Addr> vouched;
    for (const std::string& addr : lan.addresses) {
        ACE_INET_Addr a;
        if (IsPrivateIP(addr.c_str()) == 1 && ParseIPv4Endpoint(addr.c_str(), lan.port, a) == 0 &&
            !IsConfiguredServerHost(GetConfigFile(), a))
            vouched.push_back(a);
    }
    node->SetIntroducedLanEndpoints(vouched);
}

bool CStunClient::FromPeerSources(const StunNode* node) const
{
    return FromServerOrNode(node) ||
           (node != nullptr && m_pMSGSock != nullptr &&
            PeerMessageFields::SourceIsEndpoint(m_pMSGSock->m_srcAddr, node->peerServerAddr));
}
