// Introductions, contact requests and hello probes on loopback: the requests and answers
// as golden bodies, the pending period and the re-introduction chain on the test clock,
// the nodes that answers make, the Hello rules, and the removal of members.
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "DataPacketReceiver.h"
#include "IPLinkPath.h"
#include "CTimerEvent.h"
#include "MessageCodec.h"
#include "TestFrames.h"
#include "TestNetns.h"

#include <functional>
#include <memory>

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The bodies among datagrams that start with prefix.
int countBodies(const std::vector<std::string>& datagrams, const std::string& prefix)
{
    int n = 0;
    for (const std::string& d : datagrams)
        n += startsWith(BodyOf(d), prefix);
    return n;
}

}  // namespace

class IntroClient : public OnlineClient {
protected:
    // Leaves only the timers a test arms: the login's own timers would otherwise fire
    // with them and take the client offline (no server answers here).
    void onlyOwnTimers()
    {
        delete m_client->m_pTimerQueue;
        m_client->m_pTimerQueue = new CTimerEventQueue();
    }
    std::string serverText() { return "127.0.0.1:" + std::to_string(m_server.port()); }
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        m_out = testing::internal::GetCapturedStdout();
    }
    void from_(LoopbackPeer& p) { from("127.0.0.2", p.port()); }
    std::string m_out;
};

// For the tests of the messages that carry the LAN list. Root only: a network namespace of
// the test's own whose "eth0" has 198.18.7.2, entered before the client's fixture is made
// (it is the first base), so that the client and every socket of the test live in it and
// the list is known, whatever interfaces the host has.
class OwnEth0 {
protected:
    OwnEth0()
    {
        if (!NetnsTestsPossible())
            return;
        m_ns.reset(new TestNetns("intro"));
        m_inside = m_ns->ok() &&
                   m_ns->exec({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"}) == 0 &&
                   m_ns->exec({"ip", "addr", "add", "198.18.7.2/24", "dev", "eth0"}) == 0 && m_ns->enter();
    }
    std::unique_ptr<TestNetns> m_ns;
    bool m_inside = false;
};

class IntroClientOnLan : private OwnEth0, public IntroClient {
protected:
    void SetUp() override
    {
        if (m_ns) {
            ASSERT_TRUE(m_inside) << "namespace with eth0";
        }
        IntroClient::SetUp();
    }
    // The LAN list as the client puts it into a message: the namespace's eth0; without the
    // namespace whatever the host has, and with no "eth0" there an empty field.
    std::string lanList()
    {
        if (m_inside)
            return std::to_string(cfg()->getLocalListenPort()) + "\\,198.18.7.2\\,";
        const char* list = cfg()->getLocalNICIPList();
        return Escaped(list ? list : "");
    }
};

TEST_F(IntroClientOnLan, RequestGoldenBodyAndItsPendingPeriod)
{
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.8", 0, nullptr); });
    std::vector<std::string> first = sent(m_server);
    ASSERT_EQ(1u, first.size());
    std::string got = first[0];
    EXPECT_EQ('R', got[15]);
    EXPECT_EQ("IntroduceReqByIP;g1;alice;10.1.2.8;" + lanList() + ";" + serverText() + ";nocrypt;3.4.0;;", BodyOf(got));
    sent(m_server, 100);

    // Asked again while pending: nothing. Still pending after 9 s; gone after 10 s.
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.8", 0, nullptr); });
    EXPECT_TRUE(sent(m_server, 100).empty());
    FakeClock::advanceMs(9000);
    quiet([&] { m_client->CheckIntroduceReqMap(); });
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.8", 0, nullptr); });
    EXPECT_TRUE(sent(m_server, 100).empty());
    FakeClock::advanceMs(1001);
    quiet([&] { m_client->CheckIntroduceReqMap(); });
    quiet([&] { m_client->AskServerIntroductPeer("bob", 1, nullptr); });
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.8", 0, nullptr); });
    std::vector<std::string> again = sent(m_server, 100);
    EXPECT_EQ(1, countBodies(again, "IntroduceReqByIP;g1;alice;10.1.2.8;"));
    EXPECT_EQ(1, countBodies(again, "IntroduceReqByName;g1;alice;bob;"));

    // Not online: no request.
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.9", 0, nullptr); });
    EXPECT_TRUE(sent(m_server, 100).empty());
}

TEST_F(IntroClientOnLan, IntroduceAckMakesTheNodeAndProbesThePeer)
{
    struct Case {
        const char* name;
        const char* vip;
        const char* mapping;
        bool node;
        int portOffset;  // expected port - peer port; -1: the mapping port 4464
    };
    LoopbackPeer bob;
    const Case cases[] = {
        {"plain", "10.1.2.7", "", true, 0},
        {"mapping 65536 keeps the port", "10.1.2.7", "65536", true, 0},
        {"mapping 70000 is port 4464", "10.1.2.7", "70000", true, -1},
        {"own address ignored", "10.1.2.3", "", false, 0},
    };
    for (const Case& c : cases) {
        quiet([&] { m_client->kickOut("bob"); });
        quiet([&] {
            m_client->RxIntroduceAck("bob", c.vip, "127.0.0.2", bob.port(), "", "1", serverText().c_str(), "nocrypt",
                                     "3.4.0", c.mapping);
        });
        StunNode* n = m_client->getStunNodebyName("bob");
        ASSERT_EQ(c.node, n != nullptr) << c.name;
        if (n == nullptr)
            continue;
        EXPECT_EQ(NEVER_REACHED, n->status) << c.name;
        EXPECT_EQ(c.portOffset == -1 ? 4464 : bob.port(), n->externalPort) << c.name;
        EXPECT_NE(nullptr, m_client->m_UsrPathsMap.GetPathMap("bob")) << c.name;
    }
    // The Hello of the plain case reached the peer.
    std::vector<std::string> hellos = sent(bob, 100);
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ("Hello;alice;10.1.2.3;0;1;0;3.4.0;" + lanList() + ";" + serverText() + ";", BodyOf(hellos[0]));
}

// The third path, through the member's own server, exists only when that server is not the
// own one: address and port compared as values, so one server in two spellings is one path.
TEST_F(IntroClient, PeerServerPathOnlyForAnotherServerInAnySpelling)
{
    LoopbackPeer bob;
    const std::string port = std::to_string(m_server.port());
    const std::string otherPort = std::to_string(m_server.port() + 1);
    struct {
        std::string peerServer;
        bool third;
    } rows[] = {
        {"127.0.0.1:" + port, false},  {"127.1:" + port, false},       {"127.000.000.001:" + port, false},
        {"2130706433:" + port, false}, {"", false},                    {"127.0.0.1:" + otherPort, true},
        {"127.0.0.9:" + port, true},   {"server.example:" + port, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.peerServer);
        quiet([&] {
            m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", r.peerServer.c_str(),
                                     "nocrypt", "3.4.0", "");
        });
        CIPPaths* paths = m_client->m_UsrPathsMap.GetPathMap("bob");
        ASSERT_NE(nullptr, paths);
        EXPECT_NE(nullptr, paths->GetLinkMap("1"));
        EXPECT_EQ(r.third, paths->GetLinkMap("2") != nullptr);
    }
}

TEST_F(IntroClient, IntroduceAckMakesNoNodeWhenForcedAndNoPathsAtLevelOne)
{
    LoopbackPeer bob;
    m_client->m_ServerFeatureLevel = 1;
    quiet([&] { m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", ""); });
    ASSERT_NE(nullptr, m_client->getStunNodebyName("bob"));
    EXPECT_EQ(nullptr, m_client->m_UsrPathsMap.GetPathMap("bob"));

    make("ForceForward=1\n");
    quiet([&] { m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", ""); });
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("bob"));
}

TEST_F(IntroClient, IntroduceNakRemovesOnlyForNoSuchUser)
{
    LoopbackPeer bob;
    struct Case {
        const char* iu;
        const char* reason;
        const char* byName;
        bool removed;
    };
    const Case cases[] = {
        {"10.1.2.7", "No Such User", "0", true},
        {"bob", "no such user", "1", true},
        {"10.1.2.7", "no answer", "0", false},
        {"bob", "no such user", "", false},
        {"10.1.2.9", "no such user", "0", false},
    };
    for (const Case& c : cases) {
        addPeer("bob", "10.1.2.7", bob);
        quiet([&] { m_client->RxIntroduceNak(c.iu, c.reason, c.byName); });
        EXPECT_EQ(c.removed, m_client->getStunNodebyName("bob") == nullptr) << c.iu << " " << c.reason;
    }
}

TEST_F(IntroClient, HelloRules)
{
    LoopbackPeer bob;
    const std::string lan = "";
    auto hello = [&](const char* user, const char* vip, const char* lanProbe, const char* reply) {
        from("127.0.0.2", bob.port());
        quiet([&] { m_client->RxHello(user, vip, lanProbe, "1", reply, "3.4.0", "", "", nullptr); });
        return sent(bob, 100);
    };
    // Outside the virtual subnet, or the own name: nothing.
    EXPECT_TRUE(hello("bob", "10.1.3.7", "0", "0").empty());
    EXPECT_TRUE(hello("alice", "10.1.2.7", "0", "0").empty());
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("bob"));

    // Not online: no node, and no introduction vouched for him: not answered.
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    std::vector<std::string> got = hello("bob", "10.1.2.7", "0", "0");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("bob"));
    m_client->m_iStatus.store(ONLINE_STATUS);

    // Online, unknown: a node from the datagram's source, neither probed nor answered
    // until his introduction.
    got = hello("bob", "10.1.2.7", "0", "0");
    StunNode* n = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(bob.port(), n->externalPort);
    EXPECT_TRUE(got.empty());

    // Its next Hello is still only the sender's word: not reachable, not answered.
    n->lifeValue = 1;
    got = hello("bob", "10.1.2.7", "1", "0");
    EXPECT_EQ(NEVER_REACHED, n->status);
    EXPECT_EQ(1, n->lifeValue);
    EXPECT_EQ(0, countBodies(got, "Hello;alice;10.1.2.3;1;1;1;"));

    // Introduced at that host: the same Hello now counts.
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
    });
    sent(bob, 100);
    n = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, n);

    // Known and not reachable: becomes reachable, answered with the probe flag echoed.
    n->lifeValue = 1;
    got = hello("bob", "10.1.2.7", "1", "0");
    EXPECT_EQ(CAN_BE_REACHED, n->status);
    EXPECT_EQ(cfg()->getMaxLifeValue(), n->lifeValue);
    EXPECT_EQ(1, countBodies(got, "Hello;alice;10.1.2.3;1;1;1;"));

    // Already reachable: no answer, life not refilled.
    n->lifeValue = 1;
    EXPECT_TRUE(hello("bob", "10.1.2.7", "0", "0").empty());
    EXPECT_EQ(1, n->lifeValue);

    // An answer (reply flag 1) is not answered; the peer is probed again.
    n->status = NEVER_REACHED;
    got = hello("bob", "10.1.2.7", "0", "1");
    EXPECT_EQ(0, countBodies(got, "Hello;alice;10.1.2.3;0;1;1;"));
    EXPECT_EQ(1, countBodies(got, "Hello;alice;10.1.2.3;0;1;0;"));
}

// A Hello is anyone's word, and its source anyone's choice: unless an introduction vouched
// for its sender it gets nothing back (a forged source would otherwise get an answer sent 30
// times), and the hosts its LAN list names get nothing either. An introduced member heard at
// his place is answered and probed, his LAN list too.
TEST_F(IntroClient, AHelloNoIntroductionVouchedForGetsNothingBack)
{
    struct Case {
        const char* name;
        const char* user;
        int status;        // the client's status
        bool introduced;   // bob's node came from an introduction at the Hello's source
        bool helloMade;    // a Hello in bob's name made his node already
        int answers;       // Hellos back at the source
        bool lanProbed;    // a Hello at the LAN list's address
    };
    const Case cases[] = {
        {"a name without a node", "bob", ONLINE_STATUS, false, false, 0, false},
        {"a name claiming carol's address", "zed", ONLINE_STATUS, false, false, 0, false},
        {"not online", "bob", SVRQUIT_STATUS, false, false, 0, false},
        {"the second Hello of a node a Hello made", "bob", ONLINE_STATUS, false, true, 0, false},
        {"an introduced member at his place", "bob", ONLINE_STATUS, true, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("");
        LoopbackPeer source, carolAt, lanSink("127.0.0.4");
        addPeer("carol", "10.1.2.7", carolAt);
        const std::string vip = std::string(c.user) == "zed" ? "10.1.2.7" : "10.1.2.8";
        const std::string lan = std::to_string(lanSink.port()) + ",127.0.0.4,";
        auto hello = [&] {
            from_(source);
            quiet([&] { m_client->RxHello(c.user, vip.c_str(), "0", "1", "0", "3.4.0", lan.c_str(), "", nullptr); });
        };
        if (c.introduced) {
            quiet([&] {
                m_client->RxIntroduceAck("bob", "10.1.2.8", "127.0.0.2", source.port(), "", "1", "", "nocrypt",
                                         "3.4.0", "");
            });
        }
        if (c.helloMade)
            hello();
        sent(source, 50);
        sent(lanSink, 50);
        m_client->m_iStatus.store(c.status);
        hello();
        EXPECT_EQ(c.answers, countBodies(sent(source), "Hello;alice;10.1.2.3;0;1;1;")) << m_out;
        EXPECT_EQ(c.lanProbed ? 1 : 0, countBodies(sent(lanSink), "Hello;alice;10.1.2.3;1;1;0;")) << m_out;
        m_client->m_iStatus.store(ONLINE_STATUS);
    }
}

// A node made from a Hello has only the sender's word behind it: the member is asked for by
// name, with encryption on or off (his introduction also starts the key agreement). A node
// that an introduction made, or a request for the member's address still pending, asks for
// none.
TEST_F(IntroClient, HelloThatMakesANodeAsksForTheMembersIntroductionWhateverTheEncryption)
{
    struct Case {
        const char* name;
        const char* settings;
        bool known;          // bob has a node (not reachable yet) before his Hello
        bool pendingByIP;    // a request for 10.1.2.7 is pending
        bool asks;
        const char* crypt;   // the request's CryptParas
    };
    const Case cases[] = {
        {"new node, encryption on", "enable_encrypt=1\n", false, false, true, ";encrypt;3.4.0;"},
        {"new node, encryption off", "", false, false, true, ";nocrypt;3.4.0;"},
        {"known node", "enable_encrypt=1\n", true, false, false, ""},
        {"request by address pending", "enable_encrypt=1\n", false, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings);
        LoopbackPeer bob;
        if (c.known)
            addPeer("bob", "10.1.2.7", bob, NEVER_REACHED)->pCryptogram = new CCryptogram(1);
        if (c.pendingByIP)
            m_client->m_IntroduceReqMap["10.1.2.7"] = FakeClock::now();
        from_(bob);
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "0", "3.4.0", "", "", nullptr); });
        ASSERT_NE(nullptr, m_client->getStunNodebyName("bob"));
        // Only the node an introduction made is answered.
        EXPECT_EQ(c.known ? 1 : 0, countBodies(sent(bob), "Hello;alice;10.1.2.3;0;1;1;"));
        std::vector<std::string> got = sent(m_server);
        ASSERT_EQ(c.asks ? 1u : 0u, got.size());
        if (c.asks) {
            EXPECT_EQ(1, countBodies(got, "IntroduceReqByName;g1;alice;bob;"));
            EXPECT_NE(std::string::npos, BodyOf(got[0]).find(c.crypt)) << BodyOf(got[0]);
        }
    }
}

// The server's answer settles a node a Hello made: an introduction of the member (his
// "IntroduceAck", or the "ContactReq" of his own request) replaces it with the node the
// server describes, which frames may go to; "no such user" removes it and ends the request,
// so that the next Hello in that name asks again.
TEST_F(IntroClient, TheServersAnswerVouchesForAHelloMadeNodeOrRemovesIt)
{
    LoopbackPeer stranger, bob;
    enum Answer { INTRODUCE_ACK, CONTACT_REQ, NO_SUCH_USER, OTHER_NAK };
    struct Case {
        const char* name;
        Answer answer;
        bool kept;        // a node of bob remains
        bool askedAgain;  // the next Hello from bob (a new node) asks again
    };
    const Case cases[] = {
        {"IntroduceAck", INTRODUCE_ACK, true, false},
        {"ContactReq", CONTACT_REQ, true, false},
        {"no such user", NO_SUCH_USER, false, true},
        {"another refusal", OTHER_NAK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("");
        from_(stranger);
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
        StunNode* made = m_client->getStunNodebyName("bob");
        ASSERT_NE(nullptr, made);
        EXPECT_FALSE(m_client->MaySendFramesTo(*made));
        ASSERT_EQ(1, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;bob;"));
        quiet([&] {
            if (c.answer == INTRODUCE_ACK)
                m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0",
                                         "");
            else if (c.answer == CONTACT_REQ)
                m_client->RxContactReq("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0",
                                       "");
            else
                m_client->RxIntroduceNak("bob", c.answer == NO_SUCH_USER ? "No Such User" : "Peer not reached", "1");
        });
        sent(m_server);
        StunNode* n = m_client->getStunNodebyName("bob");
        ASSERT_EQ(c.kept, n != nullptr);
        if (c.answer == INTRODUCE_ACK || c.answer == CONTACT_REQ) {
            EXPECT_EQ(bob.port(), n->externalPort);
            EXPECT_TRUE(m_client->MaySendFramesTo(*n));
        } else if (c.kept) {
            EXPECT_FALSE(m_client->MaySendFramesTo(*n));
        }
        if (c.kept)
            continue;
        from_(stranger);
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
        EXPECT_EQ(c.askedAgain ? 1 : 0, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;bob;"));
    }

    // A request no Hello's node waits on (a data packet in a name without a node asked)
    // stays pending after "no such user": a stream of such packets asks once.
    make("");
    quiet([&] { m_client->AskServerIntroductPeer("carol", 1, nullptr); });
    ASSERT_EQ(1, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;carol;"));
    quiet([&] {
        m_client->RxIntroduceNak("carol", "no such user", "1");
        m_client->AskServerIntroductPeer("carol", 1, nullptr);
    });
    EXPECT_EQ(0, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;carol;"));
}

// A Hello takes no virtual address from a member the server introduced, whatever name it
// gives: the address index keeps his node, and nothing is asked for the made-up name. An
// address only another Hello claimed is no member's yet: the real member's Hello still
// makes his node there.
TEST_F(IntroClient, AHelloTakesNoAddressFromAnIntroducedMember)
{
    LoopbackPeer bob, stranger;
    StunNode* real = addPeer("bob", "10.1.2.7", bob);
    from_(stranger);
    quiet([&] { m_client->RxHello("ghost", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("ghost"));
    std::string ip = "10.1.2.7";
    EXPECT_EQ(real, m_client->findDstIPInStunNodeMap(ip));
    EXPECT_NE(std::string::npos, m_out.find("Hello from ghost ignored: 10.1.2.7 is the address of bob")) << m_out;
    EXPECT_TRUE(sent(m_server).empty());

    // The address of 10.1.2.8 is claimed only by a Hello ("ghost"); carol's own Hello for
    // it makes her node, which the index then names.
    quiet([&] { m_client->RxHello("ghost", "10.1.2.8", "0", "1", "1", "3.4.0", "", "", nullptr); });
    ASSERT_NE(nullptr, m_client->getStunNodebyName("ghost"));
    quiet([&] { m_client->RxHello("carol", "10.1.2.8", "0", "1", "1", "3.4.0", "", "", nullptr); });
    StunNode* carol = m_client->getStunNodebyName("carol");
    ASSERT_NE(nullptr, carol);
    ip = "10.1.2.8";
    EXPECT_EQ(carol, m_client->findDstIPInStunNodeMap(ip));
}

// A node a Hello made lives only while a request that can vouch for it is pending: it is
// removed when no answer came, and when the answer came before it was made (the member's
// earlier node was introduced, then removed). A node an introduction vouched for stays.
TEST_F(IntroClient, AHelloMadeNodeEndsWithItsPendingRequest)
{
    onlyOwnTimers();
    LoopbackPeer stranger, bob;
    auto hello = [&] {
        from_(stranger);
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
    };
    auto check = [&](long afterMs) {
        FakeClock::advanceMs(afterMs);
        quiet([&] { m_client->CheckIntroduceReqMap(); });
        return m_client->getStunNodebyName("bob") != nullptr;
    };

    // No answer: kept while the request is pending (10000 ms), removed at the check after.
    hello();
    EXPECT_EQ(1, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;bob;"));
    EXPECT_TRUE(check(5000));
    EXPECT_TRUE(check(5000));
    EXPECT_FALSE(check(5000));
    EXPECT_NE(std::string::npos, m_out.find("No introduction vouched for bob: its node from a Hello is removed"))
        << m_out;
    EXPECT_EQ(nullptr, m_client->m_UsrPathsMap.GetPathMap("bob"));

    // The answer came first: bob was introduced, his node went (a UserQuit), and a Hello
    // made it again while the answered request is still pending, so it asks nothing.
    hello();
    sent(m_server);
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
        m_client->kickOut("bob");
    });
    hello();
    EXPECT_TRUE(sent(m_server).empty());
    EXPECT_TRUE(check(5000));
    EXPECT_FALSE(check(6000));

    // Vouched for: the node outlives every request.
    hello();
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
    });
    EXPECT_TRUE(check(11000));
    EXPECT_TRUE(check(11000));
}

// A request for the address a Hello claims is pending (a frame for it asked the server): the
// Hello asks nothing more, and its node lives as long as that request, which vouches for
// whoever holds the address.
TEST_F(IntroClient, AHelloMadeNodeLivesWhileARequestForItsAddressIsPending)
{
    onlyOwnTimers();
    LoopbackPeer stranger;
    quiet([&] { m_client->AskServerIntroductPeer("10.1.2.7", 0, nullptr); });
    EXPECT_EQ(1, countBodies(sent(m_server), "IntroduceReqByIP;g1;alice;10.1.2.7;"));
    FakeClock::advanceMs(4000);
    from_(stranger);
    quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
    ASSERT_NE(nullptr, m_client->getStunNodebyName("bob"));
    EXPECT_TRUE(sent(m_server).empty());
    auto check = [&](long afterMs) {
        FakeClock::advanceMs(afterMs);
        quiet([&] { m_client->CheckIntroduceReqMap(); });
        return m_client->getStunNodebyName("bob") != nullptr;
    };
    EXPECT_TRUE(check(5000));   // the request is 9 s old
    EXPECT_FALSE(check(5000));  // 14 s: it aged out, and the node with it
}

// A member who moved to another network is reached again through the server: his Hellos
// from the new address teach nothing until a re-introduction (here the server's "ContactReq",
// as his own request for this client brings it) gives that place; then his next Hello there
// makes him reachable where he is.
TEST_F(IntroClient, AReIntroductionGivesAMemberWhoMovedHisNewPlace)
{
    LoopbackPeer before, after("127.0.0.3");
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", before.port(), "", "1", "", "nocrypt", "3.4.0", "");
    });
    StunNode* n = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, n);
    n->status = NO_LONGER_REACHED;  // his old place stopped answering
    auto hello = [&] {
        from(after.host().c_str(), after.port());
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "0", "3.4.0", "", "", nullptr); });
    };
    hello();
    EXPECT_EQ(NO_LONGER_REACHED, n->status);
    EXPECT_EQ("127.0.0.2", n->externalIP);

    from("127.0.0.1", m_server.port());
    quiet([&] {
        m_client->RxContactReq("bob", "10.1.2.7", "127.0.0.3", after.port(), "", "1", "", "nocrypt", "3.4.0", "");
    });
    sent(after, 50);
    hello();
    n = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(CAN_BE_REACHED, n->status);
    EXPECT_EQ("127.0.0.3", n->externalIP);
    EXPECT_EQ(after.port(), n->externalPort);
}

TEST_F(IntroClient, UnsolicitedHellosMakeAtMostTwentyNodesASecondAndNoMoreThanTheSubnetHolds)
{
    // Anyone can send Hellos with made-up names; each node costs a request to the server,
    // lives while it is pending and, with encryption on, costs a safe-prime search.
    LoopbackPeer flooder;
    const char* vip = "10.1.2.9";
    auto flood = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const std::string name = "zf" + std::to_string(i);
            from_(flooder);
            quiet([&] { m_client->RxHello(name.c_str(), vip, "0", "1", "1", "3.4.0", "", "", nullptr); });
        }
    };
    flood(0, 30);
    EXPECT_EQ(20u, m_client->m_pGroupNodeMap->size());
    EXPECT_NE(std::string::npos, m_out.find("Hello from zf29 ignored: 20 new members from Hellos this second already"))
        << m_out;
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("zf25"));
    // One request for each node made, none for the Hellos ignored.
    EXPECT_EQ(20, countBodies(sent(m_server), "IntroduceReqByName;g1;alice;zf"));
    FakeClock::advanceMs(1000);
    flood(30, 5);
    EXPECT_EQ(25u, m_client->m_pGroupNodeMap->size());

    // A /29 has six host addresses: the table stops there, whatever the rate.
    make("");
    m_client->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.248");
    vip = "10.1.2.5";
    for (int second = 0; second < 3; ++second) {
        FakeClock::advanceMs(1000);
        flood(100 * second, 5);
    }
    EXPECT_EQ(6u, m_client->m_pGroupNodeMap->size());
    EXPECT_NE(std::string::npos, m_out.find("as many as the virtual subnet has hosts")) << m_out;
}

TEST_F(IntroClient, LanProbeAnswerFromAPrivateAddressMarksTheSameLan)
{
    LoopbackPeer pub, priv("127.0.0.1");
    StunNode* n = addPeer("bob", "10.1.2.7", pub, NEVER_REACHED);
    // His introduction listed that LAN endpoint, and the server saw him at this client's own
    // public address.
    n->SetIntroducedLanEndpoints({ACE_INET_Addr(priv.port(), "127.0.0.1", AF_INET)});
    m_client->m_myExternalIP = "127.0.0.2";
    // From a public address: the endpoint is learned, the LAN flag is not set.
    from("127.0.0.2", pub.port() + 0);
    quiet([&] { m_client->RxHello("bob", "10.1.2.7", "1", "1", "1", "3.4.0", "", "", nullptr); });
    EXPECT_EQ(0, n->inSameLan);
    // From a private one ("127.0.0.1" counts as one): the same LAN.
    n->status = NEVER_REACHED;
    from("127.0.0.1", priv.port());
    quiet([&] { m_client->RxHello("bob", "10.1.2.7", "1", "1", "1", "3.4.0", "", "", nullptr); });
    EXPECT_EQ(1, n->inSameLan);
    EXPECT_EQ("127.0.0.1", n->externalIP);
    EXPECT_NE(std::string::npos, m_out.find("We are in the same LAN: 127.0.0.1:"));
    // With a mapping port the endpoint is never taken from a Hello.
    n->status = NEVER_REACHED;
    n->mappingPort = 7000;
    from("127.0.0.1", static_cast<unsigned short>(priv.port() + 1));
    quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
    EXPECT_EQ(priv.port(), n->externalPort);
}

// A Hello from the host a member is known at, spelt another way, is from that host: the
// member's address stays as it is.
TEST_F(IntroClient, HelloFromTheKnownHostInAnotherSpellingMovesNothing)
{
    LoopbackPeer bob;
    for (const char* spelling : {"127.0.0.2", "127.2", "127.000.000.002", "2130706434"}) {
        SCOPED_TRACE(spelling);
        StunNode* n = addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
        n->externalIP = spelling;
        from("127.0.0.2", bob.port());
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
        EXPECT_EQ(CAN_BE_REACHED, n->status);
        EXPECT_EQ(spelling, n->externalIP);
        quiet([&] { m_client->kickOut("bob"); });
    }
}

TEST_F(IntroClient, ScanProbesTheLanAddressesAndTheExternalEndpoint)
{
    LoopbackPeer lan, ext;
    const std::string list = std::to_string(lan.port()) + ",127.0.0.2,";
    quiet([&] { m_client->ScanSendHelloMsg("127.0.0.2", ext.port(), list.c_str()); });
    EXPECT_EQ(1, countBodies(sent(lan, 100), "Hello;alice;10.1.2.3;1;1;0;"));
    EXPECT_EQ(1, countBodies(sent(ext, 100), "Hello;alice;10.1.2.3;0;1;0;"));
    // Port 0 or 65535: only the LAN probes; an empty first field: none.
    quiet([&] { m_client->ScanSendHelloMsg("127.0.0.2", 0, list.c_str()); });
    EXPECT_EQ(1u, sent(lan, 100).size());
    quiet([&] { m_client->ScanSendHelloMsg("127.0.0.2", 65535, ",127.0.0.2,"); });
    EXPECT_TRUE(sent(lan, 100).empty());
}

TEST_F(IntroClientOnLan, ContactReqIsAnsweredAndMakesTheNode)
{
    LoopbackPeer bob;
    from("127.0.0.1", m_server.port());
    quiet([&] {
        m_client->RxContactReq("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "encrypt", "3.4.0", "");
    });
    std::vector<std::string> acks = sent(m_server);
    ASSERT_EQ(1u, acks.size());
    std::string ack = acks[0];
    EXPECT_EQ("ContactAck;g1;alice;bob;OK;" + lanList() + ";" + serverText() + ";nocrypt;3.4.0;;", BodyOf(ack));
    StunNode* n = m_client->getStunNodebyName("bob");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(nullptr, n->pCryptogram);
    EXPECT_EQ(1, countBodies(sent(bob, 100), "Hello;alice;10.1.2.3;0;1;0;"));

    // About oneself: no answer.
    sent(m_server, 100);
    quiet([&] { m_client->RxContactReq("bob", "10.1.2.3", "127.0.0.2", bob.port(), "", "1", "", "", "3.4.0", ""); });
    EXPECT_TRUE(sent(m_server, 100).empty());
}

TEST_F(IntroClient, UserQuitOnlyFromTheServerOrTheMember)
{
    LoopbackPeer bob, carol;
    addPeer("bob", "10.1.2.7", bob);
    from("127.0.0.2", carol.port());
    quiet([&] { m_client->RxUserQuit("bob"); });
    EXPECT_NE(nullptr, m_client->getStunNodebyName("bob"));
    from("127.0.0.2", bob.port());
    quiet([&] { m_client->RxUserQuit("bob"); });
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("bob"));
    addPeer("bob", "10.1.2.7", bob);
    from("127.0.0.1", m_server.port());
    quiet([&] { m_client->RxUserQuit("bob"); });
    EXPECT_EQ(nullptr, m_client->getStunNodebyName("bob"));
}

TEST_F(IntroClient, ReIntroductionChainAsksFourTimesThenEnds)
{
    onlyOwnTimers();
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
    // A new introduction replaces the reachable node: the chain starts.
    quiet([&] { m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", ""); });
    EXPECT_EQ(1u, m_client->m_ReIntroduceMap.count("bob"));
    sent(m_server, 100);
    int asks = 0;
    for (int step = 0; step < 6; ++step) {
        FakeClock::advanceMs(40001);
        quiet([&] {
            m_client->CheckIntroduceReqMap();
            m_client->m_pTimerQueue->doEvent();
        });
        asks += countBodies(sent(m_server, 100), "IntroduceReqByName;g1;alice;bob;");
    }
    EXPECT_EQ(4, asks);
    EXPECT_EQ(0u, m_client->m_ReIntroduceMap.count("bob"));
}

TEST_F(IntroClient, ReIntroductionStopsOnceThePeerIsReachable)
{
    onlyOwnTimers();
    LoopbackPeer bob;
    addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
    quiet([&] { m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", ""); });
    m_client->getStunNodebyName("bob")->status = CAN_BE_REACHED;
    sent(m_server, 100);
    FakeClock::advanceMs(40001);
    quiet([&] { m_client->m_pTimerQueue->doEvent(); });
    EXPECT_TRUE(sent(m_server, 100).empty());
    EXPECT_EQ(0u, m_client->m_ReIntroduceMap.count("bob"));
}

// The send-failure dealer for a peer: which node a failed endpoint names, what happens to
// it, and whether a re-introduction chain starts.
class LostPeer : public IntroClient {
protected:
    void lost(const char* host, unsigned short port)
    {
        ACE_INET_Addr peer(port, host, AF_INET);
        quiet([&] { CStunClient::msg_tx_error_dealer(m_client.get(), peer); });
    }
    // Moves the test clock and runs what the loop would: the 5 s pending check and the
    // due timers. Returns how many requests by name for user reached the server.
    int tick(long ms, const std::string& user)
    {
        FakeClock::advanceMs(ms);
        quiet([&] {
            m_client->CheckIntroduceReqMap();
            m_client->m_pTimerQueue->doEvent();
        });
        return countBodies(sent(m_server, 20), "IntroduceReqByName;g1;alice;" + user + ";");
    }
};

TEST_F(LostPeer, OnlyAReachableNodeAtTheFailedEndpointIsMarkedAndChained)
{
    onlyOwnTimers();
    struct Case {
        const char* user;
        int before;
        const char* failedHost;  // where the failed messages went; the node is at 127.0.0.2
        int portOffset;
        int after;
        bool chained;
        int sameLan;
        const char* nodeHost;  // how the node spells 127.0.0.2
    } cases[] = {
        {"bob", CAN_BE_REACHED, "127.0.0.2", 0, NO_LONGER_REACHED, true, 0, "127.0.0.2"},
        {"carol", NEVER_REACHED, "127.0.0.2", 0, NEVER_REACHED, false, 1, "127.0.0.2"},
        {"dave", NO_LONGER_REACHED, "127.0.0.2", 0, NO_LONGER_REACHED, false, 1, "127.0.0.2"},
        {"erin", CAN_BE_REACHED, "127.0.0.2", 1, CAN_BE_REACHED, false, 1, "127.0.0.2"},
        {"frank", CAN_BE_REACHED, "127.0.0.3", 0, CAN_BE_REACHED, false, 1, "127.0.0.2"},
        {"gina", CAN_BE_REACHED, "127.0.0.2", 0, NO_LONGER_REACHED, true, 0, "127.000.000.002"},
    };
    int vip = 10;
    for (const Case& c : cases) {
        LoopbackPeer at;
        std::string ip = "10.1.2." + std::to_string(vip++);
        StunNode* n = addPeer(c.user, ip.c_str(), at, c.before);
        ASSERT_NE(nullptr, n);
        n->externalIP = c.nodeHost;
        n->inSameLan = 1;
        lost(c.failedHost, static_cast<unsigned short>(at.port() + c.portOffset));
        n = m_client->getStunNodebyName(c.user);
        ASSERT_NE(nullptr, n) << c.user;
        EXPECT_EQ(c.after, n->status) << c.user;
        EXPECT_EQ(c.sameLan, n->inSameLan) << c.user;
        EXPECT_EQ(c.chained, m_client->m_ReIntroduceMap.count(c.user) == 1) << c.user;
        // Alone in the table: no other node at that host can answer for the next row.
        quiet([&] { m_client->kickOut(c.user); });
    }
}

TEST_F(LostPeer, FirstReIntroductionComesAfterTwentyOrFortySecondsByTheOrderOfTheNames)
{
    onlyOwnTimers();
    // The own name is "alice"; the names compare byte by byte, as unsigned bytes.
    struct Case {
        const char* peer;
        long delayMs;
    } cases[] = {
        {"bob", 40000},    {"aaron", 20000}, {"alic", 20000},
        {"alicea", 40000}, {"Zoe", 20000},   {"\xc3\xa9mile", 40000},
    };
    for (const Case& c : cases) {
        LoopbackPeer at;
        ASSERT_NE(nullptr, addPeer(c.peer, "10.1.2.20", at, CAN_BE_REACHED));
        lost("127.0.0.2", at.port());
        ASSERT_EQ(1u, m_client->m_ReIntroduceMap.count(c.peer)) << c.peer;
        EXPECT_EQ(0, tick(c.delayMs - 1, c.peer)) << c.peer;
        EXPECT_EQ(1, tick(2, c.peer)) << c.peer;
        // Gone: the chain ends at its next step without asking again.
        quiet([&] { m_client->kickOut(c.peer); });
        EXPECT_EQ(0, tick(40000, c.peer)) << c.peer;
        EXPECT_EQ(0u, m_client->m_ReIntroduceMap.count(c.peer)) << c.peer;
    }
}

TEST_F(LostPeer, AFailureWhileAChainIsPendingStartsNoSecondChain)
{
    onlyOwnTimers();
    LoopbackPeer bob;
    StunNode* n = addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
    lost("127.0.0.2", bob.port());
    ASSERT_EQ(NO_LONGER_REACHED, n->status);
    void* chain = m_client->m_ReIntroduceMap["bob"];

    // Reachable again for a moment, then its messages fail again 15 s after the first time.
    EXPECT_EQ(0, tick(15000, "bob"));
    n->change_status(NODE_RX_DIRECT_EVENT);
    n->inSameLan = 1;
    lost("127.0.0.2", bob.port());
    EXPECT_EQ(NO_LONGER_REACHED, n->status);
    EXPECT_EQ(chain, m_client->m_ReIntroduceMap["bob"]);

    // One chain: four requests, 40 s apart from the first failure, then no more.
    std::vector<long> asked;
    long at = 15000;
    for (int step = 0; step < 40; ++step) {
        at += 5000;
        if (tick(5000, "bob") > 0)
            asked.push_back(at / 1000);
    }
    EXPECT_EQ((std::vector<long>{40, 80, 120, 160}), asked);
    EXPECT_EQ(0u, m_client->m_ReIntroduceMap.count("bob"));
}

TEST_F(LostPeer, AReliableMessageThatRunsOutOfSendsReachesTheDealer)
{
    onlyOwnTimers();
    LoopbackPeer bob;
    StunNode* n = addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
    MessageBuilder msg("DebugMsg", 2000);
    msg.addPara("alice");
    ASSERT_GE(m_client->m_pMSGSock->SendMessage(msg.getMessageString(), PKT_RELIABLE, "127.0.0.2", bob.port(), MAX_SEND_TIMES,
                                                nullptr),
              0);
    // bob never acknowledges; every pass after the time-out sends again until the tries end.
    for (int pass = 0; pass < 3 * MAX_SEND_TIMES && n->status == CAN_BE_REACHED; ++pass) {
        FakeClock::advanceMs(10000);
        quiet([&] { m_client->m_pMSGSock->ReTransmitReliableMsg(); });
    }
    EXPECT_EQ(NO_LONGER_REACHED, n->status);
    EXPECT_EQ(1u, m_client->m_ReIntroduceMap.count("bob"));
    EXPECT_EQ(MAX_SEND_TIMES, static_cast<int>(bob.drain(20).size()));
}

// Ports 0 and 65535 of an external endpoint are no ports a member answers at: no Hello is
// queued for them, while one is for any other port.
TEST_F(IntroClient, NoHelloToPortZeroOr65535OfTheExternalEndpoint)
{
    LoopbackPeer ext;
    const unsigned short ports[] = {0, 65535, ext.port()};
    for (unsigned short port : ports) {
        quiet([&] { m_client->ScanSendHelloMsg("127.0.0.2", port, ""); });
        const std::string at = "127.0.0.2:" + std::to_string(port);
        EXPECT_EQ(port == ext.port() ? 1 : 0, m_client->m_pMSGSock->CheckBacklogMessageMap(at.c_str())) << at;
    }
    EXPECT_EQ(1, countBodies(sent(ext, 100), "Hello;alice;10.1.2.3;0;1;0;"));
}

// A member behind a fixed port mapping is answered at the mapping, whatever port his Hello
// left his NAT from; that port only gets the probe.
TEST_F(IntroClient, AMappedMemberIsAnsweredAtTheMappingPort)
{
    LoopbackPeer src, mapped;
    StunNode* n = addPeer("bob", "10.1.2.7", mapped, NEVER_REACHED);
    n->mappingPort = mapped.port();
    from_(src);
    quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "0", "3.4.0", "", "", nullptr); });
    EXPECT_EQ(1, countBodies(sent(mapped, 100), "Hello;alice;10.1.2.3;0;1;1;"));
    std::vector<std::string> atSource = sent(src, 100);
    EXPECT_EQ(0, countBodies(atSource, "Hello;alice;10.1.2.3;0;1;1;"));
    EXPECT_EQ(1, countBodies(atSource, "Hello;alice;10.1.2.3;0;1;0;"));
}

// A member known to share the LAN keeps the endpoint he was found at against Hellos from a
// public address; one from a private address, or any while he is not on the LAN, moves it.
TEST_F(IntroClient, AMemberOnTheLanKeepsHisEndpointAgainstPublicHellos)
{
    LoopbackPeer known("127.0.0.1"), lan("127.0.0.1"), pub;
    struct {
        const char* name;
        int sameLan;
        LoopbackPeer* from;
        bool moved;
    } rows[] = {
        {"on the LAN, public source", 1, &pub, false},
        {"on the LAN, private source", 1, &lan, true},
        {"not on the LAN, public source", 0, &pub, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* n = addPeer("bob", "10.1.2.7", known, NEVER_REACHED);
        n->externalIP = "127.0.0.1";
        n->inSameLan = r.sameLan;
        // Both places his introduction gave: his LAN endpoint, and his public address, which
        // is this client's own.
        n->SetIntroducedLanEndpoints({ACE_INET_Addr(lan.port(), "127.0.0.1", AF_INET)});
        m_client->m_myExternalIP = "127.0.0.2";
        from(r.from->host().c_str(), r.from->port());
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
        EXPECT_EQ(r.moved ? r.from->host() : "127.0.0.1", n->externalIP);
        EXPECT_EQ(r.moved ? r.from->port() : known.port(), n->externalPort);
    }
}

// Only a member that was reachable starts a re-introduction chain when a new introduction
// replaces his node.
TEST_F(IntroClient, OnlyAReachableNodeReplacedByAnIntroductionStartsAChain)
{
    onlyOwnTimers();
    LoopbackPeer bob;
    for (int status : {NEVER_REACHED, NO_LONGER_REACHED, CAN_BE_REACHED}) {
        m_client->m_ReIntroduceMap.clear();
        addPeer("bob", "10.1.2.7", bob, status);
        quiet([&] {
            m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
        });
        EXPECT_EQ(status == CAN_BE_REACHED ? 1u : 0u, m_client->m_ReIntroduceMap.count("bob")) << status;
    }
}

// A request stays pending until it is more than 10000 ms old. A stamp in the future (the
// clock went back) is an age that does not fit: it ends at once.
TEST_F(IntroClient, PendingRequestEndsWhenOlderThan10000Ms)
{
    struct {
        const char* target;
        long ageMs;
        bool pending;
    } rows[] = {
        {"10.1.2.10", 0, true},
        {"10.1.2.11", 10000, true},
        {"10.1.2.12", 10001, false},
        {"10.1.2.13", -1, false},
        {"10.1.2.14", -60000, false},
    };
    for (const auto& r : rows)
        m_client->m_IntroduceReqMap[r.target] = FakeClock::now() - ACE_Time_Value(0, r.ageMs * 1000);
    quiet([&] { m_client->CheckIntroduceReqMap(); });
    for (const auto& r : rows)
        EXPECT_EQ(r.pending ? 1u : 0u, m_client->m_IntroduceReqMap.count(r.target)) << r.ageMs << " ms";
}

// One introduction of a member in flight, whichever way it was asked: his name and his
// virtual address are tied by his node, so a second request of the other kind waits for
// the first (two answers would each make a node and start a key agreement of their own).
// Only the server ties an address to a name, though: a request for the name a Hello gave
// holds back no request for the address that Hello claims.
TEST_F(IntroClient, OneIntroductionOfAMemberInFlightWhicheverWayItWasAsked)
{
    LoopbackPeer bob;
    const std::string frame = FrameToVirtualMac("10.1.2.7");
    auto frameForBob = [&] {
        CBiDirectionBuffer b(2000);
        b.push_back(frame.data(), static_cast<int>(frame.size()));
        quiet([&] { m_client->GetDataFromTapDevice(&b); });
    };
    auto helloFromBob = [&] {
        from_(bob);
        quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
    };
    auto packetFromBob = [&] {
        const std::string p = "STUN;000000000;D;bob;P;60;" + FrameToVirtualMac("10.1.2.3", 60, "10.1.2.7") +
                              std::string(";\0", 2);
        CBiDirectionBuffer* b = new CBiDirectionBuffer(4000);
        b->push_back(p.data(), static_cast<int>(p.size()));
        b->push_begin_index(STUN_HEADER_LEN);
        ACE_INET_Addr a(bob.port(), "127.0.0.2", AF_INET);
        CBiDirectionBuffer* written = nullptr;
        quiet([&] { written = DataPacketReceiver::Accept(*m_client, b, a); });
        if (written != nullptr)
            written->delete_self();
    };
    auto introduced = [&] {
        quiet([&] {
            m_client->RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bob.port(), "", "1", "", "nocrypt", "3.4.0", "");
        });
        bob.drain(50);
    };
    auto byName = [&] { quiet([&] { m_client->AskServerIntroductPeer("bob", 1, nullptr); }); };
    auto byAddress = [&] { quiet([&] { m_client->AskServerIntroductPeer("10.1.2.7", 0, nullptr); }); };
    struct Case {
        const char* name;
        std::vector<std::function<void()>> steps;
        std::vector<const char*> asked;  // the requests sent, in order
    };
    const char* const kByIP = "IntroduceReqByIP;g1;alice;10.1.2.7;";
    const char* const kByName = "IntroduceReqByName;g1;alice;bob;";
    const Case cases[] = {
        {"by address, then his Hello and his data packet", {frameForBob, helloFromBob, packetFromBob}, {kByIP}},
        {"an introduced member by name, then by his address", {introduced, byName, byAddress}, {kByName}},
        {"an introduced member by address, then by his name", {introduced, byAddress, byName}, {kByIP}},
        {"the name a Hello gave, then a frame for the address it claims", {helloFromBob, frameForBob},
         {kByName, kByIP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("");
        std::vector<std::string> got;
        for (const auto& step : c.steps) {
            step();
            for (const std::string& d : sent(m_server, 50))
                if (startsWith(BodyOf(d), "IntroduceReq"))
                    got.push_back(BodyOf(d));
        }
        EXPECT_EQ(c.asked.size(), got.size());
        for (size_t i = 0; i < got.size() && i < c.asked.size(); ++i)
            EXPECT_TRUE(startsWith(got[i], c.asked[i])) << got[i];
    }
}
