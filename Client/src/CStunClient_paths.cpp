// The path test: "PathTest" probes over the three ways to each peer (direct, own server,
// the peer's server), their answers, the averages and the choice written into the peer's
// node; the user data that rides on "PathTest" ids of 10 and up; the uncalled server link
// test. The tables it fills are in IPLinkPath; the data plane only reads the choice.
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "DataPlane.h"
#include "DecimalField.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "ServerSource.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <ace/Guard_T.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int kProbesPerCycle = 30;
const int kPathCount = 3;
const int kProbeBudget = 10;  // tested before the decrement: 12 attempts per tick
const long kNextCycleSec = 216000;
const int kProbeFillerLen = 100;
const int kServerLinkFillerLen = 50;
const size_t kServerTextLimit = 100;  // a sender's server text of this length or more is ignored
const size_t kExtPartLimit = 29;
const int kMsgCapacity = 2000;
const char* const kPathIds[kPathCount] = {PATH_ID_DIRECT, PATH_ID_MY_SERVER, PATH_ID_PEER_SERVER};

std::string Lowered(const char* text)
{
    std::string s = text ? text : "";
    MakeLower(s);
    return s;
}

bool Given(const char* s) { return s != nullptr && s[0] != '\0'; }

unsigned short MsBetween(const ACE_Time_Value& from, const ACE_Time_Value& to)
{
    ACE_Time_Value d = to - from;
    return static_cast<unsigned short>(static_cast<unsigned long>(d.msec()));
}

// Splits "address:port" into its two parts; false unless both are non-empty.
bool SplitEndpoint(const char* text, std::string& addr, std::string& port)
{
    if (!Given(text))
        return false;
    MsgParse parts(text, ':', true);
    const char* a = parts.getPara();
    const char* p = parts.getPara();
    if (!Given(a) || !Given(p))
        return false;
    addr = a;
    port = p;
    return true;
}

// The average of one path's answered probes: count of 10 or more gives the plain average,
// exactly 9 the average less one (modulo 65536), fewer 0xffff.
unsigned short AveragePath(CIPLinkMap& links)
{
    int count = static_cast<int>(links.links.size());
    unsigned long sum = 0;
    for (auto& entry : links.links) {
        CIPLink* link = entry.second;
        if (link != nullptr && link->answered == 1)
            sum += link->rtt;
        else
            --count;
        delete link;
    }
    links.links.clear();
    if (count >= 10)
        return static_cast<unsigned short>(sum / static_cast<unsigned long>(count));
    if (count == 9)
        return static_cast<unsigned short>(sum / 9 - 1);
    return 0xffff;
}

// The five fields every path-test message opens with: own group, the addressee, own user,
// message id and path id.
void AddPathTestHead(MessageBuilder& m, const CClientConfigFile& cfg, const std::string& to, const char* msgID,
                     const char* pathID)
{
    m.addPara(cfg.getGroupName());
    m.addPara(to);
    m.addPara(cfg.getUserName());
    m.addPara(msgID);
    m.addPara(pathID);
}

// Whether a datagram came from the own registration server or from the member's.
bool CameFromAServer(CStunClient& c, const ACE_INET_Addr& from, const StunNode& node)
{
    return IsFromConfiguredServer(c.GetConfigFile(), from) ||
           PeerMessageFields::SourceIsEndpoint(from, node.peerServerAddr);
}

// An even id asks this client to pass the data on; only the client itself (SendUsrData,
// through its own socket on loopback) may ask that, or anyone could relay through it. An
// odd id is a passed-on copy: its sender is introduced when unknown, within the bound of
// requests for names others chose.
void ForwardUsrData(CStunClient& c, const char* fromUser, const char* toUser, int id, const char* data, int dataLen,
                                 const ACE_INET_Addr& from)
{
    CClientConfigFile* cfg = c.GetConfigFile();
    if (id % 2 != 0) {
        if (c.getStunNodebyName(fromUser) == nullptr)
            c.AskForUnknownSender(fromUser);
        return;
    }
    if (!PeerMessageFields::SourceIs(from, "127.0.0.1", cfg->getLocalListenPort())) {
        printf("PathTest data from another host than this client: ignored\n");
        return;
    }
    // The raw rest ends with its ";" and NUL, which the copy leaves out.
    if (data == nullptr || dataLen < 2)
        return;
    const int len = dataLen - 2;
    const std::string nextID = std::to_string(id + 1);
    const std::string to = toUser ? toUser : "";
    auto build = [&](MessageBuilder& m) {
        AddPathTestHead(m, *cfg, to, "1", nextID.c_str());
        m.addRawData(data, len);
    };
    MessageBuilder copy("PathTest", kMsgCapacity);
    build(copy);
    StunNode* node = to.empty() ? nullptr : c.getStunNodebyName(to.c_str());
    const bool urgent = dataLen > 15 && (static_cast<unsigned char>(data[13]) & 0x20) != 0;
    auto direct = [&](MessageBuilder& m) {
        return c.m_pMSGSock->SendMessage(m.getMessageString(), PKT_UNRELIABLE, node->externalIP.c_str(),
                                       node->externalPort, MAX_SEND_TIMES, nullptr);
    };
    auto viaPeerServer = [&](MessageBuilder& m) {
        if (!node->peerServerAddr.empty())
            c.SendMessageToStunServer(m.getMessageString(), PKT_UNRELIABLE, node->peerServerAddr);
    };
    auto viaOwnServer = [&](MessageBuilder& m) { c.SendMessageToStunServer(m.getMessageString(), PKT_UNRELIABLE, false); };
    // The relay of the fall-back: the member's server once its path was seen to work.
    auto relay = [&](MessageBuilder& m) {
        if (DataPlane::RelayViaPeerServer(*node)) {
            c.SendMessageToStunServer(m.getMessageString(), PKT_UNRELIABLE, node->peerServerAddr);
            printf("####Relay local pkt throgh peer's server####\n");
        } else {
            viaOwnServer(m);
            printf("####Relay local pkt throgh my server####\n");
        }
    };

    if (node == nullptr) {
        viaOwnServer(copy);
        printf("####Relay local pkt through my server####\n");
        c.AskServerIntroductPeer(to, 1, nullptr);
        return;
    }
    const bool reachable = node->status == CAN_BE_REACHED;
    if (c.m_ServerFeatureLevel > 2 && !node->pathID.empty()) {
        if (urgent) {
            printf("TCP Flag value: %.2x\n", static_cast<unsigned>(static_cast<unsigned char>(data[13]) & 0x20));
            MessageBuilder second("PathTest", kMsgCapacity);
            build(second);
            if (reachable) {
                printf("Send packet to peer directly by pathtest\n");
                direct(copy);
            }
            if (node->pathID == PATH_ID_MY_SERVER) {
                printf("Send packet to my server by pathtest\n");
                viaOwnServer(second);
            } else {
                printf("Send packet to peer's server by pathtest\n");
                viaPeerServer(second);
            }
            return;
        }
        if (node->pathID == PATH_ID_DIRECT) {
            if (reachable) {
                printf("Send packet to peer directly by pathtest\n");
                direct(copy);
                return;
            }
        } else if (node->pathID == PATH_ID_MY_SERVER) {
            printf("Send packet to my server by pathtest\n");
            viaOwnServer(copy);
            return;
        } else if (node->pathID == PATH_ID_PEER_SERVER) {
            printf("Send packet to peer's server by pathtest\n");
            viaPeerServer(copy);
            return;
        } else {
            printf("Warning pathID: %s, StunnodeStatus: %d\n", node->pathID.c_str(), node->status);
        }
    }
    if (urgent) {
        MessageBuilder second("PathTest", kMsgCapacity);
        build(second);
        if (direct(copy) >= 0)
            printf("#####Send pathid pkt to peer directly success#####\n");
        relay(second);
    } else if (reachable) {
        printf("#####Send pathid pkt to peer directly#####\n");
        if (direct(copy) >= 0)
            printf("#####Send pathid pkt to peer directly success#####\n");
    } else {
        relay(copy);
    }
}

}  // namespace

// --- Probes and the choice ------------------------------------------------------------

void CStunClient::IPLinkTestThread_CB(void* context)
{
    CStunClient* client = static_cast<CStunClient*>(context);
    if (client == nullptr || client->m_ServerFeatureLevel <= 1)
        return;
    CClientConfigFile* cfg = client->GetConfigFile();
    if (cfg == nullptr || client->m_pGroupNodeMap == nullptr)
        return;
    int budget = kProbeBudget;
    const std::string filler(kProbeFillerLen, 'a');
    const ACE_Time_Value now = CSystemClock::now();
    std::map<std::string, CIPPaths*>& paths = client->m_UsrPathsMap.paths;
    for (auto it = paths.begin(); it != paths.end();) {
        auto current = it++;
        const std::string user = current->first;
        CIPPaths* rec = current->second;
        StunNode* node = client->m_pGroupNodeMap->findUsrName(user);
        if (node == nullptr || node->inSameLan != 0 || rec == nullptr) {
            delete rec;
            paths.erase(current);
            continue;
        }
        // Its endpoint and server are only its Hello's word: no probe goes there. An
        // introduction replaces the node and its path set.
        if (!client->MaySendFramesTo(*node))
            continue;
        if (rec->cycleStartTime > now)
            continue;
        const ACE_Time_Value due =
            rec->lastProbeTime + ACE_Time_Value(rec->PathTestCounter < kProbesPerCycle ? 1 : 3, 0);
        if (due > now)
            continue;
        if (rec->PathTestCounter >= kProbesPerCycle) {
            // Evaluation: the fastest path with a usable average, else the own server.
            std::string best = PATH_ID_MY_SERVER;
            unsigned short min = 0xffff;
            unsigned long shown[kPathCount] = {4294967295UL, 4294967295UL, 4294967295UL};
            for (int i = 0; i < kPathCount; ++i) {
                CIPLinkMap* links = rec->GetLinkMap(kPathIds[i]);
                if (links == nullptr)
                    continue;
                links->avgRTT = AveragePath(*links);
                shown[i] = links->avgRTT;
                if (links->avgRTT < min) {
                    min = links->avgRTT;
                    best = kPathIds[i];
                }
            }
            node->pathID = best;
            rec->pathID = best;
            rec->PathTestCounter = 0;
            rec->cycleStartTime = now + ACE_Time_Value(kNextCycleSec, 0);
            printf("RTT test result for Usr(%s) pathid(0): %lu pathid(1): %lu pathid(2): %lu\n", user.c_str(),
                   shown[0], shown[1], shown[2]);
            continue;
        }

        // One probe.
        char msgID[8];
        snprintf(msgID, sizeof msgID, "%d", rec->PathTestCounter);
        rec->lastProbeTime = now;
        char ownServer[100];
        snprintf(ownServer, sizeof ownServer, "%s:%u", client->m_RegSrvInfo.address.c_str(),
                 static_cast<unsigned>(client->m_RegSrvInfo.port));
        printf("RTT test for %s, sending PathTest msg, PathTestCounter: %u\n", user.c_str(),
               static_cast<unsigned>(rec->PathTestCounter));
        const char* pathID = kPathIds[rec->PathTestCounter % kPathCount];
        ++rec->PathTestCounter;
        CIPLinkMap* links = rec->GetLinkMap(pathID);
        if (links == nullptr)
            return;  // a peer at the own server: this tick ends here
        CIPLink* link = new CIPLink();
        link->msgID = msgID;
        MessageBuilder probe("PathTest", kMsgCapacity);
        AddPathTestHead(probe, *cfg, user, msgID, pathID);
        probe.addPara(ownServer);
        probe.addPara(filler);
        int sent = -1;
        link->sendTime = CSystemClock::now();
        link->recvTime = link->sendTime;
        if (client->m_pMSGSock != nullptr) {
            if (strcmp(pathID, PATH_ID_DIRECT) == 0) {
                if (node->status == CAN_BE_REACHED)
                    sent = client->m_pMSGSock->SendMessage(probe.getMessageString(), PKT_UNRELIABLE,
                                                           node->externalIP.c_str(), node->externalPort,
                                                           MAX_SEND_TIMES, nullptr);
            } else if (strcmp(pathID, PATH_ID_MY_SERVER) == 0) {
                sent = client->m_pMSGSock->SendMessage(probe.getMessageString(), PKT_UNRELIABLE,
                                                       client->m_RegSrvInfo.address.c_str(),
                                                       client->m_RegSrvInfo.port, MAX_SEND_TIMES, nullptr);
            } else {
                std::string addr, port;
                if (SplitEndpoint(node->peerServerAddr.c_str(), addr, port))
                    sent = client->m_pMSGSock->SendMessage(probe.getMessageString(), PKT_UNRELIABLE, addr.c_str(),
                                                           DecimalFieldPort(port.c_str()), MAX_SEND_TIMES, nullptr);
            }
        }
        if (sent < 0) {
            delete link;
        } else {
            CIPLink*& slot = links->links[msgID];
            delete slot;
            slot = link;
        }
        if (budget-- < 0)
            return;
    }
}

// --- A received probe ---------------------------------------------------------------

// A probe's node effects and the dual-line hello act only when the datagram came the way
// its path says: path "0" from the member's own endpoint, a server path from the own server
// or the member's server. Anyone can write a member's name into a probe.
void CStunClient::ProcessPathTest(const char* groupName, const char* fromUser, const char* toUser,
                                  const char* msgID, const char* pathID, const char* data, int dataLen,
                                  const char* senderExt)
{
    printf("ProcessPathTest from: %s to: %s Pathid: %s\n", fromUser ? fromUser : "", toUser ? toUser : "",
           pathID ? pathID : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (!Given(groupName) || !Given(fromUser) || !Given(msgID) || !Given(pathID) || m_pMSGSock == nullptr ||
        cfg == nullptr)
        return;
    if (strcmp(groupName, cfg->getGroupName()) != 0)
        return;
    const ACE_INET_Addr from = m_pMSGSock->m_srcAddr;
    char srcIP[INET_ADDRSTRLEN + 1] = "";
    from.get_host_addr(srcIP, sizeof srcIP);
    const unsigned short srcPort = from.get_port_number();
    const int id = DecimalFieldInt(pathID);

    // Only a probe that came the way of its path (user data: from the member or through a
    // server), in the name of a member an introduction confirmed, keeps him alive or moves
    // his node: a node a Hello made has its endpoint and server from the sender's word alone.
    StunNode* node = getStunNodebyName(fromUser);
    const bool direct = strcmp(pathID, PATH_ID_DIRECT) == 0;
    const bool userData = id >= PATH_ID_DATA_MIN;
    bool cameItsWay = false;
    if (node != nullptr) {
        const bool fromMember = direct ? IsPathSource(*node, from) : IsMemberSource(*node, from);
        cameItsWay = direct ? fromMember : (userData && fromMember) || CameFromAServer(*this, from, *node);
    }
    const bool vouched = node != nullptr && MaySendFramesTo(*node);
    if (cameItsWay && vouched)
        ReplenishLifeValue(*node);

    if (userData) {
        ForwardUsrData(*this, fromUser, toUser, id, data, dataLen, from);
        return;
    }

    if (!Given(data))
        return;
    const std::string server = Lowered(data);
    const bool serverUsable = server.size() < kServerTextLimit;

    MessageBuilder ack("PathTestAck", kMsgCapacity);
    AddPathTestHead(ack, *cfg, fromUser, msgID, pathID);

    std::string extAddr, extPort;
    if (strcmp(pathID, PATH_ID_PEER_SERVER) != 0) {
        m_pMSGSock->SendMessage(ack.getMessageString(), PKT_UNRELIABLE, srcIP, srcPort, MAX_SEND_TIMES, nullptr);
    } else if (Given(senderExt)) {
        std::string a, p;
        if (SplitEndpoint(senderExt, a, p)) {
            extAddr = a.substr(0, kExtPartLimit);
            extPort = p.substr(0, kExtPartLimit);
            printf("Send back PathTestAck for pathid 2 to my server, Peer's Ext IPPort: %s\n", senderExt);
            CBiDirectionString& body = ack.getMessageString();
            MessageBuilder fwd("FwdMsg", kMsgCapacity);
            fwd.addPara("U");
            fwd.addPara(extAddr);
            fwd.addPara(extPort);
            fwd.addRawData(body.getData(), body.getDataLen());
            m_pMSGSock->SendMessage(fwd.getMessageString(), PKT_UNRELIABLE, srcIP, srcPort, MAX_SEND_TIMES,
                                    nullptr);
        }
    } else if (serverUsable) {
        std::string a, p;
        if (SplitEndpoint(server.c_str(), a, p)) {
            printf("Send back PathTestAck for pathid 2 to peer's server\n");
            m_pMSGSock->SendMessage(ack.getMessageString(), PKT_UNRELIABLE, a.c_str(), DecimalFieldPort(p.c_str()),
                                    MAX_SEND_TIMES, nullptr);
        }
    }

    if (node == nullptr)
        return;
    if (!cameItsWay) {
        printf("Path test from %s:%u does not come the way of path %s: node of %s kept\n", srcIP,
               static_cast<unsigned>(srcPort), pathID, fromUser);
        return;
    }
    if (!vouched) {
        printf("Path test in the name of %s, whom no introduction vouched for: node kept\n", fromUser);
        return;
    }
    if (direct) {
        node->lastUpdateTime = CSystemClock::now();
        node->change_status(NODE_RX_DIRECT_EVENT);
    } else if (strcmp(pathID, PATH_ID_PEER_SERVER) == 0) {
        printf("Check peer's dual line\n");
        if (!extAddr.empty() && extAddr != node->externalIP) {
            char known[64];
            snprintf(known, sizeof known, "%s:%u", node->externalIP.c_str(), static_cast<unsigned>(node->externalPort));
            printf("Peer's dual line found: one is %s, the other is %s\n", known, senderExt);
            if (!extPort.empty() && m_pMSGSock->CheckBacklogMessageMap(senderExt) == 0)
                SendHelloMessage(extAddr.c_str(), DecimalFieldPort(extPort.c_str()), 0, 0, PKT_RELIABLE);
        }
    }
    if (serverUsable)
        node->peerServerAddr = server;
}

// --- A received answer --------------------------------------------------------------

// An answer counts, and moves the member's node, only when it came the way of its path:
// path "0" from the member's endpoint, path "1" or "2" from the own server or the member's.
void CStunClient::ProcessPathTestAck(const char* groupName, const char* fromUser, const char* msgID,
                                     const char* pathID, const char* /*extra*/)
{
    printf("This is in ProcessPathTestAck groupName: %s fromUser: %s msgID: %s pathID: %s\n",
           groupName ? groupName : "", fromUser ? fromUser : "", msgID ? msgID : "", pathID ? pathID : "");
    CClientConfigFile* cfg = GetConfigFile();
    if (!Given(groupName) || !Given(fromUser) || !Given(msgID) || !Given(pathID) || cfg == nullptr ||
        m_pMSGSock == nullptr)
        return;
    if (strcmp(groupName, cfg->getGroupName()) != 0)
        return;
    StunNode* node = getStunNodebyName(fromUser);
    const bool direct = strcmp(pathID, PATH_ID_DIRECT) == 0;
    const ACE_INET_Addr from = m_pMSGSock->m_srcAddr;
    if (node == nullptr || !MaySendFramesTo(*node) ||
        !(direct ? IsPathSource(*node, from) : CameFromAServer(*this, from, *node))) {
        printf("Path test answer of %s on path %s does not come its way: ignored\n", fromUser, pathID);
        return;
    }
    ReplenishLifeValue(groupName, fromUser);
    CIPPaths* rec = m_UsrPathsMap.GetPathMap(fromUser);
    CIPLinkMap* links = rec ? rec->GetLinkMap(pathID) : nullptr;
    if (links != nullptr) {
        printf("This is in ProcessPathTestAck pathID: %s\n", pathID);
        auto it = links->links.find(msgID);
        if (it == links->links.end()) {
            printf("Path test warning! msg id is wrong for %s : %s\n", fromUser, pathID);
        } else if (it->second != nullptr) {
            CIPLink* link = it->second;
            link->recvTime = CSystemClock::now();
            if (link->recvTime >= link->sendTime) {
                link->answered = 1;
                link->rtt = MsBetween(link->sendTime, link->recvTime);
                printf("Path test RTT for %s : %s is: %u \n", fromUser, pathID, static_cast<unsigned>(link->rtt));
            } else {
                link->rtt = 0;
                printf("Path test warning! AckTime < SendTime\n");
            }
        }
    }
    if (direct)
        node->change_status(NODE_RX_DIRECT_EVENT);
    else if (strcmp(pathID, PATH_ID_PEER_SERVER) == 0)
        node->peerSrvPathVerified = 1;
}

// --- User data on path ids of 10 and up ---------------------------------------------

bool CStunClient::SendUsrData(const char* pathID, const char* dstUser, const char* data, int len)
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg == nullptr || m_pMSGSock == nullptr || len < 0 || (data == nullptr && len > 0))
        return false;
    printf("SendUsrData to dstip=%s dport=%u\n", dstUser ? dstUser : "",
           static_cast<unsigned>(cfg->getLocalListenPort()));
    MessageBuilder msg("PathTest", kMsgCapacity);
    AddPathTestHead(msg, *cfg, dstUser ? dstUser : "", "1", pathID);
    msg.addRawData(data ? data : "", len);
    return m_pMSGSock->SendMessage(msg.getMessageString(), PKT_UNRELIABLE, "127.0.0.1", cfg->getLocalListenPort(),
                                   MAX_SEND_TIMES, nullptr) >= 0;
}

// --- Server link test (nothing starts it) -------------------------------------------

int CStunClient::StartServerLinkTest(CIPLinkMaps* maps)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    if (IPLinkMaps != nullptr)
        return -1;
    IPLinkMaps = maps;
    return 0;
}

void CStunClient::EndServerLinkTest()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    IPLinkMaps = nullptr;
}

void CStunClient::SendServerLinkPkt(CIPLinkMap* links, const char* ip, unsigned short port)
{
    printf("SendServerLinkPkt to %s:%u\n", ip ? ip : "", static_cast<unsigned>(port));
    if (links == nullptr || !Given(ip) || port == 0 || m_pMSGSock == nullptr)
        return;
    const std::string msgID = getMsgID();
    MessageBuilder msg("NetRTTTest", kMsgCapacity);
    msg.addPara("1");
    msg.addPara(msgID);
    msg.addPara(ip);
    msg.addPara(std::string(kServerLinkFillerLen, 'a'));
    CIPLink* link = new CIPLink();
    link->msgID = msgID;
    CIPLink*& slot = links->links[msgID];
    delete slot;
    slot = link;
    m_pMSGSock->SendMessage(msg.getMessageString(), PKT_UNRELIABLE, ip, port, MAX_SEND_TIMES, nullptr);
}

void CStunClient::ProcessNetRTTTestAck(const char* first, const char* msgID, const char* serverKey)
{
    if (!Given(first) || !Given(msgID) || !Given(serverKey) || IPLinkMaps == nullptr)
        return;
    auto table = IPLinkMaps->find(serverKey);
    if (table == IPLinkMaps->end() || table->second == nullptr)
        return;
    auto it = table->second->links.find(Lowered(msgID));
    if (it == table->second->links.end() || it->second == nullptr)
        return;
    it->second->rtt = MsBetween(it->second->sendTime, CSystemClock::now());
}
