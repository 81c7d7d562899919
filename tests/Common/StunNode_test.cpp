// The peer node: its status table, time rules, copies with their crypto sessions, statistics.
#include "CCryptogram.h"
#include "FakeClock.h"
#include "StunNode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

StunNode makeNode(int cryptoFlag = 0, const char* lineID = nullptr)
{
    return StunNode("bob", "10.1.0.5", "198.51.100.7", 4000, "203.0.113.1:8000", "3.4.0", 25,
                    cryptoFlag, lineID, nullptr);
}

std::string readAll(FILE* f)
{
    rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

}  // namespace

TEST(StunNode, StatusTable)
{
    const int stay = -1;
    struct Case {
        int from;
        int event;
        int rc;
        int to;
    } cases[] = {
        {NEVER_REACHED, NODE_RX_HELLO_EVENT, 0, CAN_BE_REACHED},
        {CAN_BE_REACHED, NODE_RX_HELLO_EVENT, 0, stay},
        {NO_LONGER_REACHED, NODE_RX_HELLO_EVENT, 0, CAN_BE_REACHED},
        {NEVER_REACHED, NODE_RX_DIRECT_EVENT, 0, CAN_BE_REACHED},
        {CAN_BE_REACHED, NODE_RX_DIRECT_EVENT, 0, stay},
        {NO_LONGER_REACHED, NODE_RX_DIRECT_EVENT, 0, CAN_BE_REACHED},
        {NEVER_REACHED, NODE_TX_FAILED_EVENT, -1, stay},
        {CAN_BE_REACHED, NODE_TX_FAILED_EVENT, 0, NO_LONGER_REACHED},
        {NO_LONGER_REACHED, NODE_TX_FAILED_EVENT, -1, stay},
        {CAN_BE_REACHED, 3, -1, stay},
        {NEVER_REACHED, -1, -1, stay},
        {3, NODE_RX_HELLO_EVENT, -1, stay},  // a status outside the table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.from << " event " << c.event);
        StunNode n = makeNode();
        n.status = c.from;
        EXPECT_EQ(n.change_status(static_cast<NODE_EVENT_enum>(c.event)), c.rc);
        EXPECT_EQ(n.status, c.to == stay ? c.from : c.to);
        n.status = NEVER_REACHED;  // keep the destructor quiet
    }
}

TEST(StunNode, ConstructionFillsTheRecord)
{
    FakeClock clock;
    StunNode n = makeNode();
    EXPECT_EQ(n.userName, "bob");
    EXPECT_EQ(n.internalIP, "10.1.0.5");
    EXPECT_EQ(n.externalIP, "198.51.100.7");
    EXPECT_EQ(n.externalPort, 4000);
    EXPECT_EQ(n.peerServerAddr, "203.0.113.1:8000");
    EXPECT_EQ(n.peerVersion, "3.4.0");
    EXPECT_EQ(n.lifeValue, 25);
    EXPECT_EQ(n.status, NEVER_REACHED);
    EXPECT_EQ(n.mappingPort, 0);
    EXPECT_EQ(n.pathID, "");
    EXPECT_EQ(n.pCryptogram, nullptr);
    EXPECT_EQ(n.lastUpdateTime, clock.now());
    EXPECT_EQ(n.heartBeatDeadline, n.lastHeartBeatTime + ACE_Time_Value(110, 0));

    struct {
        const char* given;
        const char* kept;
    } lines[] = {{nullptr, "0"}, {"", "0"}, {"7", "7"}};
    for (const auto& l : lines)
        EXPECT_EQ(makeNode(0, l.given).peerLineID, l.kept);

    StunNode blank(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 0, nullptr, nullptr);
    EXPECT_EQ(blank.userName, "");
    EXPECT_EQ(blank.peerServerAddr, "");

    StunNode withSession = makeNode(1);
    ASSERT_NE(withSession.pCryptogram, nullptr);
    EXPECT_NE(withSession.pCryptogram->getHexPubkey(), nullptr);
    EXPECT_EQ(withSession.pCryptogram->m_bKeyReady, 0);
}

TEST(StunNode, CryptParaIsAllowedOncePerThirtySeconds)
{
    FakeClock clock;
    StunNode n = makeNode();
    FakeClock::advanceMs(29999);
    EXPECT_EQ(n.CanSendCryptParaNow(), 0);
    FakeClock::advanceMs(1);
    EXPECT_EQ(n.CanSendCryptParaNow(), 1);
    EXPECT_EQ(n.CanSendCryptParaNow(), 0);
    FakeClock::advanceMs(29000);
    EXPECT_EQ(n.CanSendCryptParaNow(), 0);
    FakeClock::advanceMs(1000);
    EXPECT_EQ(n.CanSendCryptParaNow(), 1);

    // A clock set back makes the stamp lie in the future: allowed at once.
    FakeClock::advanceMs(-60000);
    EXPECT_EQ(n.CanSendCryptParaNow(), 1);
}

TEST(StunNode, DestructionFreesTheSessionAndReportsReachedNodes)
{
    struct {
        int status;
        bool printed;
    } cases[] = {{NEVER_REACHED, false}, {CAN_BE_REACHED, true}, {NO_LONGER_REACHED, true}};
    for (const auto& c : cases) {
        StunNode* n = new StunNode(makeNode(1));
        n->status = c.status;
        testing::internal::CaptureStdout();
        delete n;  // the session goes with it (a leak would fail the sanitizer build)
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Des of StunNode\n") != std::string::npos, c.printed) << c.status;
    }
}

TEST(StunNode, AssignmentGivesTheTargetItsOwnSessionOrNone)
{
    struct {
        int sourceCrypto, targetCrypto;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceCrypto << c.targetCrypto);
        StunNode source = makeNode(c.sourceCrypto, "9");
        source.status = CAN_BE_REACHED;
        source.pathID = "1";
        source.RefreshLastHeartBeatTime(ACE_Time_Value(5000, 0));
        StunNode target("eve", "10.1.0.9", "192.0.2.1", 1, nullptr, nullptr, 3, c.targetCrypto,
                        nullptr, nullptr);
        target = source;
        EXPECT_EQ(target.userName, "bob");
        EXPECT_EQ(target.status, CAN_BE_REACHED);
        EXPECT_EQ(target.pathID, "1");
        EXPECT_EQ(target.peerLineID, "9");
        EXPECT_EQ(target.lastHeartBeatTime, ACE_Time_Value(5000, 0));
        EXPECT_EQ(target.heartBeatDeadline, ACE_Time_Value(5110, 0));
        if (c.sourceCrypto) {
            ASSERT_NE(target.pCryptogram, nullptr);
            EXPECT_NE(target.pCryptogram, source.pCryptogram);
            std::string p = source.pCryptogram->getHexP();
            EXPECT_EQ(p, target.pCryptogram->getHexP());
        } else {
            EXPECT_EQ(target.pCryptogram, nullptr);
        }

        StunNode& alias = target;
        target = alias;
        EXPECT_EQ(target.userName, "bob");
        EXPECT_EQ(target.pCryptogram != nullptr, c.sourceCrypto != 0);
        source.status = target.status = NEVER_REACHED;
    }

    StunNode original = makeNode(1);
    StunNode copy(original);
    ASSERT_NE(copy.pCryptogram, nullptr);
    EXPECT_NE(copy.pCryptogram, original.pCryptogram);
}

TEST(StunNode, ForwardByteStatisticsAddUpPerKey)
{
    StunNode n = makeNode();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    n.printForwardBytesStatistics(f);
    EXPECT_EQ(readAll(f), "");
    n.putForwardBytesStatistics("1", 100);
    n.putForwardBytesStatistics("1", 50);
    n.putForwardBytesStatistics("0", 4000000000u);
    n.putForwardBytesStatistics("0", 4000000000u);
    n.printForwardBytesStatistics(f);
    EXPECT_EQ(readAll(f), "    ==> 0 : 8000000000 Bytes\n    ==> 1 : 150 Bytes\n");
    n.printForwardBytesStatistics(nullptr);
    fclose(f);
}

TEST(StunNode, ExternalEndpointFollowsTheAddressFields)
{
    StunNode n = makeNode();
    const ACE_INET_Addr* a = n.externalEndpoint();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->get_ip_address(), 0xC6336407u);  // 198.51.100.7
    EXPECT_EQ(a->get_port_number(), 4000);
    EXPECT_EQ(n.externalEndpoint(), a);  // the same record while nothing changed

    struct Case {
        const char* ip;
        unsigned short port;
        bool valid;
        unsigned int address;
    } const cases[] = {
        {"198.51.100.7", 4001, true, 0xC6336407u},
        {"203.0.113.9", 4001, true, 0xCB007109u},
        {"", 4001, false, 0},
        {"not-an-address", 4001, false, 0},
        {"10.0.0.1", 9, true, 0x0A000001u},
    };
    for (const Case& c : cases) {
        n.externalIP = c.ip;
        n.externalPort = c.port;
        const ACE_INET_Addr* e = n.externalEndpoint();
        ASSERT_EQ(e != nullptr, c.valid) << c.ip;
        if (e != nullptr) {
            EXPECT_EQ(e->get_ip_address(), c.address) << c.ip;
            EXPECT_EQ(e->get_port_number(), c.port) << c.ip;
        }
    }
    // A copy works out its own.
    StunNode copy(n);
    ASSERT_NE(copy.externalEndpoint(), nullptr);
    EXPECT_EQ(copy.externalEndpoint()->get_port_number(), 9);
}

// A member's own places are what his server gave: exactly his introduced endpoint and, behind
// a fixed port mapping, his mapped port on that host; not another port of it (machines behind
// one NAT share the address), not where he is sent to. A packet that opened makes its source
// his own source too, until one opens elsewhere. Copies and assignments keep all of it.
TEST(StunNode, OwnPlacesAreTheIntroducedEndpointAndTheMappedPortOnItsHost)
{
    auto from = [](const char* ip, unsigned short port) { return ACE_INET_Addr(port, ip, AF_INET); };
    struct {
        const char* ip;
        unsigned short port;
        bool ownPlace;        // unmapped member
        bool ownPlaceMapped;  // mapped at 29800
    } rows[] = {
        {"198.51.100.7", 39800, true, true},    // the introduction
        {"198.51.100.7", 29800, false, true},   // the mapped port on that host
        {"198.51.100.7", 41000, false, false},  // another port of that host
        {"203.0.113.5", 1000, false, false},    // where he is sent to now
        {"203.0.113.5", 29800, false, false},   // the mapped port on another host
        {"198.51.100.8", 39800, false, false},
        {"0.0.0.0", 0, false, false},
    };
    for (unsigned short mapping : {static_cast<unsigned short>(0), static_cast<unsigned short>(29800)}) {
        StunNode n("bob", "10.1.2.7", "203.0.113.5", 1000, "", "3.4.0", 30, 0, "1", nullptr);
        n.mappingPort = mapping;
        for (const auto& r : rows)
            EXPECT_FALSE(n.IsOwnSource(from(r.ip, r.port))) << "no introduction yet: " << r.ip << ":" << r.port;
        n.SetIntroducedEndpoint("198.51.100.7", 39800);
        StunNode copy(n);
        StunNode assigned(1);
        assigned = n;
        for (const auto& r : rows) {
            const bool own = mapping != 0 ? r.ownPlaceMapped : r.ownPlace;
            SCOPED_TRACE(std::string(r.ip) + ":" + std::to_string(r.port) + " mapping " + std::to_string(mapping));
            for (const StunNode* node : std::initializer_list<const StunNode*>{&n, &copy, &assigned}) {
                EXPECT_EQ(own, node->IsOwnPlace(from(r.ip, r.port)));
                EXPECT_EQ(own, node->IsOwnSource(from(r.ip, r.port)));
            }
        }
        // A packet that opened at another port of his host: that source is his, but no place
        // his server gave; the next one that opens elsewhere replaces it.
        n.NoteOpenedFrom(from("198.51.100.7", 41000));
        EXPECT_TRUE(n.IsOwnSource(from("198.51.100.7", 41000)));
        EXPECT_FALSE(n.IsOwnPlace(from("198.51.100.7", 41000)));
        EXPECT_TRUE(StunNode(n).IsOwnSource(from("198.51.100.7", 41000)));
        n.NoteOpenedFrom(from("192.0.2.1", 5000));
        EXPECT_FALSE(n.IsOwnSource(from("198.51.100.7", 41000)));
        EXPECT_TRUE(n.IsOwnSource(from("192.0.2.1", 5000)));
        EXPECT_TRUE(n.IsOwnSource(from("198.51.100.7", 39800))) << "his introduction stays his";
        // A text that is no address sets no introduced endpoint.
        n.SetIntroducedEndpoint("bob.example", 39800);
        EXPECT_FALSE(n.IsOwnPlace(from("198.51.100.7", 39800)));
    }
}

// The memory of a member's recent packets that opened: a fingerprint is found until as many
// newer ones pushed it out, a copy keeps the memory, and nothing is ever found for 0 (the
// fingerprint of a payload under one block). Fingerprints tell payloads apart by their last
// block and their length.
TEST(StunNode, RecentPacketsAreRememberedUntilAsManyNewerOnesCame)
{
    StunNode n("bob", "10.1.2.7", "198.51.100.7", 29800, "", "3.4.0", 30, 0, "1", nullptr);
    EXPECT_FALSE(n.IsRecentPacket(0));
    n.NoteRecentPacket(77);
    EXPECT_TRUE(n.IsRecentPacket(77));
    EXPECT_TRUE(StunNode(n).IsRecentPacket(77));
    for (int i = 1; i < StunNode::kRecentPackets; ++i)
        n.NoteRecentPacket(1000 + static_cast<unsigned long long>(i));
    EXPECT_TRUE(n.IsRecentPacket(77)) << "still among the last " << StunNode::kRecentPackets;
    n.NoteRecentPacket(5);
    EXPECT_FALSE(n.IsRecentPacket(77));
    EXPECT_TRUE(n.IsRecentPacket(5));

    const char a[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    char b[24];
    memcpy(b, a, sizeof b);
    EXPECT_EQ(StunNode::PacketFingerprint(a, 24), StunNode::PacketFingerprint(b, 24));
    b[23] = 0;
    EXPECT_NE(StunNode::PacketFingerprint(a, 24), StunNode::PacketFingerprint(b, 24)) << "last block differs";
    EXPECT_NE(StunNode::PacketFingerprint(a, 24), StunNode::PacketFingerprint(a + 8, 16)) << "length differs";
    EXPECT_EQ(0u, StunNode::PacketFingerprint(a, 7));
    EXPECT_EQ(0u, StunNode::PacketFingerprint(nullptr, 24));
    EXPECT_NE(0u, StunNode::PacketFingerprint(a, 8));
}

// The LAN endpoints an introduction vouched for are a mapped member's, exactly as listed, and
// stay with the node when it is copied; a later introduction replaces them. They are kept
// apart from his own sources, which the same endpoint of another LAN must not join; another
// port of a LAN address is no one's.
TEST(StunNode, IntroducedLanEndpointsCountExactlyForAMappedMember)
{
    auto at = [](const char* ip, unsigned short port) { return ACE_INET_Addr(port, ip, AF_INET); };
    struct {
        const char* name;
        unsigned short mappingPort;
        const char* ip;
        unsigned short port;
        bool own;
    } rows[] = {
        {"mapped, listed endpoint", 29800, "192.168.81.2", 19800, true},
        {"mapped, second listed endpoint", 29800, "10.0.0.2", 19800, true},
        {"mapped, listed address at another port", 29800, "192.168.81.2", 19801, false},
        {"mapped, unlisted LAN address", 29800, "192.168.81.3", 19800, false},
        {"unmapped, listed endpoint", 0, "192.168.81.2", 19800, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode n("bob", "10.1.2.7", "198.51.100.7", 29800, "", "3.4.0", 30, 0, "1", nullptr);
        n.mappingPort = r.mappingPort;
        n.SetIntroducedLanEndpoints({at("192.168.81.2", 19800), at("10.0.0.2", 19800)});
        EXPECT_EQ(r.own, n.IsIntroducedLanSource(at(r.ip, r.port)));
        EXPECT_FALSE(n.IsOwnSource(at(r.ip, r.port)));
        const StunNode copied(n);
        EXPECT_EQ(r.own, copied.IsIntroducedLanSource(at(r.ip, r.port)));
        StunNode assigned(30);
        assigned = n;
        EXPECT_EQ(r.own, assigned.IsIntroducedLanSource(at(r.ip, r.port)));
        EXPECT_FALSE(n.IsOwnSource(at(r.ip, 41000)));
        EXPECT_FALSE(n.IsIntroducedLanSource(at(r.ip, 41000)));
        n.SetIntroducedLanEndpoints({});
        EXPECT_FALSE(n.IsIntroducedLanSource(at("192.168.81.2", 19800)));
    }
}

// Whether a member sits behind a given router, as far as his server can tell: his introduced
// public address is that host's, whatever the ports; unknown before an introduction.
TEST(StunNode, IntroducedBehindComparesTheIntroducedPublicAddress)
{
    auto at = [](const char* ip, unsigned short port) { return ACE_INET_Addr(port, ip, AF_INET); };
    StunNode n("bob", "10.1.2.7", "198.51.100.7", 29800, "", "3.4.0", 30, 0, "1", nullptr);
    EXPECT_FALSE(n.IntroducedBehind(at("198.51.100.7", 0))) << "no introduction yet";
    n.SetIntroducedEndpoint("198.51.100.7", 39800);
    EXPECT_TRUE(n.IntroducedBehind(at("198.51.100.7", 0)));
    EXPECT_TRUE(n.IntroducedBehind(at("198.51.100.7", 5000)));
    EXPECT_FALSE(n.IntroducedBehind(at("198.51.100.8", 39800)));
    n.SetIntroducedEndpoint("not an address", 39800);
    EXPECT_FALSE(n.IntroducedBehind(at("198.51.100.7", 0)));
}
