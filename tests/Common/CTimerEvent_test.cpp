// The timer queue on the test clock: refusals, firing and re-arming rules, handle safety,
// callbacks that change the queue, and the heap against a randomised model.
#include "CTimerEvent.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace {

// Each timer's argument: an id and the log the callbacks append to, plus an optional action.
struct Probe {
    int id = 0;
    std::vector<int>* log = nullptr;
    std::function<void()> action;
};

// Logs the id first, then runs the action, so an action that changes the queue does so in the
// middle of a doEvent call.
void record(void* arg)
{
    Probe* p = static_cast<Probe*>(arg);
    p->log->push_back(p->id);
    if (p->action)
        p->action();
}

int count(const std::vector<int>& log, int id) { return static_cast<int>(std::count(log.begin(), log.end(), id)); }

class TimerQueueTest : public ::testing::Test {
protected:
    FakeClock clock;
    CTimerEventQueue queue;
    std::vector<int> log;
    std::map<int, Probe> probes;

    Probe* probe(int id)
    {
        // std::map keeps each Probe at a fixed address while more ids are added, so the pointer
        // passed to the queue stays valid; calling again with an existing id keeps its action.
        Probe& p = probes[id];
        p.id = id;
        p.log = &log;
        return &p;
    }
    // Returns the handle add_Timer gives, or nullptr when the queue refuses the timer.
    void* add(int id, unsigned int ms, int type) { return queue.add_Timer(ms, &record, probe(id), type); }
};

}  // namespace

TEST_F(TimerQueueTest, RefusesZeroIntervalAndNullCallback)
{
    // A zero interval and a null callback are both refused with nullptr and nothing is queued, so
    // doEvent reports -1, the empty-queue value.
    EXPECT_EQ(queue.add_Timer(0, &record, probe(1), PERIODIC_TIMER), nullptr);
    EXPECT_EQ(queue.add_Timer(100, nullptr, probe(1), ONE_SHOT_TIMER), nullptr);
    EXPECT_EQ(queue.doEvent(), -1);
}

TEST_F(TimerQueueTest, OneShotFiresOnceThenQueueIsEmpty)
{
    ASSERT_NE(add(1, 250, ONE_SHOT_TIMER), nullptr);
    // doEvent returns the milliseconds left to the next expiry: 250 at the start, 1 after 249 ms.
    EXPECT_EQ(queue.doEvent(), 250);
    FakeClock::advanceMs(249);
    EXPECT_EQ(queue.doEvent(), 1);
    FakeClock::advanceMs(1);
    // At 250 ms the timer fires; 0 is returned because the queue is empty after the firing, while
    // a later call with nothing queued gives -1.
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log, std::vector<int>{1});
    EXPECT_EQ(queue.doEvent(), -1);
}

TEST_F(TimerQueueTest, RemainingTimeIsTruncatedToWholeMilliseconds)
{
    add(1, 10, ONE_SHOT_TIMER);
    FakeClock::set(FakeClock::now() + ACE_Time_Value(0, 9500));
    // 9.5 ms of 10 have passed; the 0.5 ms left is truncated to 0, so 0 can also mean due within a
    // millisecond without having fired.
    EXPECT_EQ(queue.doEvent(), 0);  // 0.5 ms away: reported as 0, not fired
    EXPECT_TRUE(log.empty());
    FakeClock::set(FakeClock::now() + ACE_Time_Value(0, 500));
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(TimerQueueTest, HeldUpPeriodicTimerCatchesUpOncePerMissedPeriod)
{
    struct Case {
        int type;
        long heldMs;
        int fires;
        int nextInMs;
    };
    // Type 2 is not a one-shot, so it is re-armed like a periodic timer.
    const Case cases[] = {{PERIODIC_TIMER, 3500, 3, 500}, {PERIODIC_TIMER, 1000, 1, 1000},
                          {PERIODIC_TIMER, 999, 0, 1}, {2, 3500, 3, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heldMs);
        // Each case sets the clock to a fixed start, because the fixture's clock carries over from
        // the case before.
        FakeClock::set(ACE_Time_Value(1700000000, 0));
        CTimerEventQueue q;
        std::vector<int> fired;
        Probe p;
        p.log = &fired;
        q.add_Timer(1000, &record, &p, c.type);
        FakeClock::advanceMs(c.heldMs);
        EXPECT_EQ(q.doEvent(), c.nextInMs);
        EXPECT_EQ(static_cast<int>(fired.size()), c.fires);
    }
}

TEST_F(TimerQueueTest, PeriodicAndOneShotDueTogether)
{
    add(1, 1000, PERIODIC_TIMER);
    add(2, 1000, ONE_SHOT_TIMER);
    FakeClock::advanceMs(1000);
    // Both fire at 1000; the periodic one is re-armed at 2000, so 1000 is left, and the one-shot
    // never fires again.
    EXPECT_EQ(queue.doEvent(), 1000);
    EXPECT_EQ(count(log, 1), 1);
    EXPECT_EQ(count(log, 2), 1);
    FakeClock::advanceMs(1000);
    EXPECT_EQ(queue.doEvent(), 1000);
    EXPECT_EQ(count(log, 1), 2);
    EXPECT_EQ(count(log, 2), 1);
}

TEST_F(TimerQueueTest, DeletedTimerNeverFires)
{
    void* a = add(1, 100, PERIODIC_TIMER);
    add(2, 200, ONE_SHOT_TIMER);
    queue.del_Timer(a);
    FakeClock::advanceMs(1000);
    // The deleted periodic timer would have been due ten times; only timer 2 fires, and the then
    // empty queue gives 0.
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log, std::vector<int>{2});
}

TEST_F(TimerQueueTest, VoidAndUnknownHandlesAreIgnored)
{
    void* shot = add(1, 10, ONE_SHOT_TIMER);
    FakeClock::advanceMs(10);
    queue.doEvent();
    ASSERT_EQ(log, std::vector<int>{1});

    // New timers after the one-shot fired; the old handle must not reach any of them.
    add(2, 50, ONE_SHOT_TIMER);
    void* deleted = add(3, 50, PERIODIC_TIMER);
    queue.del_Timer(deleted);
    int notAHandle = 0;
    // The one-shot has already fired, so its handle is void; neither it, a second delete, a
    // pointer that was never a handle nor null may touch timer 2.
    queue.del_Timer(shot);
    queue.del_Timer(deleted);  // deleted twice
    queue.del_Timer(&notAHandle);
    queue.del_Timer(nullptr);
    FakeClock::advanceMs(50);
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(TimerQueueTest, CallbackDeletesItsOwnTimer)
{
    struct Case {
        int type;
    };
    for (Case c : {Case{PERIODIC_TIMER}, Case{ONE_SHOT_TIMER}}) {
        SCOPED_TRACE(c.type);
        log.clear();
        void* self = add(1, 100, c.type);
        // self is captured by reference and the action is set after add, so the callback deletes
        // the very timer that is running.
        probes[1].action = [&] { queue.del_Timer(self); };
        add(2, 300, ONE_SHOT_TIMER);
        // The callback deletes the timer on its first firing, so neither catch-up nor re-arming
        // happens and the queue is empty after timer 2.
        FakeClock::advanceMs(1000);  // the periodic one would catch up ten times otherwise
        EXPECT_EQ(queue.doEvent(), 0);
        EXPECT_EQ(log, (std::vector<int>{1, 2}));
        queue.del_Timer(self);  // void now
        // probes outlives the loop, so the action is cleared before the next case reuses id 1.
        probes[1].action = nullptr;
    }
}

TEST_F(TimerQueueTest, CallbackDeletesAnotherDueTimer)
{
    void* victim = nullptr;
    add(1, 100, ONE_SHOT_TIMER);
    // Timer 2 is due at 200 but is deleted by timer 1's callback at 100 in the same doEvent call,
    // before its own turn comes.
    probes[1].action = [&] { queue.del_Timer(victim); };
    victim = add(2, 200, PERIODIC_TIMER);
    FakeClock::advanceMs(500);
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log, std::vector<int>{1});
}

TEST_F(TimerQueueTest, CallbackAddsTimers)
{
    // The first callback adds enough timers to make the heap grow twice while it runs.
    add(1, 100, PERIODIC_TIMER);
    probes[1].action = [&] {
        // Cleared first so that later firings of the periodic timer add nothing more.
        probes[1].action = nullptr;
        for (int i = 0; i < 20; ++i)
            add(100 + i, 10, ONE_SHOT_TIMER);
    };
    FakeClock::advanceMs(100);
    EXPECT_EQ(queue.doEvent(), 10);  // the new timers are not yet due
    EXPECT_EQ(log, std::vector<int>{1});
    FakeClock::advanceMs(10);
    // The 20 timers fired at 110; the periodic timer's next expiry is 200, 90 ms away, and the log
    // holds 21 ids.
    EXPECT_EQ(queue.doEvent(), 90);  // the periodic one is next, at 200
    EXPECT_EQ(log.size(), 21u);
}

TEST_F(TimerQueueTest, TimerAddedByCallbackFiresInSameCallOnceItsTimeHasCome)
{
    add(1, 100, ONE_SHOT_TIMER);
    probes[1].action = [&] {
        add(2, 10, ONE_SHOT_TIMER);
        // Moving the clock inside the callback makes timer 2 due before doEvent returns, so the
        // same call fires it.
        FakeClock::advanceMs(10);  // the callback took 10 ms
    };
    FakeClock::advanceMs(100);
    EXPECT_EQ(queue.doEvent(), 0);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(CTimerEventQueue, DestroyingWithPendingTimersRunsNone)
{
    FakeClock clock;
    std::vector<int> fired;
    Probe p;
    p.log = &fired;
    {
        CTimerEventQueue q;
        q.add_Timer(10, &record, &p, PERIODIC_TIMER);
        q.add_Timer(10, &record, &p, ONE_SHOT_TIMER);
        FakeClock::advanceMs(100);
    }
    // Both timers were due when the queue was destroyed, yet no callback runs.
    EXPECT_TRUE(fired.empty());
}

TEST(CTimerEvent, DoEventNeedsIntervalAndCallback)
{
    FakeClock clock;
    std::vector<int> fired;
    Probe p;
    p.log = &fired;
    // CTimerEvent::doEvent returns 1 when it ran the callback and 0 when the interval is 0 or the
    // callback is null; the count of 1 shows only the first ran.
    EXPECT_EQ(CTimerEvent(5, &record, &p, ONE_SHOT_TIMER).doEvent(), 1);
    EXPECT_EQ(CTimerEvent(0, &record, &p, ONE_SHOT_TIMER).doEvent(), 0);
    EXPECT_EQ(CTimerEvent(5, nullptr, &p, ONE_SHOT_TIMER).doEvent(), 0);
    EXPECT_EQ(fired.size(), 1u);
    // The type is kept as given, even a value that is neither one-shot nor periodic.
    EXPECT_EQ(CTimerEvent(5, &record, &p, 7).getTimerType(), 7);
}

// A model of the queue: expiries in milliseconds from the start; firings are replayed in
// expiry order and compared with what the queue did in each doEvent call.
TEST(CTimerEventQueue, AgreesWithAModelUnderRandomAddsDeletesAndTimeSteps)
{
    struct ModelTimer {
        long expiry;
        unsigned int interval;
        bool oneShot;
    };
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        ACE_Time_Value start(1700000000, 0);
        FakeClock clock(start);
        long nowMs = 0;
        CTimerEventQueue queue;
        std::vector<int> log;
        std::map<int, Probe> probes;
        std::map<int, ModelTimer> model;
        // Deleted ids stay here, so later deletes also test void handles.
        std::map<int, void*> handles;  // every handle ever given out, live or void
        int nextId = 0;

        for (int step = 0; step < 400; ++step) {
            // Values 0 to 3 add, 4 and 5 delete, and the rest, including a delete with no handles,
            // move the clock.
            int op = static_cast<int>(rng() % 10);
            if (op < 4) {
                int id = nextId++;
                unsigned int ms = 1 + rng() % 3000;
                int type = static_cast<int>(rng() % 3);  // 2 counts as periodic
                Probe& p = probes[id];
                p.id = id;
                p.log = &log;
                void* h = queue.add_Timer(ms, &record, &p, type);
                ASSERT_NE(h, nullptr);
                handles[id] = h;
                // oneShot is true only for ONE_SHOT_TIMER, so type 2 is modelled as periodic.
                model[id] = {nowMs + static_cast<long>(ms), ms, type == ONE_SHOT_TIMER};
            } else if (op < 6 && !handles.empty()) {
                auto it = handles.begin();
                std::advance(it, rng() % handles.size());
                queue.del_Timer(it->second);  // may be void already: must be harmless
                model.erase(it->first);
            } else {
                // A step of 0 ms is possible; then nothing fires, and an empty model expects -1.
                long step_ms = static_cast<long>(rng() % 2500);
                nowMs += step_ms;
                FakeClock::advanceMs(step_ms);

                // Expected firings of this call, in expiry order (ties in any order).
                std::vector<std::pair<long, int>> due;
                bool fired = false;
                // Each missed period gives one firing: expiry 500, interval 200, now 1000 gives
                // 500, 700 and 900.
                for (auto& [id, t] : model)
                    for (long e = t.expiry; e <= nowMs; e += t.interval) {
                        due.push_back({e, id});
                        if (t.oneShot)
                            break;
                    }
                for (auto it = model.begin(); it != model.end();) {
                    ModelTimer& t = it->second;
                    if (t.expiry > nowMs) {
                        ++it;
                        continue;
                    }
                    fired = true;
                    if (t.oneShot) {
                        it = model.erase(it);
                        continue;
                    }
                    // Re-arms past now: 500 becomes 1100 in that example.
                    while (t.expiry <= nowMs)
                        t.expiry += t.interval;
                    ++it;
                }
                std::sort(due.begin(), due.end());
                // -1 when nothing is left and nothing fired, 0 when the last timers just fired,
                // otherwise the time to the earliest expiry.
                int expect = -1;
                if (!model.empty()) {
                    long earliest = model.begin()->second.expiry;
                    for (auto& [id, t] : model)
                        earliest = std::min(earliest, t.expiry);
                    expect = static_cast<int>(earliest - nowMs);
                } else if (fired) {
                    expect = 0;
                }

                log.clear();
                ASSERT_EQ(queue.doEvent(), expect) << "step " << step;
                ASSERT_EQ(log.size(), due.size()) << "step " << step;
                // Same firings, and each firing's expiry no earlier than the one before.
                std::map<int, std::vector<long>> expiriesById;
                // Groups the expected expiries by id, in ascending order, so each logged firing
                // consumes the next expiry of its id.
                for (auto& [e, id] : due)
                    expiriesById[id].push_back(e);
                std::map<int, size_t> used;
                long previous = -1;
                for (int id : log) {
                    auto& list = expiriesById[id];
                    ASSERT_LT(used[id], list.size()) << "timer " << id << " fired too often";
                    long e = list[used[id]++];
                    // Expiries must not decrease across the log; ties between ids may come in any
                    // order.
                    ASSERT_GE(e, previous) << "out of expiry order";
                    previous = e;
                }
            }
        }
    }
}
