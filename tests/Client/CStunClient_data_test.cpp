// The client's data plane on loopback: frames from the device answered (ARP), consumed,
// dropped, sent to a peer or relayed in a "DataMsg" (golden bytes), the relay's rate limit
// on the test clock, and data packets from peers written to the device or dropped.
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "CPacketCodec.h"
#include "CRouteCommand.h"
#include "DataPacket.h"
#include "DataPacketReceiver.h"
#include "DataPlane.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "TestFrames.h"
#include "TestSessions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

namespace {

// A 60-byte IPv4-typed frame from 10.1.2.3 to the VirtualMAC of dst.
std::string frameTo(const char* dst, int len = 60) { return FrameToVirtualMac(dst, len); }

std::string dataPacket(const std::string& sender, const std::string& frame, const char* mark = "P")
{
    return "STUN;000000000;D;" + sender + ";" + mark + ";" + std::to_string(frame.size()) + ";" + frame +
           std::string(";\0", 2);
}

// Times in ms, in order: no second that begins at one of them holds more than 20.
void expectAtMostTwentyInAnySecond(const std::vector<long>& askedAtMs)
{
    for (size_t i = 0; i < askedAtMs.size(); ++i) {
        size_t inSecond = 0;
        for (size_t j = i; j < askedAtMs.size() && askedAtMs[j] < askedAtMs[i] + 1000; ++j)
            ++inSecond;
        EXPECT_LE(inSecond, 20u) << "from " << askedAtMs[i] << " ms";
    }
}

// The session a test gives a member's node: none, one whose key is not agreed yet, or one
// with a ready key.
enum Session { NONE, UNREADY, READY };

// How many times text occurs in out.
int occurrences(const std::string& out, const std::string& text)
{
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos && n < 1000; at = out.find(text, at + 1))
        ++n;
    return n;
}

}  // namespace

class DataPlaneClient : public OnlineClient {
protected:
    // Hands a frame to the client as the TAP read callback does.
    void fromDevice(const std::string& frame)
    {
        CBiDirectionBuffer b(2000);
        b.push_back(frame.data(), static_cast<int>(frame.size()));
        testing::internal::CaptureStdout();
        m_client->GetDataFromTapDevice(&b);
        m_out = testing::internal::GetCapturedStdout();
    }
    // Hands a datagram (header included) to the receive path as the socket does; a frame
    // it hands back for the device is kept in m_written.
    void fromPeer(const std::string& datagram, const char* ip, unsigned short port)
    {
        CBiDirectionBuffer* b = new CBiDirectionBuffer(4000);
        b->push_back(datagram.data(), static_cast<int>(datagram.size()));
        b->push_begin_index(STUN_HEADER_LEN);
        ACE_INET_Addr a(port, ip, AF_INET);
        testing::internal::CaptureStdout();
        CBiDirectionBuffer* frame = DataPacketReceiver::Accept(*m_client, b, a);
        m_out = testing::internal::GetCapturedStdout();
        if (frame != nullptr) {
            m_written.push_back(std::string(frame->getData(), frame->getDataLen()));
            frame->delete_self();
        }
    }
    // A Hello in bob's name (10.1.2.7) from the stranger makes his node; its second Hello no
    // longer makes it reachable (no introduction gave that place), so it is made reachable
    // here: the node must get no frame even then. What the Hello sent is read.
    StunNode* reachableNodeFromAHello(LoopbackPeer& stranger)
    {
        from("127.0.0.2", stranger.port());
        testing::internal::CaptureStdout();
        m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr);
        testing::internal::GetCapturedStdout();
        StunNode* n = m_client->getStunNodebyName("bob");
        if (n != nullptr)
            n->status = CAN_BE_REACHED;
        sent(m_server, 50);
        stranger.drain(50);
        return n;
    }
    std::string m_out;
    std::vector<std::string> m_written;
};

TEST_F(DataPlaneClient, ArpRequestIsAnsweredLocally)
{
    std::string req(42, '\0');
    const unsigned char head[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 10, 1, 2, 3, 8, 6, 0, 1, 8, 0, 6, 4, 0, 1,
                                  0, 0, 10, 1, 2, 3, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 10, 1, 2, 9};
    memcpy(&req[0], head, sizeof head);
    fromDevice(req);
    EXPECT_NE(std::string::npos, m_out.find("Processing arp request!"));
    // Nothing of it goes on the network, and it is not routed as a frame.
    EXPECT_TRUE(m_server.drain(100).empty());
    EXPECT_EQ(std::string::npos, m_out.find("Find "));
}

TEST_F(DataPlaneClient, DirectFrameIsTheDataPacketGoldenBytes)
{
    LoopbackPeer bob;
    StunNode* node = addPeer("bob", "10.1.2.7", bob);
    const std::string frame = frameTo("10.1.2.7");
    fromDevice(frame);
    std::string got = bob.recv();
    EXPECT_EQ(90u, got.size());
    EXPECT_EQ(dataPacket("alice", frame), got);
    EXPECT_TRUE(m_server.drain(100).empty());

    // A session with its key ready enciphers nothing while "enable_encrypt" is 0.
    CCryptogram* session = new CCryptogram(0);
    const unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    session->DeriveSessionKey(secret, 16);
    session->m_bKeyReady = 1;
    node->pCryptogram = session;
    fromDevice(frame);
    EXPECT_EQ(dataPacket("alice", frame), bob.recv());
}

TEST_F(DataPlaneClient, RelayedFrameIsTheDataMsgGoldenBytes)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
    const std::string frame = frameTo("10.1.2.7");
    fromDevice(frame);
    std::string got = m_server.recv();
    ASSERT_GE(got.size(), 18u);
    EXPECT_EQ("U;", got.substr(15, 2));
    std::string packet = dataPacket("alice", frame);
    EXPECT_EQ("DataMsg;g1;alice;10.1.2.7;" + packet.substr(0, packet.size() - 1), BodyOf(got));
    EXPECT_TRUE(bob.drain(100).empty());
}

TEST_F(DataPlaneClient, UnknownAddressIsRelayedPlainAndAskedForOnce)
{
    fromDevice(frameTo("10.1.2.8"));
    fromDevice(frameTo("10.1.2.8"));
    std::vector<std::string> got = m_server.drain();
    int relays = 0, asks = 0;
    for (const std::string& d : got) {
        std::string body = BodyOf(d);
        relays += body.rfind("DataMsg;g1;alice;10.1.2.8;STUN;000000000;D;alice;P;60;", 0) == 0;
        asks += body.rfind("IntroduceReqByIP;g1;alice;10.1.2.8;", 0) == 0 && d[15] == 'R';
    }
    EXPECT_EQ(2, relays);
    EXPECT_EQ(1, asks);
}

TEST_F(DataPlaneClient, FramesThatGoNowhere)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob);
    struct Case {
        const char* name;
        std::string frame;
        int notInNetworkLines;  // a broadcast is dropped before the subnet test
    };
    std::string marker = frameTo("10.1.2.7", 40) + HEARTBEAT_MARKER;
    std::string broadcast = frameTo("10.1.2.7");
    memset(&broadcast[0], 0xff, 6);
    const Case cases[] = {
        {"empty", "", 0},
        {"5 bytes", std::string(5, '\0'), 0},
        {"heartbeat marker", marker, 0},
        {"broadcast", broadcast, 0},
        {"outside the subnet", frameTo("10.1.3.5"), 1},
    };
    for (const Case& c : cases) {
        fromDevice(c.frame);
        EXPECT_EQ(c.notInNetworkLines, occurrences(m_out, "is not in the same network with me")) << c.name;
        EXPECT_TRUE(bob.drain(50).empty()) << c.name;
        EXPECT_TRUE(m_server.drain(50).empty()) << c.name;
    }
    fromDevice(frameTo("10.1.3.5"));
    EXPECT_NE(std::string::npos, m_out.find("The dst IP 10.1.3.5 is not in the same network with me"));
    EXPECT_TRUE(m_written.empty());
}

TEST_F(DataPlaneClient, FindLineHoldsNoFrameBytes)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob);
    const std::string secret = "user-secret-in-payload!";
    ASSERT_EQ(static_cast<size_t>(HEARTBEAT_MARKER_LEN), secret.size());
    std::string frame = frameTo("10.1.2.7", 40) + secret;
    fromDevice(frame);
    EXPECT_NE(std::string::npos, m_out.find("Find \n")) << m_out;
    EXPECT_EQ(std::string::npos, m_out.find("user-secret")) << m_out;
    EXPECT_EQ(dataPacket("alice", frame), bob.recv());
    // The marker frame keeps its own line.
    fromDevice(frameTo("10.1.2.7", 40) + HEARTBEAT_MARKER);
    EXPECT_NE(std::string::npos, m_out.find("Find PeltoVirtualNetWorkHeartBeat \n")) << m_out;
}

TEST_F(DataPlaneClient, HeaderThatDoesNotFitDropsTheFrame)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob);
    // A 500-byte frame that fills its buffer's head-room (as a frame moved there would):
    // the header cannot go in front of it, and nothing corrupt may go out instead.
    CBiDirectionBuffer tight(2000);
    std::string frame = frameTo("10.1.2.7", 500);
    tight.push_front(frame.data(), static_cast<int>(frame.size()));
    ASSERT_EQ(500, tight.getDataLen());
    testing::internal::CaptureStdout();
    m_client->GetDataFromTapDevice(&tight);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bob.drain(100).empty());
}

TEST_F(DataPlaneClient, NothingIsRelayedWhileNotOnline)
{
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    fromDevice(frameTo("10.1.2.8"));
    EXPECT_TRUE(m_server.drain(100).empty());
}

TEST_F(DataPlaneClient, SendingRateOnTheTestClock)
{
    struct Case {
        const char* name;
        int rate, buffer;
        long sinceLastMs;
        int len;
        int result;
        int update;  // -1: unchanged
    };
    const Case cases[] = {
        {"no limit", 0, 40960, 0, 1250, 1, -1},
        {"10 ms: over the ceiling", 100, 40960, 10, 1250, 0, -1},
        {"100 ms: exactly the ceiling", 100, 40960, 100, 1250, 1, 40960},
        {"1 s at 1024", 1024, 40960, 1000, 1250, 1, 0},
        {"clock went backwards", 1024, 40960, -5000, 1250, 1, 0},
        {"half full", 100, 20000, 0, 1250, 1, 30000},
    };
    for (const Case& c : cases) {
        m_client->m_MaxPktRate = c.rate;
        m_client->m_RateBuffer = c.buffer;
        m_client->m_lastRateTime = FakeClock::now();
        ACE_Time_Value now = FakeClock::now() + ACE_Time_Value(0, c.sinceLastMs * 1000);
        int update = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, m_client->CheckSendingRate(now, c.len, &update)) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.update, update) << c.name;
    }
}

TEST_F(DataPlaneClient, RelayKeepsTheBucketAndDropsWhatIsOverTheRate)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
    m_client->m_MaxPktRate = 100;
    m_client->m_RateBuffer = 40960;
    m_client->m_lastRateTime = FakeClock::now();
    const std::string frame = frameTo("10.1.2.7", 1200);
    FakeClock::advanceMs(10);
    fromDevice(frame);
    EXPECT_TRUE(m_server.drain(100).empty());
    EXPECT_EQ(40960, m_client->m_RateBuffer);
    FakeClock::advanceMs(200);
    fromDevice(frame);
    EXPECT_EQ(1u, m_server.drain(100).size());
    EXPECT_LT(m_client->m_RateBuffer, 40960);
    EXPECT_EQ(FakeClock::now(), m_client->m_lastRateTime);
}

TEST_F(DataPlaneClient, RelayThroughAGivenServerNeedsItsAddress)
{
    // A peer's server given as address:port gets the "DataMsg"; an empty text sends nothing,
    // not even to the own server, and the bucket still counts the packet.
    const std::string frame = frameTo("10.1.2.7");
    const std::string given = "127.0.0.1:" + std::to_string(m_server.port());
    auto relayVia = [&](const std::string& to) {
        CBiDirectionBuffer packet(2000);
        packet.push_back(frame.data(), static_cast<int>(frame.size()));
        ASSERT_EQ(0, m_client->BuildDataPacketHdr(packet, nullptr));
        ASSERT_EQ(90, packet.getDataLen());
        std::string dst = "10.1.2.7", server = to;
        testing::internal::CaptureStdout();
        m_client->LetServerForward(packet, dst, server);
        testing::internal::GetCapturedStdout();
    };
    const struct {
        std::string server;
        size_t sent;
    } rows[] = {
        {given, 1},
        {"", 0},
    };
    for (const auto& row : rows) {
        FakeClock::advanceMs(1000);
        relayVia(row.server);
        std::vector<std::string> got = m_server.drain(100);
        ASSERT_EQ(row.sent, got.size()) << "'" << row.server << "'";
        if (row.sent) {
            EXPECT_EQ(0u, BodyOf(got[0]).rfind("DataMsg;g1;alice;10.1.2.7;STUN;000000000;D;alice;P;60;", 0));
        }
        EXPECT_EQ(FakeClock::now(), m_client->m_lastRateTime) << "'" << row.server << "'";
    }

    // The charge itself: the 90-byte packet to nowhere adds its 720 bits to the bucket, and
    // at the same instant the next packet no longer fits under the ceiling.
    m_client->m_MaxPktRate = 100;
    m_client->m_RateBuffer = 40000;
    m_client->m_lastRateTime = FakeClock::now();
    relayVia("");
    EXPECT_EQ(40720, m_client->m_RateBuffer);
    relayVia(given);
    EXPECT_TRUE(m_server.drain(100).empty());
    EXPECT_EQ(40720, m_client->m_RateBuffer);
}

TEST_F(DataPlaneClient, PacketFromAKnownPeerIsWrittenAndTeachesItsAddress)
{
    LoopbackPeer bob, bobNewPort;
    StunNode* node = addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
    node->lifeValue = 1;
    const std::string frame = frameTo("10.1.2.3");
    fromPeer(dataPacket("bob", frame), "127.0.0.2", bob.port());
    ASSERT_EQ(1u, m_written.size());
    EXPECT_EQ(frame, m_written[0]);
    EXPECT_EQ(CAN_BE_REACHED, node->status);
    EXPECT_EQ(cfg()->getMaxLifeValue(), node->lifeValue);

    // Another port of his host while he is reachable at his introduction: written (no
    // datagram proves its sender without a key), but it takes him from his place.
    fromPeer(dataPacket("bob", frame), "127.0.0.2", bobNewPort.port());
    EXPECT_EQ(2u, m_written.size());
    EXPECT_EQ(bob.port(), node->externalPort);
    // No longer reachable there: his NAT may give this side a port of its own.
    node->status = NO_LONGER_REACHED;
    fromPeer(dataPacket("bob", frame), "127.0.0.2", bobNewPort.port());
    EXPECT_EQ(bobNewPort.port(), node->externalPort);
    EXPECT_EQ(CAN_BE_REACHED, node->status);

    // Relayed by the own server: written, the address stays.
    node->status = NO_LONGER_REACHED;
    fromPeer(dataPacket("bob", frame, "X"), "127.0.0.1", m_server.port());
    EXPECT_EQ(4u, m_written.size());
    EXPECT_EQ(bobNewPort.port(), node->externalPort);
}

TEST_F(DataPlaneClient, SenderFoundByTheSourceMacWhenUnnamed)
{
    LoopbackPeer bob;
    StunNode* node = addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
    std::string frame = frameTo("10.1.2.3");
    uint32_t src = inet_addr("10.1.2.7");
    memcpy(&frame[8], &src, 4);
    fromPeer(dataPacket("", frame), "127.0.0.2", bob.port());
    EXPECT_EQ(1u, m_written.size());
    EXPECT_EQ(CAN_BE_REACHED, node->status);
    EXPECT_NE(std::string::npos, m_out.find("This packet is from: 10.1.2.7"));
}

TEST_F(DataPlaneClient, PacketFromAStrangerAsksForItsIntroduction)
{
    fromPeer(dataPacket("carol", frameTo("10.1.2.3")), "127.0.0.2", 4999);
    EXPECT_TRUE(m_written.empty());
    std::string got = m_server.recv();
    EXPECT_EQ(0u, BodyOf(got).rfind("IntroduceReqByName;g1;alice;carol;", 0)) << got;

    // Unnamed, from a virtual address without a node: there is no name to ask for. (The
    // request above is acknowledged first, so that nothing would wait behind it.)
    ACE_INET_Addr server(m_server.port(), "127.0.0.1", AF_INET);
    m_client->m_pMSGSock->receivedAck(server, CMessageSock::getSequenceNumber(got.data(), static_cast<int>(got.size())));
    fromPeer(dataPacket("", FrameToVirtualMac("10.1.2.3", 60, "10.1.2.8")), "127.0.0.2", 4999);
    EXPECT_TRUE(m_written.empty());
    EXPECT_TRUE(sent(m_server, 100).empty());
}

// An enciphered packet from a member whose session is not ready (his key outlived this
// side's login) cannot be opened; it asks the server to introduce him by name, which starts
// the key agreement. The pending period holds a stream of such packets to one request.
TEST_F(DataPlaneClient, EncipheredPacketWithoutAReadySessionAsksForOneIntroduction)
{
    CCryptogram boss(1);
    const PeerMessageFields::SessionTexts offer = PeerMessageFields::TextsOf(&boss);
    auto age = [this](long ms) {
        FakeClock::advanceMs(ms);
        testing::internal::CaptureStdout();
        m_client->CheckIntroduceReqMap();
        testing::internal::GetCapturedStdout();
    };
    struct Case {
        const char* name;
        const char* settings;
        Session session;
        bool asks;
    };
    const Case cases[] = {
        {"no session", "enable_encrypt=1\n", NONE, true},
        {"a session not ready", "enable_encrypt=1\n", UNREADY, true},
        {"a ready session", "enable_encrypt=1\n", READY, false},
        {"encryption off", "", NONE, false},
    };
    const std::string sealed = dataPacket("bob", std::string(64, 'x'), "E");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings);
        LoopbackPeer bob;
        StunNode* node = addPeer("bob", "10.1.2.7", bob);
        if (c.session != NONE)
            node->pCryptogram = new CCryptogram(c.session == READY ? 0 : 1);
        if (c.session == READY) {
            ASSERT_EQ(1, node->pCryptogram->setEncryptParameters(offer.p.c_str(), offer.g.c_str(), offer.pub.c_str()));
        }
        fromPeer(sealed, "127.0.0.2", bob.port());
        EXPECT_TRUE(m_written.empty());
        std::vector<std::string> got = sent(m_server);
        ASSERT_EQ(c.asks ? 1u : 0u, got.size());
        if (!c.asks)
            continue;
        EXPECT_EQ('R', got[0][15]);
        EXPECT_EQ(0u, BodyOf(got[0]).rfind("IntroduceReqByName;g1;alice;bob;", 0)) << BodyOf(got[0]);
        EXPECT_NE(std::string::npos, BodyOf(got[0]).find(";encrypt;3.4.0;")) << BodyOf(got[0]);

        // More of them within 10 s: no second request.
        for (int i = 0; i < 3; ++i) {
            age(3000);
            fromPeer(sealed, "127.0.0.2", bob.port());
        }
        EXPECT_TRUE(sent(m_server, 100).empty());
        EXPECT_TRUE(m_written.empty());
        // Once the request has aged out, the next one asks again.
        age(1001);
        fromPeer(sealed, "127.0.0.2", bob.port());
        EXPECT_EQ(1u, sent(m_server).size());
    }
}

namespace {

// The data packet sender would send with session (enciphered), header included.
std::string sealedPacket(const std::string& sender, const std::string& frame, CCryptogram& session)
{
    CBiDirectionBuffer b(frame.data(), static_cast<int>(frame.size()));
    const std::string prefix = "STUN;000000000;D;" + sender + ";";
    if (DataPacket::Build(b, prefix.c_str(), &session) != 0)
        return "";
    return std::string(b.getData(), static_cast<size_t>(b.getDataLen()));
}

}  // namespace

// Until the server has introduced the member, a node a Hello made gets no frame: not
// directly, not through his server, not through another member, plain or enciphered. A
// frame for its address goes as one for a member without a node: relayed plain by the own
// server, which is asked to introduce whoever holds the address. Once the member has been
// introduced, frames go to the introduced node.
TEST_F(DataPlaneClient, NoFrameGoesToANodeNoIntroductionVouchedFor)
{
    LoopbackPeer stranger, bobServer("127.0.0.1"), carol;
    enum Setup { PLAIN, KEYED, FORCED_UNREACHED, PEER_SERVER_PATH };
    struct Case {
        const char* name;
        const char* settings;
        Setup setup;
    };
    const Case cases[] = {
        {"encryption off", "", PLAIN},
        {"encryption on, a ready key", "enable_encrypt=1\n", KEYED},
        {"ForceForward 2, the node reachable", "ForceForward=2\n", FORCED_UNREACHED},
        {"the path through his server chosen", "", PEER_SERVER_PATH},
    };
    const std::string frame = frameTo("10.1.2.7");
    const std::string relayed = "DataMsg;g1;alice;10.1.2.7;STUN;000000000;D;alice;P;60;";
    // The datagrams at p that carry a frame: data packets, and relays of them.
    auto framesAt = [](LoopbackPeer& p) {
        int n = 0;
        for (const std::string& d : p.drain(50))
            n += d.find("STUN;000000000;D;") != std::string::npos;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings);
        StunNode* n = reachableNodeFromAHello(stranger);
        ASSERT_NE(nullptr, n);
        if (c.setup == KEYED) {
            delete n->pCryptogram;
            n->pCryptogram = KeyedSession(1);
        }
        if (c.setup == PEER_SERVER_PATH) {
            m_client->m_ServerFeatureLevel = 3;
            n->pathID = PATH_ID_PEER_SERVER;
            n->peerServerAddr = "127.0.0.1:" + std::to_string(bobServer.port());
            n->peerSrvPathVerified = 1;
        }
        fromDevice(frame);
        // Through another member who knows the sender (the introducer's relay).
        StunNode* known = addPeer("carol", "10.1.2.8", carol);
        ASSERT_NE(nullptr, known);
        const std::string packet = dataPacket("carol", frameTo("10.1.2.7"));
        from("127.0.0.2", carol.port());
        testing::internal::CaptureStdout();
        m_client->RxDataMsg("g1", "carol", "10.1.2.7", packet.data(), static_cast<int>(packet.size()) - 1);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(0, framesAt(stranger));
        EXPECT_EQ(0, framesAt(bobServer));
        std::vector<std::string> got = sent(m_server);
        EXPECT_EQ(1, std::count_if(got.begin(), got.end(),
                                   [&](const std::string& d) { return BodyOf(d).rfind(relayed, 0) == 0; }));
        EXPECT_EQ(1, std::count_if(got.begin(), got.end(), [](const std::string& d) {
                      return BodyOf(d).rfind("IntroduceReqByIP;g1;alice;10.1.2.7;", 0) == 0;
                  }));
    }

    // Introduced: the node the server describes gets the frames.
    make("");
    LoopbackPeer bob;
    from("127.0.0.2", stranger.port());
    testing::internal::CaptureStdout();
    m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr);
    m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
    from("127.0.0.2", bob.port());
    m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr);
    testing::internal::GetCapturedStdout();
    bob.drain(50);
    fromDevice(frame);
    EXPECT_EQ(std::vector<std::string>{dataPacket("alice", frame)}, bob.drain(100));
    EXPECT_EQ(0, framesAt(stranger));
}

// The frames the client itself sends to a member (ProcessIPPacket) keep the rule of the
// device's frames: none to a node only a Hello vouches for, which is asked for by address
// instead; once introduced, the member gets them.
TEST_F(DataPlaneClient, ItsOwnFramesGoToNoNodeNoIntroductionVouchedFor)
{
    LoopbackPeer stranger, bob;
    ASSERT_NE(nullptr, reachableNodeFromAHello(stranger));
    auto own = [&] {
        // Its destination address also where an IPv4 header keeps it.
        std::string f = FrameToVirtualMac("10.1.2.7", 60, "10.1.2.3");
        const uint32_t dst = inet_addr("10.1.2.7");
        memcpy(&f[30], &dst, 4);
        CBiDirectionBuffer b(2000);
        b.push_back(f.data(), static_cast<int>(f.size()));
        CPacketParser parser(&b);
        testing::internal::CaptureStdout();
        m_client->ProcessIPPacket(&parser, &b);
        m_out = testing::internal::GetCapturedStdout();
    };
    own();
    int atStranger = 0;
    for (const std::string& d : stranger.drain(50))
        atStranger += d.rfind("STUN;000000000;D;", 0) == 0;
    EXPECT_EQ(0, atStranger);
    std::vector<std::string> got = sent(m_server, 50);
    EXPECT_EQ(1, std::count_if(got.begin(), got.end(), [](const std::string& d) {
                  return BodyOf(d).rfind("IntroduceReqByIP;g1;alice;10.1.2.7;", 0) == 0;
              }));

    testing::internal::CaptureStdout();
    m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
    testing::internal::GetCapturedStdout();
    sent(bob, 50);
    own();
    int atBob = 0;
    for (const std::string& d : bob.drain(50))
        atBob += d.rfind("STUN;000000000;D;alice;P;", 0) == 0;
    EXPECT_EQ(1, atBob);
}

// What comes in the name of a node only a Hello vouches for is taken as from a member
// without a node: not written, and it teaches the node nothing, whether it names the node
// or comes from its address unnamed. Once the server has introduced the member, his
// packets are heard.
TEST_F(DataPlaneClient, APacketInTheNameOfANodeNoIntroductionVouchedForIsNotHeard)
{
    LoopbackPeer stranger, elsewhere, ghost;
    make("");
    for (int i = 0; i < 2; ++i) {
        from("127.0.0.2", stranger.port());
        testing::internal::CaptureStdout();
        m_client->RxHello("ghost", "10.1.2.9", "0", "1", "1", "3.4.0", "", "", nullptr);
        testing::internal::GetCapturedStdout();
    }
    StunNode* n = m_client->getStunNodebyName("ghost");
    ASSERT_NE(nullptr, n);
    n->lifeValue = 1;
    const std::string named = frameTo("10.1.2.3");
    const std::string unnamed = FrameToVirtualMac("10.1.2.3", 60, "10.1.2.9");
    fromPeer(dataPacket("ghost", named), "127.0.0.2", elsewhere.port());
    fromPeer(dataPacket("", unnamed), "127.0.0.2", elsewhere.port());
    fromPeer(dataPacket("ghost", named, "X"), "127.0.0.1", m_server.port());
    EXPECT_TRUE(m_written.empty());
    EXPECT_EQ(stranger.port(), n->externalPort);
    EXPECT_EQ(1, n->lifeValue);

    testing::internal::CaptureStdout();
    m_client->RxIntroduceAck("ghost", "10.1.2.9", "127.0.0.2", ghost.port(), "", "1", "", "nocrypt", "3.4.0", "");
    testing::internal::GetCapturedStdout();
    fromPeer(dataPacket("ghost", named), "127.0.0.2", ghost.port());
    fromPeer(dataPacket("", unnamed), "127.0.0.2", ghost.port());
    EXPECT_EQ((std::vector<std::string>{named, unnamed}), m_written);
}

// With encryption on and a key agreed with the member a packet names (by its sender field,
// else by the frame's source address), only what opens with that key is his: anything plain
// is dropped, however it came, and teaches his node nothing; an enciphered packet moves his
// endpoint only once it has opened. Nothing of it asks for an introduction.
TEST_F(DataPlaneClient, AMemberWithAnAgreedKeyIsHeardOnlyEnciphered)
{
    make("enable_encrypt=1\n");
    LoopbackPeer bob, stranger;
    StunNode* n = addPeer("bob", "10.1.2.7", bob, NO_LONGER_REACHED);
    n->pCryptogram = KeyedSession(1);
    std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1)), otherKey(KeyedSession(9));
    const std::string frame = FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7");
    struct Case {
        const char* name;
        std::string datagram;
        const char* host;
        unsigned short port;
    };
    const Case dropped[] = {
        {"plain, named", dataPacket("bob", frame), "127.0.0.2", stranger.port()},
        {"plain, unnamed, his source address", dataPacket("", frame), "127.0.0.2", stranger.port()},
        {"plain, from his own endpoint", dataPacket("bob", frame), "127.0.0.2", bob.port()},
        {"plain, relayed by the own server", dataPacket("bob", frame), "127.0.0.1", m_server.port()},
        {"another mark", dataPacket("bob", frame, "X"), "127.0.0.2", stranger.port()},
        {"enciphered with another key", sealedPacket("bob", frame, *otherKey), "127.0.0.2", stranger.port()},
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        n->lifeValue = 1;
        fromPeer(c.datagram, c.host, c.port);
        EXPECT_TRUE(m_written.empty());
        EXPECT_EQ(bob.port(), n->externalPort);
        EXPECT_EQ(NO_LONGER_REACHED, n->status);
        EXPECT_EQ(1, n->lifeValue);
        EXPECT_TRUE(sent(m_server, 50).empty());
    }
    // His key opens it: written, and from a new endpoint his node follows.
    fromPeer(sealedPacket("bob", frame, *bobsKey), "127.0.0.2", stranger.port());
    EXPECT_EQ(std::vector<std::string>{frame}, m_written);
    EXPECT_EQ(stranger.port(), n->externalPort);
    EXPECT_EQ(CAN_BE_REACHED, n->status);
    EXPECT_EQ(cfg()->getMaxLifeValue(), n->lifeValue);
}

// An enciphered packet proves nothing of its sender until it opens with his key: one that
// does not open teaches his node nothing (life, endpoint, status) wherever it came from,
// also where no ready session exists to open it (a pair where only one side encrypts, either
// way round). One that opens with his ready key moves him at once, from anywhere.
TEST_F(DataPlaneClient, AnEncipheredPacketTeachesNothingBeforeItOpened)
{
    std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1)), otherKey(KeyedSession(9));
    const std::string frame = FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7");
    const std::string garbage = dataPacket("bob", std::string(64, 'x'), "E");
    struct Case {
        const char* name;
        const char* settings;
        Session session;
        bool fromHisEndpoint;
        bool sealedWithHisKey;
        bool opens;
    };
    const Case cases[] = {
        {"alice does not encrypt, no session, a third host", "", NONE, false, false, false},
        {"alice does not encrypt, no session, his own endpoint", "", NONE, true, false, false},
        {"alice encrypts, his session not ready, a third host", "enable_encrypt=1\n", UNREADY, false, false, false},
        {"alice encrypts, no session, his own endpoint", "enable_encrypt=1\n", NONE, true, false, false},
        {"alice does not encrypt, a ready key, another key's packet", "", READY, false, false, false},
        {"alice does not encrypt, a ready key, his key's packet from a third host", "", READY, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings);
        LoopbackPeer bob, stranger("127.0.0.3");
        StunNode* n = addPeer("bob", "10.1.2.7", bob, NO_LONGER_REACHED);
        if (c.session != NONE)
            n->pCryptogram = c.session == READY ? KeyedSession(1) : new CCryptogram(1);
        n->lifeValue = 1;
        const std::string datagram =
            c.session == READY ? sealedPacket("bob", frame, c.sealedWithHisKey ? *bobsKey : *otherKey) : garbage;
        LoopbackPeer& at = c.fromHisEndpoint ? bob : stranger;
        fromPeer(datagram, at.host().c_str(), at.port());
        EXPECT_EQ(c.opens ? 1u : 0u, m_written.size());
        EXPECT_EQ(c.opens ? CAN_BE_REACHED : NO_LONGER_REACHED, n->status);
        EXPECT_EQ(c.opens ? cfg()->getMaxLifeValue() : 1, n->lifeValue);
        EXPECT_EQ(c.opens ? at.host() : "127.0.0.2", n->externalIP);
        EXPECT_EQ(c.opens ? at.port() : bob.port(), n->externalPort);
        m_written.clear();
        sent(m_server, 50);
    }
}

// Where this side holds no ready key with the member, or does not encrypt, a plain packet
// is heard as before: written, and a direct one moves his node (a pair where one side
// encrypts keeps working).
TEST_F(DataPlaneClient, WithoutAnAgreedKeyPlainPacketsAreHeardAsBefore)
{
    struct Case {
        const char* name;
        const char* settings;
        Session session;
    };
    const Case cases[] = {
        {"encryption on, no session", "enable_encrypt=1\n", NONE},
        {"encryption on, a session not ready", "enable_encrypt=1\n", UNREADY},
        {"encryption off, a ready session", "", READY},
    };
    const std::string frame = FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings);
        m_written.clear();
        LoopbackPeer bob, newPort;
        StunNode* n = addPeer("bob", "10.1.2.7", bob, NO_LONGER_REACHED);
        if (c.session != NONE)
            n->pCryptogram = c.session == READY ? KeyedSession(1) : new CCryptogram(1);
        fromPeer(dataPacket("bob", frame), "127.0.0.2", newPort.port());
        EXPECT_EQ(std::vector<std::string>{frame}, m_written);
        EXPECT_EQ(newPort.port(), n->externalPort);
        EXPECT_EQ(CAN_BE_REACHED, n->status);
    }
}

// What asks for a member's introduction when his node holds no ready key: an enciphered
// packet, however it came (directly, relayed by the own server, relayed by another member),
// since only an agreement can open it. A plain packet asks for nothing: it is heard as it
// is, and a request would replace the node of a member who does not encrypt.
TEST_F(DataPlaneClient, OnlyAnEncipheredPacketAsksForTheKeyWhicheverWayItCame)
{
    enum Via { DIRECT, OWN_SERVER, MEMBER };
    struct Case {
        const char* name;
        const char* mark;
        Via via;
        bool asks;
    };
    const Case cases[] = {
        {"enciphered, direct", "E", DIRECT, true},
        {"enciphered, relayed by the own server", "E", OWN_SERVER, true},
        {"enciphered, relayed by a member", "E", MEMBER, true},
        {"plain, direct", "P", DIRECT, false},
        {"plain, relayed by the own server", "P", OWN_SERVER, false},
        {"plain, relayed by a member", "P", MEMBER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("enable_encrypt=1\n");
        LoopbackPeer bob, carol;
        StunNode* n = addPeer("bob", "10.1.2.7", bob);
        n->pCryptogram = new CCryptogram(1);
        const std::string packet = dataPacket("bob", std::string(64, 'x'), c.mark);
        if (c.via == MEMBER) {
            CBiDirectionBuffer* b = new CBiDirectionBuffer(4000);
            b->push_back(packet.data(), static_cast<int>(packet.size()));
            b->push_begin_index(STUN_HEADER_LEN);
            ACE_INET_Addr relayer(carol.port(), "127.0.0.2", AF_INET);
            testing::internal::CaptureStdout();
            CBiDirectionBuffer* frame = DataPacketReceiver::Accept(*m_client, b, relayer, true);
            testing::internal::GetCapturedStdout();
            if (frame != nullptr)
                frame->delete_self();
        } else {
            fromPeer(packet, c.via == DIRECT ? "127.0.0.2" : "127.0.0.1", c.via == DIRECT ? bob.port() : m_server.port());
        }
        std::vector<std::string> got = sent(m_server);
        int asks = 0;
        for (const std::string& d : got)
            asks += BodyOf(d).rfind("IntroduceReqByName;g1;alice;bob;", 0) == 0;
        EXPECT_EQ(c.asks ? 1 : 0, asks);
    }
}

// A member's packet from a new endpoint drops what waits for his old one; a new host also
// takes over his count in the default route's bypass host routes. A new port of his
// introduced host may be his NAT's, for a member not reachable at his place; a new host is
// his only with his key: plain from there it is anyone's, and moves nothing.
TEST_F(DataPlaneClient, ANewEndpointDropsTheOldBacklogAndMovesTheBypassRoute)
{
    LoopbackPeer bob, newPort, newHost("127.0.0.3");
    std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1));
    struct {
        const char* name;
        LoopbackPeer* from;
        bool sealed;
        int status;
        bool written;
        bool moved;
        std::map<std::string, int> bypass;
    } rows[] = {
        {"the known endpoint", &bob, false, CAN_BE_REACHED, true, false, {{"127.0.0.2", 1}}},
        {"a new port, reachable at his place", &newPort, false, CAN_BE_REACHED, true, false, {{"127.0.0.2", 1}}},
        {"a new port, no longer reachable", &newPort, false, NO_LONGER_REACHED, true, true, {{"127.0.0.2", 1}}},
        {"a new host, plain", &newHost, false, NO_LONGER_REACHED, false, false, {{"127.0.0.2", 1}}},
        {"a new host, opened with his key", &newHost, true, CAN_BE_REACHED, true, true, {{"127.0.0.3", 1}}},
    };
    const std::string frame = frameTo("10.1.2.3");
    const std::string old = "127.0.0.2:" + std::to_string(bob.port());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* n = addPeer("bob", "10.1.2.7", bob, r.status);
        if (r.sealed)
            n->pCryptogram = KeyedSession(1);
        CRouteCommand* route = new CRouteCommand("0.0.0.0", "0.0.0.0", "10.1.2.1");
        route->m_savedGateway = "192.168.1.1";
        route->m_bypassAddresses["127.0.0.2"] = 1;
        m_client->m_routeTables.MyClear();
        m_client->m_routeTables.m_routeTable["0.0.0.0"] = route;
        MessageBuilder msg("DebugMsg", 2000);
        msg.addPara("alice");
        ASSERT_GE(m_client->m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, "127.0.0.2", bob.port(),
                                                    MAX_SEND_TIMES, nullptr),
                  0);
        ASSERT_EQ(1, m_client->m_pMSGSock->CheckBacklogMessageMap(old.c_str()));
        fromPeer(r.sealed ? sealedPacket("bob", frame, *bobsKey) : dataPacket("bob", frame), r.from->host().c_str(),
                 r.from->port());
        EXPECT_EQ(r.written ? 1u : 0u, m_written.size());
        m_written.clear();
        EXPECT_EQ(r.moved ? 0 : 1, m_client->m_pMSGSock->CheckBacklogMessageMap(old.c_str()));
        EXPECT_EQ(r.bypass, route->m_bypassAddresses);
        m_client->m_pMSGSock->RemoveBacklogMessageMap("127.0.0.2", bob.port());
        bob.drain(20);
    }
}

// Under forced relaying a frame for a member goes through the member's own server once that
// path was seen to work, else through the own server: with "ForceForward" 2 for a member who
// is not reachable, with any other forced value (5 here) for every member.
TEST_F(DataPlaneClient, ForcedFrameForAMemberGoesToHisVerifiedServerElseToTheOwn)
{
    LoopbackPeer bob, bobServer("127.0.0.1");
    const std::string bobServerText = "127.0.0.1:" + std::to_string(bobServer.port());
    enum Way { DIRECT, OWN, PEER };
    struct {
        const char* mode;
        int status;
        int verified;
        Way way;
    } rows[] = {
        {"2", NEVER_REACHED, 1, PEER},   {"2", NO_LONGER_REACHED, 0, OWN}, {"2", CAN_BE_REACHED, 1, DIRECT},
        {"5", CAN_BE_REACHED, 1, PEER},  {"5", CAN_BE_REACHED, 0, OWN},    {"5", NEVER_REACHED, 1, PEER},
    };
    const std::string frame = frameTo("10.1.2.7");
    const std::string relayed = "DataMsg;g1;alice;10.1.2.7;" + dataPacket("alice", frame);
    const std::vector<std::string> relay{relayed.substr(0, relayed.size() - 1)};
    const std::vector<std::string> direct{dataPacket("alice", frame)};
    const std::vector<std::string> none;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("ForceForward ") + r.mode + " status " + std::to_string(r.status) + " verified " +
                     std::to_string(r.verified));
        make(std::string("ForceForward=") + r.mode + "\n");
        StunNode* n = addPeer("bob", "10.1.2.7", bob, r.status);
        n->peerServerAddr = bobServerText;
        n->peerSrvPathVerified = r.verified;
        fromDevice(frame);
        std::vector<std::string> atPeerServer, atOwnServer;
        for (const std::string& d : bobServer.drain(100))
            atPeerServer.push_back(BodyOf(d));
        for (const std::string& d : m_server.drain(100))
            atOwnServer.push_back(BodyOf(d));
        EXPECT_EQ(r.way == PEER ? relay : none, atPeerServer);
        EXPECT_EQ(r.way == OWN ? relay : none, atOwnServer);
        EXPECT_EQ(r.way == DIRECT ? direct : none, bob.drain(100));
    }
}

TEST_F(DataPlaneClient, ForcedForwardingTakesRelayedFramesWithoutANode)
{
    make("ForceForward=1\n");
    const std::string frame = frameTo("10.1.2.3");
    // From a peer directly: no node, not written, no introduction in this mode.
    fromPeer(dataPacket("carol", frame), "127.0.0.2", 4999);
    EXPECT_TRUE(m_written.empty());
    // Relayed by the own server: written, but never an enciphered one.
    fromPeer(dataPacket("carol", frame), "127.0.0.1", m_server.port());
    fromPeer(dataPacket("carol", std::string(64, 'e'), "E"), "127.0.0.1", m_server.port());
    ASSERT_EQ(1u, m_written.size());
    EXPECT_EQ(frame, m_written[0]);
    EXPECT_TRUE(m_server.drain(100).empty());
    // Frames out go plain through the own server.
    fromDevice(frameTo("10.1.2.7"));
    EXPECT_EQ(0u, BodyOf(m_server.recv()).rfind("DataMsg;g1;alice;10.1.2.7;STUN;000000000;D;alice;P;60;", 0));
}

// The own server is its address and port as values, whatever the spelling of the setting:
// another port of its host is anyone on that host, whose frames are not the server's.
TEST_F(DataPlaneClient, OwnServerRelayIsKnownByAddressAndPort)
{
    make("ForceForward=1\n");
    const std::string frame = frameTo("10.1.2.3");
    struct {
        const char* configured;
        bool otherPort;
        bool written;
    } rows[] = {
        {"127.0.0.1", false, true},
        {"127.1", false, true},
        {"127.000.000.001", false, true},
        {"127.0.0.1", true, false},
        {"127.1", true, false},
    };
    for (const auto& r : rows) {
        cfg()->setServerAddr(r.configured);
        m_written.clear();
        fromPeer(dataPacket("carol", frame), "127.0.0.1", r.otherPort ? m_server.port() + 1 : m_server.port());
        EXPECT_EQ(r.written ? 1u : 0u, m_written.size()) << r.configured << (r.otherPort ? " other port" : "");
    }
}

// A server may relay a member's packets from any port of its host: such a packet is relayed,
// not the member's own traffic, so the member's endpoint and status stay, whatever the
// spelling of the server's address. Only another host is the member itself.
TEST_F(DataPlaneClient, PacketsFromAnyPortOfTheServersHostAreRelayed)
{
    LoopbackPeer bob;
    const std::string frame = frameTo("10.1.2.3");
    struct {
        const char* configured;
        const char* host;
        int portOffset;  // from the server's port
        bool relayed;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", 0, true},
        {"127.0.0.1", "127.0.0.1", 1, true},
        {"127.1", "127.0.0.1", 7, true},
        {"2130706433", "127.0.0.1", 1, true},
        {"127.0.0.1", "127.0.0.2", 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.configured) + " from " + r.host + " +" + std::to_string(r.portOffset));
        m_client->kickOut("bob");
        StunNode* node = addPeer("bob", "10.1.2.7", bob, NO_LONGER_REACHED);
        cfg()->setServerAddr(r.configured);
        m_written.clear();
        const unsigned short port = static_cast<unsigned short>(m_server.port() + r.portOffset);
        fromPeer(dataPacket("bob", frame), r.host, port);
        EXPECT_EQ(1u, m_written.size());
        EXPECT_EQ(r.relayed, m_out.find("relayed by my ZR server") != std::string::npos) << m_out;
        EXPECT_EQ(r.relayed ? "127.0.0.2" : r.host, node->externalIP);
        EXPECT_EQ(r.relayed ? bob.port() : port, node->externalPort);
        EXPECT_EQ(r.relayed ? NO_LONGER_REACHED : CAN_BE_REACHED, node->status);
    }
}

TEST_F(DataPlaneClient, MalformedPacketsAreDroppedWithoutAWrite)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob);
    const std::string hdr = "STUN;000000000;D;";
    const std::string cases[] = {
        hdr,
        hdr + std::string("\0", 1),
        hdr + "bob;P" + std::string(";\0", 2),
        hdr + "bob;P;3" + std::string(";\0", 2),
        hdr + "bob;P;3;abc;",
        hdr + "bob;E;60;" + std::string(61, 'x') + std::string(";\0", 2),
        hdr + "bob;E;60;" + std::string(64, 'x') + std::string(";\0", 2),  // no session
    };
    for (const std::string& c : cases)
        fromPeer(c, "127.0.0.2", bob.port());
    EXPECT_TRUE(m_written.empty());
}

TEST_F(DataPlaneClient, PrefixesFollowTheUserOfEachLogin)
{
    EXPECT_EQ("STUN;000000000;D;alice;", m_client->m_IP2UserNameMap.DirectDataPrefix);
    EXPECT_EQ("DataMsg;g1;alice;", m_client->m_IP2UserNameMap.RelayDataPrefix);
    m_client.reset();
    std::string path = m_dir.write("u2.config", ClientTestSettings("groupname=g2\nusername=u2\npasswd=x\n"));
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    m_client.reset(new CStunClient(p.data(), "g2", "u2", "\x01" "0123456789abcdef0123456789abcdef"));
    for (int i = 0; i < 1000 && m_client->getIndexResultCount() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
    m_client->m_IP2UserNameMap.Init(m_client->GetConfigFile());
    EXPECT_EQ("STUN;000000000;D;u2;", m_client->m_IP2UserNameMap.DirectDataPrefix);
    EXPECT_EQ("DataMsg;g2;u2;", m_client->m_IP2UserNameMap.RelayDataPrefix);
}

// Each data packet may name a sender nobody knows, and each such name costs the server a
// request: at most 20 are asked for in any one second, and after a second the next new
// name is asked for again. A member's own packets are written all along.
TEST_F(DataPlaneClient, PacketsFromUnknownSendersAskForAtMostTwentyIntroductionsASecond)
{
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob);
    const std::string frame = frameTo("10.1.2.3");
    std::vector<long> askedAtMs;  // test-clock time of each request
    long nowMs = 0;
    int bobWritten = 0;
    for (int i = 0; i < 300; ++i, nowMs += 10, FakeClock::advanceMs(10)) {
        fromPeer(dataPacket("made-up-" + std::to_string(i), frame), "127.0.0.2", static_cast<unsigned short>(20000 + i));
        for (const std::string& d : sent(m_server, 1))
            if (BodyOf(d).rfind("IntroduceReqByName;g1;alice;made-up-", 0) == 0)
                askedAtMs.push_back(nowMs);
        if (i % 50 == 0) {
            m_written.clear();
            fromPeer(dataPacket("bob", frame), "127.0.0.2", bob.port());
            bobWritten += m_written.size() == 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(6, bobWritten);
    ASSERT_EQ(60u, askedAtMs.size()) << "20 in each of the three seconds";
    expectAtMostTwentyInAnySecond(askedAtMs);
}

// Data packets, path-test data and Hellos each name whoever their sender likes, and each name
// could cost the server a request: together, at most 20 in any one second. The requests the
// client makes for members it wants to reach (frames from its device) are not held back.
TEST_F(DataPlaneClient, NamesOthersChoseShareOneBoundOfTwentyRequestsASecond)
{
    const std::string frame = frameTo("10.1.2.3");
    const std::string usrData = std::string(20, 'd') + ";" + std::string(1, '\0');
    std::vector<long> askedAtMs;  // test-clock time of each request for a made-up name
    long nowMs = 0;
    int ownAsked = 0;
    for (int i = 0; i < 300; ++i, nowMs += 10, FakeClock::advanceMs(10)) {
        const std::string name = "made-up-" + std::to_string(i);
        const unsigned short port = static_cast<unsigned short>(20000 + i);
        switch (i % 3) {
        case 0:
            fromPeer(dataPacket(name, frame), "127.0.0.2", port);
            break;
        case 1:
            from("127.0.0.2", port);
            testing::internal::CaptureStdout();
            m_client->ProcessPathTest("g1", name.c_str(), "alice", "1", "11", usrData.data(),
                                      static_cast<int>(usrData.size()), nullptr);
            testing::internal::GetCapturedStdout();
            break;
        default: {
            const std::string vip = "10.1.2." + std::to_string(10 + i % 240);
            from("127.0.0.2", port);
            testing::internal::CaptureStdout();
            m_client->RxHello(name.c_str(), vip.c_str(), "0", "1", "0", "3.4.0", "", "", nullptr);
            testing::internal::GetCapturedStdout();
        }
        }
        // Late in each second, when the bound is spent: a frame for an address without a node.
        if (i % 100 == 90)
            fromDevice(frameTo(("10.1.2." + std::to_string(250 + i / 100)).c_str()));
        for (const std::string& d : sent(m_server, 1)) {
            const std::string body = BodyOf(d);
            if (body.rfind("IntroduceReqByName;g1;alice;made-up-", 0) == 0)
                askedAtMs.push_back(nowMs);
            else if (body.rfind("IntroduceReqByIP;g1;alice;10.1.2.25", 0) == 0)
                ++ownAsked;
        }
    }
    EXPECT_EQ(3, ownAsked) << "one for each frame";
    ASSERT_EQ(60u, askedAtMs.size()) << "20 in each of the three seconds, all kinds together";
    expectAtMostTwentyInAnySecond(askedAtMs);
}

// Machines behind one NAT share its address. While a key is being agreed with bob (both sides
// encrypt, no key ready yet: his frames still come plain), a plain packet in his name counts
// only from one of his own places: exactly where his server saw him. Another port of his host
// counts only while no key is wanted, and then not to take him from his place.
TEST_F(DataPlaneClient, WhileAKeyIsBeingAgreedOnlyHisOwnPlaceIsHeardInPlain)
{
    LoopbackPeer bob, sameHost;
    const std::string frame = FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7");
    struct Row {
        const char* name;
        const char* settings;
        bool keyWanted;
        LoopbackPeer* at;
        int status;
        bool heard;
        LoopbackPeer* endpointAfter;
    } rows[] = {
        {"key being agreed, his own place", "enable_encrypt=1\n", true, &bob, NEVER_REACHED, true, &bob},
        {"key being agreed, another port of his host", "enable_encrypt=1\n", true, &sameHost, NEVER_REACHED, false,
         &bob},
        {"his introduction asked for no key", "enable_encrypt=1\n", false, &sameHost, NEVER_REACHED, true, &sameHost},
        {"this side does not encrypt", "enable_encrypt=0\n", true, &sameHost, NEVER_REACHED, true, &sameHost},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        make(r.settings);
        StunNode* n = addPeer("bob", "10.1.2.7", bob, r.status);
        n->pCryptogram = new CCryptogram(0);
        n->keyWanted = r.keyWanted;
        n->lifeValue = 1;
        m_written.clear();
        fromPeer(dataPacket("bob", frame), "127.0.0.2", r.at->port());
        EXPECT_EQ(r.heard ? 1u : 0u, m_written.size());
        EXPECT_EQ(r.heard ? CAN_BE_REACHED : NEVER_REACHED, n->status);
        EXPECT_EQ(r.heard ? cfg()->getMaxLifeValue() : 1, n->lifeValue);
        EXPECT_EQ(r.endpointAfter->port(), n->externalPort);
        EXPECT_EQ(!r.heard, m_out.find("no place his server gave for him: dropped") != std::string::npos);
    }
}

// Anyone who saw one of bob's enciphered packets can send it again from anywhere: a repeat of
// one of his recent packets, from anywhere but where he is sent to, is dropped and moves
// nothing. From where he is (his own retransmission) it is written as before, and a new
// packet that opens still moves him at once (roaming with a key).
TEST_F(DataPlaneClient, ARepeatOfOneOfHisRecentPacketsMovesNothing)
{
    for (const char* settings : {"enable_encrypt=1\n", "enable_encrypt=0\n"}) {
        SCOPED_TRACE(settings);
        make(settings);
        LoopbackPeer bob, replayer("127.0.0.3"), sameHost;
        StunNode* n = addPeer("bob", "10.1.2.7", bob);
        n->pCryptogram = KeyedSession(1);
        std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1));
        const std::string first = sealedPacket("bob", FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7"), *bobsKey);
        const std::string second = sealedPacket("bob", FrameToVirtualMac("10.1.2.3", 61, "10.1.2.7"), *bobsKey);
        fromPeer(first, "127.0.0.2", bob.port());
        ASSERT_EQ(1u, m_written.size());
        struct Step {
            const char* name;
            const std::string* packet;
            LoopbackPeer* at;
            size_t writtenAfter;
            LoopbackPeer* endpointAfter;
        } steps[] = {
            {"his packet again from another host", &first, &replayer, 1, &bob},
            {"his packet again from another port of his host", &first, &sameHost, 1, &bob},
            {"his packet again from where he is", &first, &bob, 2, &bob},
            {"a new packet of his from another host", &second, &replayer, 3, &replayer},
            {"that one again from his old place", &second, &bob, 3, &replayer},
            {"an older one from his old place", &first, &bob, 3, &replayer},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            n->lifeValue = 1;
            const int lifeBefore = n->lifeValue;
            fromPeer(*s.packet, s.at->host().c_str(), s.at->port());
            EXPECT_EQ(s.writtenAfter, m_written.size());
            EXPECT_EQ(s.endpointAfter->host(), n->externalIP);
            EXPECT_EQ(s.endpointAfter->port(), n->externalPort);
            const bool dropped = m_out.find("repeats one of his recent packets: dropped") != std::string::npos;
            EXPECT_EQ(dropped ? lifeBefore : cfg()->getMaxLifeValue(), n->lifeValue);
        }
        m_written.clear();
    }
}

// A packet of his that opens but holds no frame (his probe) teaches his node where he is,
// and nothing is written; from there on that place is his own source.
TEST_F(DataPlaneClient, AnOpenedPacketWithoutAFrameTeachesHisNodeAndWritesNothing)
{
    make("enable_encrypt=1\n");
    LoopbackPeer bob, newPort;
    StunNode* n = addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
    n->pCryptogram = KeyedSession(1);
    n->keyWanted = true;
    std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1));
    const ACE_INET_Addr there(newPort.port(), "127.0.0.2", AF_INET);
    EXPECT_FALSE(m_client->IsMemberSource(*n, there));
    CBiDirectionBuffer probe(64);
    ASSERT_EQ(0, DataPacket::Build(probe, "STUN;000000000;D;bob;", bobsKey.get()));
    fromPeer(std::string(probe.getData(), static_cast<size_t>(probe.getDataLen())), "127.0.0.2", newPort.port());
    EXPECT_TRUE(m_written.empty());
    EXPECT_EQ(CAN_BE_REACHED, n->status);
    EXPECT_EQ(newPort.port(), n->externalPort);
    EXPECT_TRUE(m_client->IsMemberSource(*n, there));
}
