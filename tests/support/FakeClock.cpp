/*
 * Keeps one process-wide time under a mutex, so any thread may read or move it; while a FakeClock
 * lives, CSystemClock takes its time from now(), and tests step it with set and advanceMs.
 */
#include "FakeClock.h"

#include <mutex>

namespace {
std::mutex g_lock;
ACE_Time_Value g_now;
}  // namespace

FakeClock::FakeClock(ACE_Time_Value start)
{
    set(start);
    CSystemClock::setSource(&FakeClock::now);
}

FakeClock::~FakeClock() { CSystemClock::setSource(nullptr); }

ACE_Time_Value FakeClock::now()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_now;
}

void FakeClock::set(const ACE_Time_Value& t)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_now = t;
}

void FakeClock::advanceMs(long ms)
{
    std::lock_guard<std::mutex> g(g_lock);
    ACE_Time_Value d;
    d.msec(ms);
    g_now += d;
}
