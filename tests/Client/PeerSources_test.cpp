// The sources a member's direct messages are taken from when the member sits behind a fixed
// port mapping: it is sent to at the mapping, but its NAT sends its datagrams from the
// endpoint the server saw (its introduction) or from wherever they were seen arriving.
// Its "UserQuit", its direct path-test answers and its acknowledgements count from those
// endpoints and from no other.
#include "OnlineClientFixture.h"

#include "DataPacketReceiver.h"

#include <functional>

namespace {

const char* const kBobHost = "127.0.0.2";
const unsigned short kMapping = 29800;    // the port bob announced
const unsigned short kIntroduced = 39800; // where the server saw him
const unsigned short kSeen = 41000;       // where his datagrams were seen arriving

}  // namespace

class PeerSources : public OnlineClient {
protected:
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        testing::internal::GetCapturedStdout();
    }
    // Bob's node as his introduction leaves it: external endpoint as the server saw it,
    // sent to at his mapping.
    StunNode* introduceBob()
    {
        quiet([&] {
            m_client->RxIntroduceAck("bob", "10.1.2.7", kBobHost, kIntroduced, "", "1", "", "nocrypt", "3.4.0",
                                     std::to_string(kMapping).c_str());
        });
        return m_client->getStunNodebyName("bob");
    }
    // A datagram of bob's from host:port that teaches his node where he sends from.
    void learn(const std::string& how, const char* host, unsigned short port)
    {
        from(host, port);
        if (how == "hello") {
            quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "1", "3.4.0", "", "", nullptr); });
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
};

TEST_F(PeerSources, MappedMemberIsHeardFromItsKnownEndpointsOnly)
{
    struct Row {
        const char* name;
        const char* learnedBy;  // "": nothing learned before the message
        const char* host;
        unsigned short port;
        bool accepted;
    } rows[] = {
        {"mapping", "", kBobHost, kMapping, true},
        {"introduction", "", kBobHost, kIntroduced, true},
        {"seen by a hello", "hello", kBobHost, kSeen, true},
        {"seen by a data packet", "data", kBobHost, kSeen, true},
        {"not seen yet", "", kBobHost, kSeen, false},
        {"another port", "data", kBobHost, 41001, false},
        {"another host", "", "127.0.0.3", kIntroduced, false},
        {"another host seen on its port", "data", "127.0.0.3", kSeen, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* learnHost = std::string(r.name).find("another host") == std::string::npos ? r.host : kBobHost;

        // A direct path-test answer moves the node only from bob's own endpoints.
        StunNode* node = introduceBob();
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(kMapping, node->externalPort);
        if (r.learnedBy[0] != '\0')
            learn(r.learnedBy, learnHost, kSeen);
        node->status = NO_LONGER_REACHED;
        from(r.host, r.port);
        quiet([&] { m_client->ProcessPathTestAck("g1", "bob", "0", "0", nullptr); });
        EXPECT_EQ(r.accepted ? CAN_BE_REACHED : NO_LONGER_REACHED, node->status);
        // Where he is sent to never moves: the mapping.
        EXPECT_EQ(kMapping, node->externalPort);
        EXPECT_EQ(kBobHost, node->externalIP);

        // An acknowledgement from his own endpoints answers what was sent to the mapping.
        ACE_INET_Addr acked(r.port, r.host, AF_INET);
        m_client->AcknowledgedDestination(ACE_INET_Addr(r.port, r.host, AF_INET), acked);
        EXPECT_EQ(r.accepted ? ACE_INET_Addr(kMapping, kBobHost, AF_INET) : ACE_INET_Addr(r.port, r.host, AF_INET),
                  acked);

        // His "UserQuit" removes him only from those endpoints too.
        from(r.host, r.port);
        quiet([&] { m_client->RxUserQuit("bob"); });
        EXPECT_EQ(r.accepted, m_client->getStunNodebyName("bob") == nullptr);
    }
}

// A member that is sent to where it answers from acknowledges for itself, even when it is
// also the introduced endpoint of another member.
TEST_F(PeerSources, AcknowledgementFromAnEndpointThatIsSentToStaysItsOwn)
{
    StunNode* bob = introduceBob();
    ASSERT_NE(nullptr, bob);
    LoopbackPeer carolAt;
    StunNode* carol = addPeer("carol", "10.1.2.8", carolAt);
    carol->externalPort = kIntroduced;  // carol sits where bob's introduction says he sends from
    ACE_INET_Addr acked(kIntroduced, kBobHost, AF_INET);
    m_client->AcknowledgedDestination(ACE_INET_Addr(kIntroduced, kBobHost, AF_INET), acked);
    EXPECT_EQ(ACE_INET_Addr(kIntroduced, kBobHost, AF_INET), acked);
}
