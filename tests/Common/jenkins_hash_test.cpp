// Tests of the lookup3 hash against its published reference values and against values
// computed apart from this code.
#include "jenkins_hash.h"

#include <gtest/gtest.h>

TEST(JenkinsHash, Lookup3ReferenceValues)
{
    // hashlittle's published self-test values for the initial value 0.
    EXPECT_EQ(jenkins_hash(nullptr, 0), 0xdeadbeefu);
    char text[] = "Four score and seven years ago";
    EXPECT_EQ(jenkins_hash(text, 30), 0x17770551u);
}

TEST(JenkinsHash, TailsAroundTheTwelveByteBlocks)
{
    // Computed by a separate Python transcription of lookup3.c's hashlittle (its
    // byte-at-a-time path: blocks of 12 mixed while more than 12 bytes remain, the last 1 to
    // 12 bytes added by the fall-through switch, then final), initial value 0; that
    // transcription reproduces the published values above and hashlittle(text, 30, 1) =
    // 0xcd628161. Length 12 is a whole last block that is not mixed, 13 one mixed block and
    // a single byte, 24 two blocks of which only the first is mixed. The second text's
    // bytes are all above 0x7F, so that a byte read as signed changes the value.
    char text[] = "Four score and seven years ago";
    unsigned char high[24];
    for (int i = 0; i < 24; ++i)
        high[i] = static_cast<unsigned char>(0x80 + i);
    const struct {
        unsigned long length;
        uint32_t text, high;
    } rows[] = {
        {1, 0x276a0407u, 0x88511accu},
        {12, 0xccda323bu, 0x7f65f4f8u},
        {13, 0x114345a2u, 0xfd44be59u},
        {24, 0x4eaa9b13u, 0x74878670u},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(jenkins_hash(text, r.length), r.text) << r.length;
        EXPECT_EQ(jenkins_hash(high, r.length), r.high) << r.length;
    }
}
