// The peer limit of the "pl_ddns" groups: a member of such a group asks for no
// introduction and takes no introduction once it knows 10 peers; other groups have none.
#include "OnlineClientFixture.h"

#include <functional>

namespace {

int countBodies(const std::vector<std::string>& datagrams, const std::string& prefix)
{
    int n = 0;
    for (const std::string& d : datagrams)
        n += BodyOf(d).compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace

class PeerLimit : public OnlineClient {
protected:
    void quiet(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        testing::internal::GetCapturedStdout();
    }
    // What a frame to vip without a node starts: the request to the server, then the
    // server's answer introducing user at vip. Returns the number of requests sent.
    int introduce(const std::string& user, const std::string& vip)
    {
        quiet([&] { m_client->AskServerIntroductPeer(vip, 0, nullptr); });
        int asked = countBodies(sent(m_server, 50), "IntroduceReqByIP;");
        std::string server = "127.0.0.1:" + std::to_string(m_server.port());
        quiet([&] {
            m_client->RxIntroduceAck(user.c_str(), vip.c_str(), "127.0.0.2", m_peer.port(), "", "1", server.c_str(),
                                     "nocrypt", "3.4.0", "");
        });
        return asked;
    }
    static std::string vipOf(int i) { return "10.1.2." + std::to_string(20 + i); }
    size_t peers() { return m_client->m_pGroupNodeMap->size(); }

    LoopbackPeer m_peer;
};

TEST_F(PeerLimit, AMemberOfAPlDdnsGroupGetsToKnowTenPeersAtMost)
{
    make("", "pl_ddns");
    int asked = 0;
    for (int i = 0; i < 14; ++i)
        asked += introduce("m" + std::to_string(i), vipOf(i));
    EXPECT_EQ(10u, peers());
    EXPECT_EQ(10, asked);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(i < 10, m_client->getStunNodebyName(("m" + std::to_string(i)).c_str()) != nullptr) << i;
}

TEST_F(PeerLimit, OnlyGroupsNamedPlDdnsAreLimitedAndOnlyFromTenPeersOn)
{
    struct Case {
        const char* group;
        int held;      // peers the member knows already
        bool limited;  // no request and the answer ignored
    };
    const Case cases[] = {
        {"pl_ddns", 9, false},         {"pl_ddns", 10, true},  {"pl_ddns", 12, true},
        {"pl_ddns_office", 10, true},  {"pl_ddn", 10, false},  {"xpl_ddns", 10, false},
        {"g1", 12, false},
    };
    for (const Case& c : cases) {
        make("", c.group);
        // Members that introduced themselves: the contacted side takes any number.
        for (int i = 0; i < c.held; ++i)
            addPeer(("m" + std::to_string(i)).c_str(), vipOf(i).c_str(), m_peer);
        const std::string vip = vipOf(c.held);
        EXPECT_EQ(c.limited ? 0 : 1, introduce("newcomer", vip)) << c.group << " " << c.held;
        EXPECT_EQ(c.limited, m_client->getStunNodebyName("newcomer") == nullptr) << c.group << " " << c.held;
        EXPECT_EQ(static_cast<size_t>(c.held + (c.limited ? 0 : 1)), peers()) << c.group << " " << c.held;
        // A refused request is not pending: once a peer is gone, the next frame asks at once.
        EXPECT_EQ(c.limited ? 0u : 1u, m_client->m_IntroduceReqMap.count(vip)) << c.group << " " << c.held;
        m_peer.drain(20);
    }
}
