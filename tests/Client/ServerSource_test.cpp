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
