// The introducer role: the half of introductions and relaying that a registration server
// plays, taken by a member for the members that reach it directly. It takes introduction
// requests, asks the target to make contact, tells the requester the target's endpoints or
// refuses, and passes relayed data packets on. No message is routed to it: its handlers are
// not in the dispatch table, and requests go to the servers (m_extraIntroduceIP is empty).
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CTapEventHandler.h"
#include "DataPacketReceiver.h"
#include "DataPlane.h"
#include "MessageCodec.h"
#include "StunNode.h"

#include <ace/INET_Addr.h>
#include <arpa/inet.h>

#include <cstdio>
#include <string>

namespace {

// Every message of the role is built with this capacity.
const int kBodyCapacity = 2000;

// The node of user in group, or null.
StunNode* nodeIn(CStunClient& c, const char* group, const char* user)
{
    StunNode* node = nullptr;
    return c.checkUserExist(group, user, &node, nullptr) == 1 ? node : nullptr;
}

// A port as the messages carry it ("%d" into a 10-byte field).
std::string portText(unsigned short port)
{
    char text[10];
    snprintf(text, sizeof text, "%d", static_cast<int>(port));
    return text;
}

// The unparsed rest of a received body (its length counting the closing ";" and NUL),
// appended raw as the last fields; only a rest with content is added.
void addRest(MessageBuilder& msg, const char* rest, int restLength)
{
    if (rest != nullptr && restLength > 2)
        msg.addRawData(rest, restLength - 2);
}

// Sends a built message reliably to ip:port; nothing without a socket or an endpoint.
void sendReliable(CStunClient& c, MessageBuilder& msg, const std::string& ip, unsigned short port)
{
    if (c.m_pMSGSock == nullptr || ip.empty() || port == 0)
        return;
    c.m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, ip.c_str(), port, MAX_SEND_TIMES, nullptr);
}

// "IntroduceNak": the target as asked (user name or virtual IP); the reason.
void sendIntroduceNak(CStunClient& c, const char* target, const char* reason, const std::string& ip,
                      unsigned short port)
{
    if (c.m_pMSGSock == nullptr || reason == nullptr || target == nullptr || target[0] == '\0')
        return;
    MessageBuilder msg("IntroduceNak", kBodyCapacity);
    msg.addPara(target);
    msg.addPara(reason);
    sendReliable(c, msg, ip, port);
}

// The requester's public endpoint as the introducer knows it: its node's, for the answers
// that go back to it while another member's message is being handled.
bool requesterEndpoint(CStunClient& c, const char* requester, std::string& ip, unsigned short& port)
{
    StunNode* node = c.getStunNodebyName(requester);
    if (node == nullptr || node->externalIP.empty() || node->externalPort == 0)
        return false;
    ip = node->externalIP;
    port = node->externalPort;
    return true;
}

std::string hostOf(const ACE_INET_Addr& addr)
{
    char text[INET_ADDRSTRLEN] = "";
    addr.get_host_addr(text, sizeof text);
    return text;
}

}  // namespace

void CStunClient::PlsIntroduceMeTo(const char* group, const char* requester, const char* target,
                                   const char* requesterLanList, const char* rest, int restLength, int byName)
{
    if (target == nullptr)
        return;
    StunNode* node = nullptr;
    if (byName != 0) {
        node = getStunNodebyName(target);
    } else {
        std::string ip(target);
        node = findDstIPInStunNodeMap(ip);
    }
    if (node != nullptr && node->status == CAN_BE_REACHED)
        letFirstContactSecond(group, node, requester, requesterLanList, rest, restLength);
    else
        refuseStarterIntroReq(group, requester, target, node == nullptr ? "No such user" : "Peer not reached");
}

// The refusal of a request goes back to where the request came from.
void CStunClient::refuseStarterIntroReq(const char*, const char*, const char* target, const char* reason)
{
    if (m_pMSGSock == nullptr)
        return;
    const ACE_INET_Addr& from = m_pMSGSock->m_srcAddr;
    sendIntroduceNak(*this, target, reason, hostOf(from), from.get_port_number());
}

// "ContactReq" to the target, describing the requester: 1 user name; 2 virtual IP;
// 3 external IP; 4 external port; 5 LocalNICIPList; 6 line id; 7-10 the rest of the request
// (its server, CryptParas, version, mapping port). The request carries none of 2-4 and 6:
// they come from the introducer's node of the requester, else 3 and 4 are the request's
// source and 2 and 6 stay empty.
void CStunClient::letFirstContactSecond(const char*, StunNode* node, const char* requester,
                                        const char* requesterLanList, const char* rest, int restLength)
{
    if (m_pMSGSock == nullptr || node == nullptr)
        return;
    std::string virtualIP, externalIP, lineID;
    unsigned short externalPort = 0;
    if (StunNode* known = getStunNodebyName(requester)) {
        virtualIP = known->internalIP;
        externalIP = known->externalIP;
        externalPort = known->externalPort;
        lineID = known->peerLineID;
    } else {
        externalIP = hostOf(m_pMSGSock->m_srcAddr);
        externalPort = m_pMSGSock->m_srcAddr.get_port_number();
    }
    MessageBuilder msg("ContactReq", kBodyCapacity);
    msg.addPara(requester);
    msg.addPara(virtualIP);
    msg.addPara(externalIP);
    msg.addPara(portText(externalPort));
    msg.addPara(requesterLanList);
    msg.addPara(lineID);
    addRest(msg, rest, restLength);
    sendReliable(*this, msg, node->externalIP, node->externalPort);
}

void CStunClient::RxContactAck(const char* group, const char* member, const char* requester, const char* answer,
                               const char* memberLanList, const char* rest, int restLength)
{
    if (answer == nullptr)
        return;
    StunNode* node = nodeIn(*this, group, member);
    if (std::string(answer) == "OK") {
        tellStarterPeerInfo(group, member, requester, memberLanList,
                            node != nullptr ? node->peerLineID.c_str() : nullptr, rest, restLength);
        return;
    }
    // The refusal is the requester's to handle, not the contacted member's, who sent this.
    std::string ip;
    unsigned short port = 0;
    if (node != nullptr && requesterEndpoint(*this, requester, ip, port))
        sendIntroduceNak(*this, node->internalIP.c_str(), "Peer refuse", ip, port);
}

// "IntroduceAck" to the requester, about the member: 1 user name; 2 virtual IP;
// 3 external IP; 4 external port; 5 LocalNICIPList; 6 line id; 7-10 the rest of the
// "ContactAck" (its server, CryptParas, version, mapping port).
void CStunClient::tellStarterPeerInfo(const char* group, const char* member, const char* requester,
                                      const char* memberLanList, const char* memberLineID, const char* rest,
                                      int restLength)
{
    if (m_pMSGSock == nullptr)
        return;
    StunNode* node = nodeIn(*this, group, member);
    if (node == nullptr || node->status != CAN_BE_REACHED)
        return;
    std::string ip;
    unsigned short port = 0;
    if (!requesterEndpoint(*this, requester, ip, port))
        return;
    MessageBuilder msg("IntroduceAck", kBodyCapacity);
    msg.addPara(member);
    msg.addPara(node->internalIP);
    msg.addPara(node->externalIP);
    msg.addPara(portText(node->externalPort));
    msg.addPara(memberLanList);
    msg.addPara(memberLineID);
    addRest(msg, rest, restLength);
    sendReliable(*this, msg, ip, port);
}

// "DataMsg" passed on: ""; the own user name; "" (the next member delivers it); the data
// packet as received.
void CStunClient::RxDataMsg(const char* group, const char* sender, const char* dstVirtualIP, const char* data,
                            int dataLength)
{
    if (group == nullptr)
        group = "";
    if (dstVirtualIP == nullptr)
        dstVirtualIP = "";
    printf("This is in RxDataMsg: GroupName:%s, IntIP:%s", group, dstVirtualIP);
    if (m_pMSGSock == nullptr || sender == nullptr)
        return;
    StunNode* from = nodeIn(*this, group, sender);
    if (from != nullptr) {
        printf("In RxDataMsg return at pTmpStunNode==NULL");
        ReplenishLifeValue(*from);
    }
    if (dstVirtualIP[0] != '\0') {
        // Only a member the introducer knows has its packets passed on.
        if (from == nullptr)
            return;
        std::string dst(dstVirtualIP);
        StunNode* node = FrameDestinationNode(dst);
        if (node == nullptr) {
            printf("In RxDataMsg findDstIPInStunNodeMap(dstIntIP)==NULL");
            return;
        }
        if (node->status != CAN_BE_REACHED) {
            printf("In RxDataMsg pTmpStunNode->status!=CAN_BE_REACHED");
            return;
        }
        CClientConfigFile* cfg = GetConfigFile();
        MessageBuilder msg("DataMsg", kBodyCapacity);
        msg.addPara("");
        msg.addPara(cfg != nullptr ? cfg->getUserName() : "");
        msg.addPara("");
        addRest(msg, data, dataLength);
        printf("\nNow forward data to peer IP:%s Port:%u\n", node->externalIP.c_str(),
               static_cast<unsigned>(node->externalPort));
        m_pMSGSock->SendMessage(msg.getMessageString(), PKT_UNRELIABLE, node->externalIP.c_str(), node->externalPort,
                                MAX_SEND_TIMES, nullptr);
        return;
    }
    printf("In RxDataMsg peerInterIp==0");
    CBiDirectionBuffer* packet = DataPlane::UnwrapRelay(data, dataLength);
    if (packet == nullptr) {
        printf("In RxDataMsg data too short: %d\n", dataLength);
        return;
    }
    // The packet came through the relaying member: its address is not the sender's.
    ACE_INET_Addr relayer = m_pMSGSock->m_srcAddr;
    CBiDirectionBuffer* frame = DataPacketReceiver::Accept(*this, packet, relayer, true);
    if (frame == nullptr)
        return;
    if (m_pTapEventHandler != nullptr)
        m_pTapEventHandler->write_data_to_tap(frame);
    else
        frame->delete_self();
}
