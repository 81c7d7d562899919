// The client's requests for introductions to other members: the request by name or virtual
// address, its pending period, the server's answers, the making of a member's node, and the
// re-introduction chain of a member that stopped answering. The contacted side is in
// CStunClient_contact.cpp.
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "DecimalField.h"
#include "DataPlane.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "ReIntroduceRecord.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <cstdio>
#include <cstring>

namespace {

// The "pl_ddns" groups keep at most 10 peers.
bool overPeerLimit(CStunClient& c)
{
    CClientConfigFile* cfg = c.GetConfigFile();
    return cfg != nullptr && strncmp(cfg->getGroupName(), "pl_ddns", 7) == 0 && c.m_pGroupNodeMap != nullptr &&
           c.m_pGroupNodeMap->size() >= 10;
}

// Arms the next step of a re-introduction chain; false when the name could not be copied.
bool armReIntroduction(CStunClient& c, const std::string& name, int counter)
{
    ReIntroduceRecord* r = new ReIntroduceRecord{&c, nullptr, counter};
    r->name = new (std::nothrow) std::string(name);
    if (r->name == nullptr) {
        printf("Create string to hold internal IP address failed!\n");
        delete r;
        return false;
    }
    void* handle = c.AddOneShotTimer(40000, CStunClient::AskServerToReIntroduceMe_CB, r, ReIntroduceRecord::Free);
    c.m_ReIntroduceMap[name] = handle;
    return true;
}

}  // namespace

// Request: groupname; username; target; own LocalNICIPList; own server "addr:port";
// CryptParas; version; mapping port ("" when 0). Name "IntroduceReqByName" or
// "IntroduceReqByIP" (target is then a virtual IPv4 text).
void CStunClient::AskServerIntroductPeer(std::string target, int byName, CCryptogram* session)
{
    printf("AskServerIntroductPeer u=%s\n", target.c_str());
    // One introduction of a member at a time: two answers would each make him a new node
    // and begin a key agreement of its own.
    if (IntroductionPending(target, byName))
        return;
    if (change_status(RX_DATA_FROM_TAP, 0) != 0)
        return;
    printf("Send IntroduceReq --, ask server introduce me to %s\n", target.c_str());
    if (overPeerLimit(*this))
        return;
    printf("Send IntroduceReq 1, ask server introduce me to %s\n", target.c_str());
    m_IntroduceReqMap[target] = CSystemClock::now();
    printf("Send IntroduceReq, ask server introduce me to %s\n", target.c_str());

    CClientConfigFile* cfg = GetConfigFile();
    MessageBuilder msg(byName ? "IntroduceReqByName" : "IntroduceReqByIP", 2000);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    msg.addPara(target);
    msg.addPara(cfg->getLocalNICIPList());
    msg.addPara(PeerMessageFields::ConfiguredServer(*cfg));
    msg.addPara(PeerMessageFields::RequestCryptParas(cfg->getEncryptionFlag(), session));
    msg.addPara(glStrLanweaveVersion);
    msg.addPara(PeerMessageFields::MappingPort(*cfg));

    if (!m_extraIntroduceIP.empty()) {
        StunNode* introducer = findDstIPInStunNodeMap(m_extraIntroduceIP);
        if (introducer == nullptr)
            AskServerIntroductPeer(m_extraIntroduceIP, 0, nullptr);
        else if (introducer->status == CAN_BE_REACHED && m_pMSGSock != nullptr) {
            m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, introducer->externalIP.c_str(),
                                    introducer->externalPort, MAX_SEND_TIMES, nullptr);
            return;
        }
    }
    printf("Send IntroduceReq 3, ask server introduce me to %s\n", target.c_str());
    SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false);
}

void CStunClient::AskIntroductionForKey(const StunNode& node)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || cfg->getEncryptionFlag() == 0 ||
        (node.pCryptogram != nullptr && node.pCryptogram->m_bKeyReady))
        return;
    // A pending request by address ends in an introduction of the same member, which runs
    // the key step all the same.
    if (m_IntroduceReqMap.count(node.internalIP) != 0)
        return;
    AskServerIntroductPeer(node.userName, 1, nullptr);
}

void CStunClient::AskToVouchFor(const StunNode& node)
{
    // A pending request by address ends in an introduction of whoever holds that address
    // (IntroductionPending sees it through the node); should it be someone else, this node
    // is removed once nothing is pending for it. The name is the Hello's: anyone's choice.
    AskForUnknownSender(node.userName);
}

bool CStunClient::IntroductionPending(const std::string& target, int byName)
{
    if (m_IntroduceReqMap.count(target) != 0)
        return true;
    if (byName) {
        // A request for his address introduces whoever holds it, the member himself if his
        // node (also one a Hello made) has it rightly.
        const StunNode* node = getStunNodebyName(target.c_str());
        return node != nullptr && m_IntroduceReqMap.count(node->internalIP) != 0;
    }
    // Only the server ties an address to a name: a Hello's node claims both, and a request
    // for its name must not hold back the request for the address it claims.
    std::string ip = target;
    const StunNode* node = findDstIPInStunNodeMap(ip);
    return node != nullptr && MaySendFramesTo(*node) && m_IntroduceReqMap.count(node->userName) != 0;
}

// A datagram costs its sender nothing to name anyone, and each new name would otherwise
// send the server a request: whatever kind of message named them, such requests share one
// bound, so that the kinds do not add up.
void CStunClient::AskForUnknownSender(const std::string& sender)
{
    if (IntroductionPending(sender, 1))
        return;
    const ACE_Time_Value now = CSystemClock::now();
    while (!m_unknownSenderRequests.empty() && now - m_unknownSenderRequests.front() >= ACE_Time_Value(1))
        m_unknownSenderRequests.pop_front();
    if (m_unknownSenderRequests.size() >= static_cast<size_t>(kUnknownSenderRequestsPerSecond)) {
        printf("No introduction asked for %s: %d asked for names others chose in the last second\n",
               sender.c_str(), kUnknownSenderRequestsPerSecond);
        return;
    }
    AskServerIntroductPeer(sender, 1, nullptr);
    if (m_IntroduceReqMap.count(sender) != 0)
        m_unknownSenderRequests.push_back(now);
}

void CStunClient::ForgetPeerRequests()
{
    m_IntroduceReqMap.clear();
    m_unvouchedNodes.clear();
    m_keyRepairs.clear();
    for (auto& next : m_nextSessions)
        delete next.second;
    m_nextSessions.clear();
}

void CStunClient::CheckIntroduceReqMap_CB(void* client)
{
    if (client != nullptr)
        static_cast<CStunClient*>(client)->CheckIntroduceReqMap();
}

void CStunClient::CheckIntroduceReqMap()
{
    printf("CheckIntroduceReqMap\n");
    const ACE_Time_Value now = CSystemClock::now();
    for (auto it = m_IntroduceReqMap.begin(); it != m_IntroduceReqMap.end();) {
        const ACE_Time_Value age = now - it->second;
        if (static_cast<unsigned int>(age.msec()) > 10000)
            it = m_IntroduceReqMap.erase(it);
        else
            ++it;
    }
    // A node a Hello made lives only while a request that can vouch for it is pending: no
    // answer came, or the answer came before the node was made (a "no such user" that
    // removed an earlier one). The server's word is the only one behind a member's name.
    for (auto it = m_unvouchedNodes.begin(); it != m_unvouchedNodes.end();) {
        StunNode* node = getStunNodebyName(it->c_str());
        if (node != nullptr && (m_IntroduceReqMap.count(node->userName) != 0 ||
                                m_IntroduceReqMap.count(node->internalIP) != 0)) {
            ++it;
            continue;
        }
        const std::string name = *it;
        it = m_unvouchedNodes.erase(it);
        if (node != nullptr) {
            printf("No introduction vouched for %s: its node from a Hello is removed\n", name.c_str());
            kickOut(name.c_str());
        }
    }
}

// "IntroduceAck": user; virtual IP; external IP; external port; LocalNICIPList; line id;
// its server; CryptParas; version; mapping port.
void CStunClient::RxIntroduceAck(const char* user, const char* internalIP, const char* externalIP,
                                 unsigned short externalPort, const char* peerLocalNICIPList,
                                 const char* peerLineID, const char* peerServer, const char* cryptParas,
                                 const char* peerVersion, const char* mappingPort)
{
    printf("CryptDbg This is in RxIntroduceAck from: %s:%s\n", user ? user : "", internalIP ? internalIP : "");
    if (cryptParas != nullptr)
        printf("Crypt paras: %s\n", cryptParas);
    if (overPeerLimit(*this))
        return;
    const char* ownIP = m_VirtualIPAndNetmask.getIPAddr();
    if (user == nullptr || internalIP == nullptr || ownIP == nullptr || ownIP[0] == '\0' ||
        strcmp(internalIP, ownIP) == 0)
        return;
    unsigned short mapPort = 0;
    if (mappingPort != nullptr && mappingPort[0] != '\0')
        mapPort = DecimalFieldPort(mappingPort);
    const unsigned short port = mapPort != 0 ? mapPort : externalPort;

    CCryptogram* session = nullptr;
    bool keyStep = cryptParas != nullptr && strncmp(cryptParas, "encrypt", 7) == 0;
    if (keyStep)
        session = StartKeyNegotiation(user, cryptParas);

    CreateNewStunNode(user, internalIP, externalIP, port, peerLineID, peerServer, peerVersion, mapPort);
    NoteIntroducedEndpoints(user, externalIP, externalPort, peerLocalNICIPList);
    NoteKeyWanted(user, cryptParas);
    ScanSendHelloMsg(externalIP, port, peerLocalNICIPList);

    if (session != nullptr)
        PeerMessageFields::GiveSession(getStunNodebyName(user), session);
}

void CStunClient::CreateNewStunNode(const char* user, const char* internalIP, const char* externalIP,
                                    unsigned short externalPort, const char* lineID, const char* peerServer,
                                    const char* peerVersion, unsigned short mappingPort)
{
    printf("enter CreateNewStunNode username:%s\n", user ? user : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || cfg->getForceForwardFlag() == FORCE_FORWARD_ALL)
        return;
    if (m_pGroupNodeMap == nullptr || user == nullptr || internalIP == nullptr || externalIP == nullptr)
        return;
    printf("Create new stunnode for :%s\n", user);
    printf("CheckOldNode start:%s\n", user);
    CheckOldNode(user);
    printf("CheckOldNode end:%s\n", user);
    StunNode* node = new StunNode(user, internalIP, externalIP, externalPort, peerServer, peerVersion,
                                  cfg->getMaxLifeValue(), cfg->getEncryptionFlag(), lineID, nullptr);
    StunNode* stored = m_pGroupNodeMap->AddUsr(node);
    if (stored == nullptr) {
        delete node;
        return;
    }
    // Whatever made the node before, this one is the caller's: a Hello marks its own again.
    m_unvouchedNodes.erase(user);
    stored->mappingPort = mappingPort;
    if (m_ServerFeatureLevel < 2)
        return;
    // One server however its address is spelt: a third path through it would be the second.
    ACE_INET_Addr ownServer;
    const bool otherServer =
        !stored->peerServerAddr.empty() &&
        !(ParseIPv4Endpoint(m_RegSrvInfo.address.c_str(), m_RegSrvInfo.port, ownServer) == 0 &&
          PeerMessageFields::SourceIsEndpoint(ownServer, stored->peerServerAddr));
    m_UsrPathsMap.AddPathMap(user, otherServer);
}

// "IntroduceNak": the target asked for; the reason; "0" when the target is a virtual IP.
void CStunClient::RxIntroduceNak(const char* iu, const char* reson, const char* byNameFlag)
{
    printf("RXIntroduceNak iu=%s reson=%s\n", iu ? iu : "", reson ? reson : "");
    if (GetConfigFile() == nullptr || iu == nullptr || reson == nullptr)
        return;
    std::string reason(reson);
    MakeLower(reason);
    if (iu[0] == '\0' || byNameFlag == nullptr || byNameFlag[0] == '\0' || reason != "no such user")
        return;
    std::string name = iu;
    // The answer ends the request for a name a Hello gave: a node a Hello makes under it
    // again asks again, rather than live unvouched (Hellos make at most
    // kHelloNodesPerSecond nodes a second). Other requests stay pending: data packets or
    // frames in a name or for an address nobody holds would otherwise ask once each.
    if (strcmp(byNameFlag, "0") != 0) {
        StunNode* fromHello = getStunNodebyName(iu);
        if (fromHello != nullptr && !MaySendFramesTo(*fromHello))
            m_IntroduceReqMap.erase(name);
    }
    if (strcmp(byNameFlag, "0") == 0) {
        std::string ip(iu);
        StunNode* node = findDstIPInStunNodeMap(ip);
        name = node != nullptr ? node->userName : "";
    }
    kickOut(name.c_str());
}

void CStunClient::CheckOldNode(const char* name)
{
    StunNode* node = getStunNodebyName(name);
    if (node != nullptr && node->status == CAN_BE_REACHED)
        armReIntroduction(*this, name, 3);
}

// The timer callback, AskServerToReIntroduceMe_CB, lives with the send-failure dealer that
// also arms it; it hands the record's name and counter to the step below.
void CStunClient::AskServerToReIntroduceMe(std::string* name, int counter)
{
    printf("CStunClient::AskServerToReIntroduceMe: start \n");
    if (name == nullptr)
        return;
    bool armed = false;
    CClientConfigFile* cfg = GetConfigFile();
    StunNode* node = getStunNodebyName(name->c_str());
    if (cfg != nullptr && cfg->getForceForwardFlag() != FORCE_FORWARD_ALL && node != nullptr &&
        node->status != CAN_BE_REACHED) {
        printf("Ask server to re-introduce %s to me! iCounter[%d]\n", name->c_str(), counter);
        AskServerIntroductPeer(*name, 1, nullptr);
        if (counter > 0)
            armed = armReIntroduction(*this, *name, counter - 1);
    }
    if (!armed)
        m_ReIntroduceMap.erase(*name);
    delete name;
    printf("AskServerToReIntroduceMe: end\n");
}

StunNode* CStunClient::getStunNodebyName(const char* name)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || name == nullptr)
        return nullptr;
    return getStunNode(cfg->getGroupName(), name);
}

StunNode* CStunClient::findDstIPInStunNodeMap(std::string& ip)
{
    return m_pGroupNodeMap != nullptr ? m_pGroupNodeMap->findIP(ip) : nullptr;
}
