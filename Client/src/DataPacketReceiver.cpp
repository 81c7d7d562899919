// The data packets that arrive from peers and servers; see DataPacketReceiver.h.
#include "DataPacketReceiver.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CSystemClock.h"
#include "DataPlane.h"
#include "ServerSource.h"
#include "StunNode.h"

#include <ace/INET_Addr.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// What a packet the node's member may have sent teaches his node: his life, and, from a
// packet that came straight from him, where he is and that he is reachable. mayMove: the
// packet may send him to its source (it opened with his key, came from one of his own
// places, or he is not reachable anywhere yet); otherwise a packet from anywhere but where
// he is sent to teaches nothing.
void hearFrom(CStunClient& c, CClientConfigFile* cfg, StunNode& node, const std::string& sender,
              const ACE_INET_Addr& from, bool relayed, bool mayMove)
{
    // A server may relay from any port of its host; what comes from there is never the
    // member's own traffic and teaches its node nothing.
    if (IsConfiguredServerHost(cfg, from) || relayed) {
        c.ReplenishLifeValue(node);
        printf("Received a packet from %s, relayed by my ZR server\n", sender.c_str());
        return;
    }
    const unsigned short port = from.get_port_number();
    const ACE_INET_Addr* known = node.externalEndpoint();
    const bool fromKnown =
        known != nullptr && known->get_ip_address() == from.get_ip_address() && known->get_port_number() == port;
    if (!mayMove && !fromKnown)
        return;
    c.ReplenishLifeValue(node);
    if (node.inSameLan == 0 && node.mappingPort == 0 && !fromKnown) {
        if (c.m_pMSGSock != nullptr)
            c.m_pMSGSock->RemoveBacklogMessageMap(node.externalIP.c_str(), node.externalPort);
        if (known == nullptr || known->get_ip_address() != from.get_ip_address()) {
            // The address as text only when it moves: the packet from the known endpoint,
            // every packet but the first, costs no conversion here.
            char host[INET_ADDRSTRLEN] = "";
            from.get_host_addr(host, sizeof host);
            c.m_routeTables.ExternalAddressOfSomeOneChange(host, node.externalIP);
            node.externalIP = host;
        }
        node.externalPort = port;
    }
    node.change_status(NODE_RX_DIRECT_EVENT);
    node.lastUpdateTime = CSystemClock::now();
}

// Whether the packet came straight from its sender: not through a server or a relay.
bool cameDirectly(CClientConfigFile* cfg, const ACE_INET_Addr& from, bool relayed)
{
    return !relayed && !IsConfiguredServerHost(cfg, from);
}

// An enciphered packet that opened: a repeat of one of the member's recent packets from
// anywhere but where he is sent to is anyone's copy, and is dropped (false). Any other one
// is recorded, and its source becomes his.
bool takeOpened(StunNode& node, unsigned long long fingerprint, const ACE_INET_Addr& from, bool direct)
{
    if (direct) {
        const ACE_INET_Addr* sentTo = node.externalEndpoint();
        if ((sentTo == nullptr || !(*sentTo == from)) && node.IsRecentPacket(fingerprint)) {
            printf("Enciphered packet of %s from elsewhere repeats one of his recent packets: dropped\n",
                   node.userName.c_str());
            return false;
        }
        node.NoteOpenedFrom(from);
    }
    node.NoteRecentPacket(fingerprint);
    return true;
}

// A packet that opened but holds no frame is a member's probe (SendKeyProbe): it has
// taught his node, and nothing is left to write.
CBiDirectionBuffer* frameOf(CBiDirectionBuffer* packet)
{
    if (packet->getDataLen() > 0)
        return packet;
    packet->delete_self();
    return nullptr;
}

// A member with whom this side holds an agreed key enciphers every frame to it: anything
// else in his name is not his, and only what opens with the key is.
bool heardOnlyEnciphered(CClientConfigFile* cfg, const StunNode& node)
{
    return cfg->getEncryptionFlag() != 0 && node.pCryptogram != nullptr && node.pCryptogram->m_bKeyReady;
}

// 0 when the enciphered payload opened with the node's session (the packet then holds the
// frame); otherwise says why it did not and returns non-zero.
int openWithKey(CBiDirectionBuffer& packet, StunNode& node, int plainLength)
{
    const int opened = DataPlane::OpenEnciphered(packet, node.pCryptogram, plainLength);
    if (opened == -2)
        printf("Decrypt failed!!!!!!!!!!!!!!!!\n");
    return opened;
}

}  // namespace

// A data packet from a peer or relayed by a server; its begin index is past the 17-byte
// header. Who sent it is only what it says: a plain data packet carries no proof of its
// sender, so it counts only from a place the member's server gave for him or through a
// server or relay, and a direct one teaches the named member's node the address it came
// from; an enciphered one counts from anywhere once it opened with his key. Where this side
// holds a key with him, only a packet that opens with it counts.
CBiDirectionBuffer* DataPacketReceiver::Accept(CStunClient& c, CBiDirectionBuffer* packet, ACE_INET_Addr& from,
                                               bool relayed)
{
    char host[INET_ADDRSTRLEN] = "";
    from.get_host_addr(host, sizeof host);
    const unsigned short port = from.get_port_number();
    printf("RecvData ip=%s port=%d len=%d\n", host, port, packet ? packet->getDataLen() : 0);
    if (packet == nullptr)
        return nullptr;
    DataPlane::Received fields;
    CClientConfigFile* cfg = c.GetConfigFile();
    if (cfg == nullptr || DataPlane::ReadDataPacket(*packet, fields) != 0) {
        packet->delete_self();
        return nullptr;
    }
    StunNode* node = nullptr;
    if (!fields.sender.empty()) {
        node = c.getStunNodebyName(fields.sender.c_str());
    } else if (packet->getDataLen() >= 12) {
        uint32_t ip;
        memcpy(&ip, packet->getData() + 8, 4);
        std::string text = DataPlane::DottedText(ip);
        printf("This packet is from: %s\n", text.c_str());
        node = c.findDstIPInStunNodeMap(text);
    }
    // A node that only a Hello vouches for is anyone's claim: what comes in its name is
    // taken as from a member without a node until the server has introduced him, or a
    // stranger's Hello and packet would write frames into this side's LAN.
    if (node != nullptr && !c.MaySendFramesTo(*node)) {
        printf("The node of %s is not introduced yet\n", node->userName.c_str());
        node = nullptr;
    }
    if (node != nullptr && heardOnlyEnciphered(cfg, *node)) {
        if (fields.mark != "E") {
            printf("Plain packet in the name of %s, who holds a key with me: dropped\n", node->userName.c_str());
            packet->delete_self();
            return nullptr;
        }
        const unsigned long long fingerprint = StunNode::PacketFingerprint(packet->getData(), packet->getDataLen());
        if (openWithKey(*packet, *node, fields.plainLength) != 0) {
            // Only the member's own endpoint may set the two sides agreeing again: anyone
            // can send garbage in his name, or have a server relay it.
            if (!relayed && !IsConfiguredServerHost(cfg, from) && c.IsMemberSource(*node, from))
                c.NoteUnopenedPacket(*node);
            packet->delete_self();
            return nullptr;
        }
        if (!takeOpened(*node, fingerprint, from, cameDirectly(cfg, from, relayed))) {
            packet->delete_self();
            return nullptr;
        }
        c.NoteOpenedPacket(*node);
        hearFrom(c, cfg, *node, fields.sender, from, relayed, true);
        return frameOf(packet);
    }
    if (node == nullptr) {
        printf(" got a packet from:%s, but stunnode is not in cache!\n", fields.sender.c_str());
        const bool forcedAll = cfg->getForceForwardFlag() == FORCE_FORWARD_ALL;
        if (!forcedAll && !fields.sender.empty())
            c.AskForUnknownSender(fields.sender);
        // With every frame forced through the servers no member ever gets a node, so a
        // plain frame relayed by the own server is taken from any member; from the server's
        // very endpoint only, or any port of its host could write frames under any name.
        if (!(forcedAll && IsFromConfiguredServer(cfg, from) && fields.mark != "E" && packet->getDataLen() > 0)) {
            packet->delete_self();
            return nullptr;
        }
        return packet;
    }
    if (fields.mark == "E") {
        // The member enciphers with a key this side does not hold (a new login forgot it,
        // or the node came from a Hello): the packet cannot be opened, and nothing else
        // would start an agreement while he keeps sending. Until it opens it is anyone's,
        // and teaches his node nothing.
        if (node->pCryptogram == nullptr || !node->pCryptogram->m_bKeyReady)
            c.AskIntroductionForKey(*node);
        const unsigned long long fingerprint = StunNode::PacketFingerprint(packet->getData(), packet->getDataLen());
        if (openWithKey(*packet, *node, fields.plainLength) != 0 ||
            !takeOpened(*node, fingerprint, from, cameDirectly(cfg, from, relayed))) {
            packet->delete_self();
            return nullptr;
        }
        hearFrom(c, cfg, *node, fields.sender, from, relayed, true);
        return frameOf(packet);
    }
    // A plain packet carries no proof of its sender but the way it came: through a server
    // or a member's relay, or from a place the member's server gave for him, and while a
    // key is agreed or being agreed with him only one of his own places.
    const bool direct = cameDirectly(cfg, from, relayed);
    if (direct && !c.MayHearUnprovenFrom(*node, from)) {
        printf("Plain packet in the name of %s from %s:%u, no place his server gave for him: dropped\n",
               node->userName.c_str(), host, static_cast<unsigned>(port));
        packet->delete_self();
        return nullptr;
    }
    // Another port of his host may send frames in his name, but it takes him from none of
    // his places: only his own places move him while he is reachable.
    hearFrom(c, cfg, *node, fields.sender, from, relayed,
             !direct || node->status != CAN_BE_REACHED || c.IsOwnPlace(*node, from));
    return packet;
}
