// Tests of the one clock and of the test clock that replaces it.
#include "CSystemClock.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

TEST(CSystemClock, FakeSourceReplacesAndRestoresTheRealClock)
{
    {
        FakeClock clock(ACE_Time_Value(100, 0));
        EXPECT_EQ(CSystemClock::now(), ACE_Time_Value(100, 0));
        FakeClock::advanceMs(1500);
        EXPECT_EQ(CSystemClock::now(), ACE_Time_Value(101, 500000));
    }
    EXPECT_GT(CSystemClock::now().sec(), 1600000000);
}
