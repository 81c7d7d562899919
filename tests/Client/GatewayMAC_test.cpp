// The default gateway's MAC for the login message: the 12-digit packing as a table, the
// tables a process sets for its look-ups, and the /proc look-up inside a namespace with and
// without a default route.
#include "GatewayMAC.h"
#include "TempDir.h"
#include "TestGatewayTables.h"
#include "TestNetns.h"
#include "gateway_linux.h"

#include <gtest/gtest.h>

TEST(PackGatewayMAC, PadsOctetsAndLowerCases)
{
    struct {
        const char* text;
        const char* packed;
    } rows[] = {
        {"0:1b:2c:d:4e:5f", "001b2c0d4e5f"},
        {"00:1B:2C:0D:4E:5F", "001b2c0d4e5f"},
        {"1:2:3:4:5:6", "010203040506"},
        {"aa:bb:cc:dd:ee:ff:11", "bbccddeeff11"},  // only the last 12 digits fit
        {"b:2c:d:4e:5f", "0"},  // 9 placed digits leave the field as "0"
        {"", "0"},
        {nullptr, "0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(PackGatewayMAC(r.text), r.packed) << (r.text ? r.text : "(null)");
    // 11 placed digits still make a full field: the leading 0 is added.
    EXPECT_EQ(PackGatewayMAC("1b:2c:0d:4e:5f:6"), "1b2c0d4e5f06");
    EXPECT_EQ(PackGatewayMAC("b:2c:0d:4e:5f:6"), "0b2c0d4e5f06");
}

TEST(GatewayLinux, MissingTablesGiveNothing)
{
    EXPECT_EQ(linux_default_gateway("/nonexistent/route"), "");
    EXPECT_EQ(linux_neighbour_mac("10.0.0.1", "/nonexistent/arp"), "");
    EXPECT_EQ(QueryDefaultGatewayMAC("/nonexistent/route", "/nonexistent/arp"), "0");
}

TEST(GatewayTables, LookUpsReadTheTablesSetForTheProcess)
{
    TempDir dir;
    UseLoopbackGatewayTables(dir.path(), "00:1b:2c:0d:4e:5f");
    EXPECT_EQ(QueryDefaultGatewayMAC(), "001b2c0d4e5f");
    // Files given to the call win over the process's tables.
    EXPECT_EQ(QueryDefaultGatewayMAC("/nonexistent/route", "/nonexistent/arp"), "0");
    UseLoopbackGatewayTables(dir.path(), "");  // the gateway stays unresolved
    EXPECT_EQ(QueryDefaultGatewayMAC(), "0");
    UseNoGatewayTables();
    EXPECT_EQ(QueryDefaultGatewayMAC(), "0");
}

class GatewayNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsTestsPossible())
            GTEST_SKIP() << "needs root and ip";
        ns.reset(new TestNetns("gw"));
        ASSERT_TRUE(ns->ok());
        // v0 (198.18.5.2/24) <-> v1, both inside the test namespace.
        ASSERT_EQ(ns->exec({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
        ASSERT_EQ(ns->exec({"ip", "addr", "add", "198.18.5.2/24", "dev", "v0"}), 0);
        ASSERT_EQ(ns->exec({"ip", "link", "set", "v0", "up"}), 0);
        ASSERT_EQ(ns->exec({"ip", "link", "set", "v1", "up"}), 0);
        ASSERT_TRUE(ns->enter());
    }
    void TearDown() override
    {
        ns.reset();
        UseNoGatewayTables();
    }
    void defaultRoute() { ASSERT_EQ(RunCommand({"ip", "route", "add", "default", "via", "198.18.5.1"}), 0); }
    // The gateway's MAC, known for good.
    void permanentNeighbour()
    {
        ASSERT_EQ(RunCommand({"ip", "neigh", "replace", "198.18.5.1", "lladdr", "00:1b:2c:0d:4e:5f",
                              "dev", "v0", "nud", "permanent"}),
                  0);
    }
    std::unique_ptr<TestNetns> ns;
};

// A client test binary starts with tables of its own, and every test that sets others puts
// them back: the namespace's gateway, known as it is, stays hidden from a look-up that is
// not told where to read (ctest runs each test in a process of its own).
TEST_F(GatewayNetns, ClientTestsStartWithoutAGateway)
{
    defaultRoute();
    permanentNeighbour();
    EXPECT_EQ(QueryDefaultGatewayMAC(GATEWAY_LINUX_ROUTE_FILE, GATEWAY_LINUX_ARP_FILE), "001b2c0d4e5f");
    EXPECT_EQ(QueryDefaultGatewayMAC(), "0");
}

TEST_F(GatewayNetns, NoDefaultRouteGivesZero)
{
    SetGatewayTables(nullptr, nullptr);
    EXPECT_EQ(linux_default_gateway(), "");
    EXPECT_EQ(QueryDefaultGatewayMAC(), "0");
}

TEST_F(GatewayNetns, DefaultRouteWithPermanentNeighbour)
{
    SetGatewayTables(nullptr, nullptr);
    defaultRoute();
    EXPECT_EQ(linux_default_gateway(), "198.18.5.1");
    // Gateway known, neighbour unresolved (nobody answers on v1): "0".
    EXPECT_EQ(QueryDefaultGatewayMAC(), "0");

    permanentNeighbour();
    EXPECT_EQ(linux_neighbour_mac("198.18.5.1"), "00:1b:2c:0d:4e:5f");
    EXPECT_EQ(QueryDefaultGatewayMAC(), "001b2c0d4e5f");
}
