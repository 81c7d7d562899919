// The path test on loopback and the test clock: the probe schedule over the three paths and
// the per-tick budget, golden "PathTest", "PathTestAck" and "FwdMsg" bodies, the averages and
// the choice as a table, answers that are forged or malformed, and user data on ids >= 10.
#include "OnlineClientFixture.h"

#include "CTimerEvent.h"
#include "DataPlane.h"
#include "IPLinkPath.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> bodies(const std::vector<std::string>& datagrams)
{
    std::vector<std::string> out;
    for (const std::string& d : datagrams)
        out.push_back(BodyOf(d));
    return out;
}

const std::string kFiller(100, 'a');

}  // namespace

class PathClient : public OnlineClient {
protected:
    void SetUp() override
    {
        OnlineClient::SetUp();
        // Only the path test's own calls run here; the login's timers never fire.
        delete m_client->m_pTimerQueue;
        m_client->m_pTimerQueue = new CTimerEventQueue();
    }
    std::string ownServer() { return "127.0.0.1:" + std::to_string(m_server.port()); }
    std::string peerServer() { return "127.0.0.1:" + std::to_string(m_peerServer.port()); }

    // A member at the peer socket with a path record, registered at the peer's server or at
    // the own one.
    StunNode* member(const char* user, LoopbackPeer& at, bool otherServer, int status = CAN_BE_REACHED)
    {
        const std::string srv = otherServer ? peerServer() : ownServer();
        StunNode* n = new StunNode(user, "10.1.2.9", "127.0.0.2", at.port(), srv.c_str(), "3.4.0", 30, 0, "1",
                                   nullptr);
        n->status = status;
        n->lifeValue = 1;
        m_client->m_pGroupNodeMap->AddUsr(n);
        m_client->m_UsrPathsMap.AddPathMap(user, otherServer);
        return m_client->getStunNodebyName(user);
    }
    void tick() { quiet([&] { CStunClient::IPLinkTestThread_CB(m_client.get()); }); }
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        m_out = testing::internal::GetCapturedStdout();
    }
    void ack(const char* user, const char* msgID, const char* pathID, const char* ip, unsigned short port)
    {
        from(ip, port);
        quiet([&] { m_client->ProcessPathTestAck("g1", user, msgID, pathID, nullptr); });
    }
    void probe(const char* user, const char* msgID, const char* pathID, const char* server, const char* ext,
               const char* ip, unsigned short port)
    {
        from(ip, port);
        quiet([&] { m_client->ProcessPathTest("g1", user, "alice", msgID, pathID, server, 0, ext); });
    }
    CIPPaths* rec(const char* user) { return m_client->m_UsrPathsMap.GetPathMap(user); }

    LoopbackPeer m_peer;
    LoopbackPeer m_peerServer{"127.0.0.1"};
    std::string m_out;
};

TEST_F(PathClient, ProbesFifteenSecondsAfterTheRecordOnePerSecondInTurnOverThePaths)
{
    StunNode* bob = member("bob", m_peer, true);

    // The feature gate: level 1 changes nothing even when due.
    m_client->m_ServerFeatureLevel = 1;
    FakeClock::advanceMs(20000);
    tick();
    EXPECT_EQ(0, rec("bob")->PathTestCounter);
    m_client->m_ServerFeatureLevel = 2;
    FakeClock::advanceMs(-20000);

    FakeClock::advanceMs(14999);
    tick();
    EXPECT_TRUE(sent(m_peer, 50).empty());
    FakeClock::advanceMs(1);
    tick();
    const std::string head = "PathTest;g1;bob;alice;";
    const std::string tail = ";" + Escaped(ownServer()) + ";" + kFiller + ";";
    std::vector<std::string> got = sent(m_peer);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('U', got[0][15]);
    EXPECT_EQ(head + "0;0" + tail, BodyOf(got[0]));
    tick();  // the same second: nothing
    EXPECT_TRUE(sent(m_peer, 50).empty());
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_EQ(std::vector<std::string>{head + "1;1" + tail}, bodies(sent(m_server)));
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_EQ(std::vector<std::string>{head + "2;2" + tail}, bodies(sent(m_peerServer)));

    // Path "0" waits for a reachable member: probe 3 is not sent, the counter goes on.
    bob->status = NO_LONGER_REACHED;
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_TRUE(sent(m_peer, 50).empty());
    EXPECT_EQ(4, rec("bob")->PathTestCounter);
    EXPECT_EQ(1u, rec("bob")->GetLinkMap("0")->links.size());

    // A record whose member left the peer table, or shares the LAN, is dropped.
    bob->inSameLan = 1;
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_EQ(nullptr, rec("bob"));
}

TEST_F(PathClient, AtMostTwelveProbesPerTickAndAPeerAtTheOwnServerEndsTheTickOnPathTwo)
{
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    for (int i = 0; i < 15; ++i) {
        peers.emplace_back(new LoopbackPeer());
        member(("p" + std::to_string(10 + i)).c_str(), *peers.back(), false);
    }
    FakeClock::advanceMs(15000);
    auto probed = [&] {
        int n = 0;
        for (auto& p : peers)
            n += static_cast<int>(sent(*p, 20).size());
        return n;
    };
    tick();
    EXPECT_EQ(12, probed());
    tick();
    EXPECT_EQ(3, probed());

    // Paths "1" then "2": the first peer's path-"2" attempt ends the tick before any other.
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_EQ(12u, sent(m_server, 50).size());
    FakeClock::advanceMs(1000);
    tick();
    EXPECT_EQ(0u, sent(m_server, 50).size() + sent(m_peerServer, 50).size());
    EXPECT_EQ(3, rec("p10")->PathTestCounter);
    EXPECT_EQ(2, rec("p11")->PathTestCounter);
}

TEST_F(PathClient, AnswersRecordTheRoundTripOnlyWhenTheyComeTheWayOfTheirPath)
{
    StunNode* bob = member("bob", m_peer, true);
    FakeClock::advanceMs(15000);
    tick();  // probe 0, path "0"
    sent(m_peer);
    CIPLink* link = rec("bob")->GetLinkMap("0")->links.at("0");

    // Forged: another port of the peer's host, a server claiming the direct path, another group.
    FakeClock::advanceMs(30);
    ack("bob", "0", "0", "127.0.0.2", static_cast<unsigned short>(m_peer.port() + 1));
    ack("bob", "0", "0", "127.0.0.1", m_server.port());
    from("127.0.0.2", m_peer.port());
    quiet([&] { m_client->ProcessPathTestAck("g2", "bob", "0", "0", nullptr); });
    EXPECT_EQ(0, link->answered);
    EXPECT_EQ(0xffff, link->rtt);

    ack("bob", "0", "0", "127.0.0.2", m_peer.port());
    EXPECT_EQ(1, link->answered);
    EXPECT_EQ(30, link->rtt);
    EXPECT_EQ(cfg()->getMaxLifeValue(), bob->lifeValue);

    // An answer that arrives "before" its probe: rtt 0, not answered.
    FakeClock::advanceMs(1000);
    tick();  // probe 1, path "1"
    sent(m_server);
    CIPLink* viaServer = rec("bob")->GetLinkMap("1")->links.at("1");
    FakeClock::advanceMs(-5);
    ack("bob", "1", "1", "127.0.0.2", m_peer.port());  // a peer cannot answer for a server path
    EXPECT_EQ(0xffff, viaServer->rtt);
    ack("bob", "1", "1", "127.0.0.1", m_server.port());
    EXPECT_EQ(0, viaServer->answered);
    EXPECT_EQ(0, viaServer->rtt);
    EXPECT_NE(std::string::npos, m_out.find("Path test warning! AckTime < SendTime\n"));

    // Path "2": an unknown msgID still verifies the peer's server, but only from a server.
    ack("bob", "7", "2", "127.0.0.2", m_peer.port());
    EXPECT_EQ(0, bob->peerSrvPathVerified);
    ack("bob", "7", "2", "127.0.0.1", m_peerServer.port());
    EXPECT_EQ(1, bob->peerSrvPathVerified);
    EXPECT_NE(std::string::npos, m_out.find("Path test warning! msg id is wrong for bob : 2\n"));

    // Required fields missing: nothing at all.
    from("127.0.0.2", m_peer.port());
    quiet([&] {
        m_client->ProcessPathTestAck("g1", "bob", "", "0", nullptr);
        m_client->ProcessPathTestAck(nullptr, "bob", "0", "0", nullptr);
        m_client->ProcessPathTestAck("g1", nullptr, "0", "0", nullptr);
        m_client->ProcessPathTestAck("g1", "bob", "0", nullptr, nullptr);
    });
    EXPECT_EQ(std::string::npos, m_out.find("ProcessPathTestAck pathID"));
}

TEST_F(PathClient, EvaluationAveragesEachPathAndChoosesTheFastest)
{
    // rtts per path: a value below 0 stands for an unanswered probe.
    struct Case {
        const char* name;
        std::vector<int> p0, p1, p2;
        bool peerServerPath;
        const char* chosen;
        unsigned avg0, avg1, avg2;
    };
    auto n = [](int count, int rtt) { return std::vector<int>(static_cast<size_t>(count), rtt); };
    std::vector<int> nine180 = n(9, 20);
    std::vector<int> mixed = n(10, 30);
    mixed[3] = -1;  // 9 answered of 10 records
    const Case cases[] = {
        {"tie keeps the lower id", n(10, 20), n(10, 20), {}, false, "0", 20, 20, 0xffff},
        {"nine answers: average less one", nine180, n(10, 25), {}, false, "0", 19, 25, 0xffff},
        {"nine zero answers are unusable", n(9, 0), n(10, 25), {}, false, "1", 65535, 25, 0xffff},
        {"no answers at all: own server", {}, {}, {}, true, "1", 65535, 65535, 65535},
        {"fewer than nine everywhere: own server", n(8, 5), n(8, 5), n(8, 5), true, "1", 65535, 65535, 65535},
        {"peer's server fastest", n(10, 40), n(10, 30), n(10, 10), true, "2", 40, 30, 10},
        {"unanswered records count down", mixed, n(10, 40), n(10, 50), true, "0", 29, 40, 50},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = "u" + std::to_string(k++);
        StunNode* node = member(user.c_str(), m_peer, c.peerServerPath);
        CIPPaths* r = rec(user.c_str());
        const std::vector<int>* rtts[3] = {&c.p0, &c.p1, &c.p2};
        for (int p = 0; p < 3; ++p) {
            CIPLinkMap* links = r->GetLinkMap(std::to_string(p).c_str());
            for (size_t i = 0; i < rtts[p]->size(); ++i) {
                CIPLink* l = new CIPLink();
                l->msgID = std::to_string(i * 3 + static_cast<size_t>(p));
                if ((*rtts[p])[i] >= 0) {
                    l->answered = 1;
                    l->rtt = static_cast<unsigned short>((*rtts[p])[i]);
                }
                links->links[l->msgID] = l;
            }
        }
        r->PathTestCounter = 30;
        r->cycleStartTime = ACE_Time_Value::zero;
        r->lastProbeTime = FakeClock::now() - ACE_Time_Value(2, 999000);
        tick();
        EXPECT_EQ("", node->pathID);  // 3 s not yet over
        FakeClock::advanceMs(1);
        tick();
        EXPECT_EQ(c.chosen, node->pathID);
        EXPECT_EQ(c.chosen, r->pathID);
        EXPECT_EQ(0, r->PathTestCounter);
        EXPECT_EQ(FakeClock::now() + ACE_Time_Value(216000, 0), r->cycleStartTime);
        EXPECT_EQ(c.avg0, r->GetLinkMap("0")->avgRTT);
        EXPECT_EQ(c.avg1, r->GetLinkMap("1")->avgRTT);
        if (c.peerServerPath)
            EXPECT_EQ(c.avg2, r->GetLinkMap("2")->avgRTT);
        else
            EXPECT_NE(std::string::npos, m_out.find("pathid(2): 4294967295\n"));
        for (const char* p : {"0", "1", "2"}) {
            if (r->GetLinkMap(p) != nullptr) {
                EXPECT_TRUE(r->GetLinkMap(p)->links.empty());
            }
        }
        m_client->m_pGroupNodeMap->eraseNode(node);
        tick();  // the member is gone: its record goes too
        EXPECT_EQ(nullptr, rec(user.c_str()));
    }
}

TEST_F(PathClient, ProbesAreAnsweredAlongTheirPath)
{
    StunNode* bob = member("bob", m_peer, true, NEVER_REACHED);
    const std::string ackBody = "PathTestAck;g1;bob;alice;";

    // Path "0" from the member's endpoint: answered there; the member becomes reachable.
    probe("bob", "4", "0", peerServer().c_str(), nullptr, "127.0.0.2", m_peer.port());
    EXPECT_EQ(std::vector<std::string>{ackBody + "4;0;"}, bodies(sent(m_peer)));
    EXPECT_EQ(CAN_BE_REACHED, bob->status);

    // Path "1" through the member's server: answered to that server.
    probe("bob", "5", "1", "127.0.0.1:999", nullptr, "127.0.0.1", m_peerServer.port());
    EXPECT_EQ(std::vector<std::string>{ackBody + "5;1;"}, bodies(sent(m_peerServer)));
    EXPECT_EQ("127.0.0.1:999", bob->peerServerAddr);
    bob->peerServerAddr = peerServer();

    // Path "2" with the member's external endpoint in field 8: a "FwdMsg" to the own
    // server; the other address is a second line of the member, greeted once.
    LoopbackPeer second;
    const std::string ext = "127.0.0.2:" + std::to_string(second.port());
    probe("bob", "8", "2", peerServer().c_str(), ext.c_str(), "127.0.0.1", m_server.port());
    EXPECT_EQ(std::vector<std::string>{"FwdMsg;U;127.0.0.2;" + std::to_string(second.port()) + ";" + ackBody +
                                       "8;2;;"},
              bodies(sent(m_server)));
    EXPECT_TRUE(sent(second, 50).empty());  // the same address as the known one: no line
    bob->externalIP = "127.0.0.3";
    probe("bob", "8", "2", peerServer().c_str(), ext.c_str(), "127.0.0.1", m_server.port());
    EXPECT_NE(std::string::npos, m_out.find("Peer's dual line found: one is 127.0.0.3:" +
                                            std::to_string(m_peer.port()) + ", the other is " + ext + "\n"));
    std::vector<std::string> hello = second.drain(100);  // not acknowledged: the backlog stays
    ASSERT_EQ(1u, hello.size());
    EXPECT_EQ('R', hello[0][15]);
    EXPECT_TRUE(startsWith(BodyOf(hello[0]), "Hello;alice;10.1.2.3;0;1;0;"));
    sent(m_server);
    probe("bob", "8", "2", peerServer().c_str(), ext.c_str(), "127.0.0.1", m_server.port());
    EXPECT_TRUE(second.drain(50).empty());

    // Path "2" without field 8: answered to the sender's server text.
    sent(m_server);
    probe("bob", "9", "2", peerServer().c_str(), "", "127.0.0.1", m_server.port());
    EXPECT_EQ(std::vector<std::string>{ackBody + "9;2;"}, bodies(sent(m_peerServer)));

    // No field 6: no answer, but the life is refilled (the probe came from his endpoint).
    bob->externalIP = "127.0.0.2";
    bob->lifeValue = 1;
    probe("bob", "3", "0", "", nullptr, "127.0.0.2", m_peer.port());
    EXPECT_TRUE(sent(m_peer, 50).empty());
    EXPECT_EQ(cfg()->getMaxLifeValue(), bob->lifeValue);

    // Forged: a direct probe from another endpoint is answered, as any probe, but moves no
    // node; a server text of 100 characters or more is neither used nor stored.
    bob->status = NO_LONGER_REACHED;
    bob->lifeValue = 1;
    probe("bob", "6", "0", "10.9.9.9:1", nullptr, "127.0.0.2", static_cast<unsigned short>(m_peer.port() + 1));
    EXPECT_EQ(NO_LONGER_REACHED, bob->status);
    EXPECT_EQ(1, bob->lifeValue);
    EXPECT_EQ(peerServer(), bob->peerServerAddr);
    const std::string longServer = "127.0.0.1:" + std::string(100, '1');
    probe("bob", "6", "2", longServer.c_str(), nullptr, "127.0.0.1", m_server.port());
    EXPECT_EQ(peerServer(), bob->peerServerAddr);
    EXPECT_TRUE(sent(m_server, 50).empty());
}

// A node a Hello made has its endpoint and its server from the sender's word alone: no probe
// goes to either, and probes in its name keep it neither alive nor reachable. Once the server
// introduces the member, his probes start.
TEST_F(PathClient, ANodeNoIntroductionConfirmedIsNeitherProbedNorKeptAliveByProbes)
{
    LoopbackPeer stranger;
    from("127.0.0.2", stranger.port());
    const std::string claimed = peerServer();
    quiet([&] { m_client->RxHello("bob", "10.1.2.9", "0", "1", "1", "3.4.0", "", claimed.c_str(), nullptr); });
    StunNode* bob = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, bob);
    ASSERT_NE(nullptr, rec("bob"));
    sent(m_server, 50);
    sent(stranger, 50);
    for (int i = 0; i < 20; ++i) {
        FakeClock::advanceMs(1000);
        tick();
    }
    EXPECT_TRUE(sent(stranger, 50).empty());
    EXPECT_TRUE(sent(m_peerServer, 50).empty());
    EXPECT_TRUE(sent(m_server, 50).empty());

    bob->lifeValue = 1;
    probe("bob", "4", "0", claimed.c_str(), nullptr, "127.0.0.2", stranger.port());
    probe("bob", "5", "1", claimed.c_str(), nullptr, "127.0.0.1", m_server.port());
    EXPECT_EQ(NEVER_REACHED, bob->status);
    EXPECT_EQ(1, bob->lifeValue);

    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.9", "127.0.0.2", m_peer.port(), "", "1", claimed.c_str(), "nocrypt",
                                 "3.4.0", "");
    });
    sent(m_peer, 50);
    m_client->getStunNodebyName("bob")->status = CAN_BE_REACHED;
    FakeClock::advanceMs(16000);
    tick();
    int probes = 0;
    for (const std::string& b : bodies(sent(m_peer, 50)))
        probes += startsWith(b, "PathTest;g1;bob;alice;");
    EXPECT_EQ(1, probes);
}

// An answer to a path test speaks for the member it names: in the name of a node only a Hello
// made it is ignored, on the direct path from where that node is sent to as well as on the
// peer-server path from the own server. Once an introduction vouched for him, the same
// answers count.
TEST_F(PathClient, AnAnswerInTheNameOfANodeNoIntroductionConfirmedIsIgnored)
{
    LoopbackPeer stranger;
    from("127.0.0.2", stranger.port());
    const std::string claimed = peerServer();
    quiet([&] { m_client->RxHello("bob", "10.1.2.9", "0", "1", "1", "3.4.0", "", claimed.c_str(), nullptr); });
    auto answers = [&](int expectedStatus, int expectedVerified) {
        StunNode* bob = m_client->getStunNodebyName("bob");
        ASSERT_NE(nullptr, bob);
        bob->status = NEVER_REACHED;
        bob->lifeValue = 1;
        from(bob->externalIP.c_str(), bob->externalPort);
        quiet([&] { m_client->ProcessPathTestAck("g1", "bob", "0", "0", nullptr); });
        EXPECT_EQ(expectedStatus, bob->status);
        from("127.0.0.1", m_server.port());
        quiet([&] { m_client->ProcessPathTestAck("g1", "bob", "1", "2", nullptr); });
        EXPECT_EQ(expectedVerified, bob->peerSrvPathVerified);
        EXPECT_EQ(expectedVerified != 0 ? cfg()->getMaxLifeValue() : 1, bob->lifeValue);
    };
    {
        SCOPED_TRACE("a node a Hello made");
        answers(NEVER_REACHED, 0);
    }
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.9", "127.0.0.2", stranger.port(), "", "1", claimed.c_str(), "nocrypt",
                                 "3.4.0", "");
    });
    {
        SCOPED_TRACE("introduced");
        answers(CAN_BE_REACHED, 1);
    }
}

// A member behind a NAT that gives each destination a port of its own is sent to at a port
// his server never saw. A direct probe and its answer count from where he is sent to (the
// probe tests that very endpoint) as from his own places; from another port of his host, not.
TEST_F(PathClient, DirectPathTestsCountFromWhereHeIsSentTo)
{
    LoopbackPeer introduced, sentTo, otherPort;
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.9", "127.0.0.2", introduced.port(), "", "1", peerServer().c_str(),
                                 "nocrypt", "3.4.0", "");
    });
    StunNode* bob = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, bob);
    bob->externalPort = sentTo.port();
    struct Row {
        const char* name;
        LoopbackPeer* from;
        bool counts;
    } rows[] = {
        {"where he is sent to", &sentTo, true},
        {"his introduction", &introduced, true},
        {"another port of his host", &otherPort, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bob->status = NO_LONGER_REACHED;
        ack("bob", "3", "0", "127.0.0.2", r.from->port());
        EXPECT_EQ(r.counts ? CAN_BE_REACHED : NO_LONGER_REACHED, bob->status);
        bob->status = NO_LONGER_REACHED;
        bob->lifeValue = 1;
        probe("bob", "4", "0", ownServer().c_str(), nullptr, "127.0.0.2", r.from->port());
        EXPECT_EQ(r.counts ? cfg()->getMaxLifeValue() : 1, bob->lifeValue);
    }
}

TEST_F(PathClient, UserDataIsPassedOnWithTheNextOddIdOnlyWhenThisClientAskedForIt)
{
    const unsigned short own = cfg()->getLocalListenPort();
    // The raw rest as the dispatcher hands it: data, ";" and NUL.
    const std::string rest = std::string("xyz") + ";" + '\0';
    auto data = [&](const char* to, const char* id, const char* ip, unsigned short port) {
        from(ip, port);
        quiet([&] {
            m_client->ProcessPathTest("g1", "alice", to, "1", id, rest.data(), static_cast<int>(rest.size()),
                                      nullptr);
        });
    };
    data("carol", "12", "127.0.0.1", own);
    std::vector<std::string> got = bodies(sent(m_server));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("PathTest;g1;carol;alice;1;13;xyz;", got[0]);
    EXPECT_TRUE(startsWith(got[1], "IntroduceReqByName;g1;alice;carol;"));

    // From anyone else the even form is not passed on.
    data("dave", "14", "127.0.0.2", m_peer.port());
    EXPECT_TRUE(sent(m_server, 50).empty());

    // A member with a chosen path: the copy goes that way.
    StunNode* bob = member("bob", m_peer, true);
    m_client->m_ServerFeatureLevel = 3;
    bob->pathID = "0";
    data("bob", "10", "127.0.0.1", own);
    EXPECT_EQ(std::vector<std::string>{"PathTest;g1;bob;alice;1;11;xyz;"}, bodies(sent(m_peer)));
    bob->pathID = "2";
    data("bob", "10", "127.0.0.1", own);
    EXPECT_EQ(std::vector<std::string>{"PathTest;g1;bob;alice;1;11;xyz;"}, bodies(sent(m_peerServer)));

    // A passed-on copy (odd id) from an unknown member asks for its introduction only.
    from("127.0.0.1", m_server.port());
    quiet([&] { m_client->ProcessPathTest("g1", "erin", "alice", "1", "13", rest.data(), 5, nullptr); });
    got = bodies(sent(m_server));
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(startsWith(got[0], "IntroduceReqByName;g1;alice;erin;"));

    // SendUsrData injects the even form into the client's own socket.
    EXPECT_TRUE(m_client->SendUsrData("10", "bob", "xyz", 3));
}

// Urgent data (more than 15 bytes with the bit 0x20 of byte 13 set, a TCP control segment)
// goes two ways at once: straight to the member and through a server.
TEST_F(PathClient, UrgentUserDataGoesStraightToTheMemberAndThroughAServer)
{
    const unsigned short own = cfg()->getLocalListenPort();
    struct Case {
        const char* name;
        int level;
        const char* path;
        int status;
        int verified;
        char byte13;
        size_t len;  // of the data; the raw rest adds ";" and NUL
        int direct, ownServer, peerServer;
    };
    const Case cases[] = {
        {"own server chosen: also direct", 3, "1", CAN_BE_REACHED, 0, 0x20, 14, 1, 1, 0},
        {"own server chosen, not urgent", 3, "1", CAN_BE_REACHED, 0, 0x10, 14, 0, 1, 0},
        {"peer's server chosen, unreachable: no direct", 3, "2", NEVER_REACHED, 0, 0x20, 14, 0, 0, 1},
        {"no choice, unreachable: direct all the same", 2, "", NEVER_REACHED, 0, 0x20, 14, 1, 1, 0},
        {"no choice, verified peer's server", 2, "", NEVER_REACHED, 1, 0x20, 14, 1, 0, 1},
        {"no choice, not urgent, unreachable", 2, "", NEVER_REACHED, 1, 0x10, 14, 0, 0, 1},
        {"15 bytes with the rest: not urgent", 2, "", NEVER_REACHED, 0, 0x20, 13, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StunNode* bob = member("bob", m_peer, true, c.status);
        m_client->m_ServerFeatureLevel = c.level;
        bob->pathID = c.path;
        bob->peerSrvPathVerified = c.verified;
        // Byte 13 of a 13-byte text is its ";", which has the bit set too.
        std::string data(c.len, 'd');
        if (c.len > 13)
            data[13] = c.byte13;
        const std::string rest = data + ";" + '\0';
        from("127.0.0.1", own);
        quiet([&] {
            m_client->ProcessPathTest("g1", "alice", "bob", "1", "10", rest.data(), static_cast<int>(rest.size()),
                                      nullptr);
        });
        const std::vector<std::string> copy{"PathTest;g1;bob;alice;1;11;" + data + ";"};
        const std::vector<std::string> none;
        EXPECT_EQ(c.direct ? copy : none, bodies(sent(m_peer, 50)));
        EXPECT_EQ(c.ownServer ? copy : none, bodies(sent(m_server, 50)));
        EXPECT_EQ(c.peerServer ? copy : none, bodies(sent(m_peerServer, 50)));
    }
}

// SendUsrData goes into the client's own socket, where it is a request of this very client
// and is passed on. The socket listens on every address, and any loopback address would
// reach it, so the datagram's destination is read from the packet itself.
TEST_F(PathClient, SendUsrDataComesBackThroughTheOwnSocket)
{
    const int fd = m_client->m_pMSGSock->get_handle();
    const int on = 1;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on));
    ASSERT_TRUE(m_client->SendUsrData("10", "carol", "xyz", 3));
    pollfd ready = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 1000));
    char byte;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr peek = {};
    peek.msg_iov = &iov;
    peek.msg_iovlen = 1;
    peek.msg_control = control;
    peek.msg_controllen = sizeof control;
    ASSERT_GT(recvmsg(fd, &peek, MSG_PEEK | MSG_DONTWAIT), 0);
    std::string dst;
    for (cmsghdr* c = CMSG_FIRSTHDR(&peek); c != nullptr; c = CMSG_NXTHDR(&peek, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
            dst = text;
        }
    }
    EXPECT_EQ("127.0.0.1", dst);

    int handled = 0;
    for (int i = 0; i < 100 && handled == 0; ++i) {
        quiet([&] { handled = m_client->m_pMSGSock->receivePending(1); });
        if (handled == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, handled);
    std::vector<std::string> got = bodies(sent(m_server));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("PathTest;g1;carol;alice;1;11;xyz;", got[0]);
    EXPECT_TRUE(startsWith(got[1], "IntroduceReqByName;g1;alice;carol;"));
}

// The server link test: each "NetRTTTest" is filed under its message id in the table it was
// sent for, and its answer gives the probe its round trip on the clock. One test at a time.
TEST_F(PathClient, ServerLinkTestFilesProbesAndTheirRoundTrips)
{
    CIPLinkMap links;
    CIPLinkMaps maps;
    maps["rs1"] = &links;
    ASSERT_EQ(0, m_client->StartServerLinkTest(&maps));
    struct Ended {
        CStunClient* c;
        ~Ended() { c->EndServerLinkTest(); }
    } ended{m_client.get()};
    EXPECT_EQ(&maps, IPLinkMaps);
    CIPLinkMaps other;
    EXPECT_EQ(-1, m_client->StartServerLinkTest(&other));
    EXPECT_EQ(&maps, IPLinkMaps);

    // No table, no address or no port: nothing filed, nothing sent.
    quiet([&] {
        m_client->SendServerLinkPkt(nullptr, "127.0.0.1", m_server.port());
        m_client->SendServerLinkPkt(&links, "", m_server.port());
        m_client->SendServerLinkPkt(&links, nullptr, m_server.port());
        m_client->SendServerLinkPkt(&links, "127.0.0.1", 0);
    });
    EXPECT_TRUE(links.links.empty());
    EXPECT_TRUE(sent(m_server, 50).empty());

    // An id with a letter in it, to see that the answer's id is compared lower-cased.
    for (int i = 0; i < 300; ++i) {
        const unsigned long next = std::stoul(m_client->getMsgID(), nullptr, 16) + 1;
        char text[16];
        snprintf(text, sizeof text, "%lx", next);
        if (std::string(text).find_first_of("abcdef") != std::string::npos)
            break;
    }
    quiet([&] { m_client->SendServerLinkPkt(&links, "127.0.0.1", m_server.port()); });
    ASSERT_EQ(1u, links.links.size());
    const std::string id = links.links.begin()->first;
    CIPLink* link = links.links.begin()->second;
    ASSERT_NE(std::string::npos, id.find_first_of("abcdef")) << id;
    EXPECT_EQ(id, link->msgID);
    EXPECT_EQ(std::vector<std::string>{"NetRTTTest;1;" + id + ";127.0.0.1;" + std::string(50, 'a') + ";"},
              bodies(sent(m_server)));

    // Answers that name no probe of a table change nothing.
    FakeClock::advanceMs(42);
    std::string upper = id;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    quiet([&] {
        m_client->ProcessNetRTTTestAck("1", "ffffff", "rs1");
        m_client->ProcessNetRTTTestAck("1", id.c_str(), "rs2");
        m_client->ProcessNetRTTTestAck("", id.c_str(), "rs1");
        m_client->ProcessNetRTTTestAck("1", id.c_str(), "");
    });
    EXPECT_EQ(0xffff, link->rtt);
    quiet([&] { m_client->ProcessNetRTTTestAck("1", upper.c_str(), "rs1"); });
    EXPECT_EQ(42, link->rtt);

    // Ended: answers are not matched any more, and a new test may start.
    m_client->EndServerLinkTest();
    EXPECT_EQ(nullptr, IPLinkMaps);
    FakeClock::advanceMs(8);
    quiet([&] { m_client->ProcessNetRTTTestAck("1", id.c_str(), "rs1"); });
    EXPECT_EQ(42, link->rtt);
    EXPECT_EQ(0, m_client->StartServerLinkTest(&maps));
}
