// Frame field readers on frames around each field's length limit, the address parsers and
// the ARP template bytes.
#include "CPacketCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// A frame of len bytes (byte i = i, so each field's position is recognisable) with the given
// EtherType and, when long enough, an IPv4 version/length byte.
CBiDirectionBuffer makeFrame(int len, unsigned short etherType, unsigned char ipVersionLen = 0x45)
{
    // Bytes 12–13 hold the EtherType and byte 14 holds the IPv4 version/header-length byte. Those
    // bytes replace the i-pattern only when the frame is long enough to hold them. Every other
    // byte keeps its index, so a returned pointer's offset can be checked against the table below.
    std::vector<char> bytes(len);
    for (int i = 0; i < len; ++i)
        bytes[i] = static_cast<char>(i);
    if (len > 13) {
        bytes[12] = static_cast<char>(etherType >> 8);
        bytes[13] = static_cast<char>(etherType & 0xFF);
    }
    if (len > 14)
        bytes[14] = static_cast<char>(ipVersionLen);
    return CBiDirectionBuffer(bytes.data(), len);
}

// Offset of p in the frame, or -1 for null.
int offsetIn(CBiDirectionBuffer& frame, const char* p) { return p ? static_cast<int>(p - frame.getData()) : -1; }

// Calls a const print member through a member pointer and returns whatever it wrote to stdout,
// using gtest's internal capture.
std::string capture(void (CPacketParser::*print)() const, const CPacketParser& p)
{
    testing::internal::CaptureStdout();
    (p.*print)();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Each row sits on one side of a field's length limit. A field's pointer appears only once the
// frame covers its last byte. IPv4 source IP at 26 needs 26+4 = 30 bytes and destination IP at 30
// needs 34. ARP sender IP at 28 needs 32 and target IP at 38 needs 42. Below 14 bytes there is no
// Ethernet header and the network type reads 0.
TEST(CPacketParser, GettersAroundEachLengthLimit)
{
    struct Case {
        const char* name;
        int len;
        unsigned short type;
        bool ether, ip;
        int dstMac, srcMac, srcIP, dstIP;  // offsets, -1 for null
        unsigned short netType;
    };
    const Case cases[] = {
        {"5 bytes", 5, 0x0800, false, false, -1, -1, -1, -1, 0},
        {"6 bytes", 6, 0x0800, false, false, 0, -1, -1, -1, 0},
        {"11 bytes", 11, 0x0800, false, false, 0, -1, -1, -1, 0},
        {"13 bytes", 13, 0x0800, false, false, 0, 6, -1, -1, 0},
        {"14 bytes", 14, 0x0800, true, false, 0, 6, -1, -1, 0x0800},
        {"IPv4 29 bytes", 29, 0x0800, true, false, 0, 6, -1, -1, 0x0800},
        {"IPv4 30 bytes", 30, 0x0800, true, false, 0, 6, 26, -1, 0x0800},
        {"IPv4 33 bytes", 33, 0x0800, true, false, 0, 6, 26, -1, 0x0800},
        {"IPv4 34 bytes", 34, 0x0800, true, true, 0, 6, 26, 30, 0x0800},
        {"ARP 31 bytes", 31, 0x0806, true, false, 0, 6, -1, -1, 0x0806},
        {"ARP 32 bytes", 32, 0x0806, true, false, 0, 6, 28, -1, 0x0806},
        {"ARP 41 bytes", 41, 0x0806, true, true, 0, 6, 28, -1, 0x0806},
        {"ARP 42 bytes", 42, 0x0806, true, true, 0, 6, 28, 38, 0x0806},
        {"IPv6 60 bytes", 60, 0x86DD, true, true, 0, 6, -1, -1, 0x86DD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBiDirectionBuffer frame = makeFrame(c.len, c.type);
        CPacketParser p(&frame);
        EXPECT_EQ(p.getEtherHdr() != nullptr, c.ether);
        EXPECT_EQ(p.getIPHdr() != nullptr, c.ip);
        if (c.ip) {
            // The IP header starts right after the 14-byte Ethernet header.
            EXPECT_EQ(offsetIn(frame, p.getIPHdr()), 14);
        }
        EXPECT_EQ(offsetIn(frame, p.getDstMacAddr()), c.dstMac);
        EXPECT_EQ(offsetIn(frame, p.getSrcMacAddr()), c.srcMac);
        EXPECT_EQ(offsetIn(frame, p.getSrcIPAddr()), c.srcIP);
        EXPECT_EQ(offsetIn(frame, p.getDstIPAddr()), c.dstIP);
        // The network type is read big-endian from bytes 12–13, so it matches the EtherType
        // makeFrame wrote.
        EXPECT_EQ(p.getNetworkType(), c.netType);
    }
}

// The IPv4 protocol byte sits at 14+9 = 23, so a 23-byte frame gives 0 and a 24-byte frame gives
// 23. The ARP opcode is bytes 20–21 read big-endian, (20<<8)|21 = 5141, and needs 22 bytes.
TEST(CPacketParser, SmallFieldLimits)
{
    CBiDirectionBuffer f23 = makeFrame(23, 0x0800), f24 = makeFrame(24, 0x0800);
    EXPECT_EQ(CPacketParser(&f23).getTransportType(), 0);
    EXPECT_EQ(CPacketParser(&f24).getTransportType(), 23);  // byte i holds i

    CBiDirectionBuffer a21 = makeFrame(21, 0x0806), a22 = makeFrame(22, 0x0806);
    EXPECT_EQ(CPacketParser(&a21).getArpOpType(), 0);
    EXPECT_EQ(CPacketParser(&a22).getArpOpType(), (20 << 8) | 21);

    // A parser over no buffer answers zero or null from every getter called here, and from
    // validation.
    CPacketParser none(nullptr);
    EXPECT_EQ(none.ValidatePacket(0), 0);
    EXPECT_EQ(none.getEtherHdr(), nullptr);
    EXPECT_EQ(none.getDstMacAddr(), nullptr);
    EXPECT_EQ(none.getNetworkType(), 0);
    EXPECT_EQ(none.isBroadcastPacket(), 0);
}

// Shows which getters depend on the buffer's current length and which were fixed when the parser
// was built.
TEST(CPacketParser, GettersFollowTheBuffersCurrentLength)
{
    CBiDirectionBuffer frame = makeFrame(42, 0x0806);
    CPacketParser p(&frame);
    ASSERT_NE(p.getDstIPAddr(), nullptr);
    // Dropping one byte takes the frame to 41 bytes, so the ARP target IP (38..41) no longer fits.
    ASSERT_EQ(frame.push_end_index(-1), 0);  // now 41 bytes
    EXPECT_EQ(p.getDstIPAddr(), nullptr);
    EXPECT_NE(p.getIPHdr(), nullptr);  // fixed at construction
}

// A frame counts as valid IPv4 with at least 34 bytes, version nibble 4 and header length at least
// 5. Of the rejects, 0x44 has length 4 and 0x65 has version 6. A 60-byte frame with 0x4F still
// counts as valid.
TEST(CPacketParser, IPv4Validity)
{
    struct Case {
        int len;
        unsigned char versionLen;
        int valid;
    };
    const Case cases[] = {{34, 0x45, 1}, {33, 0x45, 0}, {34, 0x44, 0}, {34, 0x65, 0}, {60, 0x4F, 1}};
    for (const Case& c : cases) {
        // The EtherType is not examined: an ARP-typed frame with an IPv4-looking byte counts.
        CBiDirectionBuffer frame = makeFrame(c.len, 0x0806, c.versionLen);
        EXPECT_EQ(CPacketParser(&frame).isValidIPPacket(), c.valid) << c.len << " " << int(c.versionLen);
    }
}

// Only a destination of all-ones is broadcast. A multicast address or an address one bit short is
// not. Six bytes, just the destination MAC, are enough for the check.
TEST(CPacketParser, BroadcastOnlyForAllOnes)
{
    struct Case {
        unsigned char mac[6];
        int broadcast;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0},
        {{0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}, 0},
    };
    for (const Case& c : cases) {
        CBiDirectionBuffer frame(reinterpret_cast<const char*>(c.mac), 6);
        EXPECT_EQ(CPacketParser(&frame).isBroadcastPacket(), c.broadcast);
    }
}

// Output is source ==> destination. The MAC line takes bytes 6–11 then 0–5, and the IP line takes
// bytes 26–29 then 30–33.
TEST(CPacketParser, PrintsAddresses)
{
    const unsigned char bytes[34] = {0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03,
                                     0x08, 0x00, 0x45, 0,    0,    0,    0,    0,    0,    0,    0,    17,
                                     0,    0,    192,  168,  1,    200,  10,   1,    2,    255};
    CBiDirectionBuffer frame(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    CPacketParser p(&frame);
    EXPECT_EQ(capture(&CPacketParser::printMacAddr, p), "AB:CD:EF:01:02:03==>00:00:0A:01:02:03\n");
    EXPECT_EQ(capture(&CPacketParser::printIPAddr, p), "192.168.1.200==>10.1.2.255\n");

    // With 8 bytes only the destination MAC fits. The source MAC prints as nothing, and both IP
    // addresses print as nothing.
    CBiDirectionBuffer shortFrame(reinterpret_cast<const char*>(bytes), 8);
    CPacketParser s(&shortFrame);
    EXPECT_EQ(capture(&CPacketParser::printMacAddr, s), "==>00:00:0A:01:02:03\n");
    EXPECT_EQ(capture(&CPacketParser::printIPAddr, s), "==>\n");
}

namespace {
// The bytes a constructor is given: a text with its NUL, or raw bytes as they stand in a frame.
std::string text(const char* t) { return std::string(t, strlen(t) + 1); }
// Unlike text(), adds no NUL, so the parser sees exactly the bytes of a frame.
std::string raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

// Colon text is read as hex pairs. A non-hex digit counts as 0, so "1g" gives 0x10. A lone
// trailing digit becomes the high nibble ("5" gives 0x50), and missing fields stay zero. Otherwise
// the first six bytes are copied as they stand, including the raw rows containing zeros or a ':'.
TEST(MAC_Addr, ParsesColonTextOrRawBytes)
{
    struct Case {
        const char* name;
        std::string src;
        unsigned char want[6];
    };
    const Case cases[] = {
        {"lower case", text("00:00:0a:01:02:03"), {0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}},
        {"upper case", text("AB:CD:EF:12:34:56"), {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}},
        {"bad digits count 0", text("zz:1g:00:00:00:00"), {0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
        {"short colon text", text("12:34:5"), {0x12, 0x34, 0x50, 0x00, 0x00, 0x00}},
        {"raw bytes", raw({'a', 'b', 'c', 'd', 'e', 'f'}), {'a', 'b', 'c', 'd', 'e', 'f'}},
        {"raw, only six taken", text("abcdefgh"), {'a', 'b', 'c', 'd', 'e', 'f'}},
        {"raw virtual MAC", raw({0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}), {0x00, 0x00, 0x0A, 0x01, 0x02, 0x03}},
        {"raw, zero inside", raw({0x02, 0x00, 0x5E, 0x00, 0x00, 0x01}), {0x02, 0x00, 0x5E, 0x00, 0x00, 0x01}},
        {"raw, ':' third after zeros", raw({0x00, 0x00, ':', 0x01, 0x02, 0x03}), {0x00, 0x00, ':', 0x01, 0x02, 0x03}},
        {"raw zeros", raw({0, 0, 0, 0, 0, 0}), {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy, so the sanitizer build catches a read past the six raw
        // bytes or past a text's NUL.
        std::vector<char> src(c.src.begin(), c.src.end());
        MAC_Addr m(src.data());
        EXPECT_EQ(0, memcmp(m.addr, c.want, 6));
    }
    // A null source and a default-built address both give six zero bytes.
    MAC_Addr none(nullptr), zero;
    const unsigned char zeros[6] = {};
    EXPECT_EQ(0, memcmp(none.addr, zeros, 6));
    EXPECT_EQ(0, memcmp(zero.addr, zeros, 6));
}

// Both letter cases are accepted and any non-hex character maps to 0. hexStr_u8 takes the first
// digit as the high nibble: 'f'=15, 'E'=14, giving 0xFE.
TEST(MAC_Addr, HexDigits)
{
    EXPECT_EQ(MAC_Addr::hexChar_u8('0'), 0);
    EXPECT_EQ(MAC_Addr::hexChar_u8('9'), 9);
    EXPECT_EQ(MAC_Addr::hexChar_u8('a'), 10);
    EXPECT_EQ(MAC_Addr::hexChar_u8('F'), 15);
    EXPECT_EQ(MAC_Addr::hexChar_u8('g'), 0);
    EXPECT_EQ(MAC_Addr::hexChar_u8(':'), 0);
    EXPECT_EQ(MAC_Addr::hexStr_u8("fE"), 0xFE);
}

// Dotted text becomes the four address bytes in order. Anything else has its first four bytes
// copied, even when a '.' appears among them.
TEST(IP_Addr, ParsesDottedTextOrRawBytes)
{
    struct Case {
        const char* name;
        std::string src;
        unsigned char want[4];
    };
    const Case cases[] = {
        {"dotted", text("10.1.2.3"), {10, 1, 2, 3}},
        {"dotted, three digits first", text("192.168.0.1"), {192, 168, 0, 1}},
        {"dotted, one digit each", text("1.2.3.4"), {1, 2, 3, 4}},
        {"raw bytes", raw({'a', 'b', 'c', 'd'}), {'a', 'b', 'c', 'd'}},
        {"raw, only four taken", text("abcdefg"), {'a', 'b', 'c', 'd'}},
        {"a dot first does not make it text", raw({'.', 'a', 'b', 'c'}), {'.', 'a', 'b', 'c'}},
        {"raw 10.0.0.1", raw({10, 0, 0, 1}), {10, 0, 0, 1}},
        {"raw, '.' after a zero", raw({10, 0, 0, '.'}), {10, 0, 0, '.'}},
        {"raw 0.0.0.0", raw({0, 0, 0, 0}), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> src(c.src.begin(), c.src.end());
        IP_Addr ip(src.data());
        EXPECT_EQ(0, memcmp(&ip.addr, c.want, 4));
    }
    // Malformed dotted text yields inet_addr's all-ones failure value, while a null source yields
    // 0.
    EXPECT_EQ(IP_Addr("1.2.x").addr, 0xFFFFFFFFu);  // inet_addr's failure value
    EXPECT_EQ(IP_Addr(nullptr).addr, 0u);
}

// The template is a 42-byte Ethernet+ARP frame. Bytes 12–19 hold EtherType 0x0806, hardware type
// 1, protocol 0x0800 and address sizes 6 and 4. Every other byte starts as zero.
TEST(CARPPacketBuffer, TemplateBytes)
{
    CARPPacketBuffer arp;
    ASSERT_EQ(arp.getDataLen(), 42);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arp.getData());
    const unsigned char tmpl[8] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4};
    EXPECT_EQ(0, memcmp(p + 12, tmpl, 8));
    // Bytes 12–19 are skipped here because the memcmp above already checked them.
    for (int i = 0; i < 42; ++i)
        if (i < 12 || i >= 20) {
            EXPECT_EQ(p[i], 0) << i;
        }
    // Capacity 2000: 1958 more bytes can be committed behind the 42.
    EXPECT_EQ(arp.push_end_index(1958), 0);
    EXPECT_EQ(arp.push_end_index(1), -1);
}

// The reply is addressed back to the requester (Ethernet destination and ARP target) and sent from
// the answering MAC with the requested IP. The setters fill both the Ethernet header and the ARP
// body, and the opcode becomes 2.
TEST(CARPPacketBuffer, ReplyBuiltFromARequest)
{
    // An ARP request from 10.1.2.7 (aa:..:06) asking for 10.1.2.9.
    unsigned char req[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x01, 0x02, 0x03, 0x04, 0x06, 0x08, 0x06,
                             0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x01, 0xAA, 0x01, 0x02, 0x03, 0x04, 0x06,
                             10,   1,    2,    7,    0,    0,    0,    0,    0,    0,    10,   1,    2,    9};
    CBiDirectionBuffer request(reinterpret_cast<const char*>(req), sizeof(req));
    CPacketParser in(&request);
    ASSERT_EQ(in.getNetworkType(), ETHER_TYPE_ARP);
    ASSERT_EQ(in.getArpOpType(), ARP_REQUEST);

    MAC_Addr answering;
    const unsigned char virt[6] = {0x00, 0x00, 10, 1, 2, 9};
    memcpy(answering.addr, virt, 6);

    CARPPacketBuffer* reply = new CARPPacketBuffer;
    reply->setArpType(ARP_REPLY);
    reply->setDstIPAddr(in.getSrcIPAddr());
    reply->setDstMacAddr(in.getSrcMacAddr());
    reply->setSrcIPAddr(in.getDstIPAddr());
    reply->setSrcMacAddr(answering);

    const unsigned char want[42] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x06, 0x00, 0x00, 10,   1,    2,    9,    0x08, 0x06,
                                    0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x02, 0x00, 0x00, 10,   1,    2,    9,
                                    10,   1,    2,    9,    0xAA, 0x01, 0x02, 0x03, 0x04, 0x06, 10,   1,    2,    7};
    ASSERT_EQ(reply->getDataLen(), 42);
    EXPECT_EQ(0, memcmp(reply->getData(), want, 42));
    // The reply is released through the base class's delete_self rather than delete.
    CBiDirectionBuffer* asBase = reply;
    asBase->delete_self();
}
