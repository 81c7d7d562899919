// The per-peer key negotiation on real clients over loopback: the CryptParas of the
// introductions, two clients agreeing a key through a relaying server socket whichever side
// is the boss, "CryptPara" bodies as golden texts, what must leave a session alone, and an
// enciphered frame from one client opened by the other.
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "DataPacket.h"
#include "DataPacketReceiver.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "StunClientMsgHandler.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>

namespace {

std::vector<std::string> fieldsOf(const std::string& body)
{
    std::vector<char> b(body.begin(), body.end());
    b.push_back('\0');
    MessageParser p(b.data(), static_cast<int>(b.size()), ';', ',');
    std::vector<std::string> out;
    if (char* h = p.getHeader())
        out.push_back(h);
    while (char* f = p.getPara())
        out.push_back(f);
    return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A 60-byte IPv4-typed frame from src to the VirtualMAC of dst.
std::string frame(const char* src, const char* dst)
{
    std::string f(60, '\0');
    uint32_t d = inet_addr(dst), s = inet_addr(src);
    memcpy(&f[2], &d, 4);
    memcpy(&f[8], &s, 4);
    f[12] = 0x08;
    f[14] = 0x45;
    for (int i = 15; i < 60; ++i)
        f[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    return f;
}

using Texts = PeerMessageFields::SessionTexts;

}  // namespace

class KeyClients : public OnlineClient {
protected:
    void SetUp() override { make("enable_encrypt=1\n"); }
    void TearDown() override
    {
        if (m_bob) {
            m_bob->m_iStatus.store(IDLE_STATUS);
            m_bob.reset();
        }
        teardown();
    }
    CStunClient& alice() { return *m_client; }
    CStunClient& bob()
    {
        if (!m_bob)
            m_bob = build(m_dir, m_server, "bob", "10.1.2.7", "enable_encrypt=1\n");
        return *m_bob;
    }
    std::string serverText() { return "127.0.0.1:" + std::to_string(m_server.port()); }

    // Hands a body to the client's dispatcher as its socket would, from ip:port.
    void deliver(CStunClient& c, const std::string& body, const char* ip, unsigned short port)
    {
        c.m_pMSGSock->m_srcAddr = ACE_INET_Addr(port, ip, AF_INET);
        std::vector<char> b(body.begin(), body.end());
        b.push_back('\0');
        testing::internal::CaptureStdout();
        StunClientMsgHandler handler(&c);
        handler.process_pkt(b.data(), static_cast<int>(b.size()));
        m_out += testing::internal::GetCapturedStdout();
    }
    void fromServer(CStunClient& c, const std::string& body) { deliver(c, body, "127.0.0.1", m_server.port()); }

    // Everything that reached the server socket, each reliable datagram acknowledged to the
    // client that sent it; nothing is handed on. Bounded in datagrams and time.
    std::vector<std::string> hold(int timeoutMs = 300)
    {
        std::vector<std::string> bodies;
        ACE_INET_Addr server(m_server.port(), "127.0.0.1", AF_INET);
        for (int i = 0; i < 40; ++i) {
            ACE_INET_Addr from;
            std::string d = m_server.recv(timeoutMs, from);
            if (d.empty())
                break;
            CStunClient* sender = from.get_port_number() == alice().GetConfigFile()->getLocalListenPort() ? &alice() : &bob();
            if (d.size() > 16 && d[15] == PKT_RELIABLE)
                sender->m_pMSGSock->receivedAck(server, CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size())));
            bodies.push_back(BodyOf(d));
        }
        return bodies;
    }

    // Relays every "CryptPara" that reaches the server to the client it names, as the server
    // does, until nothing more comes; the bodies that were not relayed go to `others`.
    std::vector<std::string> relay(std::vector<std::string>* others = nullptr, int timeoutMs = 300)
    {
        std::vector<std::string> relayed;
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> bodies = hold(timeoutMs);
            if (bodies.empty())
                break;
            for (const std::string& body : bodies) {
                if (!startsWith(body, "CryptPara;")) {
                    if (others != nullptr)
                        others->push_back(body);
                    continue;
                }
                relayed.push_back(body);
                std::vector<std::string> f = fieldsOf(body);
                fromServer(f.size() > 3 && f[3] == "alice" ? alice() : bob(), body);
            }
        }
        return relayed;
    }

    // The requester asks, the introduced side answers through the server, the requester
    // gets the answer's CryptParas: the road of an introduction with both sides encrypting.
    // Returns the "ContactAck" CryptParas.
    std::string introduce(CStunClient& requester, CStunClient& member, const std::string& requestParas = "encrypt")
    {
        fromServer(member, introduction("ContactReq", requester, requestParas));
        std::vector<std::string> others;
        relay(&others);
        std::string paras;
        for (const std::string& b : others)
            if (startsWith(b, "ContactAck;")) {
                std::vector<std::string> f = fieldsOf(b);
                paras = f.size() > 7 ? f[7] : "";
            }
        fromServer(requester, introduction("IntroduceAck", member, paras));
        return paras;
    }
    // A server's "ContactReq" or "IntroduceAck" of the member c: the dispatcher reads it
    // (and lower-cases its CryptParas) as it reads the server's.
    std::string introduction(const char* kind, CStunClient& c, const std::string& paras)
    {
        return std::string(kind) + ";" + c.GetConfigFile()->getUserName() + ";" + c.m_VirtualIPAndNetmask.getIPAddr() +
               ";127.0.0.2;" + std::to_string(m_nowhere.port()) + ";;1;" + serverText() + ";" + paras + ";3.4.0;;";
    }

    static CCryptogram* sessionOf(CStunClient& c, const char* peer)
    {
        StunNode* n = c.getStunNodebyName(peer);
        return n != nullptr ? n->pCryptogram : nullptr;
    }
    // Both hold ready sessions of one group and one key, each holding the other's key.
    void expectAgreed()
    {
        CCryptogram* a = sessionOf(alice(), "bob");
        CCryptogram* b = sessionOf(bob(), "alice");
        ASSERT_TRUE(a != nullptr && b != nullptr);
        ASSERT_TRUE(a->m_bKeyReady && b->m_bKeyReady);
        Texts ta = PeerMessageFields::TextsOf(a), tb = PeerMessageFields::TextsOf(b);
        EXPECT_TRUE(ta.complete());
        EXPECT_EQ(ta.p, tb.p);
        EXPECT_EQ(ta.g, tb.g);
        EXPECT_EQ(ta.pub, tb.peerPub);
        EXPECT_EQ(ta.peerPub, tb.pub);
        EXPECT_EQ(0, memcmp(a->m_DesKey, b->m_DesKey, sizeof a->m_DesKey));
        EXPECT_EQ(0, memcmp(a->m_Indicator, b->m_Indicator, sizeof a->m_Indicator));
    }

    std::unique_ptr<CStunClient> m_bob;
    LoopbackPeer m_nowhere;  // the external endpoint the hellos go to; nobody reads it
    std::string m_out;
};

TEST_F(KeyClients, ContactAckCryptParasByTheVirtualAddressRule)
{
    struct Case {
        const char* own;
        const char* requesterIP;
        const char* requestParas;
        const char* extra;  // settings of the introduced side
        const char* expected;  // "offer": "encrypt" with the group and key of the handed session
    };
    const Case cases[] = {
        // The fourth octet weighs most: the requester's address is the greater here.
        {"10.0.1.5", "10.0.0.7", "encrypt", "", "encrypt"},
        {"10.0.0.8", "10.0.0.7", "encrypt", "", "offer"},
        {"10.0.0.8", "10.0.0.7", "nocrypt", "", "nocrypt"},
        {"10.0.0.8", "10.0.0.7", "encrypt", "enable_encrypt=0\n", "nocrypt"},
    };
    for (const Case& c : cases) {
        make(std::string("enable_encrypt=1\n") + c.extra);
        alice().m_VirtualIPAndNetmask = CIPAndNetmask(c.own, "255.0.0.0");
        testing::internal::CaptureStdout();
        alice().RxContactReq("bob", c.requesterIP, "127.0.0.2", m_nowhere.port(), "", "1", serverText().c_str(),
                             c.requestParas, "3.4.0", "");
        m_out = testing::internal::GetCapturedStdout();
        std::vector<std::string> bodies;
        for (const std::string& d : sent(m_server))
            bodies.push_back(BodyOf(d));
        ASSERT_EQ(1u, bodies.size()) << c.own;
        std::vector<std::string> f = fieldsOf(bodies[0]);
        ASSERT_EQ("ContactAck", f[0]);
        CCryptogram* s = sessionOf(alice(), "bob");
        std::string expected = c.expected;
        if (expected == "offer") {
            ASSERT_NE(nullptr, s);
            Texts t = PeerMessageFields::TextsOf(s);
            expected = "encrypt:" + t.p + ":" + t.g + ":" + t.pub;
            EXPECT_EQ(32u, t.p.size());
            EXPECT_EQ("05", t.g);
        }
        EXPECT_EQ(expected, f[7]) << c.own << " " << c.requesterIP;
        EXPECT_NE(std::string::npos, m_out.find("CryptDbg  crypt paras " + expected + " in SendContactAckNak")) << c.own;
        EXPECT_EQ(std::string(c.extra).empty(), s != nullptr) << "a session only with encryption on";
    }
    // The request of a side with encryption on asks for it, without parameters.
    make("enable_encrypt=1\n");
    testing::internal::CaptureStdout();
    alice().AskServerIntroductPeer("10.1.2.8", 0, nullptr);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> req = sent(m_server);
    ASSERT_EQ(1u, req.size());
    EXPECT_EQ("encrypt", fieldsOf(BodyOf(req[0]))[6]);
}

// Requester and introduced side in every arrangement of the two boss rules (names: the
// greater name; introduced side: the greater address word): each ends with one agreed key,
// every step relayed by the server, and no message more than the exchange needs.
TEST_F(KeyClients, TwoClientsAgreeAKeyWhicheverSideIsTheBoss)
{
    struct Case {
        bool aliceAsks;
        const char* aliceIP;
        const char* bobIP;
        size_t cryptParas;  // "CryptPara" messages relayed
        const char* firstParas;  // "offer" or "encrypt": what "ContactAck" carried
    };
    const Case cases[] = {
        {true, "10.1.2.3", "10.1.2.7", 2, "offer"},     // bob is boss by both rules
        {true, "10.1.2.9", "10.1.2.7", 4, "encrypt"},   // alice by address, bob by name
        {false, "10.1.2.3", "10.1.2.7", 3, "encrypt"},  // bob asks and is boss by name
        {false, "10.1.2.9", "10.1.2.7", 3, "offer"},    // bob asks; alice's offer is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.aliceAsks ? "alice" : "bob") + " asks, alice " + c.aliceIP);
        make("enable_encrypt=1\n");
        m_bob.reset();
        alice().m_VirtualIPAndNetmask = CIPAndNetmask(c.aliceIP, "255.255.255.0");
        bob().m_VirtualIPAndNetmask = CIPAndNetmask(c.bobIP, "255.255.255.0");
        m_out.clear();
        const std::string paras = c.aliceAsks ? introduce(alice(), bob()) : introduce(bob(), alice());
        EXPECT_EQ(std::string(c.firstParas) == "offer", startsWith(paras, "encrypt:")) << paras;
        std::vector<std::string> relayed = relay();
        EXPECT_EQ(c.cryptParas, relayed.size());
        expectAgreed();
        EXPECT_NE(std::string::npos, m_out.find("crypt paras negotioation succeed"));
        // The session key never shows in the output.
        CCryptogram* a = sessionOf(alice(), "bob");
        char key[17];
        for (int i = 0; i < 8; ++i)
            snprintf(key + 2 * i, 3, "%02X", a->m_DesKey[i]);
        EXPECT_EQ(std::string::npos, m_out.find(key));
    }
}

// The moment a key is agreed, each side sends the member it does not reach yet one
// enciphered packet without a frame: a member behind a NAT that gives each destination a
// new port is heard only from a port his server never saw, which counts once such a packet
// of his opens. The boss sends it when it takes the answer, the other side when the boss
// confirms.
TEST_F(KeyClients, AsSoonAsAKeyIsAgreedEachSideProbesTheMemberItDoesNotReach)
{
    for (bool aliceAsks : {true, false}) {
        SCOPED_TRACE(aliceAsks ? "alice asks" : "bob asks");
        make("enable_encrypt=1\n");
        m_bob.reset();
        bob();
        m_nowhere.drain(20);
        if (aliceAsks)
            introduce(alice(), bob());
        else
            introduce(bob(), alice());
        relay();
        expectAgreed();
        int fromAlice = 0, fromBob = 0;
        for (const std::string& d : m_nowhere.drain(100)) {
            fromAlice += startsWith(BodyOf(d), "alice;E;0;");
            fromBob += startsWith(BodyOf(d), "bob;E;0;");
        }
        EXPECT_EQ(1, fromAlice);
        EXPECT_EQ(1, fromBob);
    }
}

TEST_F(KeyClients, ReIntroductionThatConfirmsTheSessionKeepsIt)
{
    introduce(alice(), bob());
    relay();
    expectAgreed();
    CCryptogram* a = sessionOf(alice(), "bob");
    CCryptogram* b = sessionOf(bob(), "alice");
    const Texts ta = PeerMessageFields::TextsOf(a), tb = PeerMessageFields::TextsOf(b);

    // Alice asks again with the session she holds; bob answers with his view of it.
    const std::string request = PeerMessageFields::RequestCryptParas(1, a);
    EXPECT_EQ("encrypt:" + ta.p + ":" + ta.g + ":" + ta.pub + ":" + ta.peerPub, request);
    m_out.clear();
    const std::string answer = introduce(alice(), bob(), request);
    EXPECT_EQ("encrypt:" + tb.p + ":" + tb.g + ":" + tb.pub + ":" + tb.peerPub, answer);
    EXPECT_TRUE(relay().empty());
    // The new nodes hold the very sessions of the old ones.
    EXPECT_EQ(a, sessionOf(alice(), "bob"));
    EXPECT_EQ(b, sessionOf(bob(), "alice"));
    EXPECT_NE(std::string::npos, m_out.find("no crypt negotionation is required! in SendContactAckNak"));
    EXPECT_NE(std::string::npos, m_out.find("no crypt negotionation is required! in RxIntroduceAck"));
}

// Bob's offer reaches alice directly; her answer and bob's confirmation as golden bodies; a
// repeated offer and a repeated confirmation change nothing.
TEST_F(KeyClients, AnswerAndConfirmationGoldenBodiesDirect)
{
    LoopbackPeer bobAt;
    StunNode* node = addPeer("bob", "10.1.2.7", bobAt);
    CCryptogram boss(1);
    const Texts tb = PeerMessageFields::TextsOf(&boss);
    const std::string offer = "CryptPara;g1;bob;alice;10.1.2.7;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";";
    node->pCryptogram = new CCryptogram(1);

    deliver(alice(), offer, "127.0.0.2", bobAt.port());
    CCryptogram* s = node->pCryptogram;
    ASSERT_TRUE(s->m_bKeyReady);
    Texts ta = PeerMessageFields::TextsOf(s);
    EXPECT_EQ(tb.p, ta.p);
    EXPECT_EQ(tb.pub, ta.peerPub);
    std::vector<std::string> got = sent(bobAt);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('R', got[0][15]);
    const std::string answer = "CryptPara;g1;alice;bob;10.1.2.3;128;" + tb.p + ";" + tb.g + ";" + ta.pub + ";" + tb.pub + ";";
    EXPECT_EQ(answer, BodyOf(got[0]));
    EXPECT_TRUE(m_server.drain(100).empty());

    // The boss derives the same key from the answer.
    ASSERT_EQ(0, boss.setEncryptParameters(nullptr, nullptr, ta.pub.c_str()));
    ASSERT_TRUE(boss.m_bKeyReady);
    EXPECT_EQ(0, memcmp(boss.m_DesKey, s->m_DesKey, sizeof boss.m_DesKey));

    // The same offer again: the session stays, the same answer goes out.
    deliver(alice(), offer, "127.0.0.2", bobAt.port());
    EXPECT_EQ(s, node->pCryptogram);
    got = sent(bobAt);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(answer, BodyOf(got[0]));

    // The confirmation, twice: success, nothing sent.
    const std::string confirm = "CryptPara;g1;bob;alice;10.1.2.7;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";" + ta.pub + ";";
    for (int i = 0; i < 2; ++i) {
        m_out.clear();
        deliver(alice(), confirm, "127.0.0.2", bobAt.port());
        EXPECT_NE(std::string::npos, m_out.find("CryptDbg  crypt paras negotioation succeed"));
        EXPECT_TRUE(sent(bobAt, 100).empty());
        EXPECT_EQ(s, node->pCryptogram);
    }
}

// Messages that must leave the named member's session as it is (alice is not boss towards
// bob by name, and boss towards aaron).
TEST_F(KeyClients, MalformedStrangeOrMisdirectedCryptParaMakesNoSession)
{
    LoopbackPeer bobAt, aaronAt, stranger;
    CCryptogram boss(1);
    const Texts tb = PeerMessageFields::TextsOf(&boss);
    const std::string head = "CryptPara;g1;bob;alice;10.1.2.7;";
    const std::string offer = head + "128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";";
    struct Case {
        const char* name;
        std::string body;
        int from;  // 0 bob's endpoint, 1 the server, 2 a stranger
        bool replies;  // a reply goes out (the session stays unready)
    };
    const Case cases[] = {
        {"head not 128", head + "129;" + tb.p + ";" + tb.g + ";" + tb.pub + ";", 0, false},
        {"from a stranger", offer, 2, false},
        {"request to begin at the side that is not boss", head + "128;", 1, false},
        {"P not hex", head + "128;XYZ;" + tb.g + ";" + tb.pub + ";", 0, true},
        {"key out of range", head + "128;" + tb.p + ";" + tb.g + ";1;", 0, true},
        {"key is P", head + "128;" + tb.p + ";" + tb.g + ";" + tb.p + ";", 1, true},
        // It names a key of bob's that alice does not hold: she asks to begin again.
        {"answer at the side that is not boss", offer + "ABCD;", 0, true},
        {"no node", "CryptPara;g1;carol;alice;10.1.2.9;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";", 0, false},
    };
    for (const Case& c : cases) {
        make("enable_encrypt=1\n");
        StunNode* node = addPeer("bob", "10.1.2.7", bobAt);
        node->pCryptogram = new CCryptogram(1);
        const unsigned short port = c.from == 0 ? bobAt.port() : c.from == 1 ? m_server.port() : stranger.port();
        deliver(alice(), c.body, c.from == 1 ? "127.0.0.1" : "127.0.0.2", port);
        node = alice().getStunNodebyName("bob");
        ASSERT_NE(nullptr, node->pCryptogram) << c.name;
        EXPECT_FALSE(node->pCryptogram->m_bKeyReady) << c.name;
        const size_t replies = sent(bobAt, 100).size() + sent(m_server, 100).size();
        EXPECT_EQ(c.replies ? 1u : 0u, replies) << c.name;
    }

    // A node without a session is left without one.
    make("enable_encrypt=1\n");
    addPeer("bob", "10.1.2.7", bobAt);
    deliver(alice(), offer, "127.0.0.2", bobAt.port());
    EXPECT_EQ(nullptr, alice().getStunNodebyName("bob")->pCryptogram);
    EXPECT_TRUE(sent(bobAt, 100).empty());

    // At the boss (alice > aaron): an offer is passed over; an answer to her offer whose key
    // is refused is not confirmed.
    StunNode* aaron = addPeer("aaron", "10.1.2.5", aaronAt);
    aaron->pCryptogram = new CCryptogram(1);
    const Texts ta = PeerMessageFields::TextsOf(aaron->pCryptogram);
    deliver(alice(), "CryptPara;g1;aaron;alice;10.1.2.5;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";", "127.0.0.2",
            aaronAt.port());
    const std::string badAnswer = "CryptPara;g1;aaron;alice;10.1.2.5;128;" + ta.p + ";" + ta.g + ";" + ta.p + ";" + ta.pub + ";";
    deliver(alice(), badAnswer, "127.0.0.2", aaronAt.port());
    EXPECT_FALSE(aaron->pCryptogram->m_bKeyReady);
    EXPECT_TRUE(sent(aaronAt, 100).empty());
    EXPECT_TRUE(sent(m_server, 100).empty());
}

// A node a Hello made is only its sender's word: no key is agreed for it, whether the
// "CryptPara" comes from the endpoint the Hello gave or through the own server, and the
// introduction that replaces it carries none of its session on, even one its CryptParas
// confirm: that key was agreed with whoever sent the Hello.
TEST_F(KeyClients, NoKeyIsAgreedWithOrHandedOnFromANodeNoIntroductionConfirmed)
{
    LoopbackPeer stranger, bobAt;
    CCryptogram boss(1);
    const Texts tb = PeerMessageFields::TextsOf(&boss);
    const std::string offer = "CryptPara;g1;bob;alice;10.1.2.7;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";";
    auto nodeFromAHello = [&]() {
        make("enable_encrypt=1\n");
        from("127.0.0.2", stranger.port());
        testing::internal::CaptureStdout();
        alice().RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr);
        testing::internal::GetCapturedStdout();
        sent(m_server, 50);
        sent(stranger, 50);
        return alice().getStunNodebyName("bob");
    };
    struct Offer {
        const char* name;
        const char* host;
        unsigned short port;
    } offers[] = {
        {"from the endpoint the Hello gave", "127.0.0.2", stranger.port()},
        {"through the own server", "127.0.0.1", m_server.port()},
    };
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.name);
        StunNode* n = nodeFromAHello();
        ASSERT_NE(nullptr, n);
        ASSERT_NE(nullptr, n->pCryptogram);
        deliver(alice(), offer, o.host, o.port);
        n = alice().getStunNodebyName("bob");
        ASSERT_NE(nullptr, n);
        EXPECT_FALSE(n->pCryptogram != nullptr && n->pCryptogram->m_bKeyReady);
        EXPECT_EQ(0u, sent(stranger, 50).size() + sent(m_server, 50).size());
    }

    enum Way { INTRODUCED, CONTACTED };
    for (Way way : {INTRODUCED, CONTACTED}) {
        SCOPED_TRACE(way == INTRODUCED ? "IntroduceAck" : "ContactReq");
        StunNode* n = nodeFromAHello();
        ASSERT_NE(nullptr, n);
        // The key the stranger agreed, and CryptParas that confirm it.
        CCryptogram* held = new CCryptogram(0);
        ASSERT_EQ(1, held->setEncryptParameters(tb.p.c_str(), tb.g.c_str(), tb.pub.c_str()));
        delete n->pCryptogram;
        n->pCryptogram = held;
        const Texts th = PeerMessageFields::TextsOf(held);
        const std::string confirms = "encrypt:" + th.p + ":" + th.g + ":" + th.peerPub + ":" + th.pub;
        m_out.clear();
        testing::internal::CaptureStdout();
        if (way == INTRODUCED) {
            alice().RxIntroduceAck("bob", "10.1.2.7", "127.0.0.2", bobAt.port(), "", "1", "", confirms.c_str(), "3.4.0",
                                   "");
        } else {
            from("127.0.0.1", m_server.port());
            alice().RxContactReq("bob", "10.1.2.7", "127.0.0.2", bobAt.port(), "", "1", "", confirms.c_str(), "3.4.0",
                                 "");
        }
        m_out += testing::internal::GetCapturedStdout();
        n = alice().getStunNodebyName("bob");
        ASSERT_NE(nullptr, n);
        EXPECT_TRUE(alice().MaySendFramesTo(*n));
        EXPECT_FALSE(n->pCryptogram != nullptr && n->pCryptogram->m_bKeyReady);
        EXPECT_EQ(std::string::npos, m_out.find("no crypt negotionation is required")) << m_out;
    }
}

// At the boss (alice > aaron): a member asking to begin again gets a fresh session at most
// once in 10 s; within that time it is offered the current one, and a member that really
// began again still agrees a key on it.
TEST_F(KeyClients, RequestsToBeginAgainWithinTenSecondsGetTheCurrentSessionsOffer)
{
    LoopbackPeer aaronAt;
    StunNode* node = addPeer("aaron", "10.1.2.5", aaronAt);
    node->pCryptogram = new CCryptogram(1);
    const std::string head = "CryptPara;g1;aaron;alice;10.1.2.5;128;";
    // What aaron does with alice's offer: takes the group, answers, and keeps its session.
    std::unique_ptr<CCryptogram> peer;
    auto requestAndAgree = [&]() -> Texts {
        deliver(alice(), head, "127.0.0.2", aaronAt.port());
        std::vector<std::string> got = sent(aaronAt);
        EXPECT_EQ(1u, got.size());
        std::vector<std::string> f = fieldsOf(got.empty() ? std::string() : BodyOf(got[0]));
        EXPECT_EQ(9u, f.size()) << "an offer: P, G and alice's key";
        if (f.size() != 9)
            return Texts();
        peer.reset(new CCryptogram(0));
        EXPECT_EQ(1, peer->setEncryptParameters(f[6].c_str(), f[7].c_str(), f[8].c_str()));
        const Texts tp = PeerMessageFields::TextsOf(peer.get());
        deliver(alice(), head + tp.p + ";" + tp.g + ";" + tp.pub + ";" + tp.peerPub + ";", "127.0.0.2", aaronAt.port());
        EXPECT_EQ(1u, sent(aaronAt).size()) << "the confirmation";
        CCryptogram* s = node->pCryptogram;
        EXPECT_TRUE(s->m_bKeyReady);
        EXPECT_EQ(0, memcmp(s->m_DesKey, peer->m_DesKey, sizeof s->m_DesKey));
        return PeerMessageFields::TextsOf(s);
    };

    requestAndAgree();  // the first agreement
    CCryptogram* first = node->pCryptogram;
    const Texts t1 = requestAndAgree();  // a ready session is replaced once
    CCryptogram* second = node->pCryptogram;
    EXPECT_NE(first, second);

    // Within 10 s: no fresh group; the same offer, and the new answer's key is taken.
    for (int i = 0; i < 3; ++i) {
        FakeClock::advanceMs(3000);
        const Texts again = requestAndAgree();
        EXPECT_EQ(second, node->pCryptogram);
        EXPECT_EQ(t1.p, again.p);
        EXPECT_EQ(t1.pub, again.pub);
    }
    EXPECT_NE(std::string::npos, m_out.find("renewed less than 10 s ago"));
    // 10 s after the last fresh session, a request makes another.
    FakeClock::advanceMs(1500);
    const Texts later = requestAndAgree();
    EXPECT_NE(t1.p, later.p);
}

// A "CryptPara" relayed by the member's own server (the one its introduction announced) is
// taken as one relayed by the own server; any other host still is not.
TEST_F(KeyClients, CryptParaFromTheMembersAnnouncedServerIsTaken)
{
    LoopbackPeer bobAt, bobServer("127.0.0.3"), elsewhere("127.0.0.3");
    CCryptogram boss(1);
    const Texts tb = PeerMessageFields::TextsOf(&boss);
    const std::string offer = "CryptPara;g1;bob;alice;10.1.2.7;128;" + tb.p + ";" + tb.g + ";" + tb.pub + ";";
    for (LoopbackPeer* source : {&elsewhere, &bobServer}) {
        make("enable_encrypt=1\n");
        StunNode* node = addPeer("bob", "10.1.2.7", bobAt, NEVER_REACHED);
        node->peerServerAddr = "127.0.0.3:" + std::to_string(bobServer.port());
        node->pCryptogram = new CCryptogram(1);
        deliver(alice(), offer, "127.0.0.3", source->port());
        EXPECT_EQ(source == &bobServer, node->pCryptogram->m_bKeyReady != 0);
        // The answer goes through the own server: bob is not reachable directly.
        EXPECT_EQ(source == &bobServer ? 1u : 0u, sent(m_server).size());
    }
}

TEST_F(KeyClients, EncipheredFrameTravelsFromOneClientToTheOther)
{
    introduce(alice(), bob());
    relay();
    expectAgreed();
    // Alice reaches bob directly at a socket the test reads; bob knows alice at another.
    LoopbackPeer bobAt, aliceAt;
    StunNode* toBob = alice().getStunNodebyName("bob");
    toBob->status = CAN_BE_REACHED;
    toBob->externalIP = "127.0.0.2";
    toBob->externalPort = bobAt.port();
    StunNode* toAlice = bob().getStunNodebyName("alice");
    toAlice->externalIP = "127.0.0.2";
    toAlice->externalPort = aliceAt.port();

    const std::string plain = frame("10.1.2.3", "10.1.2.7");
    CBiDirectionBuffer b(2000);
    b.push_back(plain.data(), static_cast<int>(plain.size()));
    testing::internal::CaptureStdout();
    alice().GetDataFromTapDevice(&b);
    testing::internal::GetCapturedStdout();
    const std::string packet = bobAt.recv();
    const std::string head = "STUN;000000000;D;alice;E;60;";
    ASSERT_TRUE(startsWith(packet, head.c_str())) << packet.substr(0, 40);
    const std::string payload = packet.substr(head.size());
    EXPECT_EQ(std::string::npos, payload.find(plain.substr(15)));

    CBiDirectionBuffer* in = new CBiDirectionBuffer(4000);
    in->push_back(packet.data(), static_cast<int>(packet.size()));
    in->push_begin_index(STUN_HEADER_LEN);
    ACE_INET_Addr from(aliceAt.port(), "127.0.0.2", AF_INET);
    testing::internal::CaptureStdout();
    CBiDirectionBuffer* written = DataPacketReceiver::Accept(bob(), in, from);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(plain, std::string(written->getData(), written->getDataLen()));
    written->delete_self();
}

// The introduction and key messages of a pair held at the server and handed on in the
// orders a lossy network makes: copies, late copies, lost ones. Alice asks; bob is the boss
// by name and by address, as in the field.
class KeyOrders : public KeyClients {
protected:
    static std::vector<std::string> only(const std::vector<std::string>& bodies, const char* name)
    {
        std::vector<std::string> out;
        for (const std::string& b : bodies)
            if (startsWith(b, name))
                out.push_back(b);
        return out;
    }
    // A "CryptPara" to the client it names, as the server relays it.
    void pass(const std::string& body)
    {
        std::vector<std::string> f = fieldsOf(body);
        fromServer(f.size() > 3 && f[3] == "alice" ? alice() : bob(), body);
    }
    // Bob's ContactReq handling and its "ContactAck" CryptParas.
    std::string contact()
    {
        fromServer(bob(), introduction("ContactReq", alice(), "encrypt"));
        for (const std::string& b : only(hold(), "ContactAck;"))
            return fieldsOf(b)[7];
        return "";
    }
    void introduceAck(const std::string& paras) { fromServer(alice(), introduction("IntroduceAck", bob(), paras)); }
    // One frame from one to the other, as the sender's data path builds it for the node it
    // holds, handed to the receiver as from the sender's endpoint. What the receiver writes
    // ("" for nothing); enciphered tells how it went.
    std::string carry(CStunClient& from, CStunClient& to, bool* enciphered = nullptr, unsigned short srcPort = 0)
    {
        const std::string fromName = from.GetConfigFile()->getUserName();
        const std::string toName = to.GetConfigFile()->getUserName();
        StunNode* there = from.getStunNodebyName(toName.c_str());
        StunNode* back = to.getStunNodebyName(fromName.c_str());
        if (there == nullptr || back == nullptr)
            return "";
        const std::string plain = frame(from.m_VirtualIPAndNetmask.getIPAddr(), to.m_VirtualIPAndNetmask.getIPAddr());
        CBiDirectionBuffer b(2000);
        b.push_back(plain.data(), static_cast<int>(plain.size()));
        if (DataPacket::BuildForPeer(b, fromName.c_str(), there) != 0)
            return "";
        const std::string packet(b.getData(), static_cast<size_t>(b.getDataLen()));
        if (enciphered != nullptr)
            *enciphered = packet.compare(17, fromName.size() + 3, fromName + ";E;") == 0;
        CBiDirectionBuffer* in = new CBiDirectionBuffer(4000);
        in->push_back(packet.data(), static_cast<int>(packet.size()));
        in->push_begin_index(STUN_HEADER_LEN);
        ACE_INET_Addr src(srcPort != 0 ? srcPort : back->externalPort, back->externalIP.c_str(), AF_INET);
        // The key messages keep going through the server, where the test reads them: the
        // frame does not make the sender reachable directly (its endpoint reads nothing).
        const int status = back->status;
        testing::internal::CaptureStdout();
        CBiDirectionBuffer* written = DataPacketReceiver::Accept(to, in, src);
        m_out += testing::internal::GetCapturedStdout();
        back->status = status;
        if (written == nullptr)
            return "";
        std::string out(written->getData(), static_cast<size_t>(written->getDataLen()));
        written->delete_self();
        return out == plain ? "opened" : "garbled";
    }
    // One agreed key, and enciphered frames that open both ways.
    void expectOneKeyBothWays()
    {
        expectAgreed();
        bool e1 = false, e2 = false;
        EXPECT_EQ("opened", carry(alice(), bob(), &e1));
        EXPECT_EQ("opened", carry(bob(), alice(), &e2));
        EXPECT_TRUE(e1 && e2);
    }
    // Both sides' sessions ready: no frame of either goes plain.
    bool bothKeyed()
    {
        CCryptogram* a = sessionOf(alice(), "bob");
        CCryptogram* b = sessionOf(bob(), "alice");
        return a != nullptr && b != nullptr && a->m_bKeyReady && b->m_bKeyReady;
    }
    // The first agreement, every message handed on at once; alice's answer is kept.
    std::string agree()
    {
        introduceAck(contact());
        std::vector<std::string> answer = only(hold(), "CryptPara;");
        EXPECT_EQ(1u, answer.size());
        for (const std::string& a : answer)
            pass(a);
        relay();
        return answer.empty() ? "" : answer[0];
    }
    // An answer to bob's offer from a session alice does not hold: what a copy of an answer
    // of an earlier negotiation carries.
    std::string strayAnswer()
    {
        const Texts tb = PeerMessageFields::TextsOf(sessionOf(bob(), "alice"));
        CCryptogram other(0);
        EXPECT_EQ(1, other.setEncryptParameters(tb.p.c_str(), tb.g.c_str(), tb.pub.c_str()));
        const Texts to = PeerMessageFields::TextsOf(&other);
        return "CryptPara;g1;alice;bob;10.1.2.3;128;" + to.p + ";" + to.g + ";" + to.pub + ";" + tb.pub + ";";
    }
};

// Each order ends with both holding one key and frames opening both ways.
TEST_F(KeyOrders, IntroductionAndKeyMessagesInAnyOrderEndInOneKey)
{
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"two IntroduceAcks carrying one offer, the answers' copies handed on last first",
         [&] {
             const std::string first = contact();
             const std::string second = contact();
             EXPECT_EQ(first, second) << "bob offers the session under way again";
             introduceAck(first);
             CCryptogram* taken = sessionOf(alice(), "bob");
             introduceAck(second);
             std::vector<std::string> answers = only(hold(), "CryptPara;");
             // The second introduction starts no key pair: the offer is answered already.
             EXPECT_EQ(1u, answers.size());
             EXPECT_EQ(taken, sessionOf(alice(), "bob"));
             for (auto it = answers.rbegin(); it != answers.rend(); ++it)
                 pass(*it);
             for (const std::string& a : answers)
                 pass(a);
         }},
        {"both ask: bob's offer answered, then alice's IntroduceAck with that offer, the first answer late",
         [&] {
             const std::string offered = contact();
             fromServer(alice(), introduction("ContactReq", bob(), "encrypt"));
             std::string aliceParas;
             for (const std::string& b : only(hold(), "ContactAck;"))
                 aliceParas = fieldsOf(b)[7];
             fromServer(bob(), introduction("IntroduceAck", alice(), aliceParas));
             const std::vector<std::string> offer = only(hold(), "CryptPara;");
             ASSERT_EQ(1u, offer.size());
             pass(offer[0]);
             const std::vector<std::string> first = only(hold(), "CryptPara;");
             ASSERT_EQ(1u, first.size());
             CCryptogram* answering = sessionOf(alice(), "bob");
             // Bob's confirmation of that answer has not come yet.
             introduceAck(offered);
             const std::vector<std::string> later = only(hold(), "CryptPara;");
             EXPECT_EQ(0u, later.size()) << "the offer is answered already: no second key pair";
             EXPECT_EQ(answering, sessionOf(alice(), "bob"));
             for (const std::string& a : later)
                 pass(a);
             pass(first[0]);
             expectAgreed();  // before any confirmation or repair
         }},
        {"alice asks for bob again while agreed: bob's answer and the introduction",
         [&] {
             agree();
             const std::string again = contact();
             // Bob offers the agreed session as it is: his frames stay enciphered.
             EXPECT_TRUE(bothKeyed());
             introduceAck(again);
         }},
        {"bob, the boss, asks for alice again while agreed",
         [&] {
             introduce(bob(), alice());
             relay();
             expectAgreed();
             introduce(bob(), alice());
             // He keeps the agreed session and tells her which key he holds.
             EXPECT_TRUE(bothKeyed());
         }},
        {"a late copy of an earlier answer after bob confirmed",
         [&] {
             agree();
             pass(strayAnswer());  // bob takes it: the member began again, so he thinks
         }},
        {"bob's confirmation of that late answer reaches alice",
         [&] {
             agree();
             pass(strayAnswer());
             for (const std::string& c : only(hold(), "CryptPara;"))
                 pass(c);  // names a key of alice's that she does not hold
         }},
        {"alice's answer reaches a bob who holds a session since begun afresh",
         [&] {
             const std::string answer = agree();
             PeerMessageFields::GiveSession(bob().getStunNodebyName("alice"), new CCryptogram(1));
             pass(answer);  // names a key of bob's that he no longer holds
         }},
        {"an offer in bob's name that alice cannot take, while agreed",
         [&] {
             agree();
             CCryptogram other(1);
             const Texts to = PeerMessageFields::TextsOf(&other);
             pass("CryptPara;g1;bob;alice;10.1.2.7;128;" + to.p + ";" + to.g + ";1;");  // a key out of range
             EXPECT_TRUE(bothKeyed()) << "alice keeps the agreed session";
         }},
        {"a request to begin again while agreed: the offer and the answer late",
         [&] {
             agree();
             pass("CryptPara;g1;alice;bob;10.1.2.3;128;");
             std::vector<std::string> offer = only(hold(), "CryptPara;");
             ASSERT_EQ(1u, offer.size());
             // Bob keeps the agreed key until the fresh one is answered: nothing goes plain.
             EXPECT_TRUE(bothKeyed());
             EXPECT_EQ("opened", carry(alice(), bob()));
             EXPECT_EQ("opened", carry(bob(), alice()));
             pass(offer[0]);
             std::vector<std::string> answer = only(hold(), "CryptPara;");
             ASSERT_EQ(1u, answer.size());
             EXPECT_TRUE(bothKeyed());
             pass(answer[0]);
             pass(answer[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("enable_encrypt=1\n");
        m_bob.reset();
        m_out.clear();
        c.script();
        relay();
        expectOneKeyBothWays();
    }
}

// A pair whose keys differ (each holds a ready session, and nothing more is said) agrees
// again once packets from the member's own endpoint keep failing to open, whichever side
// sees them; frames stay enciphered all along. Garbage from elsewhere in his name starts
// nothing, and a member who never answers is asked a bounded number of times.
TEST_F(KeyOrders, PacketsThatKeepFailingToOpenAgreeTheKeyAgain)
{
    struct Case {
        const char* name;
        bool bobSees;  // the failures reach bob (the boss), else alice
        bool fromElsewhere;  // they come from another port of the member's host
        bool relayed;  // the key messages are handed on
        size_t keyMessagesAtMost;  // key messages said in all
        bool agreed;
    };
    const Case cases[] = {
        {"at the boss", true, false, true, 3, true},
        // Bob took the stray answer a moment ago: the first answer alice sends again comes
        // within the 2 s his budget keeps between such steps, and her next is taken.
        {"at the other side", false, false, true, 3, true},
        {"from another port", true, true, true, 0, false},
        {"the member never answers", true, false, false, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("enable_encrypt=1\n");
        m_bob.reset();
        m_out.clear();
        agree();
        expectAgreed();
        // Bob takes a late copy of another answer, and his confirmation is lost: both hold a
        // ready session, with different keys.
        pass(strayAnswer());
        hold();
        ASSERT_TRUE(bothKeyed());
        ASSERT_EQ("", carry(alice(), bob()));
        size_t said = 0;
        // 30 s of the test clock, a packet every 500 ms. Loopback delivers a datagram before
        // its send returns, so a short wait reads all there is.
        for (int i = 0; i < 60; ++i) {
            FakeClock::advanceMs(500);
            bool enciphered = false;
            CStunClient& from = c.bobSees ? alice() : bob();
            CStunClient& to = c.bobSees ? bob() : alice();
            carry(from, to, &enciphered, c.fromElsewhere ? m_server.port() : 0);
            EXPECT_TRUE(enciphered && bothKeyed()) << "packet " << i;
            if (c.relayed) {
                said += relay(nullptr, 20).size();
            } else {
                said += only(hold(20), "CryptPara;").size();
            }
        }
        EXPECT_LE(said, c.keyMessagesAtMost);
        EXPECT_GE(said, c.fromElsewhere ? 0u : 1u);
        if (c.agreed)
            expectOneKeyBothWays();
        else
            EXPECT_EQ("", carry(alice(), bob()));
    }
}

// A boss introduced again to a member it holds an agreed session with keeps the session and
// tells the member which key it holds: a member who holds the same one has nothing to do, one
// who lost it asks to begin and the two agree again.
TEST_F(KeyOrders, ABossIntroducedAgainWhileAgreedSaysWhichKeyItHolds)
{
    for (const bool memberLostIt : {false, true}) {
        SCOPED_TRACE(memberLostIt ? "alice lost the key" : "alice holds the same key");
        make("enable_encrypt=1\n");
        m_bob.reset();
        m_out.clear();
        agree();
        expectAgreed();
        CCryptogram* held = sessionOf(bob(), "alice");
        const Texts tb = PeerMessageFields::TextsOf(held);
        if (memberLostIt)
            PeerMessageFields::GiveSession(alice().getStunNodebyName("bob"), new CCryptogram(0));
        fromServer(bob(), introduction("IntroduceAck", alice(), "encrypt"));
        const std::vector<std::string> said = only(hold(), "CryptPara;");
        ASSERT_EQ(1u, said.size()) << m_out;
        const std::vector<std::string> f = fieldsOf(said[0]);
        ASSERT_EQ(10u, f.size()) << said[0];
        EXPECT_EQ(tb.p, f[6]);
        EXPECT_EQ(tb.g, f[7]);
        EXPECT_EQ(tb.pub, f[8]);
        EXPECT_EQ(tb.peerPub, f[9]);
        EXPECT_EQ(held, sessionOf(bob(), "alice")) << "the agreed session stays";
        pass(said[0]);
        relay();
        expectOneKeyBothWays();
    }
}

// What ends the count of packets that failed to open (one that opens, a confirmation), and
// the spacing of the repairs while failures go on: a packet every 100 ms that does not open.
TEST_F(KeyOrders, APacketThatOpensOrAConfirmationEndsTheCountOfFailuresAndRepairsAreSpaced)
{
    enum Between { NOTHING, OPENED, CONFIRMED };
    struct Case {
        const char* name;
        Between between;  // what comes after the second failure, before the third
        size_t repairs;
    };
    const Case counts[] = {
        {"three failures over 1.2 s", NOTHING, 1},
        {"a packet that opens after the second", OPENED, 0},
        {"a confirmation after the second", CONFIRMED, 0},
    };
    for (const Case& c : counts) {
        SCOPED_TRACE(c.name);
        make("enable_encrypt=1\n");
        m_bob.reset();
        const std::string answer = agree();
        StunNode* aliceAtBob = bob().getStunNodebyName("alice");
        ASSERT_NE(nullptr, aliceAtBob);
        testing::internal::CaptureStdout();
        bob().NoteUnopenedPacket(*aliceAtBob);
        FakeClock::advanceMs(600);
        bob().NoteUnopenedPacket(*aliceAtBob);
        FakeClock::advanceMs(300);
        m_out += testing::internal::GetCapturedStdout();
        if (c.between == OPENED) {
            EXPECT_EQ("opened", carry(alice(), bob()));
        }
        if (c.between == CONFIRMED)
            pass(answer);  // at the boss, the member's answer confirms the agreed session
        FakeClock::advanceMs(300);
        testing::internal::CaptureStdout();
        bob().NoteUnopenedPacket(*aliceAtBob);
        m_out += testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.repairs, only(hold(50), "CryptPara;").size());
    }

    make("enable_encrypt=1\n");
    m_bob.reset();
    agree();
    StunNode* aliceAtBob = bob().getStunNodebyName("alice");
    ASSERT_NE(nullptr, aliceAtBob);
    std::vector<long> repairedAtMs;
    for (long ms = 0; ms < 120000; ms += 100) {
        testing::internal::CaptureStdout();
        bob().NoteUnopenedPacket(*aliceAtBob);
        testing::internal::GetCapturedStdout();
        for (size_t n = only(hold(1), "CryptPara;").size(); n > 0; --n)
            repairedAtMs.push_back(ms);
        FakeClock::advanceMs(100);
    }
    for (size_t i = 1; i < repairedAtMs.size(); ++i)
        EXPECT_GE(repairedAtMs[i] - repairedAtMs[i - 1], 2000) << "repair " << i;
    for (size_t i = 0; i < repairedAtMs.size(); ++i) {
        size_t inMinute = 0;
        for (size_t j = i; j < repairedAtMs.size() && repairedAtMs[j] < repairedAtMs[i] + 60000; ++j)
            ++inMinute;
        EXPECT_LE(inMinute, 6u) << "from " << repairedAtMs[i] << " ms";
    }
    EXPECT_GE(repairedAtMs.size(), 7u) << "time gives the budget back";
}

// Key messages in the member's name that call for a reply, 20 a second for a minute, with
// the member's packets opening and his confirmation coming again all along (anyone who saw
// them can send them again): four values naming keys nobody holds, at either side; requests
// to begin at the boss (the first may start a fresh session, every other offer is a repeat);
// answers to the boss's offer with keys nobody holds. Each side replies at most 6 times in
// the minute besides that first fresh offer.
TEST_F(KeyOrders, KeyMessagesThatCallForARepeatGetAtMostSixRepliesAMinute)
{
    enum Kind { OTHER_KEYS, REQUEST_TO_BEGIN, ANSWER_WITH_ANOTHER_KEY };
    struct Case {
        const char* name;
        bool atBoss;
        Kind kind;
        size_t repliesAtMost;
        bool keyKept;  // an answer taken replaces the key: only the budget bounds that
    };
    const Case cases[] = {
        {"other keys, to bob, the boss", true, OTHER_KEYS, 6, true},
        {"other keys, to alice", false, OTHER_KEYS, 6, true},
        {"requests to begin, to bob", true, REQUEST_TO_BEGIN, 7, true},
        {"answers with other keys, to bob", true, ANSWER_WITH_ANOTHER_KEY, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("enable_encrypt=1\n");
        m_bob.reset();
        agree();
        expectAgreed();
        CStunClient& to = c.atBoss ? bob() : alice();
        CStunClient& member = c.atBoss ? alice() : bob();
        const Texts own = PeerMessageFields::TextsOf(sessionOf(member, c.atBoss ? "bob" : "alice"));
        const std::string head = std::string("CryptPara;g1;") + member.GetConfigFile()->getUserName() + ";" +
                                 to.GetConfigFile()->getUserName() + ";" + member.m_VirtualIPAndNetmask.getIPAddr() +
                                 ";128;";
        const std::string confirmation = head + own.p + ";" + own.g + ";" + own.pub + ";" + own.peerPub + ";";
        size_t replies = 0;
        for (int i = 0; i < 1200; ++i) {
            char made[40];
            snprintf(made, sizeof made, "%08X%08X;%08X%08X;", i + 1, i * 7 + 3, i * 13 + 5, i * 31 + 7);
            const std::string madeSender(made, 16);
            switch (c.kind) {
            case OTHER_KEYS:
                pass(head + own.p + ";" + own.g + ";" + made);
                break;
            case REQUEST_TO_BEGIN:
                pass(head);
                break;
            case ANSWER_WITH_ANOTHER_KEY:
                pass(head + own.p + ";" + own.g + ";" + madeSender + ";" + own.peerPub + ";");
                break;
            }
            if (i % 10 == 0) {
                if (c.keyKept) {
                    EXPECT_EQ("opened", carry(member, to)) << i;
                }
                pass(confirmation);
            }
            replies += only(hold(1), "CryptPara;").size();
            FakeClock::advanceMs(50);
        }
        EXPECT_LE(replies, c.repliesAtMost);
        EXPECT_GE(replies, 1u);
        if (c.keyKept)
            expectOneKeyBothWays();
    }
}
