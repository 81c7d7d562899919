// The memory credential store: secrets by item and account, replaced, removed, absent.
#include "CMemoryCredentialStore.h"

#include <gtest/gtest.h>

namespace {

TEST(CMemoryCredentialStore, StoreLoadReplaceRemove)
{
    CMemoryCredentialStore store;
    ICredentialStore& s = store;
    std::string secret = "untouched";
    // load returns 1 for a missing entry and leaves the output string as it was.
    EXPECT_EQ(s.load("PASSWORD", "alice", &secret), 1);
    EXPECT_EQ(secret, "untouched");

    EXPECT_EQ(s.store("PASSWORD", "alice", "pw1"), 0);
    EXPECT_EQ(s.store("PASSWORD", "bob", "pw2"), 0);
    EXPECT_EQ(s.store("ENCRYPTION_PASSWD", "alice", "\x01" "digest"), 0);
    // Same item and account as the first store, so pw1 is replaced and the count stays at three.
    EXPECT_EQ(s.store("PASSWORD", "alice", "pw3"), 0);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(s.load("PASSWORD", "alice", &secret), 0);
    EXPECT_EQ(secret, "pw3");
    EXPECT_EQ(s.load("ENCRYPTION_PASSWD", "alice", &secret), 0);
    EXPECT_EQ(secret, "\x01" "digest");

    EXPECT_EQ(s.remove("PASSWORD", "alice"), 0);
    EXPECT_EQ(s.remove("PASSWORD", "alice"), 0) << "removing what is gone is success";
    EXPECT_EQ(s.load("PASSWORD", "alice", &secret), 1);
    EXPECT_EQ(s.load("PASSWORD", "bob", &secret), 0);
    EXPECT_EQ(secret, "pw2");
    // Only the removed entry is gone; the other account's password and the other item remain, two
    // entries.
    EXPECT_EQ(store.size(), 2u);
}

}  // namespace
