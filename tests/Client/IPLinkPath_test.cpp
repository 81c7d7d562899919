// The path and link tables: record shape, replacement and clearing.
#include "IPLinkPath.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

// Link maps "0" and "1" are always made, and "2" only when AddPathMap's second argument is true. A
// new record starts with path "0" and a cycle start 15 s after the fake clock's now.
TEST(IPLinkPath, RecordHoldsThreePathKeysAndPeerServerOnlyWhenAsked)
{
    FakeClock clock;
    CUsrPathsMap table;
    table.AddPathMap("bob", false);
    table.AddPathMap("eve", true);
    CIPPaths* bob = table.GetPathMap("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->linkMaps.size(), 3u);
    EXPECT_NE(bob->GetLinkMap("0"), nullptr);
    EXPECT_NE(bob->GetLinkMap("1"), nullptr);
    EXPECT_EQ(bob->GetLinkMap("2"), nullptr);
    EXPECT_EQ(bob->GetLinkMap(""), nullptr);
    EXPECT_EQ(bob->GetLinkMap(nullptr), nullptr);
    EXPECT_EQ(bob->GetLinkMap("3"), nullptr);
    EXPECT_NE(table.GetPathMap("eve")->GetLinkMap("2"), nullptr);
    EXPECT_EQ(bob->pathID, "0");
    EXPECT_EQ(bob->cycleStartTime, FakeClock::now() + ACE_Time_Value(15));
}

// Adding the same user again replaces the record. The probe stored under "0" and the counter of 7
// are gone, and the cycle start moves to 15 s after the advanced clock.
TEST(IPLinkPath, SecondAddFreesTheOldRecordWithItsProbes)
{
    FakeClock clock;
    CUsrPathsMap table;
    table.AddPathMap("bob", true);
    CIPLinkMap* direct = table.GetPathMap("bob")->GetLinkMap("0");
    direct->links["1"] = new CIPLink();
    table.GetPathMap("bob")->PathTestCounter = 7;
    FakeClock::advanceMs(5000);
    table.AddPathMap("bob", false);
    CIPPaths* fresh = table.GetPathMap("bob");
    EXPECT_EQ(fresh->PathTestCounter, 0);
    EXPECT_TRUE(fresh->GetLinkMap("0")->links.empty());
    EXPECT_EQ(fresh->cycleStartTime, FakeClock::now() + ACE_Time_Value(15));
}

TEST(IPLinkPath, DeleteAndClear)
{
    CUsrPathsMap table;
    // Null, empty and unknown names, and clearing an empty table, change nothing.
    table.DelPathMap(nullptr);
    table.DelPathMap("");
    table.DelPathMap("nobody");
    table.MyClear();
    for (const char* name : {"a", "b", "c"})
        table.AddPathMap(name, true);
    table.DelPathMap("b");
    EXPECT_EQ(table.GetPathMap("b"), nullptr);
    EXPECT_EQ(table.paths.size(), 2u);
    table.MyClear();
    EXPECT_TRUE(table.paths.empty());
}

TEST(IPLinkPath, NewProbeIsUnanswered)
{
    FakeClock clock;
    CIPLink link;
    EXPECT_EQ(link.rtt, 0xffff);
    EXPECT_EQ(link.answered, 0);
    EXPECT_EQ(link.recvTime, link.sendTime);
    EXPECT_EQ(link.sendTime, FakeClock::now());
}
