// Field readers over Ethernet II frames (ARP and IPv4 headers), the six- and four-byte address
// values, and a preset ARP packet buffer. Frames carry no VLAN tag; nothing here allocates
// or reports errors: a frame too short for a field gives a null pointer or 0.
//
// Frame layout, offsets from the first byte, multi-byte fields big-endian:
//    0  6  destination MAC          14 1  IPv4 version and header length (32-bit words)
//    6  6  source MAC               23 1  IPv4 protocol number
//   12  2  EtherType (0x0800 IPv4,  26 4  IPv4 source address
//          0x0806 ARP)              30 4  IPv4 destination address
//   ARP over Ethernet (42 bytes):
//   14  2  hardware type 0x0001     22 6  sender hardware address
//   16  2  protocol type 0x0800     28 4  sender IPv4 address
//   18  1  hardware length 6        32 6  target hardware address
//   19  1  protocol length 4        38 4  target IPv4 address
//   20  2  opcode (ARP_PKT_TYPE_T)
#ifndef CPACKETCODEC_H
#define CPACKETCODEC_H

#include "CBiDirectionString.h"

#include <cstdint>

enum ARP_PKT_TYPE_T { ARP_REQUEST = 1, ARP_REPLY = 2 };

#define ETHER_TYPE_IPV4 0x0800
#define ETHER_TYPE_ARP 0x0806

// A six-byte Ethernet address; zero unless parsed or filled in.
struct MAC_Addr {
    unsigned char addr[6];

    MAC_Addr();
    // Null: zero. A text whose third character is ':' is read as six colon-separated
    // two-digit hexadecimal groups ("00:00:0a:01:02:03"), up to its NUL: a short colon text
    // leaves its missing digits 0. Anything else is six raw bytes, zero bytes included (the
    // virtual MAC 00:00:0a:01:02:03 as it stands in a frame). src holds at least six bytes.
    explicit MAC_Addr(const char* src);

    // One hexadecimal digit of either case; any other character counts as 0.
    static unsigned char hexChar_u8(char c);
    // Two digits, p[0] the high one.
    static unsigned char hexStr_u8(const char* p);
};

// A four-byte IPv4 address in network byte order; zero unless parsed or filled in.
struct IP_Addr {
    uint32_t addr;

    IP_Addr() : addr(0) {}
    // Null: zero. When the second, third or fourth character of a text is '.', inet_addr of
    // the text; otherwise four raw bytes, zero bytes included (10.0.0.1 as it stands in a
    // frame). src holds at least four bytes; a character after a NUL is not part of a text.
    explicit IP_Addr(const char* src);
};

// A read-only view of one frame in a buffer the caller keeps and frees. The header pointers
// are fixed at construction; every getter tests the buffer's current data length first, so
// any getter may be called on any frame. Built on the stack per frame; copies nothing.
class CPacketParser {
public:
    explicit CPacketParser(CBiDirectionBuffer* frame);

    // 1 when there is a buffer holding at least n bytes.
    int ValidatePacket(int n) const;
    // Null when the frame was shorter than 14 bytes at construction.
    char* getEtherHdr() const { return m_pEtherHdr; }
    // Null when the frame was shorter than 34 bytes at construction.
    char* getIPHdr() const { return m_pIPHdr; }

    // EtherType in host order; 0 below 14 bytes.
    unsigned short getNetworkType() const;
    // IPv4 protocol number; 0 below 24 bytes.
    unsigned char getTransportType() const;
    // 1 for at least 34 bytes with IPv4 version 4 and a header of at least 20 bytes; the
    // EtherType is not examined.
    int isValidIPPacket() const;
    char* getDstMacAddr() const;
    char* getSrcMacAddr() const;
    // Sender / target IPv4 address of an ARP or IPv4 frame; null for other EtherTypes or a
    // frame too short for the field.
    char* getSrcIPAddr() const;
    char* getDstIPAddr() const;
    int isBroadcastPacket() const;
    // ARP opcode in host order; 0 below 22 bytes. Callers test getNetworkType() first.
    unsigned short getArpOpType() const;

    // Diagnostics on standard output, without a newline; nothing when the field is absent.
    void printSrcMacAddr() const;
    void printDstMacAddr() const;
    void printSrcIPAddr() const;
    void printDstIPAddr() const;
    // "source==>destination\n".
    void printMacAddr() const;
    void printIPAddr() const;

private:
    // The frame's data when it holds at least n bytes, else null.
    const unsigned char* bytesIfAtLeast(int n) const;
    // The 4-byte address at arpOffset of an ARP frame or ipv4Offset of an IPv4 frame.
    char* ipAddrField(int arpOffset, int ipv4Offset) const;

    CBiDirectionBuffer* m_pFrame;
    char* m_pEtherHdr;
    char* m_pIPHdr;
};

// An ARP-over-Ethernet packet: a buffer of capacity 2000 whose data are exactly 42 bytes,
// preset with EtherType ARP, hardware type Ethernet, protocol IPv4 and lengths 6 and 4.
// The setters copy raw network-order bytes (pointers into another frame or into an address
// value), never text.
class CARPPacketBuffer : public CBiDirectionBuffer {
public:
    CARPPacketBuffer();
    ~CARPPacketBuffer() override {}

    // Whoever is handed the packet (the TAP writer) frees it this way.
    void delete_self() override;

    void setArpType(ARP_PKT_TYPE_T t);
    // Ethernet destination and ARP target hardware address.
    void setDstMacAddr(const char* mac);
    // Ethernet source and ARP sender hardware address.
    void setSrcMacAddr(const char* mac);
    void setSrcMacAddr(const MAC_Addr& mac);
    // ARP sender / target IPv4 address.
    void setSrcIPAddr(const char* ip);
    void setDstIPAddr(const char* ip);
};

#endif
