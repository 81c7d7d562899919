// Cost of the timer heap: adding and deleting a timer among n others, firing a periodic timer
// (re-armed in place), and an idle doEvent. Insertion and removal should grow with log n.
#include "CSystemClock.h"
#include "CTimerEvent.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {
void nothing(void*) {}

// A clock the firing benchmark moves by hand, so that every doEvent has a timer due.
ACE_Time_Value g_benchNow(1700000000, 0);
ACE_Time_Value benchNow() { return g_benchNow; }
}  // namespace

static void BM_AddDeleteAmongN(benchmark::State& state)
{
    CTimerEventQueue q;
    for (int i = 0; i < state.range(0); ++i)
        q.add_Timer(1000000 + i, &nothing, nullptr, PERIODIC_TIMER);
    for (auto _ : state) {
        void* h = q.add_Timer(500000, &nothing, nullptr, ONE_SHOT_TIMER);
        q.del_Timer(h);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AddDeleteAmongN)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oLogN);

static void BM_IdleDoEvent(benchmark::State& state)
{
    CTimerEventQueue q;
    for (int i = 0; i < 64; ++i)
        q.add_Timer(3600000, &nothing, nullptr, PERIODIC_TIMER);
    for (auto _ : state)
        benchmark::DoNotOptimize(q.doEvent());
}
BENCHMARK(BM_IdleDoEvent);

static void BM_FirePeriodicAmongN(benchmark::State& state)
{
    // A 1 ms periodic timer among n idle ones: each doEvent after 1 ms fires and re-arms it.
    CSystemClock::setSource(&benchNow);
    const ACE_Time_Value oneMs(0, 1000);
    {
        CTimerEventQueue q;
        for (int i = 0; i < state.range(0); ++i)
            q.add_Timer(3600000, &nothing, nullptr, PERIODIC_TIMER);
        q.add_Timer(1, &nothing, nullptr, PERIODIC_TIMER);
        for (auto _ : state) {
            g_benchNow += oneMs;
            benchmark::DoNotOptimize(q.doEvent());
        }
    }
    CSystemClock::setSource(nullptr);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FirePeriodicAmongN)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oLogN);
