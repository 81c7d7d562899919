// The client's own registration server as a source: which datagrams count as the server's,
// and the server's partial long messages that the client's socket spares.
#include "ServerSource.h"

#include "CClientConfigFile.h"
#include "OnlineClientFixture.h"

#include <gtest/gtest.h>

#include <ace/INET_Addr.h>

TEST(ServerSource, OnlyTheConfiguredAddressAndPortCount)
{
    EXPECT_FALSE(IsFromConfiguredServer(nullptr, ACE_INET_Addr(1800, "198.18.0.11", AF_INET)));

    CClientConfigFile cfg(nullptr, "", 0, "", "", "", 0);
    cfg.setServerAddr("198.18.0.11");
    cfg.setServerPort(1800);
    struct {
        const char* ip;
        unsigned short port;
        bool expected;
    } rows[] = {
        {"198.18.0.11", 1800, true},
        {"198.18.0.11", 1801, false},  // a forger on the server's address, another port
        {"198.18.0.12", 1800, false},
        {"11.0.18.198", 1800, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(IsFromConfiguredServer(&cfg, ACE_INET_Addr(r.port, r.ip, AF_INET)), r.expected) << r.ip << ":" << r.port;
}

// The configured address is read as the socket reads it to send there, so the answers from
// that host count however the index reply spelled it; the port always has to match.
TEST(ServerSource, SpellingsOfOneAddressAreOneServer)
{
    struct {
        const char* configured;
        const char* ip;
        unsigned short port;
        bool fromServer;
        bool fromHost;
        const char* endpoint;  // the server sent to, "" for none
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", 1800, true, true, "127.0.0.1:1800"},
        {"127.1", "127.0.0.1", 1800, true, true, "127.0.0.1:1800"},
        {"127.000.000.001", "127.0.0.1", 1800, true, true, "127.0.0.1:1800"},
        {"0x7f.0.0.1", "127.0.0.1", 1800, true, true, "127.0.0.1:1800"},
        {"2130706433", "127.0.0.1", 1800, true, true, "127.0.0.1:1800"},
        {"127.1", "127.0.0.1", 1801, false, true, "127.0.0.1:1800"},
        {"127.000.000.010", "127.0.0.10", 1800, false, false, "127.0.0.8:1800"},  // octal: 127.0.0.8
        {"127.000.000.010", "127.0.0.8", 1800, true, true, "127.0.0.8:1800"},
        {"198.18.11", "198.18.0.11", 1800, true, true, "198.18.0.11:1800"},
        {"198.18.11", "198.18.11.0", 1800, false, false, "198.18.0.11:1800"},
        {"", "0.0.0.0", 1800, false, false, ""},
        {"0.0.0.0", "0.0.0.0", 1800, false, false, ""},  // no server
        {"server.example", "127.0.0.1", 1800, false, false, ""},
        {"127.0.0.1x", "127.0.0.1", 1800, false, false, ""},
    };
    for (const auto& r : rows) {
        CClientConfigFile cfg(nullptr, "", 0, "", "", "", 0);
        cfg.setServerAddr(r.configured);
        cfg.setServerPort(1800);
        const ACE_INET_Addr src(r.port, r.ip, AF_INET);
        EXPECT_EQ(IsFromConfiguredServer(&cfg, src), r.fromServer) << r.configured << " / " << r.ip << ":" << r.port;
        EXPECT_EQ(IsConfiguredServerHost(&cfg, src), r.fromHost) << r.configured << " / " << r.ip;
        ACE_INET_Addr endpoint(1, "192.0.2.1", AF_INET);
        const bool has = ConfiguredServerEndpoint(&cfg, endpoint);
        EXPECT_EQ(has ? CMessageSock::endpointKey(endpoint) : std::string(), r.endpoint) << r.configured;
    }
    EXPECT_FALSE(IsConfiguredServerHost(nullptr, ACE_INET_Addr(1800, "127.0.0.1", AF_INET)));
    ACE_INET_Addr endpoint;
    EXPECT_FALSE(ConfiguredServerEndpoint(nullptr, endpoint));
}

// Members' first slices that began before the server's long message, and one more after
// it, fill the socket past its bound: the member's message goes, the server's completes.
TEST_F(OnlineClient, FloodOfMembersFirstSlicesSparesTheServersLongMessage)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
    CMessageSock& sock = *m_client->m_pMSGSock;
    std::string first = std::string(1300, 'm') + std::string(";\0", 2);
    auto startAt = [&](const char* host, unsigned short port, int seq) {
        ACE_INET_Addr at(port, host, AF_INET);
        std::string bytes = first;
        sock.receivedSlicedPkt(at, seq, 0, 2, &bytes[0], static_cast<int>(bytes.size()));
        FakeClock::advanceMs(1);
    };
    testing::internal::CaptureStdout();
    const int members = static_cast<int>(MAX_PARTIAL_TOTAL) - 1;
    for (int e = 0; e < members; ++e)
        startAt("127.0.0.2", static_cast<unsigned short>(30000 + e), 100 + 10 * e);
    startAt("127.0.0.1", m_server.port(), 5000);
    startAt("127.0.0.2", static_cast<unsigned short>(30000 + members), 9000);
    ACE_INET_Addr server(m_server.port(), "127.0.0.1", AF_INET);
    std::string last = std::string("end;") + std::string(";\0", 2);
    sock.receivedSlicedPkt(server, 5001, 1, 2, &last[0], static_cast<int>(last.size()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The sliced packets is full\n"), std::string::npos);
    EXPECT_EQ(sock.partialMessageCount(), MAX_PARTIAL_TOTAL - 1);
}
