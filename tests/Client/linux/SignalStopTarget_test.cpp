// The client that stop signals reach: handlers find it only between set and clear, a stop
// that comes before set reaches the client when it is set, and a handler that holds it (on
// another thread) keeps the console thread from deleting it.
#include "SignalStopTarget.h"

#include "CBiDirectionString.h"
#include "CIPAndNetmask.h"
#include "CStunBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// A client base that is never run: only its stop flag matters here.
class IdleClient : public CStunBase {
public:
    IdleClient() : CStunBase(nullptr) {}
    const CIPAndNetmask& getVirtualIPAndNetmask() const override { return m_vip; }
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr&) override { packet->delete_self(); }

private:
    CIPAndNetmask m_vip{"0.0.0.0", "0.0.0.0"};
};

TEST(SignalStopTarget, HandlersFindTheClientOnlyBetweenSetAndClear)
{
    SignalStopTarget target;
    std::unique_ptr<CStunBase> client(new IdleClient());
    {
        SignalStopTarget::Use before(target);
        EXPECT_EQ(before.client(), nullptr);
    }
    target.set(client.get());
    {
        SignalStopTarget::Use during(target);
        ASSERT_EQ(during.client(), client.get());
        during.client()->stop();
    }
    EXPECT_TRUE(client->isStopped());
    target.clear();
    SignalStopTarget::Use after(target);
    EXPECT_EQ(after.client(), nullptr);
}

// A stop signal while the console thread builds the client finds no client yet: the stop
// is kept and reaches the client when it is set, so its loop never starts. forgetStop()
// drops a stop meant for an earlier client.
TEST(SignalStopTarget, AStopBeforeTheClientIsSetStopsItWhenSet)
{
    SignalStopTarget target;
    std::unique_ptr<CStunBase> early(new IdleClient());
    target.requestStop();
    EXPECT_TRUE(target.stopRequested());
    target.set(early.get());
    EXPECT_TRUE(early->isStopped());
    target.clear();

    target.forgetStop();
    EXPECT_FALSE(target.stopRequested());
    std::unique_ptr<CStunBase> next(new IdleClient());
    target.set(next.get());
    EXPECT_FALSE(next->isStopped());
    target.requestStop();
    EXPECT_TRUE(next->isStopped());
    target.clear();
}

// Spins for about n short steps: a delay far below a scheduler tick.
void spin(int n)
{
    for (volatile int i = 0; i < n; i = i + 1) {
    }
}

// A stop on another thread at about the moment the client is set, each side delayed a
// little more or less each round so that both orders and their overlap occur: either the
// handler finds the client or set() finds the stop, never neither.
TEST(SignalStopTarget, AStopThatRacesSetIsNeverLost)
{
    int lost = 0;
    for (int i = 0; i < 2000; ++i) {
        SignalStopTarget target;
        std::unique_ptr<CStunBase> client(new IdleClient());
        std::atomic<int> ready(0);
        std::thread handler([&] {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            spin(i % 97 * 4);
            target.requestStop();
        });
        ready.fetch_add(1);
        while (ready.load() < 2)
            std::this_thread::yield();
        spin(i * 7 % 89 * 4);
        target.set(client.get());
        handler.join();
        lost += client->isStopped() ? 0 : 1;
        target.clear();
    }
    EXPECT_EQ(lost, 0);
}

// A handler on another thread has found the client when the console thread's loop ends: the
// console thread must not get past clear() (and delete the client) before the handler's
// stop is done.
TEST(SignalStopTarget, AHandlerThatHoldsTheClientHoldsOffItsDeletion)
{
    SignalStopTarget target;
    CStunBase* client = new IdleClient();
    target.set(client);
    std::atomic<bool> deleted(false);
    std::thread console;
    {
        SignalStopTarget::Use handler(target);
        ASSERT_EQ(handler.client(), client);
        console = std::thread([&] {
            target.clear();
            delete client;
            deleted.store(true);
        });
        // Long enough for the console thread to run through clear() if it did not wait.
        for (int i = 0; i < 20 && !deleted.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(deleted.load()) << "the client was deleted under a handler";
        if (!deleted.load()) {
            handler.client()->stop();
            EXPECT_TRUE(handler.client()->isStopped());
        }
    }
    console.join();
    EXPECT_TRUE(deleted.load());
}

}  // namespace
