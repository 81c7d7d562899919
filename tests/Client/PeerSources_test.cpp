// Which sources count as a member's own. A member behind a fixed port mapping is sent to at
// the mapping, but its NAT sends its datagrams from the endpoint the server saw (its
// introduction) or from another port of the same host, seen arriving; on the client's own LAN
// it answers from the LAN endpoint its introduction listed. Only those count for its
// "UserQuit", its "CryptPara", its direct path tests and answers and its acknowledgements; a
// third host that names it, or the own server that relays its messages, never does. Any
// other member's endpoint follows its traffic and is its only source.
#include "../Common/MessageSockTestKit.h"
#include "OnlineClientFixture.h"

#include "CCryptogram.h"
#include "DataPacketReceiver.h"
#include "StunClientMsgHandler.h"

#include <functional>

namespace {

const char* const kBobHost = "127.0.0.2";    // bob's NAT
const char* const kThirdHost = "127.0.0.3";  // none of bob's
// The one loopback address that reads as private: bob's LAN address, where the server does
// not sit. A list naming kUnusedLanHost names an address nothing listens on.
const char* const kLanHost = "127.0.0.1";
const char* const kUnusedLanHost = "127.0.0.9";
const char* const kFarServerHost = "127.0.0.4";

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
// On the server's host the server answers for itself: an acknowledgement from there is never
// moved to a member, even from one of his own sources.
const Heard kBobsAcksStayOnTheServersHost = {true, true, true, true, false, true};

// Where the client's server sits: on 127.0.0.1 as in every other test, on a host of its own
// (so that bob's LAN address, 127.0.0.1, is not on it), or on bob's host.
enum ServerAt { kLoopback, kFar, kOnBobsHost };

// How bob's node is made: by his introduction or, contacted, by his contact request; with
// the mapping, the LAN list (a socket's "port,address," or, for "unlisted", kUnusedLanHost
// at the LAN socket's port) and the server's place.
struct Meeting {
    bool mapped = true;
    bool contacted = false;
    const char* lanList = "";
    ServerAt server = kLoopback;
    // The client's own public address as its server reported it ("": not known).
    const char* ownPublic = "";
    // The CryptParas of his introduction, and whether this client encrypts.
    const char* cryptParas = "nocrypt";
    bool encrypting = false;
};

// Bob without a mapping; the same behind the client's own public address with his LAN
// endpoint listed (the server elsewhere); and a meeting where both sides encrypt and his
// introduction asks for a key.
Meeting Unmapped()
{
    Meeting m;
    m.mapped = false;
    return m;
}
Meeting OnOurLan()
{
    Meeting m = Unmapped();
    m.lanList = "lan";
    m.server = kFar;
    m.ownPublic = kBobHost;
    return m;
}
Meeting Keyed(Meeting m, bool encrypting = true, const char* cryptParas = "encrypt")
{
    m.encrypting = encrypting;
    m.cryptParas = cryptParas;
    return m;
}

// What names bob before the checks: a "Hello" (with a LAN list of its own) or a plain data
// packet, from a socket.
struct Step {
    const char* how;  // "hello" or "data"
    const char* at;
    const char* lanList;
};

}  // namespace

class PeerSources : public OnlineClient {
protected:
    LoopbackPeer m_mapping{kBobHost};     // the port bob announced, where he is sent to
    LoopbackPeer m_introduced{kBobHost};  // where the server saw him
    LoopbackPeer m_outPort{kBobHost};     // where his NAT sends his datagrams from
    LoopbackPeer m_otherPort{kBobHost};
    LoopbackPeer m_third{kThirdHost};
    LoopbackPeer m_lan{kLanHost};  // bob's LAN endpoint
    LoopbackPeer m_lanOtherPort{kLanHost};
    LoopbackPeer m_serverHost{"127.0.0.1"};  // another port of the server's host
    LoopbackPeer m_farServer{kFarServerHost};
    LoopbackPeer m_farServerHost{kFarServerHost};
    LoopbackPeer m_serverOnBobsHost{kBobHost};
    ServerAt m_serverAt = kLoopback;
    std::string m_out;

    static constexpr const char* kSockets[] = {"mapping", "introduced",        "out-port", "other port",
                                               "third",   "lan",               "lan, another port",
                                               "server",  "the server's host"};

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
        if (name == "lan")
            return m_lan;
        if (name == "lan, another port")
            return m_lanOtherPort;
        if (name == "the server's host")
            return m_serverAt == kFar ? m_farServerHost : m_serverAt == kOnBobsHost ? m_otherPort : m_serverHost;
        return m_serverAt == kFar ? m_farServer : m_serverAt == kOnBobsHost ? m_serverOnBobsHost : m_server;
    }

    // The LAN list that names the socket called listed ("": no list; "unlisted": only
    // kUnusedLanHost, at the LAN socket's port).
    std::string lanListOf(const std::string& listed)
    {
        if (listed.empty())
            return "";
        if (listed == "unlisted")
            return std::to_string(m_lan.port()) + "," + kUnusedLanHost + ",";
        return std::to_string(sock(listed).port()) + "," + sock(listed).host() + ",";
    }

    // The client's server moves to the given place, as a login there would leave it.
    void serveFrom(ServerAt at)
    {
        m_serverAt = at;
        LoopbackPeer& server = sock("server");
        cfg()->setServerAddr(server.host().c_str());
        cfg()->setServerPort(server.port());
        m_client->m_RegSrvInfo.address = server.host();
        m_client->m_RegSrvInfo.port = server.port();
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
    StunNode* meetBob(const Meeting& m)
    {
        make(m.encrypting ? "enable_encrypt=1\n" : "");
        serveFrom(m.server);
        if (m.ownPublic[0] != '\0')
            m_client->SetMyExtAddressPort(m.ownPublic, "7000");
        for (const char* s : kSockets)
            sock(s).drain(10);
        const std::string mapping = m.mapped ? std::to_string(m_mapping.port()) : "";
        const std::string lanList = lanListOf(m.lanList);
        quiet([&] {
            if (m.contacted) {
                from(sock("server").host().c_str(), sock("server").port());
                m_client->RxContactReq("bob", "10.1.2.7", kBobHost, m_introduced.port(), lanList.c_str(), "1", "",
                                       m.cryptParas, "3.4.0", mapping.c_str());
            } else {
                m_client->RxIntroduceAck("bob", "10.1.2.7", kBobHost, m_introduced.port(), lanList.c_str(), "1", "",
                                         m.cryptParas, "3.4.0", mapping.c_str());
            }
        });
        StunNode* bob = m_client->getStunNodebyName("bob");
        if (bob != nullptr && bob->pCryptogram == nullptr)
            bob->pCryptogram = new CCryptogram(0);
        return bob;
    }

    // A datagram naming bob from host:port: a "Hello" (he is not reached yet) or a plain
    // data packet. True when a data packet's frame was handed back for the device.
    bool learn(const std::string& how, const char* host, unsigned short port, const std::string& lanList = "")
    {
        from(host, port);
        if (how == "hello") {
            quiet([&] { m_client->RxHello("bob", "10.1.2.7", "0", "1", "0", "3.4.0", lanList.c_str(), "", nullptr); });
            return false;
        }
        const std::string frame(60, 'f');
        const std::string packet = "STUN;000000000;D;bob;P;60;" + frame + std::string(";\0", 2);
        CBiDirectionBuffer* b = new CBiDirectionBuffer(2000);
        b->push_back(packet.data(), static_cast<int>(packet.size()));
        b->push_begin_index(STUN_HEADER_LEN);
        ACE_INET_Addr a(port, host, AF_INET);
        CBiDirectionBuffer* written = nullptr;
        quiet([&] { written = DataPacketReceiver::Accept(*m_client, b, a); });
        if (written == nullptr)
            return false;
        written->delete_self();
        return true;
    }

    // The socket at bob's public endpoint, the one he is sent to.
    LoopbackPeer* bobsEndpoint()
    {
        StunNode* bob = m_client->getStunNodebyName("bob");
        for (const char* s : kSockets)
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
    const Meeting plain;
    Meeting contacted;
    contacted.contacted = true;
    Meeting onBobsHost;  // his mapping and introduction on the server's host, at other ports
    onBobsHost.server = kOnBobsHost;
    struct Row {
        const char* name;
        Meeting meeting;
        std::vector<Step> learned;
        const char* source;
        Heard heard;
    } rows[] = {
        {"his mapping", plain, {}, "mapping", kBobs},
        {"his introduction", plain, {}, "introduced", kBobs},
        {"his introduction, on the contacted side", contacted, {}, "introduced", kBobs},
        // Machines behind his router share its address: another port of it is none of his,
        // whatever came from there in his name before.
        {"his host on another port, seen in a hello", plain, {{"hello", "out-port", ""}}, "out-port", kNotBobs},
        {"his host on another port, seen in a data packet", plain, {{"data", "out-port", ""}}, "out-port",
         kNotBobs},
        {"his host on another port, seen in a hello after a third host's data packet made him reachable", plain,
         {{"data", "third", ""}, {"hello", "out-port", ""}}, "out-port", kNotBobs},
        {"his host on a port not seen", plain, {}, "out-port", kNotBobs},
        {"his host on a port other than the one seen", plain, {{"data", "out-port", ""}}, "other port", kNotBobs},
        {"a third host that named him in a data packet", plain, {{"data", "third", ""}}, "third", kNotBobs},
        {"a third host that named him in a hello", plain, {{"hello", "third", ""}}, "third", kNotBobs},
        {"the server, after relaying a hello of his", plain, {{"hello", "server", ""}}, "server", kTheServers},
        {"another port of the server's host", plain, {}, "the server's host", kNotBobs},
        {"on the server's host: the server, after relaying a hello of his", onBobsHost, {{"hello", "server", ""}},
         "server", kTheServers},
        {"on the server's host: his host on another port, seen in a hello", onBobsHost,
         {{"hello", "out-port", ""}}, "out-port", kNotBobs},
        {"on the server's host: his introduction", onBobsHost, {}, "introduced", kBobsAcksStayOnTheServersHost},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(r.meeting);
        ASSERT_NE(nullptr, bob);
        ASSERT_EQ(m_mapping.port(), bob->externalPort);
        for (const Step& step : r.learned)
            learn(step.how, sock(step.at).host().c_str(), sock(step.at).port(), lanListOf(step.lanList));
        // Where he is sent to never moves: the mapping.
        EXPECT_EQ(m_mapping.port(), bob->externalPort);
        EXPECT_EQ(kBobHost, bob->externalIP);
        EXPECT_EQ(r.heard, heardFrom(sock(r.source)));
    }
}

// On the client's own LAN a mapped member answers from his LAN endpoint, whether or not the
// client has taken him for a neighbour yet. Only what his server passed on vouches for it,
// only a private address off the server's host, and only for a member whose introduction
// gave him the client's own public address: the same private endpoint is on every LAN.
TEST_F(PeerSources, MappedMemberOnTheSameLanIsHeardFromTheLanEndpointHisIntroductionListed)
{
    auto meeting = [](const char* lanList, bool contacted = false, ServerAt server = kFar,
                      const char* ownPublic = kBobHost) {
        Meeting m;
        m.lanList = lanList;
        m.contacted = contacted;
        m.server = server;
        m.ownPublic = ownPublic;
        return m;
    };
    struct Row {
        const char* name;
        Meeting meeting;
        bool sameLan;
        std::vector<Step> learned;
        const char* source;
        Heard heard;
    } rows[] = {
        {"his listed LAN endpoint", meeting("lan"), false, {}, "lan", kBobs},
        {"his listed LAN endpoint, taken for on the same LAN", meeting("lan"), true, {}, "lan", kBobs},
        {"his listed LAN endpoint, on the contacted side", meeting("lan", true), false, {}, "lan", kBobs},
        {"his listed LAN endpoint after a hello from there", meeting("lan"), false, {{"hello", "lan", ""}}, "lan",
         kBobs},
        {"a LAN address not in his list", meeting("unlisted"), false, {}, "lan", kNotBobs},
        {"his listed address at another port", meeting("lan"), false, {}, "lan, another port", kNotBobs},
        {"an address only his hello's LAN list named", meeting(""), false, {{"hello", "out-port", "lan"}}, "lan",
         kNotBobs},
        {"a list naming another host's public address", meeting("third"), false, {}, "third", kNotBobs},
        {"a list naming the server's address and port", meeting("server", false, kLoopback), false, {}, "server",
         kTheServers},
        {"a list naming another port of the server's host", meeting("the server's host", false, kLoopback), false,
         {}, "the server's host", kNotBobs},
        {"his listed LAN endpoint, his public address not the client's", meeting("lan", false, kFar, kThirdHost),
         false, {}, "lan", kNotBobs},
        {"the same, taken for on the same LAN", meeting("lan", false, kFar, kThirdHost), true, {}, "lan", kNotBobs},
        {"his listed LAN endpoint, the client's own public address unknown", meeting("lan", false, kFar, ""), false,
         {}, "lan", kNotBobs},
        // The server may write the own public address with leading zeros: it is the same
        // address as his introduction's.
        {"his listed LAN endpoint, the client's own public address written otherwise",
         meeting("lan", false, kFar, "127.000.000.002"), false, {}, "lan", kBobs},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(r.meeting);
        ASSERT_NE(nullptr, bob);
        bob->inSameLan = r.sameLan ? 1 : 0;
        for (const Step& step : r.learned)
            learn(step.how, sock(step.at).host().c_str(), sock(step.at).port(), lanListOf(step.lanList));
        EXPECT_EQ(m_mapping.port(), bob->externalPort);
        EXPECT_EQ(kBobHost, bob->externalIP);
        EXPECT_EQ(r.heard, heardFrom(sock(r.source)));
    }
}

// Without a mapping a member's endpoint follows his direct traffic from where his server saw
// him (a plain packet from a third host is anyone's); his sources are his own places (his
// introduction, and his listed LAN endpoint behind the client's own public address); on the
// same LAN it stays where it is and nothing else is learned.
TEST_F(PeerSources, UnmappedMemberIsHeardFromItsEndpointOnly)
{
    struct Row {
        const char* name;
        bool sameLan;
        const char* learnedAt;  // a data packet naming bob from there; "": none
        const char* source;
        const char* endpointAfter;
        Heard heard;
        const char* lanList;  // listed in his introduction, the server elsewhere
    } rows[] = {
        {"its endpoint", false, "", "introduced", "introduced", kBobs, ""},
        {"its host on another port", false, "", "other port", "introduced", kNotBobs, ""},
        {"a third host whose plain data packet moved nothing", false, "third", "third", "introduced", kNotBobs, ""},
        {"the endpoint it had before that packet", false, "third", "introduced", "introduced", kBobs, ""},
        {"on the same LAN, a port seen in a data packet", true, "other port", "other port", "introduced", kNotBobs,
         ""},
        {"on the same LAN, its endpoint", true, "other port", "introduced", "introduced", kBobs, ""},
        // Behind the client's own public address his listed LAN endpoint is one of his own
        // places, mapped or not: on this LAN he answers from there.
        {"its listed LAN endpoint", false, "", "lan", "introduced", kBobs, "lan"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Meeting unmapped;
        unmapped.mapped = false;
        unmapped.lanList = r.lanList;
        unmapped.server = r.lanList[0] != '\0' ? kFar : kLoopback;
        // Behind the client's own public address, where his listed LAN endpoint counts.
        unmapped.ownPublic = r.lanList[0] != '\0' ? kBobHost : "";
        StunNode* bob = meetBob(unmapped);
        ASSERT_NE(nullptr, bob);
        bob->inSameLan = r.sameLan ? 1 : 0;
        if (r.learnedAt[0] != '\0')
            learn("data", sock(r.learnedAt).host().c_str(), sock(r.learnedAt).port());
        EXPECT_EQ(sock(r.endpointAfter).host(), bob->externalIP);
        EXPECT_EQ(sock(r.endpointAfter).port(), bob->externalPort);
        EXPECT_EQ(r.heard, heardFrom(sock(r.source)));
    }
}

// A Hello or a plain data packet in bob's name teaches his node (reachable, where he is sent
// to, his life; the packet written) only from a place his server gave for him: the host it
// saw him at, at any port (a NAT may give each destination a port of its own), or the LAN
// endpoint his introduction listed when the server saw him at this client's own public
// address. From anywhere else the Hello is ignored with a line and not answered, and the
// packet is dropped.
TEST_F(PeerSources, OnlyAPlaceHisServerGaveTeachesHisNode)
{
    const Meeting unmapped = Unmapped();
    const Meeting onOurLan = OnOurLan();
    Meeting behindAnother = onOurLan;
    behindAnother.ownPublic = "127.0.0.5";
    Meeting ownPublicUnknown = onOurLan;
    ownPublicUnknown.ownPublic = "";
    const Meeting mapped;
    struct Row {
        const char* name;
        Meeting meeting;
        const char* how;
        const char* at;
        bool taught;
        const char* endpointAfter;
    } rows[] = {
        {"a hello from his introduction", unmapped, "hello", "introduced", true, "introduced"},
        {"a hello from another port of his host", unmapped, "hello", "other port", true, "other port"},
        {"a hello from a third host", unmapped, "hello", "third", false, "introduced"},
        {"a hello from the own server", unmapped, "hello", "server", false, "introduced"},
        {"a hello from his listed LAN endpoint", onOurLan, "hello", "lan", true, "lan"},
        {"a hello from another port of his LAN host", onOurLan, "hello", "lan, another port", false, "introduced"},
        {"a hello from his listed LAN endpoint, he behind another public address", behindAnother, "hello", "lan",
         false, "introduced"},
        {"a hello from his listed LAN endpoint, the own public address unknown", ownPublicUnknown, "hello", "lan",
         false, "introduced"},
        {"a mapped member's hello from his NAT's port", mapped, "hello", "out-port", true, "mapping"},
        {"a mapped member's hello from a third host", mapped, "hello", "third", false, "mapping"},
        {"a data packet from his introduction", unmapped, "data", "introduced", true, "introduced"},
        {"a data packet from another port of his host", unmapped, "data", "other port", true, "other port"},
        {"a data packet from a third host", unmapped, "data", "third", false, "introduced"},
        {"a data packet from his listed LAN endpoint", onOurLan, "data", "lan", true, "lan"},
        {"a data packet from his listed LAN endpoint, he behind another public address", behindAnother, "data", "lan",
         false, "introduced"},
        {"a mapped member's data packet from a third host", mapped, "data", "third", false, "mapping"},
        // Another port of his public address may be another machine behind his NAT: with a
        // key being agreed only his own places count, until a packet opens with his key.
        {"a key being agreed: a hello from his introduction", Keyed(unmapped), "hello", "introduced", true,
         "introduced"},
        {"a key being agreed: a hello from another port of his host", Keyed(unmapped), "hello", "other port", false,
         "introduced"},
        {"a key being agreed: a data packet from another port of his host", Keyed(unmapped), "data", "other port",
         false, "introduced"},
        {"a key being agreed: a hello from his listed LAN endpoint", Keyed(onOurLan), "hello", "lan", true, "lan"},
        {"a key being agreed: a mapped member's hello from his introduction", Keyed(mapped), "hello", "introduced",
         true, "mapping"},
        {"a key being agreed: a mapped member's hello from his mapping", Keyed(mapped), "hello", "mapping", true,
         "mapping"},
        {"a key being agreed: a mapped member's hello from another port of his host", Keyed(mapped), "hello",
         "out-port", false, "mapping"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(r.meeting);
        ASSERT_NE(nullptr, bob);
        for (const char* s : kSockets)
            sent(sock(s), 10);  // his introduction's probes, acknowledged
        bob->lifeValue = 1;
        m_out.clear();
        const bool written = learn(r.how, sock(r.at).host().c_str(), sock(r.at).port());
        EXPECT_EQ(r.taught ? CAN_BE_REACHED : NEVER_REACHED, bob->status);
        EXPECT_EQ(r.taught ? cfg()->getMaxLifeValue() : 1, bob->lifeValue);
        EXPECT_EQ(sock(r.endpointAfter).host(), bob->externalIP);
        EXPECT_EQ(sock(r.endpointAfter).port(), bob->externalPort);
        if (std::string(r.how) == "data") {
            EXPECT_EQ(r.taught, written);
            EXPECT_EQ(!r.taught, m_out.find("no place his server gave for him: dropped") != std::string::npos);
            continue;
        }
        // The answer goes to the source, or to the mapping of a mapped member.
        int answers = 0;
        for (const std::string& d : sent(r.meeting.mapped ? m_mapping : sock(r.at), 50))
            answers += BodyOf(d).rfind("Hello;alice;10.1.2.3;0;1;1;", 0) == 0;
        EXPECT_EQ(r.taught ? 1 : 0, answers);
        EXPECT_EQ(!r.taught, m_out.find("is no place his server gave for him") != std::string::npos) << m_out;
    }
}

// A member that is sent to where it answers from acknowledges for itself, even when it is
// also the introduced endpoint of another member.
TEST_F(PeerSources, AcknowledgementFromAnEndpointThatIsSentToStaysItsOwn)
{
    StunNode* bob = meetBob(Meeting());
    ASSERT_NE(nullptr, bob);
    LoopbackPeer carolAt;
    StunNode* carol = addPeer("carol", "10.1.2.8", carolAt);
    carol->externalPort = m_introduced.port();  // carol sits where bob's introduction says he sends from
    const ACE_INET_Addr introduced(m_introduced.port(), kBobHost, AF_INET);
    std::vector<ACE_INET_Addr> claimed;
    m_client->AcknowledgedDestinations(introduced, claimed);
    EXPECT_TRUE(claimed.empty());
}

// Private endpoints repeat on every LAN, and every client listens on the same port: two
// mapped members may list the same LAN endpoint. It is a source only of one behind the
// client's own public address, and where both are, an acknowledgement from it answers the
// message that carries its number, whichever member comes first by name.
TEST_F(PeerSources, MembersWhoListTheSameLanEndpointAreEachHeardOnlyForTheirOwn)
{
    const char* const kOwnPublic = "127.0.0.5";
    struct Row {
        const char* name;
        const char* bobsPublic;
        const char* other;  // the member of the client's LAN besides bob
        bool bobOnTheLan;
    } rows[] = {
        {"bob, first by name, on another LAN", kBobHost, "carol", false},
        {"both on the client's LAN, bob first by name", kOwnPublic, "carol", true},
        {"both on the client's LAN, the other first by name", kOwnPublic, "aaron", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        make("");
        serveFrom(kFar);
        m_client->SetMyExtAddressPort(kOwnPublic, "7000");
        m_lan.drain(10);
        LoopbackPeer bobAt{r.bobsPublic}, otherAt{kOwnPublic};
        const std::string lanList = lanListOf("lan");
        // Each is sent to at his mapping, which is also where the server saw him.
        auto introduce = [&](const char* user, const char* vip, LoopbackPeer& at) {
            const std::string port = std::to_string(at.port());
            quiet([&] {
                m_client->RxIntroduceAck(user, vip, at.host().c_str(), at.port(), lanList.c_str(), "1", "", "nocrypt",
                                         "3.4.0", port.c_str());
            });
        };
        introduce("bob", "10.1.2.7", bobAt);
        introduce(r.other, "10.1.2.8", otherAt);

        const int bobSeq = frontMessageTo(bobAt), otherSeq = frontMessageTo(otherAt);
        ASSERT_GE(bobSeq, 0);
        ASSERT_GE(otherSeq, 0);
        const size_t bobBefore = backlogOf(bobAt), otherBefore = backlogOf(otherAt);
        const unsigned short listen = cfg()->getLocalListenPort();
        m_lan.send(socktest::ackFor(otherSeq), "127.0.0.1", listen);
        m_lan.send(socktest::ackFor(bobSeq), "127.0.0.1", listen);
        quiet([&] { socktest::pump(*m_client->m_pMSGSock, 300, 2); });
        EXPECT_EQ(otherBefore - 1, backlogOf(otherAt)) << r.other << "'s acknowledgement";
        EXPECT_EQ(r.bobOnTheLan ? bobBefore - 1 : bobBefore, backlogOf(bobAt)) << "bob's acknowledgement";

        from(kLanHost, m_lan.port());
        quiet([&] { m_client->RxUserQuit("bob"); });
        EXPECT_EQ(!r.bobOnTheLan, m_client->getStunNodebyName("bob") != nullptr) << "bob's quit";
        quiet([&] { m_client->RxUserQuit(r.other); });
        EXPECT_EQ(nullptr, m_client->getStunNodebyName(r.other)) << r.other << "'s quit";
    }
}

// A member may be taken to another place while he is reachable (without a key a datagram
// from another port of his host, when he could not be reached at his own; with one, a packet
// that opened there). A Hello from one of his own places takes him back there at once; from
// anywhere else it changes nothing, as for every reachable member.
TEST_F(PeerSources, AHelloFromHisOwnPlaceTakesHimBackWhileHeIsReachableElsewhere)
{
    const Meeting unmapped = Unmapped();
    struct Row {
        const char* name;
        Meeting meeting;
        const char* at;
        const char* endpointAfter;
    } rows[] = {
        {"from his introduction", unmapped, "introduced", "introduced"},
        {"from his introduction, a key being agreed", Keyed(unmapped), "introduced", "introduced"},
        {"from his listed LAN endpoint", OnOurLan(), "lan", "lan"},
        {"from another port of his host", unmapped, "out-port", "other port"},
        {"from a third host", unmapped, "third", "other port"},
        {"from the own server", unmapped, "server", "other port"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StunNode* bob = meetBob(r.meeting);
        ASSERT_NE(nullptr, bob);
        bob->externalPort = m_otherPort.port();
        bob->status = CAN_BE_REACHED;
        bob->lifeValue = 1;
        m_out.clear();
        learn("hello", sock(r.at).host().c_str(), sock(r.at).port());
        const bool back = std::string(r.endpointAfter) != "other port";
        EXPECT_EQ(sock(r.endpointAfter).host(), bob->externalIP);
        EXPECT_EQ(sock(r.endpointAfter).port(), bob->externalPort);
        EXPECT_EQ(CAN_BE_REACHED, bob->status);
        EXPECT_EQ(back ? cfg()->getMaxLifeValue() : 1, bob->lifeValue);
        EXPECT_EQ(back, m_out.find("he is sent to there again") != std::string::npos) << m_out;
    }
}

// With both sides encrypting, an introduction that asks for a key or offers one means a key
// is being agreed with the member from then on; "nocrypt", or this side not encrypting, means
// none is. The contacted side learns it from the contact request.
TEST_F(PeerSources, AnIntroductionThatAsksForAKeyMeansAKeyIsBeingAgreed)
{
    Meeting contacted = Unmapped();
    contacted.contacted = true;
    const struct {
        const char* name;
        Meeting meeting;
        bool agreed;
    } rows[] = {
        {"introduced, both encrypt", Keyed(Unmapped()), true},
        {"introduced, he does not encrypt", Keyed(Unmapped(), true, "nocrypt"), false},
        {"introduced, this side does not encrypt", Keyed(Unmapped(), false), false},
        {"contacted, both encrypt", Keyed(contacted), true},
        {"contacted, he does not encrypt", Keyed(contacted, true, "nocrypt"), false},
        {"contacted, this side does not encrypt", Keyed(contacted, false), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Meeting& m = r.meeting;
        StunNode* bob = meetBob(m);
        ASSERT_NE(nullptr, bob);
        EXPECT_EQ(r.agreed, m_client->KeyAgreedOrBeingAgreed(*bob));
        // The test that follows from it: another port of his host makes him reachable only
        // while no key is being agreed.
        learn("hello", m_otherPort.host().c_str(), m_otherPort.port());
        EXPECT_EQ(r.agreed ? NEVER_REACHED : CAN_BE_REACHED, bob->status);
    }
}
