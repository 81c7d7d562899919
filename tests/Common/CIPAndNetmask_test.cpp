// Address-and-netmask texts: the all-or-nothing constructor, text comparison and validity.
#include "CIPAndNetmask.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

TEST(CIPAndNetmask, BothHalvesOrNeither)
{
    struct Case {
        const char *ip, *mask, *wantIP, *wantMask;
    };
    const Case cases[] = {
        {"10.1.2.3", "255.0.0.0", "10.1.2.3", "255.0.0.0"},
        {"10.1.2.3", "", "0.0.0.0", "0.0.0.0"},
        {nullptr, "255.0.0.0", "0.0.0.0", "0.0.0.0"},
        {"", nullptr, "0.0.0.0", "0.0.0.0"},
        {nullptr, nullptr, "0.0.0.0", "0.0.0.0"},
        {"not an address", "junk", "not an address", "junk"},  // kept unvalidated
    };
    for (const Case& c : cases) {
        CIPAndNetmask a(c.ip, c.mask);
        EXPECT_STREQ(a.getIPAddr(), c.wantIP);
        EXPECT_STREQ(a.getNetMask(), c.wantMask);
    }
}

TEST(CIPAndNetmask, CompareIsOnTheTexts)
{
    CIPAndNetmask a("10.1.2.3", "255.0.0.0");
    EXPECT_EQ(a.compare(CIPAndNetmask("10.1.2.3", "255.0.0.0")), 1);
    EXPECT_EQ(a.compare(CIPAndNetmask("10.1.2.3", "255.255.0.0")), 0);
    EXPECT_EQ(a.compare(CIPAndNetmask("10.1.2.03", "255.0.0.0")), 0);
    EXPECT_EQ(a.compare(CIPAndNetmask("10.1.2.4", "255.0.0.0")), 0);
}

TEST(CIPAndNetmask, ConversionsAndValidity)
{
    CIPAndNetmask a("10.1.2.3", "255.255.0.0");
    // Both numeric forms come back in network byte order, hence the htonl.
    EXPECT_EQ(a.getIPAddr_U32(), htonl(0x0A010203));
    EXPECT_EQ(a.getNetMask_U32(), htonl(0xFFFF0000));
    EXPECT_EQ(a.isIPValid(), 1);

    CIPAndNetmask bad("abc", "255.0.0.0");
    EXPECT_EQ(bad.isIPValid(), 0);
    // An address that cannot be parsed gives all ones as its numeric form.
    EXPECT_EQ(bad.getIPAddr_U32(), 0xFFFFFFFFu);

    // Only the address is examined, so a nonsense netmask does not affect validity.
    EXPECT_EQ(CIPAndNetmask("0.0.0.0", "x").isIPValid(), 1);  // netmask not examined
    EXPECT_EQ(CIPAndNetmask(nullptr, nullptr).isIPValid(), 1);
    // An octet of 256 is out of range.
    EXPECT_EQ(CIPAndNetmask("10.1.2.256", "255.0.0.0").isIPValid(), 0);

    CIPAndNetmask copy("1.2.3.4", "255.255.255.0");
    // Assignment carries both texts over, so compare then reports a match.
    copy = a;
    EXPECT_EQ(copy.compare(a), 1);
}
