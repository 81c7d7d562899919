// Which sources count as a member's own. A member behind a fixed port mapping is sent to at
// the mapping, but its NAT sends its datagrams from the endpoint the server saw (its
// introduction) or from another port of the same host, seen arriving. Only those count for
// its "UserQuit", its "CryptPara", its direct path tests and answers and its
// acknowledgements; a third host that names it, or the own server that relays its messages,
// never does. Any other member's endpoint follows its traffic and is its only source.
#include "../Common/MessageSockTestKit.h"
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "DataPacketReceiver.h"
#include "StunClientMsgHandler.h"

#include <functional>

namespace {

const char* const kBobHost = "127.0.0.2";    // bob's NAT
const char* const kThirdHost = "127.0.0.3";  // none of bob's

// What a source may do in bob's name. ackForBob: its acknowledgement answers what was sent
// to where bob is sent to; ackForItself: it answers what was sent to the source itself.
struct Heard {
    bool quit, crypt, pathTest, pathTestAck, ackForBob, ackForItself;
    bool operator==(const Heard& o) const
    {
        return quit == o.quit && crypt == o.crypt && pathTest == o.pathTest && pathTestAck == o.pathTestAck &&
               ackForBob == o.ackForBob && ackForItself == o.ackForItself;
    }
};

std::ostream& operator<<(std::ostream& os, const Heard& h)
{
    return os << "{quit " << h.quit << ", crypt " << h.crypt << ", pathTest " << h.pathTest << ", pathTestAck "
              << h.pathTestAck << ", ackForBob " << h.ackForBob << ", ackForItself " << h.ackForItself << "}";
}

const Heard kBobs = {true, true, true, true, true, true};
const Heard kNotBobs = {false, false, false, false, false, true};
// The server's own messages about bob stand; what only bob himself can send does not.
const Heard kTheServers = {true, true, false, false, false, true};

}  // namespace

class PeerSources : public OnlineClient {
protected:
    LoopbackPeer m_mapping{kBobHost};     // the port bob announced, where he is sent to
    LoopbackPeer m_introduced{kBobHost};  // where the server saw him
    LoopbackPeer m_outPort{kBobHost};     // where his NAT sends his datagrams from
    LoopbackPeer m_otherPort{kBobHost};
    LoopbackPeer m_third{kThirdHost};
    std::string m_out;

    LoopbackPeer& sock(const std::string& name)
    {
        if (name == "mapping")
            return m_mapping;
        if (name == "introduced")
            return m_introduced;
        if (name == "out-port")
            return m_outPort;
        if (name == "other port")
            return m_otherPort;
        if (name == "third")
            return m_third;
        return m_server;
    }

    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        m_out += testing::internal::GetCapturedStdout();
    }

    // A fresh client with bob's node as the requester's introduction (or, contacted, the
    // server's contact request) leaves it: external endpoint as the server saw him, sent
    // to at the mapping when he has one. He has a session, so that his "CryptPara" counts.
    StunNode* meetBob(bool mapped, bool contacted = false)
    {
        make("");
        for (const char* s : {"mapping", "introduced", "out-port", "other port", "third", "server"})
            sock(s).drain(10);
        const std::string mapping = mapped ? std::to_string(m_mapping.port()) : "";
        quiet([&] {
            if (contacted) {
                from("127.0.0.1", m_server.port());
                m_client->RxContactReq("bob", "10.1.2.7", kBobHost, m_introduced.port(), "", "1", "", "nocrypt",
                                       "3.4.0", mapping.c_str());
            } else {
                m_client->RxIntroduceAck("bob", "10.1.2.7", kBobHost, m_introduced.port(), "", "1", "", "nocrypt",
                                         "3.4.0", mapping.c_str());
            }
        });
        StunNode* bob = m_client->getStunNodebyName("bob");
        if (bob != nullptr && bob->pCryptogram == nullptr)
            bob->pCryptogram = new CCryptogram(0);
        return bob;
    }

    // A datagram naming bob from host:port: a "Hello" (he is not reached yet) or a plain
    // data packet.
    void learn(const std::string& how, const char* host, unsigned short port)
    {
        from(host, port);
        if (how == "hello") {
            quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "0", "3.4.0", "", "", nullptr); });
            return;
        }
        const std::string frame(60, 'f');
        const std::string packet = "STUN;000000000;D;bob;P;60;" + frame + std::string(";\0", 2);
        CBiDirectionBuffer* b = new CBiDirectionBuffer(2000);
        b->push_back(packet.data(), static_cast<int>(packet.size()));
        b->push_begin_index(STUN_HEADER_LEN);
        ACE_INET_Addr a(port, host, AF_INET);
        CBiDirectionBuffer* written = nullptr;
        quiet([&] { written = DataPacketReceiver::Accept(*m_client, b, a); });
        if (written != nullptr)
            written->delete_self();
    }

    // The socket at bob's public endpoint, the one he is sent to.
    LoopbackPeer* bobsEndpoint()
    {
        StunNode* bob = m_client->getStunNodebyName("bob");
        for (const char* s : {"mapping", "introduced", "out-port", "other port", "third", "server"})
            if (bob != nullptr && sock(s).host() == bob->externalIP && sock(s).port() == bob->externalPort)
                return &sock(s);
        return nullptr;
    }

    // Queues one reliable message to p and returns the number of the one in front of p's
    // backlog (-1 when none arrived). Only the front of a backlog is ever out, so it is the
    // last that arrived: any before it belong to a backlog dropped since.
    int frontMessageTo(LoopbackPeer& p)
    {
        quiet([&] {
            m_client->m_pMSGSock->SendMessage(*std::unique_ptr<CBiDirectionString>(socktest::makeBody("Probe;")),
                                              PKT_RELIABLE, p.host().c_str(), p.port(), MAX_SEND_TIMES, nullptr);
        });
        int front = -1;
        for (const std::string& d : p.drain(50))
            if (d.size() > 16 && d[15] == PKT_RELIABLE)
                front = CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size()));
        return front;
    }

    size_t backlogOf(LoopbackPeer& p)
    {
        return m_client->m_pMSGSock->backlogSize((p.host() + ":" + std::to_string(p.port())).c_str());
    }

    // Everything src may do in bob's name, through the handlers and, for acknowledgements,
    // through real datagrams into the client's socket. "UserQuit" goes last.
    Heard heardFrom(LoopbackPeer& src)
    {
        Heard h = {};
        LoopbackPeer* endpoint = bobsEndpoint();
        EXPECT_NE(nullptr, endpoint);
        if (endpoint == nullptr)
            return h;
        const bool isEndpoint = endpoint == &src;
        const int bobSeq = frontMessageTo(*endpoint);
        const int srcSeq = isEndpoint ? bobSeq : frontMessageTo(src);
        EXPECT_GE(bobSeq, 0);
        EXPECT_GE(srcSeq, 0);
        const size_t bobBefore = backlogOf(*endpoint), srcBefore = backlogOf(src);
        const unsigned short listen = cfg()->getLocalListenPort();
        if (!isEndpoint)
            src.send(socktest::ackFor(srcSeq), "127.0.0.1", listen);
        src.send(socktest::ackFor(bobSeq), "127.0.0.1", listen);
        quiet([&] { socktest::pump(*m_client->m_pMSGSock, 300, isEndpoint ? 1 : 2); });
        h.ackForBob = backlogOf(*endpoint) < bobBefore;
        h.ackForItself = isEndpoint ? h.ackForBob : backlogOf(src) < srcBefore;

        StunNode* bob = m_client->getStunNodebyName("bob");
        const std::string srcHost = src.host();
        bob->status = NO_LONGER_REACHED;
        from(srcHost.c_str(), src.port());
        quiet([&] { m_client->ProcessPathTest("g1", "bob", "alice", "7", "0", "127.0.0.1:7000", 0, nullptr); });
        h.pathTest = bob->status == CAN_BE_REACHED;

        bob->status = NO_LONGER_REACHED;
        from(srcHost.c_str(), src.port());
        quiet([&] { m_client->ProcessPathTestAck("g1", "bob", "7", "0", nullptr); });
        h.pathTestAck = bob->status == CAN_BE_REACHED;

        from(srcHost.c_str(), src.port());
        m_out.clear();
        const std::string offer = "CryptPara;g1;bob;alice;10.1.2.7;128;";
        std::vector<char> body(offer.begin(), offer.end());
        body.push_back('\0');
        quiet([&] { StunClientMsgHandler(m_client.get()).process_pkt(body.data(), static_cast<int>(body.size())); });
        h.crypt = m_out.find("CryptDbg peer's crypt paras") != std::string::npos;

        from(srcHost.c_str(), src.port());
        quiet([&] { m_client->RxUserQuit("bob"); });
        h.quit = m_client->getStunNodebyName("bob") == nullptr;
        return h;
    }
};

TEST_F(PeerSources, MappedMemberIsHeardFromItsOwnHostOnly)
{
    struct Row {
        const char* name;
        bool contacted;         // bob's node made by his contact request instead
        const char* learnedBy;  // "": nothing learned before
        const char* learnedAt;
        const char* source;
        Heard heard;
    } rows[] = {
        {"his mapping", false, "", "", "mapping", kBobs},
        {"his introduction", false, "", "", "introduced", kBobs},
        {"his introduction, on the contacted side", true, "", "", "introduced", kBobs},
        {"his host on another port, seen in a hello", false, "hello", "out-port", "out-port", kBobs},
        {"his host on another port, seen in a data packet", false, "data", "out-port", "out-port", kBobs},
        {"his host on a port not seen", false, "", "", "out-port", kNotBobs},
        {"his host on a port other than the one seen", false, "data", "out-port", "other port", kNotBobs},
        {"a third host that named him in a data packet", false, "data", "third", "third", kNotBobs},
        {"a third host that named him in a hello", false, "hello", "third", "third", kNotBobs},
        {"the server, after relaying a hello of his", false, "hello", "server", "server", kTheServers},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(true, r.contacted);
        ASSERT_NE(nullptr, bob);
        ASSERT_EQ(m_mapping.port(), bob->externalPort);
        if (r.learnedBy[0] != '\0')
            learn(r.learnedBy, sock(r.learnedAt).host().c_str(), sock(r.learnedAt).port());
        // Where he is sent to never moves: the mapping.
        EXPECT_EQ(m_mapping.port(), bob->externalPort);
        EXPECT_EQ(kBobHost, bob->externalIP);
        EXPECT_EQ(r.heard, heardFrom(sock(r.source)));
    }
}

// Without a mapping a member's endpoint follows its direct traffic, whoever sent it, and is
// its only source; on the same LAN it stays where it is and nothing else is learned.
TEST_F(PeerSources, UnmappedMemberIsHeardFromItsEndpointOnly)
{
    struct Row {
        const char* name;
        bool sameLan;
        const char* learnedAt;  // a data packet naming bob from there; "": none
        const char* source;
        const char* endpointAfter;
        Heard heard;
    } rows[] = {
        {"its endpoint", false, "", "introduced", "introduced", kBobs},
        {"its host on another port", false, "", "other port", "introduced", kNotBobs},
        {"a third host whose data packet moved the endpoint", false, "third", "third", "third", kBobs},
        {"the endpoint it had before that packet", false, "third", "introduced", "third", kNotBobs},
        {"on the same LAN, a port seen in a data packet", true, "other port", "other port", "introduced", kNotBobs},
        {"on the same LAN, its endpoint", true, "other port", "introduced", "introduced", kBobs},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(false);
        ASSERT_NE(nullptr, bob);
        bob->inSameLan = r.sameLan ? 1 : 0;
        if (r.learnedAt[0] != '\0')
            learn("data", sock(r.learnedAt).host().c_str(), sock(r.learnedAt).port());
        EXPECT_EQ(sock(r.endpointAfter).host(), bob->externalIP);
        EXPECT_EQ(sock(r.endpointAfter).port(), bob->externalPort);
        EXPECT_EQ(r.heard, heardFrom(sock(r.source)));
    }
}

// A member that is sent to where it answers from acknowledges for itself, even when it is
// also the introduced endpoint of another member.
TEST_F(PeerSources, AcknowledgementFromAnEndpointThatIsSentToStaysItsOwn)
{
    StunNode* bob = meetBob(true);
    ASSERT_NE(nullptr, bob);
    LoopbackPeer carolAt;
    StunNode* carol = addPeer("carol", "10.1.2.8", carolAt);
    carol->externalPort = m_introduced.port();  // carol sits where bob's introduction says he sends from
    const ACE_INET_Addr introduced(m_introduced.port(), kBobHost, AF_INET);
    ACE_INET_Addr acked = introduced;
    m_client->AcknowledgedDestination(introduced, acked);
    EXPECT_EQ(introduced, acked);
}
