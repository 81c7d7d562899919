#include "ServerSource.h"

#include "CClientConfigFile.h"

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
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", 1800, true, true},
        {"127.1", "127.0.0.1", 1800, true, true},
        {"127.000.000.001", "127.0.0.1", 1800, true, true},
        {"0x7f.0.0.1", "127.0.0.1", 1800, true, true},
        {"2130706433", "127.0.0.1", 1800, true, true},
        {"127.1", "127.0.0.1", 1801, false, true},
        {"127.000.000.010", "127.0.0.10", 1800, false, false},  // octal: 127.0.0.8
        {"127.000.000.010", "127.0.0.8", 1800, true, true},
        {"198.18.11", "198.18.0.11", 1800, true, true},
        {"198.18.11", "198.18.11.0", 1800, false, false},
        {"", "0.0.0.0", 1800, false, false},
        {"0.0.0.0", "0.0.0.0", 1800, false, false},  // no server
        {"server.example", "127.0.0.1", 1800, false, false},
        {"127.0.0.1x", "127.0.0.1", 1800, false, false},
    };
    for (const auto& r : rows) {
        CClientConfigFile cfg(nullptr, "", 0, "", "", "", 0);
        cfg.setServerAddr(r.configured);
        cfg.setServerPort(1800);
        const ACE_INET_Addr src(r.port, r.ip, AF_INET);
        EXPECT_EQ(IsFromConfiguredServer(&cfg, src), r.fromServer) << r.configured << " / " << r.ip << ":" << r.port;
        EXPECT_EQ(IsConfiguredServerHost(&cfg, src), r.fromHost) << r.configured << " / " << r.ip;
    }
    EXPECT_FALSE(IsConfiguredServerHost(nullptr, ACE_INET_Addr(1800, "127.0.0.1", AF_INET)));
}
