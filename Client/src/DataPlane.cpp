// The stateless data-plane rules; see DataPlane.h.
#include "DataPlane.h"

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CPacketCodec.h"
#include "DecimalField.h"
#include "StunNode.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// An IPv4 ARP frame: 14 header bytes plus a 28-byte body, ending with the target IP at bytes 38 to
// 41.
const int kArpFrameLen = 42;

// The four network-order bytes at p as a word.
uint32_t word(const char* p)
{
    uint32_t v;
    // memcpy reads at any alignment and no byte swap is done, so the word keeps network order.
    memcpy(&v, p, 4);
    return v;
}

// Compares lengths before and after, so a push_front that adds fewer than n bytes counts as a
// failure.
bool pushedFront(CBiDirectionBuffer& b, const char* data, int n)
{
    const int before = b.getDataLen();
    b.push_front(data, n);
    return b.getDataLen() == before + n;
}
}  // namespace

std::string DataPlane::DottedText(uint32_t ip)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a;
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void DataPlane::VirtualMAC(uint32_t ip, unsigned char mac[6])
{
    mac[0] = 0;
    mac[1] = 0;
    memcpy(mac + 2, &ip, 4);
}

// Returns -1 only when the frame is not an ARP request. A return of 0 covers both an answered
// request (*reply set and handed to the caller) and an ignored one (*reply null).
int DataPlane::AnswerArpRequest(CPacketParser* parser, uint32_t ownIP, CARPPacketBuffer** reply)
{
    *reply = nullptr;
    if (parser == nullptr || parser->getNetworkType() != ETHER_TYPE_ARP ||
        parser->getArpOpType() != ARP_REQUEST)
        return -1;
    printf("Processing arp request!\n");
    // Every field below lies within the 42 bytes; the getters return null for shorter frames.
    if (!parser->ValidatePacket(kArpFrameLen))
        return 0;
    const char* target = parser->getDstIPAddr();
    const char* sender = parser->getSrcIPAddr();
    const char* senderMac = parser->getSrcMacAddr();
    // A request for the own IP gets no reply here; any other address is answered, so this side
    // replies for every address on the virtual network.
    if (target == nullptr || sender == nullptr || senderMac == nullptr || word(target) == ownIP)
        return 0;
    parser->printMacAddr();
    parser->printIPAddr();
    CARPPacketBuffer* arp = new CARPPacketBuffer();
    // The reply swaps roles: the asker becomes the destination, and the requested IP is claimed as
    // source with a MAC derived from that IP.
    arp->setArpType(ARP_REPLY);
    arp->setDstIPAddr(sender);
    arp->setDstMacAddr(senderMac);
    arp->setSrcIPAddr(target);
    MAC_Addr mac;
    VirtualMAC(word(target), mac.addr);
    arp->setSrcMacAddr(mac);
    *reply = arp;
    return 0;
}

// True when the frame's last HEARTBEAT_MARKER_LEN bytes equal the marker; a shorter frame never
// matches.
bool DataPlane::IsHeartBeatMarker(const CBiDirectionBuffer& frame)
{
    const int n = frame.getDataLen();
    return n >= HEARTBEAT_MARKER_LEN &&
           memcmp(frame.getData() + n - HEARTBEAT_MARKER_LEN, HEARTBEAT_MARKER, HEARTBEAT_MARKER_LEN) == 0;
}

// A peer server counts only when its address is known and its path is verified; the address alone
// is not enough.
bool DataPlane::RelayViaPeerServer(const StunNode& node)
{
    return !node.peerServerAddr.empty() && node.peerSrvPathVerified != 0;
}

// Null, empty and "0" all mean no line was given, so two lines differ only when both are given and
// unequal; "3" and "0" do not differ.
bool DataPlane::LinesDiffer(const char* a, const char* b)
{
    auto given = [](const char* s) { return s != nullptr && s[0] != '\0' && strcmp(s, "0") != 0; };
    return given(a) && given(b) && strcmp(a, b) != 0;
}

RouteDecision DataPlane::DecideRoute(const RouteInput& in)
{
    RouteDecision d = {WAY_DROP, false, false};
    const StunNode* node = in.node;
    // With forwarding forced, a non-classmate is dropped, and FORCE_FORWARD_UNREACHED still goes
    // direct to a reachable node. Everything else goes through a server and is marked forced.
    if (in.forceForward != FORCE_FORWARD_NONE) {
        if (!in.classmate)
            return d;
        if (in.forceForward == FORCE_FORWARD_UNREACHED && node != nullptr) {
            printf("rovak StunNode Status[%d]\n", node->status);
            if (node->status == CAN_BE_REACHED) {
                printf("Send packet to peer directly222\n");
                d.way = WAY_DIRECT;
                return d;
            }
        }
        if (in.forceForward == FORCE_FORWARD_UNREACHED && node == nullptr)
            d.askIntroduction = true;
        printf("Force Server Forward this packet2222!\n");
        d.forced = true;
        d.way = (node != nullptr && RelayViaPeerServer(*node)) ? WAY_PEER_SERVER : WAY_MY_SERVER;
        return d;
    }
    // For an unknown destination, a classmate's packet asks for an introduction and goes through
    // the own server only above feature level 1; otherwise it is dropped.
    if (node == nullptr) {
        if (!in.classmate)
            return d;
        d.askIntroduction = true;
        if (in.featureLevel > 1)
            d.way = WAY_MY_SERVER;
        return d;
    }
    printf("The destination exists in local cache!\n");
    const bool reachable = node->status == CAN_BE_REACHED;
    // Above level 2 a stored path ID decides. A direct path to an unreachable node, or an unknown
    // ID, falls through to the rules below.
    if (in.featureLevel > 2 && !node->pathID.empty()) {
        if (node->pathID == PATH_ID_DIRECT && reachable) {
            printf("Send packet to peer directly\n");
            d.way = WAY_DIRECT;
            return d;
        }
        if (node->pathID == PATH_ID_MY_SERVER) {
            printf("Send packet to my server\n");
            d.way = WAY_MY_SERVER;
            return d;
        }
        if (node->pathID == PATH_ID_PEER_SERVER) {
            printf("Send packet to peer's server\n");
            d.way = WAY_PEER_SERVER;
            return d;
        }
        if (node->pathID != PATH_ID_DIRECT)
            printf("Warning pathID: %s, StunnodeStatus: %d\n", node->pathID.c_str(), node->status);
    }
    // Above level 1, an unreachable node or one on another line goes through a server, the peer's
    // when its path is verified; peer line "2" against own "1" relays even when the node is
    // reachable.
    if (in.featureLevel > 1 && (!reachable || LinesDiffer(node->peerLineID.c_str(), in.ownLineID))) {
        if (RelayViaPeerServer(*node)) {
            printf("The status of this user is not CAN_BE_REACHED! Send to peer's server\n");
            d.way = WAY_PEER_SERVER;
        } else {
            printf("The status of this user is not CAN_BE_REACHED!\n");
            d.way = WAY_MY_SERVER;
        }
        return d;
    }
    // At level 1 and below the only way is direct, so an unreachable node's packet stays WAY_DROP.
    if (reachable) {
        printf("The status of this user is CAN_BE_REACHED, send data to it directly!\n");
        d.way = WAY_DIRECT;
    }
    return d;
}

// Returns len*8 plus rateBuffer minus maxRate times the elapsed milliseconds, with the drain
// capped at one hour (3600000 ms) of maxRate. For maxRate 100, 20 ms, len 1000 and rateBuffer 0:
// 8000 - 2000 = 6000.
long long DataPlane::SendingRateLevel(int maxRate, int rateBuffer, const ACE_Time_Value& elapsed, int len,
                                      float* elapsedMs)
{
    // usec is cut to whole milliseconds before the conversion, so 1999 microseconds count as 1 ms.
    const float ms = static_cast<float>(elapsed.sec()) * 1000.0f + static_cast<float>(elapsed.usec() / 1000);
    if (elapsedMs != nullptr)
        *elapsedMs = ms;
    const long long cap = static_cast<long long>(maxRate) * 3600000LL;
    const float drainF = static_cast<float>(maxRate) * ms;
    // Any drain that fails the test falls back to the cap, the full hour's allowance.
    long long drain = cap;
    // The float is tested before it becomes an integer: a negative, huge or NaN value
    // would make the conversion undefined.
    if (std::isfinite(drainF) && drainF >= 0.0f && drainF <= static_cast<float>(cap)) {
        drain = static_cast<long long>(drainF);
        if (drain > cap)
            drain = cap;
    }
    return static_cast<long long>(len) * 8 - drain + rateBuffer;
}

// The layout is sender;mark;plainLength;payload;NUL. On success the sender and mark are copied out
// and the window is narrowed to the payload.
int DataPlane::ReadDataPacket(CBiDirectionBuffer& packet, Received& out)
{
    const int len = packet.getDataLen();
    // The smallest packet: three empty fields, the payload's closing ";" and the NUL.
    if (len < 5)
        return -1;
    char* data = packet.getData();
    char* end = data + len;
    if (end[-1] != '\0' || end[-2] != ';')
        return -1;
    // The three fields are plain text up to their ";". They are read without unescaping:
    // the sender's prefix is built unescaped, and the payload behind them is raw bytes.
    char* fields[3];
    char* p = data;
    for (int i = 0; i < 3; ++i) {
        char* sep = static_cast<char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        // A NUL inside a field would cut its std::string short, so such a field fails the read.
        if (sep == nullptr || memchr(p, '\0', static_cast<size_t>(sep - p)) != nullptr)
            return -1;
        *sep = '\0';
        fields[i] = p;
        p = sep + 1;
    }
    // The payload runs from p up to the closing ";" and NUL, which must both lie behind it.
    if (end - p < 2)
        return -1;
    out.sender = fields[0];
    out.mark = fields[1];
    out.plainLength = DecimalFieldInt(fields[2]);
    // For "a;E;3;xyz;" plus a NUL (11 bytes), p is 6 bytes in; the begin moves 6 and the end back
    // 2, leaving "xyz".
    packet.push_begin_index(static_cast<int>(p - data));
    packet.push_end_index(-2);
    return 0;
}

// Returns -1 when the payload cannot be deciphered (no ready key, empty, not whole 8-byte blocks,
// or DecryptMsg fails) and -2 when the indicator does not match.
int DataPlane::OpenEnciphered(CBiDirectionBuffer& payload, CCryptogram* session, int plainLength)
{
    const int n = payload.getDataLen();
    if (session == nullptr || !session->m_bKeyReady || n == 0 || n % 8 != 0 || session->DecryptMsg(payload) != 0)
        return -1;
    if (!session->CompareIndicator(payload.getData()))
        return -2;
    // Skips the 2 indicator bytes, then trims padding to plainLength if it fits; 24 bytes leave
    // 22, and plainLength 17 cuts 5 from the end. A length out of range keeps the padding.
    payload.push_begin_index(2);
    const int left = payload.getDataLen();
    if (plainLength >= 0 && plainLength <= left)
        payload.push_end_index(plainLength - left);
    return 0;
}

// The packet must end in a NUL. relayPrefix, dst and ";" go in front, then that trailing NUL is
// cut off.
int DataPlane::WrapRelay(CBiDirectionBuffer& packet, const char* relayPrefix, const std::string& dst)
{
    const int len = packet.getDataLen();
    if (relayPrefix == nullptr || len < 1 || packet.getData()[len - 1] != '\0')
        return -1;
    std::string head = std::string(relayPrefix) + dst + ";";
    if (!pushedFront(packet, head.data(), static_cast<int>(head.size())))
        return -1;
    packet.push_end_index(-1);
    return 0;
}

// Copies all but the last two bytes, appends ";" and a NUL, then skips the header. For a header
// plus 12 bytes, the window is 12 bytes.
CBiDirectionBuffer* DataPlane::UnwrapRelay(const char* data, int dataLength)
{
    if (data == nullptr || dataLength < STUN_HEADER_LEN + 2)
        return nullptr;
    const int content = dataLength - 2;
    CBiDirectionBuffer* packet = new CBiDirectionBuffer(data, content);
    // The body's closing ";" is the packet's own, and the NUL was the body's: both go back,
    // or the packet would lose two bytes of its frame to the receiver's cut.
    const char tail[2] = {';', '\0'};
    if (packet->getDataLen() == content)
        packet->push_back(tail, 2);
    if (packet->getDataLen() != content + 2 || packet->push_begin_index(STUN_HEADER_LEN) != 0) {
        packet->delete_self();
        return nullptr;
    }
    return packet;
}

int DataPlane::IsPrivateIP(const char* ip)
{
    if (ip == nullptr || ip[0] == '\0')
        return 0;
    if (strcmp(ip, "127.0.0.1") == 0)
        return 1;
    in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1)
        return 0;
    const uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 10)
        return 1;
    if ((h >> 20) == ((172u << 4) | 1u))  // 172.16.0.0 to 172.31.255.255
        return 1;
    if ((h >> 16) == ((192u << 8) | 168u))
        return 1;
    if ((h >> 16) == ((169u << 8) | 254u))
        return 1;
    return 0;
}
