// Tests of the lookup3 hash against its published reference values.
#include "jenkins_hash.h"

#include <gtest/gtest.h>


TEST(JenkinsHash, Lookup3ReferenceValues)
{
    // hashlittle's published self-test values for the initial value 0.
    EXPECT_EQ(jenkins_hash(nullptr, 0), 0xdeadbeefu);
    char text[] = "Four score and seven years ago";
    EXPECT_EQ(jenkins_hash(text, 30), 0x17770551u);
}
