// Ethernet/ARP/IPv4 field readers, address values and the ARP packet template.
#include "CPacketCodec.h"

#include <ace/OS_NS_arpa_inet.h>

#include <cstdio>
#include <cstring>

namespace {
// The IPv4 offsets assume the IPv4 header follows the 14-byte Ethernet header directly. The ARP
// offsets count from the same frame start, with the ARP body at 14.
const int kEtherHdrLen = 14;
const int kMinIPFrameLen = 34;  // Ethernet header plus a minimal IPv4 header
const int kArpPacketLen = 42;

const int kOffDstMac = 0;
const int kOffSrcMac = 6;
const int kOffEtherType = 12;
const int kOffIPVersion = 14;
const int kOffIPProtocol = 23;
const int kOffIPSrc = 26;
const int kOffIPDst = 30;
const int kOffArpHwType = 14;
const int kOffArpProtoType = 16;
const int kOffArpHwLen = 18;
const int kOffArpProtoLen = 19;
const int kOffArpOp = 20;
const int kOffArpSenderMac = 22;
const int kOffArpSenderIP = 28;
const int kOffArpTargetMac = 32;
const int kOffArpTargetIP = 38;

const int kMacLen = 6;
const int kIPLen = 4;

// Reads big-endian, so bytes 0x08 0x06 give 0x0806.
unsigned short be16(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }

// Length of text, looking at no more than max bytes.
size_t boundedLen(const char* text, size_t max)
{
    // Stops at max even when no NUL comes, so raw byte fields are never over-read.
    size_t n = 0;
    while (n < max && text[n] != '\0')
        ++n;
    return n;
}

void printMac(const char* mac)
{
    // Prints six bytes as upper-case hex separated by colons. A null address prints nothing.
    if (mac == nullptr)
        return;
    const unsigned char* m = reinterpret_cast<const unsigned char*>(mac);
    printf("%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
}
}  // namespace

// The default address is all zero bytes.
MAC_Addr::MAC_Addr() { memset(addr, 0, sizeof(addr)); }

// Accepts either a colon text or six raw bytes. A null source leaves the address zero.
MAC_Addr::MAC_Addr(const char* src)
{
    memset(addr, 0, sizeof(addr));
    if (src == nullptr)
        return;
    // Six raw bytes may hold no NUL at all: only once the first three say it is a colon text
    // is anything further read, and then no further than its NUL.
    if (src[0] != '\0' && src[1] != '\0' && src[2] == ':') {
        const size_t kColonTextLen = 17;  // "xx:xx:xx:xx:xx:xx"
        size_t len = boundedLen(src, kColonTextLen);
        for (size_t i = 0; i < sizeof(addr); ++i) {
            // Pair i sits at positions 3i and 3i+1. Characters beyond a short text read as NUL and
            // give 0, so "aa:bb:cc" becomes aa bb cc 00 00 00.
            size_t at = 3 * i;
            char hi = at < len ? src[at] : '\0';
            char lo = at + 1 < len ? src[at + 1] : '\0';
            char pair[2] = {hi, lo};
            addr[i] = hexStr_u8(pair);
        }
        return;
    }
    // Anything not shaped like a colon text is taken as six raw bytes.
    memcpy(addr, src, sizeof(addr));
}

unsigned char MAC_Addr::hexChar_u8(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    // Any character that is not a hex digit counts as 0.
    return 0;
}

unsigned char MAC_Addr::hexStr_u8(const char* p)
{
    return static_cast<unsigned char>(hexChar_u8(p[0]) * 16 + hexChar_u8(p[1]));
}

// A dot at index 1 to 3 marks a dotted text, which inet_addr parses into network byte order. Every
// dotted quad has one there. Anything else is copied as four raw bytes.
IP_Addr::IP_Addr(const char* src) : addr(0)
{
    if (src == nullptr)
        return;
    size_t len = boundedLen(src, sizeof(addr));
    for (size_t i = 1; i < len; ++i) {
        if (src[i] == '.') {
            addr = static_cast<uint32_t>(ACE_OS::inet_addr(src));
            return;
        }
    }
    memcpy(&addr, src, sizeof(addr));
}

// Each header pointer is set only when the frame is long enough for it. Otherwise it stays null.
CPacketParser::CPacketParser(CBiDirectionBuffer* frame) : m_pFrame(frame), m_pEtherHdr(nullptr), m_pIPHdr(nullptr)
{
    if (ValidatePacket(kEtherHdrLen))
        m_pEtherHdr = m_pFrame->getData();
    if (ValidatePacket(kMinIPFrameLen))
        m_pIPHdr = m_pFrame->getData() + kEtherHdrLen;
}

// A null frame counts as too short.
int CPacketParser::ValidatePacket(int n) const
{
    return (m_pFrame != nullptr && m_pFrame->getDataLen() >= n) ? 1 : 0;
}

// Returns the frame start only when n bytes are present, so callers index with absolute offsets.
// Otherwise it returns null.
const unsigned char* CPacketParser::bytesIfAtLeast(int n) const
{
    if (!ValidatePacket(n))
        return nullptr;
    return reinterpret_cast<const unsigned char*>(m_pFrame->getData());
}

unsigned short CPacketParser::getNetworkType() const
{
    const unsigned char* p = bytesIfAtLeast(kOffEtherType + 2);
    return p ? be16(p + kOffEtherType) : 0;
}

unsigned char CPacketParser::getTransportType() const
{
    const unsigned char* p = bytesIfAtLeast(kOffIPProtocol + 1);
    return p ? p[kOffIPProtocol] : 0;
}

// Requires version 4 and a header length of at least 5 words, the 20-byte minimum.
int CPacketParser::isValidIPPacket() const
{
    const unsigned char* p = bytesIfAtLeast(kMinIPFrameLen);
    if (p == nullptr)
        return 0;
    unsigned char versionAndLen = p[kOffIPVersion];
    return ((versionAndLen >> 4) == 4 && (versionAndLen & 0x0F) >= 5) ? 1 : 0;
}

char* CPacketParser::getDstMacAddr() const
{
    return ValidatePacket(kOffDstMac + kMacLen) ? m_pFrame->getData() + kOffDstMac : nullptr;
}

char* CPacketParser::getSrcMacAddr() const
{
    return ValidatePacket(kOffSrcMac + kMacLen) ? m_pFrame->getData() + kOffSrcMac : nullptr;
}

// The offset is chosen by EtherType. Frames that are neither ARP nor IPv4, or are too short for
// the field, give null.
char* CPacketParser::ipAddrField(int arpOffset, int ipv4Offset) const
{
    int off;
    switch (getNetworkType()) {
    case ETHER_TYPE_ARP: off = arpOffset; break;
    case ETHER_TYPE_IPV4: off = ipv4Offset; break;
    default: return nullptr;
    }
    return ValidatePacket(off + kIPLen) ? m_pFrame->getData() + off : nullptr;
}

char* CPacketParser::getSrcIPAddr() const { return ipAddrField(kOffArpSenderIP, kOffIPSrc); }

char* CPacketParser::getDstIPAddr() const { return ipAddrField(kOffArpTargetIP, kOffIPDst); }

// Only a destination of six 0xFF bytes counts as broadcast. A frame too short for a MAC gives 0.
int CPacketParser::isBroadcastPacket() const
{
    const char* mac = getDstMacAddr();
    if (mac == nullptr)
        return 0;
    for (int i = 0; i < kMacLen; ++i)
        if (static_cast<unsigned char>(mac[i]) != 0xFF)
            return 0;
    return 1;
}

// Reads the ARP opcode position without checking the EtherType, and gives 0 when the frame is too
// short.
unsigned short CPacketParser::getArpOpType() const
{
    const unsigned char* p = bytesIfAtLeast(kOffArpOp + 2);
    return p ? be16(p + kOffArpOp) : 0;
}

void CPacketParser::printSrcMacAddr() const { printMac(getSrcMacAddr()); }

void CPacketParser::printDstMacAddr() const { printMac(getDstMacAddr()); }

void CPacketParser::printSrcIPAddr() const
{
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(getSrcIPAddr());
    if (ip != nullptr)
        printf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

void CPacketParser::printDstIPAddr() const
{
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(getDstIPAddr());
    if (ip != nullptr)
        printf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

void CPacketParser::printMacAddr() const
{
    printSrcMacAddr();
    printf("==>");
    printDstMacAddr();
    printf("\n");
}

void CPacketParser::printIPAddr() const
{
    printSrcIPAddr();
    printf("==>");
    printDstIPAddr();
    printf("\n");
}

// The data length is set to the 42-byte ARP frame within a 2000-byte buffer. If that fails, the
// template stays short and every setter below does nothing. The fixed fields mark EtherType ARP,
// hardware type Ethernet, protocol IPv4, and address lengths of 6 and 4.
CARPPacketBuffer::CARPPacketBuffer() : CBiDirectionBuffer(2000)
{
    if (push_end_index(kArpPacketLen) != 0)
        return;
    unsigned char* p = reinterpret_cast<unsigned char*>(getData());
    p[kOffEtherType] = 0x08;
    p[kOffEtherType + 1] = 0x06;
    p[kOffArpHwType] = 0x00;
    p[kOffArpHwType + 1] = 0x01;
    p[kOffArpProtoType] = 0x08;
    p[kOffArpProtoType + 1] = 0x00;
    p[kOffArpHwLen] = kMacLen;
    p[kOffArpProtoLen] = kIPLen;
}

void CARPPacketBuffer::delete_self() { delete this; }

void CARPPacketBuffer::setArpType(ARP_PKT_TYPE_T t)
{
    if (getDataLen() < kArpPacketLen)
        return;
    unsigned char* p = reinterpret_cast<unsigned char*>(getData());
    // The opcode is big-endian: high byte 0, low byte t.
    p[kOffArpOp] = 0;
    p[kOffArpOp + 1] = static_cast<unsigned char>(t);
}

void CARPPacketBuffer::setDstMacAddr(const char* mac)
{
    if (getDataLen() < kArpPacketLen || mac == nullptr)
        return;
    // The destination MAC goes into both the Ethernet header and the ARP target hardware field.
    memcpy(getData() + kOffDstMac, mac, kMacLen);
    memcpy(getData() + kOffArpTargetMac, mac, kMacLen);
}

void CARPPacketBuffer::setSrcMacAddr(const char* mac)
{
    if (getDataLen() < kArpPacketLen || mac == nullptr)
        return;
    // The source MAC likewise fills both the Ethernet source and the ARP sender hardware field.
    memcpy(getData() + kOffSrcMac, mac, kMacLen);
    memcpy(getData() + kOffArpSenderMac, mac, kMacLen);
}

void CARPPacketBuffer::setSrcMacAddr(const MAC_Addr& mac) { setSrcMacAddr(reinterpret_cast<const char*>(mac.addr)); }

void CARPPacketBuffer::setSrcIPAddr(const char* ip)
{
    if (getDataLen() < kArpPacketLen || ip == nullptr)
        return;
    // Copies four raw bytes into the ARP sender address only, not a dotted text.
    memcpy(getData() + kOffArpSenderIP, ip, kIPLen);
}

void CARPPacketBuffer::setDstIPAddr(const char* ip)
{
    if (getDataLen() < kArpPacketLen || ip == nullptr)
        return;
    memcpy(getData() + kOffArpTargetIP, ip, kIPLen);
}
