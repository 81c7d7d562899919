// The upkeep family of the client: the periodic heartbeat to the own server with the list of
// known peers, the Hello upkeep and peer-server keep-alive of peers, and the server's upkeep
// messages (its heartbeat, kick notices, a new own external address, questions about the
// client itself). Login and server re-selection live in CStunClient_login.cpp.
#include "CStunClient.h"
#include "ServerSource.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "DataPlane.h"
#include "MessageCodec.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Heartbeats that were due since the last successful login, over every client of the process.
uint64_t ToSvrHeartBeatCount = 0;

const int kUpkeepMsgCapacity = 2000;
const unsigned int kRefreshDelayMs = 15000;
// A peer reached only through its server keeps at most this much life (s) until it answers.
const int kKeepAliveLife = 30;

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Whether the datagram being handled came from the configured server.
bool fromConfiguredServer(CStunClient& client)
{
    return client.m_pMSGSock != nullptr && IsFromConfiguredServer(client.GetConfigFile(), client.m_pMSGSock->m_srcAddr);
}

// Whether group and user name the configured group and user.
bool aboutMe(const CClientConfigFile& cfg, const char* group, const char* user)
{
    return group != nullptr && user != nullptr && strcmp(group, cfg.getGroupName()) == 0 &&
           strcmp(user, cfg.getUserName()) == 0;
}

// The configured server is known (an address is set).
bool serverConfigured(const CClientConfigFile& cfg) { return !empty(cfg.getServerAddr()); }

}  // namespace

// --- Heartbeat ---------------------------------------------------------------------------

void CStunClient::SendHeartBeatMsg_CB(void* client)
{
    if (client)
        static_cast<CStunClient*>(client)->SendHeartBeatMsg();
}

void CStunClient::ResetToSvrHeartBeatCount() { ToSvrHeartBeatCount = 0; }

// "HearBeat": groupname; username; RefreshFlag "1"/"0"; OnlinePeerList ("name:1|" for a
// reachable peer, "name:0|" for any other, in name order). Unreliable, but every third one
// reliable so that a lost server is noticed; every 30th asks the server to refresh us.
void CStunClient::SendHeartBeatMsg()
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr)
        return;
    // The peers are kept up in every status; only the heartbeat itself needs a login.
    std::string peers = SendHelloMessageToOtherOnLineClients();
    if (change_status(TX_HEARTBEAT_EVENT, 0) != 0) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }
    // The body must stay within the slices a receiver takes, however many (and however long)
    // the names are: the list is cut after its last whole entry that fits.
    const size_t listBudget = (static_cast<size_t>(MAX_SLICE_COUNT) * SLICE_BODY_LEN - 512) / 2;
    if (peers.size() > listBudget) {
        size_t cut = peers.rfind('|', listBudget - 1);
        peers.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    // Escaping may double every byte of the list; the builder must hold all of it.
    MessageBuilder msg("HearBeat", static_cast<int>(peers.size() * 2 + 512));
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    ACE_Time_Value due = CSystemClock::now() - ACE_Time_Value(cfg->getHeartBeatTxInterval() / 1000);
    if (!(due > m_lastHeartBeatTime))
        return;
    printf("Now Send heartbeat to ZR Server\n");
    uint64_t n = ++ToSvrHeartBeatCount;
    char type = PKT_UNRELIABLE;
    const char* refresh = "0";
    if (n % 3 == 0) {
        type = PKT_RELIABLE;
        if (n % 30 == 0)
            refresh = "1";
    }
    msg.addPara(refresh);
    msg.addPara(peers);
    // A refused send leaves the time alone: the next tick tries again.
    if (SendMessageToStunServer(msg.getMessageString(), type, false) == 0)
        m_lastHeartBeatTime = CSystemClock::now();
}

// "HearBeat" with RefreshFlag "1" and no peer list: groupname; username; "1". Reliable.
void CStunClient::SendRefreshHeartBeatMsg()
{
    printf("SendRefreshHeartBeatMsg\n");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || change_status(TX_HEARTBEAT_EVENT, 0) != 0)
        return;
    MessageBuilder msg("HearBeat", kUpkeepMsgCapacity);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    msg.addPara("1");
    if (SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false) == 0)
        m_lastHeartBeatTime = CSystemClock::now();
}

void CStunClient::AskServerRefreshMe_CB(void* client)
{
    if (client)
        static_cast<CStunClient*>(client)->SendRefreshHeartBeatMsg();
}

// --- Peer upkeep -------------------------------------------------------------------------

// "PathTest" keep-alive through a peer's server: groupName; peer; own user; msgID "0";
// pathID "2"; own server "%s:%u"; ten filler letters.
std::string CStunClient::SendHelloMessageToOtherOnLineClients()
{
    printf("SendHelloMessageToOtherOnLineClients\n");
    std::string list;
    CClientConfigFile* cfg = GetConfigFile();
    if (m_pMSGSock == nullptr || cfg == nullptr || m_pGroupNodeMap == nullptr)
        return list;
    const ACE_Time_Value helloLimit =
        CSystemClock::now() - ACE_Time_Value(cfg->getHeartBeatToPeersTxInterval() / 1000);
    char ownServer[100];
    snprintf(ownServer, sizeof ownServer, "%s:%u", m_RegSrvInfo.address.c_str(),
             static_cast<unsigned>(m_RegSrvInfo.port));
    for (auto& entry : *m_pGroupNodeMap) {
        StunNode* node = entry.second;
        if (node == nullptr)
            continue;
        if (node->status == CAN_BE_REACHED) {
            if (node->lastUpdateTime < helloLimit &&
                SendHelloMessage(node->externalIP.c_str(), node->externalPort, node->inSameLan == 1 ? 1 : 0, 0,
                                 PKT_RELIABLE) == 0)
                node->lastUpdateTime = CSystemClock::now();
        } else if (node->peerSrvPathVerified != 0 && !node->peerServerAddr.empty() && MaySendFramesTo(*node) &&
                   static_cast<long long>(node->lifeValue) + kKeepAliveLife < cfg->getMaxLifeValue()) {
            if (node->lifeValue > kKeepAliveLife)
                node->lifeValue = kKeepAliveLife;
            MessageBuilder msg("PathTest", kUpkeepMsgCapacity);
            msg.addPara(cfg->getGroupName());
            msg.addPara(node->userName);
            msg.addPara(cfg->getUserName());
            msg.addPara("0");
            msg.addPara(PATH_ID_PEER_SERVER);
            msg.addPara(ownServer);
            msg.addPara("aaaaaaaaaa");
            // Sends to "address:port" only when both parts are there.
            SendMessageToStunServer(msg.getMessageString(), PKT_UNRELIABLE, node->peerServerAddr);
        }
        // A member with an agreed key who does not reach this side directly yet: a packet of
        // this side's that opens at his end makes it reachable for him from wherever its NAT
        // sent it, and his frames then come straight back. Nothing for any other member.
        SendKeyProbe(*node);
        list += node->userName;
        list += node->status == CAN_BE_REACHED ? ":1|" : ":0|";
    }
    return list;
}

// --- Server life -------------------------------------------------------------------------

int CStunClient::RxServerHeartBeat()
{
    m_iServerLifeValue = static_cast<long long>(m_iServerHeartBeatInterval) * 10;
    return m_iServerLifeValue > INT_MAX ? INT_MAX : static_cast<int>(m_iServerLifeValue);
}

// Not armed by the client: a server loss is found by failed reliable sends, "ServerQuit"
// and the server's own questions about us. Kept in the shape of a timer callback.
void CStunClient::CheckServerLifeValue(void* client)
{
    printf("CheckServerLifeValue\n");
    CStunClient* self = static_cast<CStunClient*>(client);
    if (self == nullptr || self->getStatus() != ONLINE_STATUS || self->GetConfigFile() == nullptr)
        return;
    self->m_iServerLifeValue -= self->GetConfigFile()->getLifeValueCheckInterval() / 1000;
    // A life that is not a multiple of the step goes below zero rather than through it.
    if (self->m_iServerLifeValue > 0)
        return;
    printf("We did not receive ServerHeatBeat for long time, take serve as being quitted\n");
    self->m_iServerHeartBeatInterval = 0;
    self->ServerQuit();
}

// --- Kick notices ------------------------------------------------------------------------

// "KickOutUsr" answers a mode "0" notice, reliable: group; user; DupRegSrvID, as received.
void CStunClient::RxServerKickMeOut(const char* group, const char* user, const char* dupExtIP,
                                    const char* dupExtPort, const char* dupRegSrvID, const char* kickMode)
{
    printf("RxServerKickMeOut\n");
    CClientConfigFile* cfg = GetConfigFile();
    if (m_pMSGSock == nullptr || cfg == nullptr || !fromConfiguredServer(*this) || !aboutMe(*cfg, group, user))
        return;
    const char* ip = dupExtIP ? dupExtIP : "";
    const char* port = dupExtPort ? dupExtPort : "";
    const char* server = dupRegSrvID ? dupRegSrvID : "";
    const char* mode = kickMode ? kickMode : "";
    if (strcmp(mode, "0") == 0) {
        // Someone else tries to log in with this account: claim it back and ask for a refresh.
        printf("Someone(%s:%s) from %s trying to kickout me\n", ip, port, server);
        if (change_status(TX_HEARTBEAT_EVENT, 0) != 0)
            return;
        MessageBuilder msg("KickOutUsr", kUpkeepMsgCapacity);
        msg.addPara(group);
        msg.addPara(user);
        msg.addPara(server);
        SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false);
    } else if (strcmp(mode, "1") == 0) {
        printf("Someone(%s:%s) from %s kickout me\n", ip, port, server);
        if (change_status(RX_LOGIN_ELSEWHERE_EVENT, 0) != 0) {
            PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
            return;
        }
        printf("Login at other place\n");
        SendUserQuitMsgToClients();
        return;
    }
    if (m_pTimerQueue)
        m_pTimerQueue->add_Timer(kRefreshDelayMs, AskServerRefreshMe_CB, this, ONE_SHOT_TIMER);
}

void CStunClient::ProcessTM_KickOffYou()
{
    printf("This is in CStunClient::PocessTM_KickOffYou\n");
    printf("Team manager kickout me\n");
    if (change_status(RX_ADMIN_KICKOFF_EVENT, 0) != 0) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }
    printf("TM kick off you\n");
    SendUserQuitMsgToClients();
}

// "UserQuit" to every peer, reliable, straight to its public endpoint: the own user name.
// The nodes stay in the table.
void CStunClient::SendUserQuitMsgToClients()
{
    printf("SendUserQuitMsgToClients\n");
    CClientConfigFile* cfg = GetConfigFile();
    if (m_pMSGSock == nullptr || cfg == nullptr || m_pGroupNodeMap == nullptr)
        return;
    for (auto& entry : *m_pGroupNodeMap) {
        StunNode* node = entry.second;
        if (node == nullptr)
            continue;
        MessageBuilder msg("UserQuit", kUpkeepMsgCapacity);
        msg.addPara(cfg->getUserName());
        m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, node->externalIP.c_str(), node->externalPort,
                                MAX_SEND_TIMES, nullptr);
    }
}

// --- Own external address ----------------------------------------------------------------

int CStunClient::UpdateMyExtIPPort(const char* group, const char* user, const char* extIP, const char* extPort)
{
    printf("This is in CStunClient::UpdateMyExtIPPort\n");
    printf("UpdateMyExtIPPort Eip=%s Eport=%s\n", extIP ? extIP : "", extPort ? extPort : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (empty(group) || empty(user) || empty(extIP) || empty(extPort) || cfg == nullptr ||
        cfg->get_MappingPort() != 0 || !fromConfiguredServer(*this) || !aboutMe(*cfg, group, user))
        return -1;
    SetMyExtAddressPort(extIP, extPort);
    // The peers knew us at the old address: forget them; traffic introduces them again.
    if (m_pGroupNodeMap)
        while (!m_pGroupNodeMap->empty())
            m_pGroupNodeMap->eraseNodeIter(m_pGroupNodeMap->begin());
    m_UsrPathsMap.MyClear();
    return 0;
}

// --- Questions about the client itself ---------------------------------------------------

// "RequestPeerInfoByName" about the client itself, to the own server: groupname; username.
void CStunClient::GetMyInfo(char type)
{
    printf("Sending RequestPeerInfoByName, in GetMyInfo\n");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr)
        return;
    MessageBuilder msg("RequestPeerInfoByName", kUpkeepMsgCapacity);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    SendMessageToStunServer(msg.getMessageString(), type, false);
}

// From the own server the question means it has lost us: log in again. From anyone else it
// is answered with "RequestPeerInfoByNameAck", unreliable, to the asker: group; user (both
// lower-cased); own virtual IP; own external IP; own external port; own server id.
void CStunClient::ProcessRequestPeerInfoByName(const char* group, const char* user)
{
    printf("ProcessRequestPeerInfoByName g=%s u=%s\n", group ? group : "", user ? user : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (empty(group) || empty(user) || cfg == nullptr || m_pMSGSock == nullptr)
        return;
    std::string g = group;
    std::string u = user;
    MakeLower(g);
    MakeLower(u);
    printf("This is in CStunClient::ProcessRequestPeerInfoByName  %s : %s\n", g.c_str(), u.c_str());
    if (!serverConfigured(*cfg) || !aboutMe(*cfg, g.c_str(), u.c_str()))
        return;
    if (fromConfiguredServer(*this)) {
        printf("Calling RxServerQuit to relogin\n");
        RxServerQuit();
        return;
    }
    if (getStatus() != ONLINE_STATUS)
        return;
    if (m_MyRegSrvID.empty()) {
        GetMyInfo(PKT_UNRELIABLE);
        return;
    }
    MessageBuilder msg("RequestPeerInfoByNameAck", kUpkeepMsgCapacity);
    msg.addPara(g);
    msg.addPara(u);
    msg.addPara(m_VirtualIPAndNetmask.getIPAddr());
    msg.addPara(m_myExternalIP);
    msg.addPara(std::to_string(static_cast<unsigned>(m_myExternalPort)));
    msg.addPara(m_MyRegSrvID);
    const ACE_INET_Addr to = m_pMSGSock->m_srcAddr;
    char host[INET_ADDRSTRLEN] = "";
    to.get_host_addr(host, sizeof host);
    m_pMSGSock->SendMessage(msg.getMessageString(), PKT_UNRELIABLE, host, to.get_port_number(), MAX_SEND_TIMES,
                            nullptr);
}

// The own server's answer about us: only its server id is kept.
void CStunClient::ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char*, const char*,
                                                  const char*, const char* regSrvID)
{
    printf("ProcessRequestPeerInfoByNameAck g=%s u=%s\n", group ? group : "", user ? user : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || !serverConfigured(*cfg) || !aboutMe(*cfg, group, user) || !fromConfiguredServer(*this))
        return;
    printf("Setting MyRegSrvID\n");
    m_MyRegSrvID = regSrvID ? regSrvID : "";
}

// "DebugMsg", reliable, to the own server: groupname; username; the text.
void CStunClient::SendDbgMsgToServer(char* text)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || getStatus() != ONLINE_STATUS || empty(text))
        return;
    MessageBuilder msg("DebugMsg", kUpkeepMsgCapacity);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    msg.addPara(text);
    SendMessageToStunServer(msg.getMessageString(), PKT_RELIABLE, false);
}
