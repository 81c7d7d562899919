// The qtkeychain store where no secret service answers (the test main gives the process a
// session bus address that nothing listens on): the secrets live in memory for the run,
// and the program says so once.
#include "KeychainCredentialStore.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KeychainCredentialStore, WithoutASecretServiceSecretsLiveInMemoryAndThatIsSaidOnce)
{
    KeychainCredentialStore store(QStringLiteral("lanweave-test"));
    std::string v = "untouched";
    EXPECT_EQ(store.load("PASSWORD", "", &v), 1);
    EXPECT_EQ(v, "untouched");
    EXPECT_TRUE(store.remembers());

    testing::internal::CaptureStderr();
    EXPECT_EQ(store.store("PASSWORD", "", "pw"), 0);
    EXPECT_EQ(store.store("ENCRYPTION_PASSWD", "", "\x01" "abc"), 0);
    EXPECT_EQ(store.remove("PASSWORD", ""), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.remembers());
    size_t first = log.find("will not be remembered");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("will not be remembered", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("pw"), std::string::npos);

    EXPECT_EQ(store.load("PASSWORD", "", &v), 1);
    EXPECT_EQ(store.load("ENCRYPTION_PASSWD", "", &v), 0);
    EXPECT_EQ(v, "\x01" "abc");
}

}  // namespace
