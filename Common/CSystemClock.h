// The one clock of the client core: every time stamp, time-out, timer and rate reads it.
// Tests install their own source so time rules are checked without sleeping.
#ifndef CSYSTEMCLOCK_H
#define CSYSTEMCLOCK_H

#include <ace/Time_Value.h>

class CSystemClock {
public:
    typedef ACE_Time_Value (*NowFunction)();

    // The current time: ACE_OS::gettimeofday() unless a test replaced the source.
    // Safe to call from any thread.
    static ACE_Time_Value now();

    // Replaces the time source; null restores the real clock. Tests only: call it
    // before the objects under test start reading the time.
    static void setSource(NowFunction source);
};

#endif
