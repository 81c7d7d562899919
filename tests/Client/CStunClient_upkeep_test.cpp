// Heartbeats and server upkeep on a real client over loopback: the heartbeat spacing on the
// 5 s timer and the test clock, the reliable and refresh forms by count, golden bodies with
// the peer upkeep beside them, the Hello limit, and the server's upkeep messages from the
// server and forged from elsewhere; the server-life check that nothing arms.
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "CTimerEvent.h"
#include "DataPlane.h"
#include "StunClientMsgHandler.h"
#include "TestSessions.h"

#include <functional>
#include <memory>

namespace {

char TypeOf(const std::string& datagram) { return datagram.size() > 16 ? datagram[15] : '\0'; }

// The datagrams whose body starts with prefix.
std::vector<std::string> withBody(const std::vector<std::string>& datagrams, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& d : datagrams)
        if (BodyOf(d).compare(0, prefix.size(), prefix) == 0)
            out.push_back(d);
    return out;
}

}  // namespace

class UpkeepClient : public OnlineClient {
protected:
    // Only the timers a test arms (the login's own would take the client offline), with
    // the heartbeat timer armed as construction arms it, and the count started again as a
    // login does.
    void heartbeatTimerOnly()
    {
        delete m_client->m_pTimerQueue;
        m_client->m_pTimerQueue = new CTimerEventQueue();
        m_client->m_pTimerQueue->add_Timer(5000, CStunClient::SendHeartBeatMsg_CB, m_client.get(), PERIODIC_TIMER);
        m_client->ResetToSvrHeartBeatCount();
    }
    // One 5 s tick of the test clock; what the server socket got.
    std::vector<std::string> tick()
    {
        FakeClock::advanceMs(5000);
        quiet([&] { m_client->m_pTimerQueue->doEvent(); });
        return sent(m_server, 20);
    }
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        m_out = testing::internal::GetCapturedStdout();
    }
    // Hands body to the client's dispatcher as if it came from ip:port.
    void deliver(const std::string& body, const char* ip, unsigned short port)
    {
        std::vector<char> b(body.begin(), body.end());
        b.push_back('\0');
        from(ip, port);
        StunClientMsgHandler handler(m_client.get());
        quiet([&] { handler.process_pkt(b.data(), static_cast<int>(b.size())); });
    }
    void fromServer(const std::string& body) { deliver(body, "127.0.0.1", m_server.port()); }
    // The server's address with another port: a forger on the server's host.
    void forged(const std::string& body) { deliver(body, "127.0.0.1", static_cast<unsigned short>(m_server.port() + 1)); }

    std::string m_out;
};

TEST_F(UpkeepClient, HeartbeatSpacingFollowsTheSettingOnTheFiveSecondTimer)
{
    struct Case {
        const char* setting;
        std::vector<int> ticks;  // the ticks (1-based) of 12 that carry a heartbeat
    } cases[] = {
        {"", {1, 4, 7, 10}},                           // 10000 ms: first tick past 10 s
        {"heartBeatTxInterval=999\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // 0 whole seconds
        {"heartBeatTxInterval=20000\n", {1, 6, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        make(c.setting);
        heartbeatTimerOnly();
        std::vector<int> got;
        for (int t = 1; t <= 12; ++t)
            if (!withBody(tick(), "HearBeat;").empty())
                got.push_back(t);
        EXPECT_EQ(c.ticks, got);
    }
    // Not online: no heartbeat at all.
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(withBody(tick(), "HearBeat;").empty());
}

TEST_F(UpkeepClient, EveryThirdHeartbeatIsReliableAndEveryThirtiethAsksForARefresh)
{
    make("heartBeatTxInterval=999\n");
    heartbeatTimerOnly();
    for (int n = 1; n <= 61; ++n) {
        std::vector<std::string> beats = withBody(tick(), "HearBeat;");
        ASSERT_EQ(1u, beats.size()) << n;
        const bool reliable = n % 3 == 0;
        const std::string flag = n % 30 == 0 ? "1" : "0";
        EXPECT_EQ(reliable ? 'R' : 'U', TypeOf(beats[0])) << n;
        EXPECT_EQ("HearBeat;g1;alice;" + flag + ";;", BodyOf(beats[0])) << n;
    }
}

TEST_F(UpkeepClient, HeartbeatListsThePeersBesideTheirUpkeep)
{
    LoopbackPeer bob, peerServer("127.0.0.1");
    const int max = cfg()->getMaxLifeValue();
    StunNode* b = addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
    b->lastUpdateTime = FakeClock::now() - ACE_Time_Value(11);
    const std::string peerSrv = "127.0.0.1:" + std::to_string(peerServer.port());
    struct Row {
        const char* user;
        int life;
        const char* server;
    } rows[] = {
        {"carol", max - 31, peerSrv.c_str()},  // kept alive, life lowered
        {"dave", max - 30, peerSrv.c_str()},   // at the limit: nothing
        {"erin", max - 31, "127.0.0.1"},        // no port part: life lowered, nothing sent
    };
    for (const Row& r : rows) {
        StunNode* n = addPeer(r.user, "", bob, NO_LONGER_REACHED);
        n->peerSrvPathVerified = 1;
        n->peerServerAddr = r.server;
        n->lifeValue = r.life;
    }
    quiet([&] { m_client->SendHeartBeatMsg(); });

    std::vector<std::string> beats = withBody(sent(m_server), "HearBeat;");
    ASSERT_EQ(1u, beats.size());
    EXPECT_EQ('U', TypeOf(beats[0]));
    EXPECT_EQ("HearBeat;g1;alice;0;bob:1|carol:0|dave:0|erin:0|;", BodyOf(beats[0]));
    EXPECT_EQ(1u, withBody(sent(bob), "Hello;alice;10.1.2.3;0;1;0;").size());
    EXPECT_EQ(FakeClock::now(), b->lastUpdateTime);
    std::vector<std::string> keep = peerServer.drain(50);
    ASSERT_EQ(1u, keep.size());
    EXPECT_EQ("PathTest;g1;carol;alice;0;2;127.0.0.1:" + std::to_string(m_server.port()) + ";aaaaaaaaaa;",
              BodyOf(keep[0]));
    EXPECT_EQ('U', TypeOf(keep[0]));
    EXPECT_EQ(30, m_client->getStunNodebyName("carol")->lifeValue);
    EXPECT_EQ(max - 30, m_client->getStunNodebyName("dave")->lifeValue);
    EXPECT_EQ(30, m_client->getStunNodebyName("erin")->lifeValue);

    // Not online, 5 s later: no heartbeat, no Hello (bob was just greeted), the keep-alive again.
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    FakeClock::advanceMs(5000);
    quiet([&] { m_client->SendHeartBeatMsg(); });
    EXPECT_TRUE(withBody(sent(m_server), "HearBeat;").empty());
    EXPECT_TRUE(sent(bob, 50).empty());
    EXPECT_EQ(1u, peerServer.drain(50).size());
}

TEST_F(UpkeepClient, HeartbeatStaysSendableWithAFullTableOfLongNames)
{
    // 254 members whose names are 1500 bytes long would make a list of 380 KB, more slices
    // than any receiver takes: the list is cut after its last whole entry that fits.
    LoopbackPeer bob;
    for (int i = 0; i < 254; ++i) {
        std::string name = std::to_string(i) + std::string(1500, 'n');
        addPeer(name.c_str(), "", bob, NEVER_REACHED);
    }
    quiet([&] { m_client->SendHeartBeatMsg(); });
    EXPECT_EQ(FakeClock::now(), m_client->m_lastHeartBeatTime) << "the heartbeat went out";
    std::vector<std::string> slices = m_server.drain(200);
    ASSERT_FALSE(slices.empty());
    int id = 0, num = 0, hdr = 0;
    ASSERT_EQ(0, CMessageSock::getSlicedParas(slices[0].data(), static_cast<int>(slices[0].size()), &id, &num, &hdr));
    EXPECT_LE(num, MAX_SLICE_COUNT);
    EXPECT_GT(num, 90);
}

TEST_F(UpkeepClient, ServerHeartbeatRefillsTheLifeOnlyFromTheServer)
{
    m_client->m_iServerHeartBeatInterval = 268435455;
    m_client->m_iServerLifeValue = 1;
    forged("ServerHearBeat;");
    EXPECT_EQ(1, m_client->m_iServerLifeValue);
    fromServer("ServerHearBeat;");
    EXPECT_EQ(2684354550LL, m_client->m_iServerLifeValue);
}

TEST_F(UpkeepClient, KickNoticesMoveTheStatusAndTellThePeers)
{
    struct Case {
        const char* body;
        int status;
    } cases[] = {
        {"KickOutYou;g1;alice;198.18.9.9;4000;rs9;1;", LOGINELSEWHERE_STATUS},
        {"TM_KickOffYou;", ADMINKICK_STATUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        make("");
        LoopbackPeer bob;
        addPeer("bob", "10.1.2.7", bob, NEVER_REACHED);
        forged(c.body);
        EXPECT_EQ(ONLINE_STATUS, m_client->getStatus());
        EXPECT_TRUE(sent(bob, 50).empty());
        fromServer(c.body);
        EXPECT_EQ(c.status, m_client->getStatus());
        std::vector<std::string> quits = withBody(sent(bob), "UserQuit;");
        ASSERT_EQ(1u, quits.size());
        EXPECT_EQ("UserQuit;alice;", BodyOf(quits[0]));
        EXPECT_EQ('R', TypeOf(quits[0]));
        EXPECT_NE(nullptr, m_client->getStunNodebyName("bob"));
    }
    // A notice about another user, or one that reaches the handler from the wrong port, is ignored.
    make("");
    from("127.0.0.1", m_server.port());
    quiet([&] { m_client->RxServerKickMeOut("g1", "bob", "198.18.9.9", "4000", "rs9", "1"); });
    from("127.0.0.1", static_cast<unsigned short>(m_server.port() + 1));
    quiet([&] { m_client->RxServerKickMeOut("g1", "alice", "198.18.9.9", "4000", "rs9", "1"); });
    EXPECT_EQ(ONLINE_STATUS, m_client->getStatus());
    // From the server, but naming no duplicate address: the dispatcher drops it.
    fromServer("KickOutYou;g1;alice;0,0,0,0;4000;rs9;1;");
    EXPECT_EQ(ONLINE_STATUS, m_client->getStatus());
}

TEST_F(UpkeepClient, ClaimBackAnswersAndAsksForARefresh15sLater)
{
    heartbeatTimerOnly();
    fromServer("KickOutYou;g1;alice;198.18.9.9;4000;rs9;0;");
    std::vector<std::string> got = sent(m_server);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("KickOutUsr;g1;alice;rs9;", BodyOf(got[0]));
    EXPECT_EQ('R', TypeOf(got[0]));
    // The refresh comes 15 s later, between the regular heartbeats.
    m_client->m_lastHeartBeatTime = FakeClock::now() + ACE_Time_Value(3600);
    for (int t = 0; t < 2; ++t)
        EXPECT_TRUE(tick().empty());
    got = tick();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("HearBeat;g1;alice;1;", BodyOf(got[0]));
    EXPECT_EQ('R', TypeOf(got[0]));

    // Not online: mode "0" does nothing at all, no timer either.
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    fromServer("KickOutYou;g1;alice;198.18.9.9;4000;rs9;0;");
    m_client->m_iStatus.store(ONLINE_STATUS);
    m_client->m_lastHeartBeatTime = FakeClock::now() + ACE_Time_Value(3600);
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(tick().empty());
}

// Any other mode only asks for a refresh 15 s later, in any status; the refresh counts as
// the last heartbeat.
TEST_F(UpkeepClient, OtherKickModesAskForARefresh15sLaterInAnyStatus)
{
    struct {
        const char* mode;
        int status;
    } const rows[] = {{"2", ONLINE_STATUS}, {"x", SVRQUIT_STATUS}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        make("");
        heartbeatTimerOnly();
        m_client->m_iStatus.store(r.status);
        fromServer(std::string("KickOutYou;g1;alice;198.18.9.9;4000;rs9;") + r.mode + ";");
        EXPECT_EQ(r.status, m_client->getStatus());
        EXPECT_TRUE(sent(m_server, 50).empty());
        // Online by the time the refresh is due; no regular heartbeat in between.
        m_client->m_iStatus.store(ONLINE_STATUS);
        m_client->m_lastHeartBeatTime = FakeClock::now() + ACE_Time_Value(3600);
        for (int t = 0; t < 2; ++t)
            EXPECT_TRUE(tick().empty());
        std::vector<std::string> got = tick();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("HearBeat;g1;alice;1;", BodyOf(got[0]));
        EXPECT_EQ('R', TypeOf(got[0]));
        EXPECT_EQ(FakeClock::now(), m_client->m_lastHeartBeatTime);
    }
}

// A reachable peer gets a Hello only when its last one is strictly older than the peer
// interval; a Hello that is refused (all traffic forced through the servers) leaves the
// time as it was.
TEST_F(UpkeepClient, HelloOnlyPastTheLimitAndARefusedOneKeepsItsTime)
{
    struct {
        const char* settings;
        int ageSeconds;  // of the last Hello; the interval is 10 s
        bool hello;
    } const rows[] = {{"", 11, true}, {"", 10, false}, {"ForceForward=1\n", 11, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.settings) + std::to_string(r.ageSeconds));
        make(r.settings);
        LoopbackPeer bob;
        StunNode* b = addPeer("bob", "10.1.2.7", bob, CAN_BE_REACHED);
        const ACE_Time_Value last = FakeClock::now() - ACE_Time_Value(r.ageSeconds);
        b->lastUpdateTime = last;
        quiet([&] { m_client->SendHelloMessageToOtherOnLineClients(); });
        EXPECT_EQ(r.hello ? 1u : 0u, withBody(sent(bob, 50), "Hello;").size());
        EXPECT_EQ(r.hello ? FakeClock::now() : last, b->lastUpdateTime);
    }
}

TEST_F(UpkeepClient, NewExternalAddressForgetsThePeers)
{
    struct Case {
        const char* settings;
        bool fromTheServer;
        bool taken;
    } cases[] = {
        {"", true, true},
        {"", false, false},
        {"MappingPort=4000\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + (c.fromTheServer ? "server" : "forged"));
        make(c.settings);
        LoopbackPeer bob;
        addPeer("bob", "10.1.2.7", bob);
        m_client->m_UsrPathsMap.AddPathMap("bob", false);
        m_client->m_myExternalIP = "198.18.1.1";
        m_client->m_myExternalPort = 1000;
        // Straight to the handler: it checks the source itself.
        from("127.0.0.1", c.fromTheServer ? m_server.port() : static_cast<unsigned short>(m_server.port() + 1));
        quiet([&] { m_client->UpdateMyExtIPPort("g1", "alice", "198.18.7.7", "70000"); });
        EXPECT_EQ(c.taken ? "198.18.7.7" : "198.18.1.1", m_client->m_myExternalIP);
        EXPECT_EQ(c.taken ? 4464 : 1000, m_client->m_myExternalPort);
        EXPECT_EQ(c.taken, m_client->getStunNodebyName("bob") == nullptr);
        EXPECT_EQ(c.taken, m_client->m_UsrPathsMap.paths.empty());
        EXPECT_TRUE(sent(bob, 50).empty());
    }
}

TEST_F(UpkeepClient, QuestionsAboutMeFromTheServerMeanANewLoginFromOthersAnAnswer)
{
    LoopbackPeer bob;
    m_client->m_myExternalIP = "198.18.1.1";
    m_client->m_myExternalPort = 4000;

    // From a peer, with the own server's id still unknown: the own server is asked again.
    deliver("RequestPeerInfoByName;g1;alice;", "127.0.0.2", bob.port());
    EXPECT_TRUE(sent(bob, 50).empty());
    std::vector<std::string> got = sent(m_server);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("RequestPeerInfoByName;g1;alice;", BodyOf(got[0]));
    EXPECT_EQ('U', TypeOf(got[0]));

    // The answer is taken from the server only.
    forged("RequestPeerInfoByNameAck;g1;alice;10.1.2.3;198.18.1.1;4000;rs9;");
    EXPECT_EQ("", m_client->m_MyRegSrvID);
    fromServer("RequestPeerInfoByNameAck;g1;alice;10.1.2.3;198.18.1.1;4000;rs1;");
    EXPECT_EQ("rs1", m_client->m_MyRegSrvID);

    // Now the peer gets its answer (names lower-cased); a question about another user none.
    deliver("RequestPeerInfoByName;G1;Alice;", "127.0.0.2", bob.port());
    got = sent(bob);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("RequestPeerInfoByNameAck;g1;alice;10.1.2.3;198.18.1.1;4000;rs1;", BodyOf(got[0]));
    EXPECT_EQ('U', TypeOf(got[0]));
    deliver("RequestPeerInfoByName;g1;carol;", "127.0.0.2", bob.port());
    EXPECT_TRUE(sent(bob, 50).empty());
    EXPECT_TRUE(sent(m_server, 50).empty());
    // Not online: no answer, although the id is known.
    m_client->m_iStatus.store(LOGINING_STATUS);
    deliver("RequestPeerInfoByName;g1;alice;", "127.0.0.2", bob.port());
    EXPECT_TRUE(sent(bob, 50).empty());
    EXPECT_TRUE(sent(m_server, 50).empty());
    m_client->m_iStatus.store(ONLINE_STATUS);

    // From the own server it means the server has lost us: a new login begins.
    const int results = m_client->getIndexResultCount();
    {
        // Under the client lock, as the loop dispatches, so that the hand-back of the index
        // contact this starts cannot change the status before it is read.
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer("RequestPeerInfoByName;g1;alice;");
        EXPECT_EQ(SVRQUIT_STATUS, m_client->getStatus());
    }
    EXPECT_NE(std::string::npos, m_out.find("Calling RxServerQuit to relogin\n"));
    // Let that index contact hand back before the client goes.
    for (int i = 0; i < 1000 && m_client->getIndexResultCount() == results; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    { ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex); }
}

TEST_F(UpkeepClient, ServerLifeCheckEndsTheLoginWhenTheLifeIsUsedUp)
{
    // Steps of 10 s over a life of 25 s: the third check goes past zero, not through it.
    m_client->m_iServerHeartBeatInterval = 30;
    m_client->m_iServerLifeValue = 25;
    m_client->m_iStatus.store(SVRQUIT_STATUS);
    quiet([&] { CStunClient::CheckServerLifeValue(m_client.get()); });
    EXPECT_EQ(25, m_client->m_iServerLifeValue);  // not online: untouched
    m_client->m_iStatus.store(ONLINE_STATUS);
    const int results = m_client->getIndexResultCount();
    for (int i = 0; i < 2; ++i)
        quiet([&] { CStunClient::CheckServerLifeValue(m_client.get()); });
    EXPECT_EQ(5, m_client->m_iServerLifeValue);
    EXPECT_EQ(ONLINE_STATUS, m_client->getStatus());
    {
        // As the timer runs it: under the client lock, so that the hand-back of the index
        // contact this starts cannot change the status before it is read.
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        quiet([&] { CStunClient::CheckServerLifeValue(m_client.get()); });
        EXPECT_EQ(SVRQUIT_STATUS, m_client->getStatus());
        EXPECT_EQ(0, m_client->m_iServerHeartBeatInterval);
    }
    for (int i = 0; i < 1000 && m_client->getIndexResultCount() == results; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    { ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex); }
}

// The keep-alive through a peer's server goes only to a server an introduction named: a node
// a Hello made has its server from the sender's word alone, which would make this client
// send to any address the sender chose, every 5 s.
TEST_F(UpkeepClient, NoKeepAliveGoesToTheServerAHelloOfAnUnconfirmedNodeNamed)
{
    LoopbackPeer stranger, claimedServer("127.0.0.1");
    const std::string claimed = "127.0.0.1:" + std::to_string(claimedServer.port());
    from("127.0.0.2", stranger.port());
    quiet([&] { m_client->RxHello("bob", "10.1.2.9", "0", "1", "1", "3.4.0", "", claimed.c_str(), nullptr); });
    auto keepAlivesAfterATick = [&] {
        StunNode* bob = m_client->getStunNodebyName("bob");
        EXPECT_NE(nullptr, bob);
        if (bob == nullptr)
            return size_t(0);
        EXPECT_EQ(claimed, bob->peerServerAddr);
        bob->peerSrvPathVerified = 1;
        bob->lifeValue = cfg()->getMaxLifeValue() - 31;
        quiet([&] { m_client->SendHelloMessageToOtherOnLineClients(); });
        return withBody(claimedServer.drain(50), "PathTest;g1;bob;alice;0;2;").size();
    };
    EXPECT_EQ(0u, keepAlivesAfterATick());
    // Once his introduction named that server, it is kept alive there.
    quiet([&] {
        m_client->RxIntroduceAck("bob", "10.1.2.9", "127.0.0.2", stranger.port(), "", "1", claimed.c_str(), "nocrypt",
                                 "3.4.0", "");
    });
    EXPECT_EQ(1u, keepAlivesAfterATick());
}

// A member with an agreed key who does not reach this client directly yet gets, at each
// upkeep tick, one enciphered packet without a frame at his endpoint: once it opens at his
// end, this client is reachable for him from wherever its NAT sent the packet. Nobody else
// gets one: not a reachable member, not one without a ready key, none while this side does
// not encrypt, none to a node a Hello made.
TEST_F(UpkeepClient, AMemberWithAKeyWhoIsNotReachableGetsAProbeThatOpens)
{
    make("enable_encrypt=1\n");
    struct Row {
        const char* name;
        const char* settings;
        int status;
        bool keyReady;
        bool fromHello;
        bool probed;
    } rows[] = {
        {"not reached yet, key agreed", "enable_encrypt=1\n", NEVER_REACHED, true, false, true},
        {"no longer reached, key agreed", "enable_encrypt=1\n", NO_LONGER_REACHED, true, false, true},
        {"reachable", "enable_encrypt=1\n", CAN_BE_REACHED, true, false, false},
        {"key not agreed", "enable_encrypt=1\n", NEVER_REACHED, false, false, false},
        {"this side does not encrypt", "enable_encrypt=0\n", NEVER_REACHED, true, false, false},
        {"a node a Hello made", "enable_encrypt=1\n", NEVER_REACHED, true, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        make(r.settings);
        LoopbackPeer bob;
        StunNode* n = nullptr;
        if (r.fromHello) {
            from("127.0.0.2", bob.port());
            quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
            n = m_client->getStunNodebyName("bob");
            ASSERT_NE(nullptr, n);
            delete n->pCryptogram;
            n->pCryptogram = nullptr;
        } else {
            n = addPeer("bob", "10.1.2.7", bob, r.status);
        }
        n->pCryptogram = KeyedSession(1);
        n->pCryptogram->m_bKeyReady = r.keyReady ? 1 : 0;
        n->lastUpdateTime = FakeClock::now();  // no upkeep Hello due
        bob.drain(50);
        quiet([&] { m_client->SendHelloMessageToOtherOnLineClients(); });
        std::vector<std::string> probes = withBody(bob.drain(50), "alice;E;0;");
        ASSERT_EQ(r.probed ? 1u : 0u, probes.size());
        if (!r.probed)
            continue;
        // It opens with his key and holds no frame.
        std::unique_ptr<CCryptogram> bobsKey(KeyedSession(1));
        CBiDirectionBuffer packet(probes[0].data(), static_cast<int>(probes[0].size()));
        packet.push_begin_index(STUN_HEADER_LEN);
        DataPlane::Received fields;
        ASSERT_EQ(0, DataPlane::ReadDataPacket(packet, fields));
        EXPECT_EQ("E", fields.mark);
        EXPECT_EQ(0, DataPlane::OpenEnciphered(packet, bobsKey.get(), fields.plainLength));
        EXPECT_EQ(0, packet.getDataLen());
    }
}
