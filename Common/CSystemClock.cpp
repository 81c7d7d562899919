// The replaceable time source behind CSystemClock::now(); it keeps no time of its own.
#include "CSystemClock.h"

#include <ace/OS_NS_sys_time.h>

#include <atomic>

namespace {
ACE_Time_Value realNow() { return ACE_OS::gettimeofday(); }
std::atomic<CSystemClock::NowFunction> g_source{&realNow};
}  // namespace

ACE_Time_Value CSystemClock::now() { return g_source.load(std::memory_order_acquire)(); }

void CSystemClock::setSource(NowFunction source)
{
    g_source.store(source ? source : &realNow, std::memory_order_release);
}
