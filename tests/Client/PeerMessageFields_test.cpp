// The fields shared by the peer-contact messages, and the hand-over of a session to a
// member's node: a session is never left without an owner.
#include "PeerMessageFields.h"

#include "CCryptogram.h"
#include "StunNode.h"

#include <gtest/gtest.h>

TEST(PeerMessageFields, RequestCryptParas)
{
    EXPECT_EQ("nocrypt", PeerMessageFields::RequestCryptParas(0, nullptr));
    EXPECT_EQ("encrypt", PeerMessageFields::RequestCryptParas(1, nullptr));
    CCryptogram notReady(1);
    EXPECT_EQ("encrypt", PeerMessageFields::RequestCryptParas(1, &notReady));
}

TEST(PeerMessageFields, SessionForAMemberWithoutANodeIsFreed)
{
    // Without a node the session is freed (a leak here fails the sanitizer build).
    PeerMessageFields::GiveSession(nullptr, new CCryptogram(0));
    PeerMessageFields::GiveSession(nullptr, nullptr);

    // With one it replaces the node's own session; handing the same one again keeps it.
    StunNode node("bob", "10.1.2.7", "198.51.100.7", 4000, "", "3.4.0", 30, 1, "1", nullptr);
    ASSERT_NE(nullptr, node.pCryptogram);
    CCryptogram* s = new CCryptogram(0);
    PeerMessageFields::GiveSession(&node, s);
    EXPECT_EQ(s, node.pCryptogram);
    PeerMessageFields::GiveSession(&node, s);
    EXPECT_EQ(s, node.pCryptogram);
}
