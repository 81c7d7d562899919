// The peer table: both indexes, replacement, erasure and ownership of its nodes.
#include "StunNodeMap.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

// Checked at compile time, so any change that makes the table copyable breaks the build rather
// than a test.
static_assert(!std::is_copy_constructible<CStunNodeMap>::value, "a table owns its nodes");
static_assert(!std::is_copy_assignable<CStunNodeMap>::value, "a table owns its nodes");

namespace {

// A reached node reports its deletion on standard output, which the tests count.
StunNode* node(const char* name, const char* ip)
{
    StunNode* n = new StunNode(name, ip, "198.51.100.7", 4000, nullptr, nullptr, 25, 0, nullptr,
                               nullptr);
    // Marked reached because only reached or no-longer-reached nodes print "Des of StunNode" when
    // destroyed, and the tests count those lines as deletions.
    n->status = CAN_BE_REACHED;
    return n;
}

int deletions(const std::string& out)
{
    int n = 0;
    // Each search restarts one past the last match, so every occurrence counts once; output
    // without it counts 0.
    for (size_t at = out.find("Des of StunNode"); at != std::string::npos;
         at = out.find("Des of StunNode", at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(CStunNodeMap, FindsByNameAndIPAndReplacesByName)
{
    CStunNodeMap t;
    StunNode* first = node("bob", "10.1.0.5");
    EXPECT_EQ(t.AddUsr(first), first);
    EXPECT_EQ(t.findUsrName("bob"), first);
    EXPECT_EQ(t.findIP("10.1.0.5"), first);

    StunNode* second = node("bob", "10.1.0.6");
    testing::internal::CaptureStdout();
    // A node under a name already stored replaces the old one, which is deleted and loses its
    // address key, leaving one entry.
    EXPECT_EQ(t.AddUsr(second), second);
    EXPECT_EQ(deletions(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(t.findIP("10.1.0.5"), nullptr);
    EXPECT_EQ(t.findIP("10.1.0.6"), second);
    EXPECT_EQ(t.findUsrName("bob"), second);
    EXPECT_EQ(t.size(), 1u);

    // Handing in the stored node again changes nothing.
    EXPECT_EQ(t.AddUsr(second), second);
    EXPECT_EQ(t.findUsrName("bob")->internalIP, "10.1.0.6");
}

TEST(CStunNodeMap, RefusesNamelessNodesAndSkipsEmptyAddresses)
{
    CStunNodeMap t;
    EXPECT_EQ(t.AddUsr(nullptr), nullptr);
    StunNode nameless("", "10.1.0.5", "", 0, nullptr, nullptr, 1, 0, nullptr, nullptr);
    // A nameless node is refused with nullptr, and its address is not indexed either.
    EXPECT_EQ(t.AddUsr(&nameless), nullptr);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.findIP("10.1.0.5"), nullptr);

    // A node with an empty address is stored by name only, so the empty address finds nothing.
    StunNode* noIP = node("carol", "");
    t.AddUsr(noIP);
    EXPECT_EQ(t.findUsrName("carol"), noIP);
    EXPECT_EQ(t.findIP(""), nullptr);
    EXPECT_EQ(t.findUsrName("nobody"), nullptr);
}

TEST(CStunNodeMap, EraseRemovesBothKeysAndBareEntries)
{
    CStunNodeMap t;
    StunNode* bob = node("bob", "10.1.0.5");
    t.AddUsr(bob);
    testing::internal::CaptureStdout();
    t.eraseNode(bob);
    // Erasing null deletes nothing: the only deletion captured is bob's.
    t.eraseNode(nullptr);
    EXPECT_EQ(deletions(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(t.findUsrName("bob"), nullptr);
    EXPECT_EQ(t.findIP("10.1.0.5"), nullptr);
    EXPECT_TRUE(t.empty());

    // operator[] adds a name with no node; erasing that bare entry by iterator leaves the table
    // empty.
    t["ghost"] = nullptr;
    t.eraseNodeIter(t.find("ghost"));
    EXPECT_TRUE(t.empty());

    t.AddUsr(node("dave", "10.1.0.8"));
    testing::internal::CaptureStdout();
    // Erasing by iterator deletes the node and drops its address key too.
    t.eraseNodeIter(t.find("dave"));
    EXPECT_EQ(deletions(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(t.findIP("10.1.0.8"), nullptr);
}

TEST(CStunNodeMap, ErasingOneOfTwoNodesSharingAnAddressKeepsTheOther)
{
    for (bool eraseLater : {false, true}) {
        SCOPED_TRACE(eraseLater);
        CStunNodeMap t;
        StunNode* a = node("alice", "10.1.0.5");
        StunNode* b = node("bob", "10.1.0.5");
        t.AddUsr(a);
        t.AddUsr(b);
        // Both nodes share one address, and the address index keeps the one added last.
        EXPECT_EQ(t.findIP("10.1.0.5"), b) << "the later one holds the address";
        testing::internal::CaptureStdout();
        t.eraseNode(eraseLater ? b : a);
        // The output is discarded; this test checks only the address index.
        testing::internal::GetCapturedStdout();
        // Whichever node is erased, the address then leads to the other one.
        EXPECT_EQ(t.findIP("10.1.0.5"), eraseLater ? a : b);
    }
}

TEST(CStunNodeMap, DestroyingTheTableDeletesEveryNode)
{
    testing::internal::CaptureStdout();
    {
        CStunNodeMap t;
        t.AddUsr(node("a", "10.1.0.1"));
        t.AddUsr(node("b", "10.1.0.2"));
        t.AddUsr(node("c", ""));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(deletions(out), 3);
    // Besides the three node lines, the table's own destruction prints a line beginning
    // "~CStunNodeMap[".
    EXPECT_NE(out.find("~CStunNodeMap["), std::string::npos);
}
