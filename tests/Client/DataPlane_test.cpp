// The data plane's stateless rules: the proxy ARP answer as golden bytes, the route table,
// the sending-rate bucket, the reader of received data packets with its drop table, the
// relay wrapper and the private-address test.
#include "DataPlane.h"

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "DataPacket.h"
#include "CPacketCodec.h"
#include "StunNode.h"
#include "TestSessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// inet_addr yields the address in network byte order, so appending its four raw bytes puts the
// dotted address on the wire in the order it is written.
uint32_t ip(const char* text) { return inet_addr(text); }

// The copy takes the buffer's length and not a terminator, so NULs inside the data are compared
// too.
std::string bytes(const CBiDirectionBuffer& b) { return std::string(b.getData(), b.getDataLen()); }

// An ARP request of len bytes from 00:00:0A:01:02:03 / 10.1.2.3 for target.
CBiDirectionBuffer arpRequest(const char* target, int len = 42, int op = 1)
{
    const unsigned char head[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 10, 1, 2, 3, 0x08, 0x06,
                                  0, 1, 0x08, 0, 6, 4, 0, static_cast<unsigned char>(op),
                                  0, 0, 10, 1, 2, 3, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0};
    // The head is 38 bytes. The four target-address bytes appended next make up the default
    // 42-byte frame.
    std::string f(reinterpret_cast<const char*>(head), sizeof head);
    uint32_t t = ip(target);
    f.append(reinterpret_cast<const char*>(&t), 4);
    // resize both truncates and zero-fills. For example, 41 cuts the last target byte, 21 stops
    // after the first opcode byte (bytes 20 and 21), and 13 ends inside the EtherType (bytes 12
    // and 13).
    f.resize(len, '\0');
    return CBiDirectionBuffer(f.data(), len);
}

}  // namespace

TEST(DataPlaneArp, ReplyForAnotherAddressIsTheVirtualMacGoldenBytes)
{
    CBiDirectionBuffer req = arpRequest("10.1.2.9");
    CPacketParser parser(&req);
    CARPPacketBuffer* reply = nullptr;
    // The capture keeps anything the call prints out of the test log. The captured text is thrown
    // away unchecked.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, DataPlane::AnswerArpRequest(&parser, ip("10.1.2.3"), &reply));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, reply);
    const unsigned char golden[42] = {
        0, 0, 10, 1, 2, 3,      // Ethernet destination: the asker
        0, 0, 10, 1, 2, 9,      // Ethernet source: VirtualMAC of the target
        0x08, 0x06,             // ARP
        0, 1, 0x08, 0, 6, 4,    // Ethernet / IPv4, lengths 6 and 4
        0, 2,                   // reply
        0, 0, 10, 1, 2, 9, 10, 1, 2, 9,   // sender: the target's MAC and address
        0, 0, 10, 1, 2, 3, 10, 1, 2, 3};  // target: the asker
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(golden), 42), bytes(*reply));
    // The reply buffer is released through delete_self, not delete.
    reply->delete_self();
}

TEST(DataPlaneArp, WhichFramesAreAnswered)
{
    // Each row gives the return value expected from AnswerArpRequest and whether a reply buffer
    // should come back.
    struct Case {
        const char* name;
        CBiDirectionBuffer frame;
        int result;
        bool replied;
    };
    std::vector<Case> cases;
    // A result of 0 without a reply marks a frame taken but not answered. A result of -1 marks one
    // not handled as a request: too short for the opcode or EtherType, an ARP reply, or an empty
    // buffer.
    cases.push_back({"own address consumed", arpRequest("10.1.2.3"), 0, false});
    // The asker's /24 does not limit answering: an address outside it still gets a reply.
    cases.push_back({"outside the subnet answered", arpRequest("198.51.100.8"), 0, true});
    cases.push_back({"41 bytes consumed unanswered", arpRequest("10.1.2.9", 41), 0, false});
    cases.push_back({"22 bytes consumed unanswered", arpRequest("10.1.2.9", 22), 0, false});
    cases.push_back({"21 bytes: no opcode", arpRequest("10.1.2.9", 21), -1, false});
    cases.push_back({"13 bytes: no EtherType", arpRequest("10.1.2.9", 13), -1, false});
    cases.push_back({"ARP reply goes on", arpRequest("10.1.2.9", 42, 2), -1, false});
    // A 64-byte buffer holding no data.
    cases.push_back({"empty frame", CBiDirectionBuffer(64), -1, false});
    for (Case& c : cases) {
        CPacketParser parser(&c.frame);
        CARPPacketBuffer* reply = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, DataPlane::AnswerArpRequest(&parser, ip("10.1.2.3"), &reply)) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.replied, reply != nullptr) << c.name;
        if (reply)
            reply->delete_self();
    }
    CARPPacketBuffer* reply = nullptr;
    EXPECT_EQ(-1, DataPlane::AnswerArpRequest(nullptr, 0, &reply));
}

TEST(DataPlaneFrames, HeartBeatMarkerIsTheLast23Bytes)
{
    // The marker is 23 bytes. 'longer' puts three bytes before it, and 'short22' drops its first
    // byte, so only a buffer that ends with the whole marker matches.
    std::string marker = HEARTBEAT_MARKER;
    CBiDirectionBuffer exact(marker.data(), 23), longer(("xyz" + marker).data(), 26),
        short22(marker.data() + 1, 22), other(std::string(40, 'a').data(), 40);
    EXPECT_TRUE(DataPlane::IsHeartBeatMarker(exact));
    EXPECT_TRUE(DataPlane::IsHeartBeatMarker(longer));
    EXPECT_FALSE(DataPlane::IsHeartBeatMarker(short22));
    EXPECT_FALSE(DataPlane::IsHeartBeatMarker(other));
}

TEST(DataPlaneRoute, WayOutTable)
{
    // NONE passes a null node. NEVER, REACH and GONE set the node's status to never reached, can
    // be reached and no longer reached.
    enum NodeKind { NONE, NEVER, REACH, GONE };
    struct Case {
        int line;
        int mode, level;
        NodeKind node;
        const char* path;
        const char* peerLine;
        const char* ownLine;
        const char* peerServer;
        int verified;
        bool classmate;
        FrameWay way;
        bool ask, forced;
    };
    // Columns are mode, feature level, node kind, path ID, peer line, own line, peer server,
    // verified flag and classmate, then the expected way, introduction request and forced flag.
    // For example, level 3 with path "2" and a peer server gives WAY_PEER_SERVER, while path "1"
    // gives WAY_MY_SERVER.
    const Case cases[] = {
        // Forced to the servers.
        {__LINE__, 1, 2, NONE, "", "0", "0", "", 0, true, WAY_MY_SERVER, false, true},
        {__LINE__, 1, 2, REACH, "0", "0", "0", "", 0, true, WAY_MY_SERVER, false, true},
        {__LINE__, 1, 1, REACH, "", "0", "0", "9.9.9.9:7000", 1, true, WAY_PEER_SERVER, false, true},
        {__LINE__, 1, 2, REACH, "", "0", "0", "9.9.9.9:7000", 0, true, WAY_MY_SERVER, false, true},
        {__LINE__, 5, 2, NONE, "", "0", "0", "", 0, true, WAY_MY_SERVER, false, true},
        {__LINE__, 1, 2, NONE, "", "0", "0", "", 0, false, WAY_DROP, false, false},
        // Direct only to reachable members.
        {__LINE__, 2, 2, REACH, "", "0", "0", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 2, 2, NEVER, "", "0", "0", "", 0, true, WAY_MY_SERVER, false, true},
        {__LINE__, 2, 2, NONE, "", "0", "0", "", 0, true, WAY_MY_SERVER, true, true},
        // Chosen by path (level 3 and more).
        {__LINE__, 0, 3, REACH, "1", "0", "0", "", 0, true, WAY_MY_SERVER, false, false},
        {__LINE__, 0, 3, REACH, "2", "0", "0", "9.9.9.9:7000", 0, true, WAY_PEER_SERVER, false, false},
        {__LINE__, 0, 3, REACH, "0", "0", "0", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 3, NEVER, "0", "0", "0", "", 0, true, WAY_MY_SERVER, false, false},
        {__LINE__, 0, 3, REACH, "7", "0", "0", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 3, REACH, "", "11", "12", "", 0, true, WAY_MY_SERVER, false, false},
        // Level 2: status and lines.
        {__LINE__, 0, 2, REACH, "1", "0", "0", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 2, REACH, "", "11", "12", "", 0, true, WAY_MY_SERVER, false, false},
        {__LINE__, 0, 2, REACH, "", "0", "12", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 2, REACH, "", "12", "", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 2, REACH, "", "12", "12", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 2, NEVER, "", "0", "0", "", 0, true, WAY_MY_SERVER, false, false},
        {__LINE__, 0, 2, GONE, "", "0", "0", "9.9.9.9:7000", 1, true, WAY_PEER_SERVER, false, false},
        {__LINE__, 0, 2, NONE, "", "0", "0", "", 0, true, WAY_MY_SERVER, true, false},
        {__LINE__, 0, 2, NONE, "", "0", "0", "", 0, false, WAY_DROP, false, false},
        // Level 1: direct or nothing.
        {__LINE__, 0, 1, REACH, "1", "11", "12", "", 0, true, WAY_DIRECT, false, false},
        {__LINE__, 0, 1, NEVER, "", "0", "0", "", 0, true, WAY_DROP, false, false},
        {__LINE__, 0, 1, NONE, "", "0", "0", "", 0, true, WAY_DROP, true, false},
    };
    for (const Case& c : cases) {
        StunNode node(10);
        node.status = c.node == REACH ? CAN_BE_REACHED : c.node == GONE ? NO_LONGER_REACHED : NEVER_REACHED;
        node.pathID = c.path;
        node.peerLineID = c.peerLine;
        node.peerServerAddr = c.peerServer;
        node.peerSrvPathVerified = c.verified;
        // Every row with classmate false expects WAY_DROP. A missing node with classmate true asks
        // for an introduction in each row except those with mode 1 or 5.
        RouteInput in = {c.mode, c.level, c.node == NONE ? nullptr : &node, c.classmate, c.ownLine};
        testing::internal::CaptureStdout();
        RouteDecision d = DataPlane::DecideRoute(in);
        testing::internal::GetCapturedStdout();
        // The row's source line is reported so that a failing row can be found in the table.
        EXPECT_EQ(c.way, d.way) << "row at line " << c.line;
        EXPECT_EQ(c.ask, d.askIntroduction) << "row at line " << c.line;
        EXPECT_EQ(c.forced, d.forced) << "row at line " << c.line;
    }
}

// The level is len*8 + buffer - rate*ms, with ms the whole milliseconds elapsed. The first row
// gives 1250*8 + 40960 - 100*10 = 49960, and 100 ms drains exactly the 10000 added.
TEST(DataPlaneRate, BucketLevelTable)
{
    struct Case {
        const char* name;
        int rate, buffer;
        ACE_Time_Value elapsed;
        int len;
        long long level;
    };
    // The drain is capped at one hour, 3600000 ms. Negative elapsed times are drained at this cap
    // as well.
    const long long cap1024 = 1024LL * 3600000LL;
    const Case cases[] = {
        {"10 ms at 100: refused level", 100, 40960, ACE_Time_Value(0, 10000), 1250, 49960},
        {"100 ms at 100: exactly the ceiling", 100, 40960, ACE_Time_Value(0, 100000), 1250, 40960},
        {"1 s at 1024 drains 1024000", 1024, 40960, ACE_Time_Value(1, 0), 1250, 10000 - 1024000 + 40960},
        {"sub-millisecond part is dropped", 100, 0, ACE_Time_Value(0, 999), 10, 80},
        {"clock went backwards: the cap", 1024, 40960, ACE_Time_Value(-5, 0), 1250, 10000 - cap1024 + 40960},
        {"over an hour: the cap", 1024, 0, ACE_Time_Value(86400 * 365, 0), 1, 8 - cap1024},
        {"huge rate and time stay defined", 2147483647, 0, ACE_Time_Value(2000000000, 0), 1,
         8 - 2147483647LL * 3600000LL},
    };
    // 999 µs counts as 0 ms, leaving 10*8 = 80. The last row's 2147483647 * 3600000 needs 64-bit
    // arithmetic.
    for (const Case& c : cases) {
        // The milliseconds output is not checked.
        float ms = 0;
        EXPECT_EQ(c.level, DataPlane::SendingRateLevel(c.rate, c.buffer, c.elapsed, c.len, &ms)) << c.name;
    }
}

// The wire form is sender;mark;length;payload, then ";" and a NUL.
TEST(DataPlaneReceive, WellFormedPacketLeavesThePayload)
{
    std::string frame(60, '\0');
    for (int i = 0; i < 60; ++i)
        frame[i] = static_cast<char>(i * 7);
    frame[20] = ';';  // separators inside the payload are payload
    // The payload is everything between the third separator and the closing ";" NUL, so the ';' at
    // index 20 stays in it.
    std::string wire = "alice;P;60;" + frame + std::string(";\0", 2);
    CBiDirectionBuffer packet(wire.data(), static_cast<int>(wire.size()));
    DataPlane::Received r;
    // On success the buffer is narrowed to the payload alone, and the fields are parsed into r.
    ASSERT_EQ(0, DataPlane::ReadDataPacket(packet, r));
    EXPECT_EQ("alice", r.sender);
    EXPECT_EQ("P", r.mark);
    EXPECT_EQ(60, r.plainLength);
    EXPECT_EQ(frame, bytes(packet));
}

TEST(DataPlaneReceive, MalformedPacketsAreDropped)
{
    struct Case {
        const char* name;
        std::string wire;
        int result;
        int payloadLen;
    };
    const std::string end(";\0", 2);
    // A result of -1 means dropped, and the payload length is checked only on 0. The last two rows
    // show the payload is bounded by separators, not by the length field: an empty sender is
    // accepted, and a 14-digit length still leaves the 3-byte payload.
    const Case cases[] = {
        {"empty", "", -1, 0},
        {"only the NUL", std::string("\0", 1), -1, 0},
        {"no closing NUL", "alice;P;3;abc;", -1, 0},
        {"no closing separator", std::string("alice;P;3;abc\0", 14), -1, 0},
        {"two fields", "alice;P" + end, -1, 0},
        {"length field is the closing one", "alice;P;3" + end, -1, 0},
        {"NUL inside the sender", std::string("al\0ce;P;3;abc;\0", 15), -1, 0},
        {"empty payload", "alice;P;0;" + end, 0, 0},
        {"empty sender", ";P;3;abc" + end, 0, 3},
        {"huge length saturates", "alice;E;99999999999999;abc" + end, 0, 3},
    };
    for (const Case& c : cases) {
        // An empty wire passes a null pointer, so the buffer starts with no data.
        CBiDirectionBuffer packet(c.wire.empty() ? nullptr : c.wire.data(), static_cast<int>(c.wire.size()));
        DataPlane::Received r;
        EXPECT_EQ(c.result, DataPlane::ReadDataPacket(packet, r)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(c.payloadLen, packet.getDataLen()) << c.name;
        }
    }
}

// WrapRelay puts the prefix, the address and ";" before the packet and drops its closing NUL, so
// the result ends in ";".
TEST(DataPlaneRelay, DataMsgBodyGoldenBytes)
{
    std::string wire = "STUN;000000000;D;alice;P;3;abc" + std::string(";\0", 2);
    CBiDirectionBuffer packet(wire.data(), static_cast<int>(wire.size()));
    ASSERT_EQ(0, DataPlane::WrapRelay(packet, "DataMsg;g1;alice;", "10.0.0.7"));
    EXPECT_EQ("DataMsg;g1;alice;10.0.0.7;STUN;000000000;D;alice;P;3;abc;", bytes(packet));

    CBiDirectionBuffer noNul("abc;", 4);
    // A packet with no closing NUL is refused and left untouched.
    EXPECT_EQ(-1, DataPlane::WrapRelay(noNul, "DataMsg;g1;alice;", "10.0.0.7"));
    EXPECT_EQ("abc;", bytes(noNul));

    // A prefix that does not fit in the head-room leaves the packet as it was.
    CBiDirectionBuffer full(wire.data(), static_cast<int>(wire.size()));
    // A 600-character group makes the prefix too long for the room before the data.
    std::string group(600, 'g');
    EXPECT_EQ(-1, DataPlane::WrapRelay(full, ("DataMsg;" + group + ";alice;").c_str(), "10.0.0.7"));
    EXPECT_EQ(wire, bytes(full));
}

TEST(DataPlaneAddresses, PrivateAddressTable)
{
    struct Case {
        const char* ip;
        int result;
    };
    // The rows accept 10/8, 172.16 to 172.31, 192.168/16, 169.254 and, of 127/8, only 127.0.0.1.
    // Empty or non-address text gives 0.
    const Case cases[] = {
        {"10.0.0.1", 1},       {"10.255.255.255", 1}, {"11.0.0.1", 0},       {"172.16.0.1", 1},
        {"172.31.255.255", 1}, {"172.32.0.1", 0},     {"172.15.255.255", 0}, {"192.168.1.7", 1},
        {"192.169.0.1", 0},    {"169.254.3.4", 1},    {"127.0.0.1", 1},      {"127.0.0.2", 0},
        {"255.255.255.255", 0}, {"8.8.8.8", 0},       {"", 0},               {"not an address", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, DataPlane::IsPrivateIP(c.ip)) << c.ip;
    // A null pointer gives 0 as well.
    EXPECT_EQ(0, DataPlane::IsPrivateIP(nullptr));
}

TEST(DataPlaneReceive, EncipheredPacketOpensToTheFrame)
{
    // The test expects receiver, made with the same argument as sender, to open what sender
    // builds, and stranger, made with 9, to fail.
    std::unique_ptr<CCryptogram> sender(KeyedSession(1)), receiver(KeyedSession(1)), stranger(KeyedSession(9));
    std::string frame(60, 'f');
    for (int i = 0; i < 60; ++i)
        frame[i] = static_cast<char>(i * 3 + 1);
    CBiDirectionBuffer packet(frame.data(), 60);
    // Build turns the 60-byte frame into a whole packet after the 17-byte header it is given.
    ASSERT_EQ(0, DataPacket::Build(packet, "STUN;000000000;D;alice;", sender.get()));
    // Header, "E;60;", 64 enciphered bytes (indicator + frame + zero fill), ";" NUL.
    ASSERT_EQ(17 + 6 + 5 + 64 + 2, packet.getDataLen());
    std::string wire = bytes(packet);
    // 28 is the 17-byte header, plus "alice;" (6), plus "E;60;" (5).
    EXPECT_EQ("STUN;000000000;D;alice;E;60;", wire.substr(0, 28));

    struct Case {
        const char* name;
        CCryptogram* session;
        int result;
    };
    // 0 opens the frame, -2 is a wrong indicator after deciphering with another key, and -1 means
    // no session was given.
    const Case cases[] = {
        {"same key", receiver.get(), 0},
        {"other key: wrong indicator", stranger.get(), -2},
        {"no session", nullptr, -1},
    };
    for (const Case& c : cases) {
        // Skipping the 17-byte header lets ReadDataPacket see the packet from its sender field on.
        CBiDirectionBuffer rx(wire.data() + 17, static_cast<int>(wire.size()) - 17);
        DataPlane::Received r;
        // This leaves the 64 enciphered bytes and a plain length of 60 for OpenEnciphered.
        ASSERT_EQ(0, DataPlane::ReadDataPacket(rx, r)) << c.name;
        EXPECT_EQ("E", r.mark);
        EXPECT_EQ(c.result, DataPlane::OpenEnciphered(rx, c.session, r.plainLength)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(frame, bytes(rx)) << c.name;
        }
    }

    // Payloads that are not whole blocks are refused before deciphering.
    for (int n : {0, 7, 9, 63}) {
        std::string junk(static_cast<size_t>(n), 'x');
        CBiDirectionBuffer rx(64);
        rx.push_back(junk.data(), n);
        // Lengths of 0, 7, 9 and 63 bytes are each refused with -1, even with the right key.
        EXPECT_EQ(-1, DataPlane::OpenEnciphered(rx, receiver.get(), 60)) << n;
    }
    // A plain length beyond the data keeps the whole deciphered frame.
    CBiDirectionBuffer again(frame.data(), 60);
    ASSERT_EQ(0, DataPacket::Build(again, "STUN;000000000;D;alice;", sender.get()));
    // These index moves drop the 28 bytes before the enciphered data and the closing ";" NUL,
    // leaving the same 64 bytes ReadDataPacket would.
    again.push_begin_index(28);
    again.push_end_index(-2);
    // With a plain length of 5000, past what was deciphered, the test expects 62 bytes rather than
    // the frame's 60: a larger plain length does not cut the data.
    EXPECT_EQ(0, DataPlane::OpenEnciphered(again, receiver.get(), 5000));
    EXPECT_EQ(62, again.getDataLen());
}
