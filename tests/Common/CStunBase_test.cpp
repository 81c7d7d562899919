// The client base: its loop (passes, stop from another thread, otherActions, the lock held
// around callbacks), the group map and the ageing of members' life values.
#include "CConfigFile.h"
#include "CIPAndNetmask.h"
#include "CStunBase.h"
#include "CTimerEvent.h"
#include "EventHandler.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings with chosen life-value rules and nothing read from a file.
class TestSettings : public CConfigFile {
public:
    TestSettings(int checkIntervalMs, int maxLife) : CConfigFile("")
    {
        m_lifeValueCheckInterval = checkIntervalMs;
        m_maxLifeValue = maxLife;
    }
};

// An event loop without descriptors whose wait passes on the test clock: each call moves the
// clock on by the time a real wait would take (t x 10 microseconds, at least 10), so loop
// passes, which last until the clock has moved 100 ms, end without real waiting.
class FakeWaitEventHandler : public EventHandler {
public:
    int add_handle(int, HandleDealer, HandleDealer, void*, int) override { return 0; }
    int del_handle(int) override { return 0; }
    int clr_handle() override { return 0; }
    int process_event(ACE_Thread_Mutex& lock, int ms) override
    {
        lockFreeDuringWait = lockFreeDuringWait && lock.tryacquire() == 0;
        if (lockFreeDuringWait)
            lock.release();
        long us = ms > 0 ? static_cast<long>(ms) * 10 : 10;
        FakeClock::set(FakeClock::now() + ACE_Time_Value(0, us));
        ++waits;
        asked.push_back(ms);
        return 0;
    }
    bool lockFreeDuringWait = true;
    long waits = 0;
    std::vector<int> asked;  // the wait argument of every call
};

class TestBase : public CStunBase {
public:
    explicit TestBase(CConfigFile* settings = new TestSettings(10000, 31536000)) : CStunBase(settings) {}

    const CIPAndNetmask& getVirtualIPAndNetmask() const override { return m_vip; }
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr&) override { packet->delete_self(); }

    int otherActions() override
    {
        lockHeldInOtherActions = m_mutex.tryacquire() != 0;
        if (!lockHeldInOtherActions)
            m_mutex.release();
        int n = ++passes;
        {
            std::lock_guard<std::mutex> g(passLock);
            passSeen.notify_all();
        }
        if (untilFakeTime != ACE_Time_Value::zero && !(FakeClock::now() < untilFakeTime))
            return -1;
        return stopAfter != 0 && n >= stopAfter ? -1 : 0;
    }

    void withEventLoop() { m_pEventHandler = new SelectEventHandler(); }
    FakeWaitEventHandler* withFakeWaits()
    {
        FakeWaitEventHandler* h = new FakeWaitEventHandler();
        m_pEventHandler = h;
        return h;
    }
    CTimerEventQueue* timers() { return m_pTimerQueue; }
    GroupMap& groups() { return m_groupMap; }
    ACE_Thread_Mutex& lock() { return m_mutex; }

    // Adds a member to a group (made when missing).
    StunNode* addMember(const char* group, const char* user, const char* ip, int life,
                        const char* extIP = "198.51.100.7", unsigned short port = 4000)
    {
        create_group(group);
        return m_groupMap.find(group)->second.AddUsr(
            new StunNode(user, ip, extIP, port, nullptr, nullptr, life, 0, nullptr, nullptr));
    }

    std::atomic<int> passes{0};
    int stopAfter = 0;
    ACE_Time_Value untilFakeTime = ACE_Time_Value::zero;
    bool lockHeldInOtherActions = false;
    std::mutex passLock;
    std::condition_variable passSeen;

private:
    CIPAndNetmask m_vip{"0.0.0.0", "0.0.0.0"};
};

bool tryLockFails(ACE_Thread_Mutex& m)
{
    if (m.tryacquire() == 0) {
        m.release();
        return false;
    }
    return true;
}

// Runs base.run() on a thread and waits for it at most `limit`; true when it returned.
bool runReturnsWithin(TestBase& base, std::chrono::seconds limit)
{
    auto done = std::async(std::launch::async, [&] { base.run(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        base.stop();
        done.wait();
        return false;
    }
    return true;
}

// Bob, a member of g1, has lifeAfter left, or (kRemoved) was kicked out with its line in out.
const int kRemoved = -1000;
void expectBobsLife(TestBase& base, const std::string& out, int lifeAfter)
{
    StunNode* bob = base.getStunNode("g1", "bob");
    if (lifeAfter == kRemoved) {
        EXPECT_EQ(bob, nullptr);
        EXPECT_NE(out.find("KickOut [g1 : bob]\n"), std::string::npos);
    } else {
        ASSERT_NE(bob, nullptr);
        EXPECT_EQ(bob->lifeValue, lifeAfter);
    }
}

}  // namespace

TEST(CStunBase, MessageIdsCountInLowerCaseHex)
{
    TestBase base;
    EXPECT_EQ(base.getMsgID(), "0");
    EXPECT_EQ(base.getMsgID(), "1");
    EXPECT_EQ(base.getMsgID(), "2");
    for (int i = 3; i < 10; ++i)
        base.getMsgID();
    EXPECT_EQ(base.getMsgID(), "a");
}

TEST(CStunBase, OtherActionsNonZeroStopsAfterThatPass)
{
    for (bool eventLoop : {false, true}) {
        SCOPED_TRACE(eventLoop);
        TestBase base;
        if (eventLoop)
            base.withEventLoop();
        base.stopAfter = 3;
        ASSERT_TRUE(runReturnsWithin(base, std::chrono::seconds(10)));
        EXPECT_EQ(base.passes.load(), 3);
        EXPECT_TRUE(base.isStopped());
        EXPECT_TRUE(base.lockHeldInOtherActions) << "otherActions runs under the client lock";
    }
}

TEST(CStunBase, StopFromAnotherThreadEndsRun)
{
    TestBase base;
    base.withEventLoop();
    auto done = std::async(std::launch::async, [&] { base.run(); });
    {
        std::unique_lock<std::mutex> g(base.passLock);
        ASSERT_TRUE(base.passSeen.wait_for(g, std::chrono::seconds(10), [&] { return base.passes > 0; }));
    }
    int before = base.passes;
    base.stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The pass that saw the flag still ends with otherActions; no further pass starts.
    EXPECT_LE(base.passes.load(), before + 1);
}

namespace {
struct StopInTimer {
    TestBase* base;
    bool lockHeld;
};
void stopFromTimer(void* arg)
{
    StopInTimer* s = static_cast<StopInTimer*>(arg);
    s->lockHeld = tryLockFails(s->base->lock());
    s->base->stop();
}
}  // namespace

TEST(CStunBase, StopInsideAPassStillEndsThatPassWithOtherActions)
{
    FakeClock clock;
    TestBase base;
    FakeWaitEventHandler* loop = base.withFakeWaits();
    StopInTimer s{&base, false};
    base.timers()->add_Timer(50, stopFromTimer, &s, ONE_SHOT_TIMER);
    ASSERT_TRUE(runReturnsWithin(base, std::chrono::seconds(10)));
    EXPECT_EQ(base.passes.load(), 1);
    EXPECT_TRUE(s.lockHeld) << "timer callbacks run under the client lock";
    EXPECT_TRUE(loop->lockFreeDuringWait) << "the lock is never held while waiting";
}

namespace {
struct FiredAt {
    FakeWaitEventHandler* loop;
    size_t waits;  // waits asked for before the timer fired
};
void noteWaitsSoFar(void* arg)
{
    FiredAt* f = static_cast<FiredAt*>(arg);
    f->waits = f->loop->asked.size();
}
}  // namespace

TEST(CStunBase, EachWaitIsTheTimeToTheNextTimer)
{
    FakeClock clock;
    // No timer at all: every wait is asked for 100 (1 ms), so a pass makes 100 of them.
    TestBase idle(new TestSettings(0, 100));
    FakeWaitEventHandler* loop = idle.withFakeWaits();
    idle.run_event_once();
    EXPECT_EQ(loop->waits, 100);
    EXPECT_EQ(std::count(loop->asked.begin(), loop->asked.end(), 100), 100);

    // With the 10 s life check pending, the first wait is asked for the 10000 ms to it.
    TestBase checked(new TestSettings(10000, 100));
    loop = checked.withFakeWaits();
    checked.run_event_once();
    ASSERT_FALSE(loop->asked.empty());
    EXPECT_EQ(loop->asked.front(), 10000);
    EXPECT_EQ(checked.passes.load(), 1);

    // A timer that has just fired leaves the queue empty: the next wait is 0, not an idle one.
    TestBase due(new TestSettings(0, 100));
    loop = due.withFakeWaits();
    FiredAt fired{loop, 0};
    due.timers()->add_Timer(1, noteWaitsSoFar, &fired, ONE_SHOT_TIMER);
    due.run_event_once();
    ASSERT_GT(loop->asked.size(), fired.waits);
    EXPECT_EQ(loop->asked[fired.waits], 0);
    EXPECT_EQ(loop->asked.back(), 100);
}

TEST(CStunBase, WithoutSettingsAPassOnlyIdles)
{
    TestBase base(nullptr);
    base.withEventLoop();
    base.run_event_once();
    EXPECT_EQ(base.passes.load(), 0);
    EXPECT_EQ(base.timers()->doEvent(), -1) << "no life-value check without settings";
}

namespace {
// What the calling thread has done so far: processor time used and times it gave up the
// processor of its own accord (a sleep or a wait).
struct ThreadUse {
    long cpuMs;
    long yields;
};
ThreadUse threadUse()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {static_cast<long>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                static_cast<long>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000,
            u.ru_nvcsw};
}
}  // namespace

// A pass that has nothing to wait on sleeps instead: whatever the real clock does, the loop
// then makes a few passes, gives up the processor a few times and uses next to none of it,
// where a loop that does not sleep makes a pass (and, with a sleep of 0, a yield) every few
// dozen microseconds or spins on the processor.
TEST(CStunBase, PassWithNothingToWaitOnSleeps)
{
    struct Row {
        const char* name;
        bool settings;
    } rows[] = {
        {"without settings", false},
        {"without an event loop", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TestBase base(r.settings ? new TestSettings(0, 100) : nullptr);
        ThreadUse used = {-1, -1};
        std::thread loop([&] {
            const ThreadUse before = threadUse();
            base.run();
            const ThreadUse after = threadUse();
            used = {after.cpuMs - before.cpuMs, after.yields - before.yields};
        });
        // Long enough for a few passes of 100 or 300 ms; nothing below depends on its length.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        base.stop();
        loop.join();
        EXPECT_LT(used.yields, 20) << "times the loop gave up the processor";
        EXPECT_LT(used.cpuMs, 30) << "milliseconds of processor time";
        if (r.settings) {
            EXPECT_LT(base.passes.load(), 20);
        }
    }
}

TEST(CStunBase, LifeValueCheckIntervalOfZeroArmsNothing)
{
    TestBase base(new TestSettings(0, 100));
    EXPECT_EQ(base.timers()->doEvent(), -1);
}

TEST(CStunBase, LifeValuesAgeAndMembersAreKickedOutAtZero)
{
    struct Case {
        int intervalMs;
        int life;
        int checks;
        int lifeAfter;  // or kRemoved
    } cases[] = {
        {10000, 25, 3, -5},     // 25, 15, 5, -5
        {10000, 25, 4, kRemoved},  // the fourth check finds it below 1
        {999, 25, 10, 25},      // under a second per check: never ages
        {999, 0, 1, kRemoved},     // but a member already at 0 goes
        {2500, 3, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.intervalMs << "/" << c.life << "/" << c.checks);
        TestBase base(new TestSettings(c.intervalMs, 31536000));
        base.addMember("g1", "bob", "10.1.0.5", c.life);
        base.addMember("g1", "carol", "10.1.0.6", 1000);
        testing::internal::CaptureStdout();
        for (int i = 0; i < c.checks; ++i)
            CStunBase::updateUserLifeValue(&base);
        std::string out = testing::internal::GetCapturedStdout();
        expectBobsLife(base, out, c.lifeAfter);
        EXPECT_NE(base.getStunNode("g1", "carol"), nullptr);
    }
    CStunBase::updateUserLifeValue(nullptr);
}

TEST(CStunBase, TheLoopAgesMembersEveryIntervalAndKicksThemOut)
{
    struct Case {
        int seconds;     // of test time
        int lifeAfter;   // or kRemoved
    } cases[] = {{9, 25}, {11, 15}, {31, -5}, {41, kRemoved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        FakeClock clock;
        TestBase base(new TestSettings(10000, 31536000));
        base.withFakeWaits();
        base.addMember("g1", "bob", "10.1.0.5", 25);
        base.untilFakeTime = clock.now() + ACE_Time_Value(c.seconds, 0);
        testing::internal::CaptureStdout();
        bool returned = runReturnsWithin(base, std::chrono::seconds(30));
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(returned);
        expectBobsLife(base, out, c.lifeAfter);
    }
}

TEST(CStunBase, GroupsAndMembersByNameAndAddress)
{
    TestBase base;
    base.create_group(nullptr);
    EXPECT_TRUE(base.groups().empty());
    base.create_group("g1");
    base.create_group("g1");
    EXPECT_EQ(base.ExistGroup("g1"), 1);
    EXPECT_EQ(base.ExistGroup("g2"), 0);
    EXPECT_EQ(base.ExistGroup(nullptr), 0);

    StunNode* bob = base.addMember("g1", "bob", "10.1.0.5", 25);
    StunNode* node = nullptr;
    CStunNodeMap* table = nullptr;
    EXPECT_EQ(base.checkUserExist("g1", "bob", &node, &table), 1);
    EXPECT_EQ(node, bob);
    EXPECT_EQ(table, &base.groups().find("g1")->second);
    table = nullptr;
    EXPECT_EQ(base.checkUserExist("g1", "eve", nullptr, &table), 0);
    EXPECT_NE(table, nullptr) << "a known group's table is given even without the user";
    EXPECT_EQ(base.checkUserExist("g2", "bob", nullptr, nullptr), 0);
    EXPECT_EQ(base.checkUserExist(nullptr, "bob", nullptr, nullptr), 0);
    std::string g = "g1", u = "bob";
    EXPECT_EQ(base.checkUserExist(g, u, nullptr, nullptr), 1);
    EXPECT_EQ(base.getStunNode("g1", "bob"), bob);

    EXPECT_EQ(base.getStunNodeByIP("g1", "10.1.0.5"), bob);
    EXPECT_EQ(base.getStunNodeByIP("g1", "10.1.0.9"), nullptr);
    EXPECT_EQ(base.checkUserIPExist("g1", "10.1.0.5", nullptr), 0);
    EXPECT_STREQ(base.getUserNameFromIntIP("g1", "10.1.0.5", &node), "bob");
    EXPECT_EQ(base.getUserNameFromIntIP("g1", "", nullptr), nullptr);
    EXPECT_EQ(base.getUserNameFromIntIP(nullptr, "10.1.0.5", nullptr), nullptr);

    base.delete_group("g1");
    EXPECT_EQ(base.ExistGroup("g1"), 0);
    base.delete_group(nullptr);
}

TEST(CStunBase, KickOutAndReplenishByNameAndByEndpoint)
{
    TestBase base(new TestSettings(10000, 500));
    base.addMember("g1", "bob", "10.1.0.5", 25, "198.51.100.7", 4000);
    base.addMember("g1", "carol", "10.1.0.6", 25, "198.51.100.7", 4001);
    base.addMember("g2", "dave", "10.2.0.5", 25, "198.51.100.7", 4000);
    base.addMember("g2", "erin", "10.2.0.6", 25, "198.51.100.8", 4000);

    base.ReplenishLifeValue("g1", "carol");
    EXPECT_EQ(base.getStunNode("g1", "carol")->lifeValue, 500);
    base.ReplenishLifeValue("198.51.100.8", 4000);
    EXPECT_EQ(base.getStunNode("g2", "erin")->lifeValue, 500);
    base.ReplenishLifeValue("198.51.100.7", 4000);  // the first in map order only
    EXPECT_EQ(base.getStunNode("g1", "bob")->lifeValue, 500);
    EXPECT_EQ(base.getStunNode("g2", "dave")->lifeValue, 25);
    base.ReplenishLifeValue(nullptr, "bob");
    base.ReplenishLifeValue("", 4000);

    testing::internal::CaptureStdout();
    base.kickOut("g1", "nobody");
    base.kickOut("g9", "bob");
    base.kickOut(nullptr, "bob");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "KickOut [g1 : nobody]\nKickOut [g9 : bob]\n");
    EXPECT_EQ(base.groups().find("g1")->second.size(), 2u);

    testing::internal::CaptureStdout();
    base.kickOut("198.51.100.7", static_cast<unsigned short>(4000));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Kick out bob!\n"), std::string::npos);
    EXPECT_NE(out.find("Kick out dave!\n"), std::string::npos);
    EXPECT_EQ(base.getStunNode("g1", "bob"), nullptr);
    EXPECT_EQ(base.getStunNode("g2", "dave"), nullptr);
    EXPECT_NE(base.getStunNode("g1", "carol"), nullptr);
    EXPECT_NE(base.getStunNode("g2", "erin"), nullptr);

    testing::internal::CaptureStdout();
    base.kickOut("g1", "carol");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KickOut [g1 : carol]\n");
    EXPECT_EQ(base.getStunNode("g1", "carol"), nullptr);
}

TEST(CStunBase, SendFailureIsReportedWithThePeer)
{
    TestBase base;
    ACE_INET_Addr peer(static_cast<unsigned short>(4000), "192.0.2.10", AF_INET);
    testing::internal::CaptureStdout();
    CStunBase::msg_tx_error_dealer(&base, peer);
    CStunBase::msg_tx_error_dealer(nullptr, peer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Message send to 192.0.2.10:4000 failed\n");
}
