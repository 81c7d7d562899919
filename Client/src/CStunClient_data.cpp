// The client's data plane: frames read from the virtual interface (proxy ARP answers and the
// routing of every other frame to a peer, directly or through a server), the data packets
// and their relay with its sending-rate limit, and the data packets that arrive from peers.
// The rules that need no client state are in DataPlane.cpp.
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CPacketCodec.h"
#include "CSystemClock.h"
#include "CTapEventHandler.h"
#include "DataPacket.h"
#include "DataPacketReceiver.h"
#include "DataPlane.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <ace/Guard_T.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Hands a buffer to the device writer, which frees it; without a device it is freed here.
void writeToDevice(CTapEventHandler* tap, CBiDirectionBuffer* buffer)
{
    if (tap != nullptr)
        tap->write_data_to_tap(buffer);
    else
        buffer->delete_self();
}

}  // namespace

CStunClient::CIP2UserNameMap::CIP2UserNameMap() {}

void CStunClient::CIP2UserNameMap::Init(CClientConfigFile* cfg)
{
    if (cfg == nullptr)
        return;
    RelayDataPrefix = std::string("DataMsg;") + cfg->getGroupName() + ";" + cfg->getUserName() + ";";
    DirectDataPrefix = DataPacket::Prefix(cfg->getUserName());
}

void CStunClient::GetDataFromTapDevice(CBiDirectionBuffer* frame)
{
    // Frames are dropped until the virtual address is valid, since both the ARP answer and the
    // subnet test in the routing need it.
    if (frame == nullptr || !m_VirtualIPAndNetmask.isIPValid())
        return;
    CPacketParser parser(frame);
    // A zero result from the ARP step ends the frame's handling here; any other result passes the
    // same parsed frame on to the unicast routing.
    if (ProcessArpReqPacket(&parser) != 0)
        ProcessUniCastPkt(&parser, frame);
}

int CStunClient::ProcessArpReqPacket(CPacketParser* parser)
{
    CARPPacketBuffer* reply = nullptr;
    const int result = DataPlane::AnswerArpRequest(parser, m_VirtualIPAndNetmask.getIPAddr_U32(), &reply);
    // A reply is written whenever the ARP step made one, whatever its result; the device writer
    // then owns the reply buffer.
    if (reply != nullptr)
        writeToDevice(m_pTapEventHandler, reply);
    return result;
}

int CStunClient::ProcessUniCastPkt(CPacketParser* parser, CBiDirectionBuffer* frame)
{
    if (parser == nullptr || frame == nullptr || m_pMSGSock == nullptr)
        return -1;
    const char* dstMac = parser->getDstMacAddr();
    if (dstMac == nullptr)
        return -1;
    uint32_t dst;
    memcpy(&dst, dstMac + 2, 4);
    if (dst == 0xFFFFFFFFu)
        return -1;
    // An empty white list lets every destination through; once it has entries, only those
    // addresses are routed.
    if (!m_whiteList.empty() && FindInWhileList(dst) == 0)
        return -1;
    std::string dstText = DataPlane::DottedText(dst);
    const int len = frame->getDataLen();
    if (len >= HEARTBEAT_MARKER_LEN) {
        // No frame bytes in the log: they are the users' traffic, in clear even when the
        // frame is to be enciphered.
        printf("Find \n");
        // Heartbeat marker frames are consumed here with result 0 and never reach a peer.
        if (DataPlane::IsHeartBeatMarker(*frame)) {
            printf("Find PeltoVirtualNetWorkHeartBeat \n");
            return 0;
        }
    }
    const uint32_t mask = m_VirtualIPAndNetmask.getNetMask_U32();
    if ((m_VirtualIPAndNetmask.getIPAddr_U32() & mask) != (dst & mask)) {
        printf("The dst IP %s is not in the same network with me\n", dstText.c_str());
        return -1;
    }
    StunNode* node = FrameDestinationNode(dstText);
    CClientConfigFile* cfg = GetConfigFile();
    const int mode = cfg != nullptr ? cfg->getForceForwardFlag() : FORCE_FORWARD_NONE;
    // An empty member map counts every address as a classmate.
    const bool classmate = m_groupMemberMap.empty() || m_groupMemberMap.count(dstText) != 0;
    // Without a node, without forcing and outside the group, the frame is dropped quietly and no
    // introduction is asked.
    if (node == nullptr && mode == FORCE_FORWARD_NONE && !classmate) {
        printf("ip=%s is not my classmate\n", dstText.c_str());
        return 0;
    }
    if (node == nullptr && mode == FORCE_FORWARD_NONE)
        printf("ip=%s does not exist in local cache!\n", dstText.c_str());
    RouteInput in = {mode, m_ServerFeatureLevel, node, classmate, m_ISPIdentityCode.c_str()};
    const RouteDecision way = DataPlane::DecideRoute(in);

    // On the forced path ForceServerForward builds the packet header itself, so the build below is
    // skipped.
    if (way.forced) {
        if (way.askIntroduction)
            AskServerIntroductPeer(dstText, 0, nullptr);
        if (node != nullptr)
            ForceServerForward(*frame, dstText, node);
        else
            ForceServerForward(*frame, dstText);
        return 0;
    }
    // Without a way out the frame is left as it was read; otherwise it becomes a packet here.
    if (way.way != WAY_DROP && BuildDataPacketHdr(*frame, node) != 0) {
        if (way.askIntroduction)
            AskServerIntroductPeer(dstText, 0, nullptr);
        return 0;
    }
    switch (way.way) {
    case WAY_DIRECT:
        // A direct send needs the node's external endpoint; without it nothing is sent.
        if (const ACE_INET_Addr* to = node->externalEndpoint())
            m_pMSGSock->SendDataPkt(*frame, *to, 1);
        break;
    case WAY_MY_SERVER:
        LetServerForward(*frame, dstText);
        break;
    case WAY_PEER_SERVER:
        LetServerForward(*frame, dstText, node->peerServerAddr);
        break;
    case WAY_DROP:
        break;
    }
    // The introduction is asked after the frame has left by the chosen way, so this frame is not
    // held back by it.
    if (way.askIntroduction)
        AskServerIntroductPeer(dstText, 0, nullptr);
    return 0;
}

StunNode* CStunClient::FrameDestinationNode(std::string& ip)
{
    StunNode* node = findDstIPInStunNodeMap(ip);
    // A known node that may not be sent frames yet is reported as absent, so callers treat it like
    // an unknown destination.
    if (node == nullptr || MaySendFramesTo(*node))
        return node;
    printf("ip=%s: the node of %s is not introduced yet\n", ip.c_str(), node->userName.c_str());
    return nullptr;
}

int CStunClient::AddToWhiteList(unsigned int ip)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    m_whiteList.insert(ip);
    return 1;
}

int CStunClient::DeleteFromWhiteList(unsigned int ip)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    m_whiteList.erase(ip);
    return 1;
}

int CStunClient::FindInWhileList(unsigned int ip) { return m_whiteList.count(ip) != 0 ? 1 : 0; }

int CStunClient::SetUserWhiteList(char*) { return 0; }

void CStunClient::SetGroupAllMemInfo(std::map<std::string, std::string>& members)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    // Assigning the map to itself is skipped.
    if (&members != &m_groupMemberMap)
        m_groupMemberMap = members;
}

int CStunClient::GetAllMemNum(std::map<std::string, std::string>* out)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    // The size is returned even when no copy is asked for.
    if (out != nullptr && out != &m_groupMemberMap)
        *out = m_groupMemberMap;
    return static_cast<int>(m_groupMemberMap.size());
}

int CStunClient::ProcessIPPacket(CPacketParser* parser, CBiDirectionBuffer* frame)
{
    // Validating 34 bytes covers the 14-byte Ethernet header and a 20-byte IPv4 header; the
    // destination address at offset 30 is IPv4 offset 16.
    if (parser == nullptr || frame == nullptr || parser->getNetworkType() != ETHER_TYPE_IPV4 ||
        !parser->ValidatePacket(34))
        return -1;
    uint32_t dstIP;
    memcpy(&dstIP, frame->getData() + 30, 4);
    std::string dst = DataPlane::DottedText(dstIP);
    StunNode* node = FrameDestinationNode(dst);
    CClientConfigFile* cfg = GetConfigFile();
    if (node != nullptr && m_pMSGSock != nullptr && cfg != nullptr) {
        const ACE_INET_Addr* to = node->externalEndpoint();
        if (to != nullptr && m_pMSGSock->BuildDataPacket(*frame, cfg->getUserName(), node) == 0)
            m_pMSGSock->SendDataPkt(*frame, *to, 1);
    } else if (node == nullptr && cfg != nullptr && cfg->getForceForwardFlag() != FORCE_FORWARD_ALL) {
        AskServerIntroductPeer(dst, 0, nullptr);
    }
    return 0;
}

void CStunClient::SendIPPacket(CBiDirectionBuffer* packet, unsigned int dst)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    // The lock is held for the whole call, including the routing at the end.
    if (packet == nullptr || dst == 0 || !m_VirtualIPAndNetmask.isIPValid())
        return;
    // Opens 14 bytes in front of the IP packet for an Ethernet header; if there is no room, the
    // packet is not sent.
    if (packet->push_begin_index(-14) != 0)
        return;
    CPacketParser parser(packet);
    if (!parser.isValidIPPacket())
        return;
    unsigned char* p = reinterpret_cast<unsigned char*>(packet->getData());
    const uint32_t own = m_VirtualIPAndNetmask.getIPAddr_U32();
    // The IPv4 source (frame offset 26 = 14 + 12) is replaced with the own virtual address.
    memcpy(p + 26, &own, 4);
    memset(p, 0, 14);
    // The destination and source MACs carry the IPv4 addresses in bytes 2 to 5, the layout
    // ProcessUniCastPkt reads back, with EtherType 0x0800 for IPv4.
    memcpy(p + 2, &dst, 4);
    memcpy(p + 8, &own, 4);
    p[12] = 0x08;
    p[13] = 0x00;
    // IHL counts 32-bit words: 0x45 gives 20 bytes. At most 60 bytes, which fits the 30 words
    // below.
    const int headerLen = (p[14] & 0x0F) * 4;
    if (14 + headerLen > packet->getDataLen())
        return;
    // The checksum field must be zero while the header sum is taken, because the sum covers the
    // whole header.
    p[24] = 0;
    p[25] = 0;
    // The checksum reads whole words: the header is copied to aligned storage first.
    unsigned short words[30];
    memcpy(words, p + 14, static_cast<size_t>(headerLen));
    const unsigned short check = csum(words, headerLen / 2);
    memcpy(p + 24, &check, 2);
    // The rebuilt frame then follows the same routing as a frame read from the device.
    ProcessUniCastPkt(&parser, packet);
}

// The data packet's format is written down in DataPacket.h.
int CStunClient::BuildDataPacketHdr(CBiDirectionBuffer& frame, StunNode* node)
{
    CClientConfigFile* cfg = GetConfigFile();
    // The prefix stays empty until Init has run with a configuration, so every build fails before
    // that.
    if (m_IP2UserNameMap.DirectDataPrefix.empty())
        return -1;
    CCryptogram* session = nullptr;
    // A session is used only when encryption is configured and the node's key is ready; otherwise
    // Build gets a null session.
    if (cfg != nullptr && cfg->getEncryptionFlag() != 0 && node != nullptr && node->pCryptogram != nullptr &&
        node->pCryptogram->m_bKeyReady)
        session = node->pCryptogram;
    return DataPacket::Build(frame, m_IP2UserNameMap.DirectDataPrefix.c_str(), session);
}

namespace {

// The lines the two relay forms print; they differ by a letter or a blank, and peers'
// operators grep for them as they are.
struct RelayLines {
    const char* allowed;
    const char* bucket;
    const char* passed;
};
const RelayLines kOwnServerLines = {"Tchange_status(RX_DATA_FROM_TAP) == SUCCESS \n",
                                    "Tchange_status CStunClient::LetServerForward RateBuffer1 [%d]\n",
                                    "CheckSendingRate(now, DataBuf.getDataLen(), &SendingRateUpdate) == TRUE \n"};
const RelayLines kGivenServerLines = {"change_status(RX_DATA_FROM_TAP) == SUCCESS\n",
                                      "change_status CStunClient::LetServerForward RateBuffer1 [%d]\n",
                                      "CheckSendingRate(now, DataBuf.getDataLen(), &SendingRateUpdate) == TRUE\n"};

// One relay: the online and rate checks, the "DataMsg" wrapper, the send to the own server
// (server null) or the given one (none for an empty text), and the bucket's new level.
void relay(CStunClient& c, CBiDirectionBuffer& packet, std::string& dst, const RelayLines& lines,
           std::string* server)
{
    // A refused status change ends the relay before any rate accounting.
    if (c.change_status(RX_DATA_FROM_TAP, 0) != 0)
        return;
    printf("%s", lines.allowed);
    ACE_Time_Value now = CSystemClock::now();
    printf(lines.bucket, c.m_RateBuffer);
    int update = 0;
    // A frame over the rate is dropped, and neither the bucket nor the time mark changes.
    if (c.CheckSendingRate(now, packet.getDataLen(), &update) == 0)
        return;
    printf("%s", lines.passed);
    printf("Let Server Forward packet for %s\n", dst.c_str());
    // The wrapper puts RelayDataPrefix ("DataMsg;group;user;") and the destination in front of the
    // data packet.
    if (DataPlane::WrapRelay(packet, c.m_IP2UserNameMap.RelayDataPrefix.c_str(), dst) != 0)
        return;
    if (server == nullptr) {
        c.SendMessageToStunServer(packet, PKT_UNRELIABLE, false);
    } else if (server->empty()) {
        // A peer's server that is not known is no way out: the send's fallback to the own
        // server is for the path and upkeep messages, not for relayed frames.
        printf("Dst Server Info is empty\n");
    } else {
        c.SendMessageToStunServer(packet, PKT_UNRELIABLE, *server);
        printf("SendMessageToStunServer\n");
    }
    // The bucket and time mark are updated even when no server was known and nothing was sent. The
    // bucket is clamped to RATE_BUFFER_CEILING.
    c.m_RateBuffer = update < RATE_BUFFER_CEILING ? update : RATE_BUFFER_CEILING;
    c.m_lastRateTime = now;
}

}  // namespace

void CStunClient::LetServerForward(CBiDirectionBuffer& packet, std::string& dst)
{
    relay(*this, packet, dst, kOwnServerLines, nullptr);
}

void CStunClient::LetServerForward(CBiDirectionBuffer& packet, std::string& dst, std::string& server)
{
    printf("Now in CStunClient::LetServerForward\n");
    relay(*this, packet, dst, kGivenServerLines, &server);
}

void CStunClient::ForceServerForward(CBiDirectionBuffer& frame, std::string& dst, StunNode* node)
{
    // The header is built here, before the relay, which adds the "DataMsg" wrapper around it;
    // without a node nothing is sent.
    if (node == nullptr || BuildDataPacketHdr(frame, node) != 0)
        return;
    if (DataPlane::RelayViaPeerServer(*node))
        LetServerForward(frame, dst, node->peerServerAddr);
    else
        LetServerForward(frame, dst);
}

void CStunClient::ForceServerForward(CBiDirectionBuffer& frame, std::string& dst)
{
    // This checks the status before the header is built, so a refused change leaves the frame
    // unchanged.
    if (change_status(RX_DATA_FROM_TAP, 0) != 0)
        return;
    if (BuildDataPacketHdr(frame, nullptr) != 0)
        return;
    LetServerForward(frame, dst);
}

int CStunClient::CheckSendingRate(ACE_Time_Value& now, int len, int* update)
{
    printf("CheckSendingRate MaxPktRate[%d]\n", m_MaxPktRate);
    // A rate of zero or less means no limit; update is left as the caller set it, so relay resets
    // the bucket to 0.
    if (m_MaxPktRate <= 0)
        return 1;
    float ms = 0;
    const long long level =
        DataPlane::SendingRateLevel(m_MaxPktRate, m_RateBuffer, now - m_lastRateTime, len, &ms);
    printf("CheckSendingRate RateBuffer [%d]\n", m_RateBuffer);
    // A level above the ceiling refuses the packet; a negative level is stored as 0.
    if (level > RATE_BUFFER_CEILING) {
        printf("Inter PKT Duration: %f TMP: %lld Return False\n", ms, level);
        return 0;
    }
    printf("Inter PKT Duration: %f TMP: %lld Return True\n", ms, level);
    if (update != nullptr)
        *update = level < 0 ? 0 : static_cast<int>(level);
    return 1;
}

void CStunClient::SendKeyProbe(StunNode& node)
{
    CClientConfigFile* cfg = GetConfigFile();
    const ACE_INET_Addr* to = node.externalEndpoint();
    // The probe is sent only to a node not yet reachable, with encryption on, not all traffic
    // forced through a server, and a ready key that frames may use.
    if (cfg == nullptr || m_pMSGSock == nullptr || to == nullptr || node.status == CAN_BE_REACHED ||
        cfg->getEncryptionFlag() == 0 ||
        cfg->getForceForwardFlag() == FORCE_FORWARD_ALL || node.pCryptogram == nullptr ||
        !node.pCryptogram->m_bKeyReady || !MaySendFramesTo(node))
        return;
    CBiDirectionBuffer probe(64);
    if (BuildDataPacketHdr(probe, &node) != 0)
        return;
    printf("Enciphered probe to %s at %s:%u\n", node.userName.c_str(), node.externalIP.c_str(),
           static_cast<unsigned>(node.externalPort));
    // The probe goes straight to the node's external endpoint, not through a server.
    m_pMSGSock->SendDataPkt(probe, *to, 1);
}

void CStunClient::RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr& from)
{
    // Accept hands back the frame to write, or null when nothing goes to the device.
    CBiDirectionBuffer* frame = DataPacketReceiver::Accept(*this, packet, from);
    if (frame != nullptr)
        writeToDevice(m_pTapEventHandler, frame);
}
