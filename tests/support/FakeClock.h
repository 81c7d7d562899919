// A manual clock for tests: installs itself as the system clock's source while alive.
#ifndef FAKECLOCK_H
#define FAKECLOCK_H

#include "CSystemClock.h"

class FakeClock {
public:
    // Starts at an arbitrary fixed, non-zero time so that "0" stamps stay distinguishable.
    explicit FakeClock(ACE_Time_Value start = ACE_Time_Value(1700000000, 0));
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static ACE_Time_Value now();
    static void set(const ACE_Time_Value& t);
    static void advanceMs(long ms);
};

#endif
