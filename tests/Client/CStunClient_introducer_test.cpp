// The introducer role on loopback: the refusals and where they go, "ContactReq" and
// "IntroduceAck" as golden bodies at their destinations, "DataMsg" passed on once or
// delivered as relayed, and short or malformed relay bodies dropped.
#include "OnlineClientFixture.h"

#include "DataPlane.h"

#include <climits>
#include <functional>

namespace {

// The unparsed rest of a body as the dispatcher hands it over: the text, then the NUL,
// with a length counting both the closing ";" and the NUL.
struct Rest {
    explicit Rest(const std::string& text) : bytes(text.begin(), text.end()) { bytes.push_back('\0'); }
    const char* data() const { return bytes.data(); }
    int len() const { return static_cast<int>(bytes.size()); }
    std::vector<char> bytes;
};

const char kRequestRest[] = "127.0.0.1:1800;encrypt;3.4.0;;";

}  // namespace

class Introducer : public OnlineClient {
protected:
    void SetUp() override
    {
        OnlineClient::SetUp();
        m_bob = addPeer("bob", "10.1.2.7", m_bobSock, CAN_BE_REACHED);
    }
    // carol, the requester, as the introducer knows her.
    StunNode* knowCarol()
    {
        StunNode* n = addPeer("carol", "10.1.2.8", m_carolSock, CAN_BE_REACHED);
        n->peerLineID = "7";
        return n;
    }
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        m_out = testing::internal::GetCapturedStdout();
    }
    std::string lan() { return Escaped("5000,192.168.1.9,"); }
    // A request from carol's socket, as a handler would pass it on.
    void request(const char* target, int byName, const char* rest = kRequestRest)
    {
        Rest r(rest);
        from("127.0.0.2", m_carolSock.port());
        quiet([&] { m_client->PlsIntroduceMeTo("g1", "carol", target, "5000,192.168.1.9,", r.data(), r.len(), byName); });
    }
    std::string carolPort() { return std::to_string(m_carolSock.port()); }
    std::string bobPort() { return std::to_string(m_bobSock.port()); }

    LoopbackPeer m_bobSock, m_carolSock;
    StunNode* m_bob = nullptr;
    std::string m_out;
};

TEST_F(Introducer, RequestsForAMissingOrUnreachedTargetAreRefusedToTheRequester)
{
    struct Case {
        const char* target;
        int byName;
        int bobStatus;
        const char* reason;
    };
    const Case cases[] = {
        {"nobody", 1, CAN_BE_REACHED, "No such user"},
        {"10.1.2.9", 0, CAN_BE_REACHED, "No such user"},
        {"bob", 1, NEVER_REACHED, "Peer not reached"},
        {"10.1.2.7", 0, NO_LONGER_REACHED, "Peer not reached"},
    };
    for (const Case& c : cases) {
        m_bob->status = c.bobStatus;
        request(c.target, c.byName);
        std::vector<std::string> got = sent(m_carolSock);
        ASSERT_EQ(1u, got.size()) << c.target;
        EXPECT_EQ('R', got[0][15]) << c.target;
        EXPECT_EQ(std::string("IntroduceNak;") + c.target + ";" + c.reason + ";", BodyOf(got[0]));
        EXPECT_TRUE(sent(m_bobSock, 50).empty()) << c.target;
    }
}

TEST_F(Introducer, ContactReqDescribesTheRequesterToTheTarget)
{
    // Unknown to the introducer: the request's source stands for its public endpoint.
    request("bob", 1);
    std::vector<std::string> got = sent(m_bobSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('R', got[0][15]);
    EXPECT_EQ("ContactReq;carol;;127.0.0.2;" + carolPort() + ";" + lan() + ";;" + kRequestRest, BodyOf(got[0]));

    // Known: its node's virtual address, public endpoint and line; by virtual IP as well.
    StunNode* carol = knowCarol();
    carol->externalPort = 4464;
    request("10.1.2.7", 0);
    got = sent(m_bobSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("ContactReq;carol;10.1.2.8;127.0.0.2;4464;" + lan() + ";7;" + kRequestRest, BodyOf(got[0]));

    // A rest without content adds nothing; nothing goes back to the requester.
    request("bob", 1, "");
    got = sent(m_bobSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("ContactReq;carol;10.1.2.8;127.0.0.2;4464;" + lan() + ";7;", BodyOf(got[0]));
    EXPECT_TRUE(sent(m_carolSock, 50).empty());
}

TEST_F(Introducer, ContactAckAnswersGoToTheRequestersEndpoint)
{
    const std::string ackRest = "127.0.0.1:1801;nocrypt;3.4.0;;";
    Rest r(ackRest);
    auto contactAck = [&](const char* answer) {
        from("127.0.0.2", m_bobSock.port());
        quiet([&] { m_client->RxContactAck("g1", "bob", "carol", answer, "5000,192.168.1.9,", r.data(), r.len()); });
    };
    // Without a node of the requester there is nowhere to answer: nothing is sent.
    contactAck("OK");
    contactAck("Refuse");
    EXPECT_TRUE(sent(m_bobSock, 50).empty());
    EXPECT_TRUE(sent(m_carolSock, 50).empty());

    knowCarol();
    contactAck("OK");
    std::vector<std::string> got = sent(m_carolSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('R', got[0][15]);
    EXPECT_EQ("IntroduceAck;bob;10.1.2.7;127.0.0.2;" + bobPort() + ";" + lan() + ";1;" + ackRest, BodyOf(got[0]));

    contactAck("Refuse");
    got = sent(m_carolSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("IntroduceNak;10.1.2.7;Peer refuse;", BodyOf(got[0]));
    EXPECT_TRUE(sent(m_bobSock, 50).empty());

    // A member that is not reachable is not introduced.
    m_bob->status = NEVER_REACHED;
    contactAck("OK");
    EXPECT_TRUE(sent(m_carolSock, 50).empty());
}

TEST_F(Introducer, DataMsgForAReachableMemberIsPassedOnOnceUnreliably)
{
    knowCarol()->lifeValue = 1;
    const std::string packet = "STUN;000000000;D;carol;P;4;abcd;";
    Rest r(packet);
    from("127.0.0.2", m_carolSock.port());
    quiet([&] { m_client->RxDataMsg("g1", "carol", "10.1.2.7", r.data(), r.len()); });
    std::vector<std::string> got = sent(m_bobSock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('U', got[0][15]);
    EXPECT_EQ("DataMsg;;alice;;" + packet, BodyOf(got[0]));
    EXPECT_EQ(cfg()->getMaxLifeValue(), m_client->getStunNodebyName("carol")->lifeValue);
    EXPECT_NE(std::string::npos, m_out.find("Now forward data to peer IP:127.0.0.2 Port:" + bobPort()));

    struct Case {
        const char* sender;
        const char* dst;
        int bobStatus;
        const char* line;
    };
    const Case dropped[] = {
        {"dave", "10.1.2.7", CAN_BE_REACHED, "This is in RxDataMsg"},  // an unknown sender
        {"carol", "10.1.2.9", CAN_BE_REACHED, "In RxDataMsg findDstIPInStunNodeMap(dstIntIP)==NULL"},
        {"carol", "10.1.2.7", NEVER_REACHED, "In RxDataMsg pTmpStunNode->status!=CAN_BE_REACHED"},
    };
    for (const Case& c : dropped) {
        m_bob->status = c.bobStatus;
        quiet([&] { m_client->RxDataMsg("g1", c.sender, c.dst, r.data(), r.len()); });
        EXPECT_TRUE(sent(m_bobSock, 50).empty()) << c.sender << " " << c.dst;
        EXPECT_NE(std::string::npos, m_out.find(c.line)) << m_out;
    }
}

TEST_F(Introducer, DataMsgForThisMemberIsDeliveredAsRelayed)
{
    // bob's packet arrives through carol: bob's node is refreshed, but what it knows of bob's
    // endpoint and reachability is not taken from carol's address.
    knowCarol();
    m_bob->status = NEVER_REACHED;
    m_bob->lifeValue = 1;
    const std::string packet = "STUN;000000000;D;bob;P;4;abcd;";
    Rest r(packet);
    from("127.0.0.2", m_carolSock.port());
    quiet([&] { m_client->RxDataMsg("", "alice", "", r.data(), r.len()); });
    EXPECT_NE(std::string::npos, m_out.find("In RxDataMsg peerInterIp==0"));
    EXPECT_NE(std::string::npos, m_out.find("Received a packet from bob, relayed by"));
    EXPECT_EQ(cfg()->getMaxLifeValue(), m_bob->lifeValue);
    EXPECT_EQ(m_bobSock.port(), m_bob->externalPort);
    EXPECT_EQ(NEVER_REACHED, m_bob->status);

    // What is handed to the receiving end is the whole packet past its header.
    CBiDirectionBuffer* inner = DataPlane::UnwrapRelay(r.data(), r.len());
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(std::string("bob;P;4;abcd;\0", 14), std::string(inner->getData(), static_cast<size_t>(inner->getDataLen())));
    DataPlane::Received fields;
    ASSERT_EQ(0, DataPlane::ReadDataPacket(*inner, fields));
    EXPECT_EQ("abcd", std::string(inner->getData(), static_cast<size_t>(inner->getDataLen())));
    inner->delete_self();
}

TEST_F(Introducer, ShortAndMalformedRelayBodiesAreDropped)
{
    m_bob->lifeValue = 1;
    from("127.0.0.2", m_carolSock.port());
    const std::string header = "STUN;000000000;D;";
    struct Case {
        std::string body;
        int len;  // -1: the body's own length with its NUL
        bool tooShort;
        bool readsSender;  // the packet was heard as its sender's (and then it was dropped)
    };
    const Case cases[] = {
        {"", 0, true, false},
        {"", -5, true, false},
        {"", INT_MIN, true, false},
        {"STUN;000000000;D", -1, true, false},
        {header, -1, true, false},          // 17 bytes of content, 16 after the cut
        {header + ";", -1, false, false},   // a header and nothing else
        {header + "bob", -1, false, false},
        {header + "bob;P;", -1, false, false},
        {header + "bob;P;4", -1, false, false},
        {header + "bob;E;4;abcd;", -1, false, false},  // enciphered, but bob has no session to open it
        {header + "bob;P;4;abcd;", -1, false, true},   // plain, relayed by a member: heard
    };
    for (const Case& c : cases) {
        Rest r(c.body);
        quiet([&] { m_client->RxDataMsg("g1", "bob", "", r.data(), c.len == -1 ? r.len() : c.len); });
        EXPECT_EQ(c.tooShort, m_out.find("In RxDataMsg data too short") != std::string::npos) << c.body << m_out;
        EXPECT_EQ(c.readsSender, m_out.find("relayed by") != std::string::npos) << c.body;
    }
    EXPECT_EQ(nullptr, DataPlane::UnwrapRelay(nullptr, 40));
    EXPECT_TRUE(sent(m_bobSock, 50).empty());
}
