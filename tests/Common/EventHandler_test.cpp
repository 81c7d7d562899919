// The descriptor loops over real loopback UDP sockets: which callbacks run, the lock around
// them, registrations changed from inside a dispatch, and the poll table's limits.
#include "EventHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A UDP socket bound to an ephemeral loopback port.
struct UdpSocket {
    int fd = -1;
    sockaddr_in addr{};

    UdpSocket()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~UdpSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void sendTo(const UdpSocket& to, const std::string& text) const
    {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof(to.addr));
    }
    // Reads one datagram without blocking; "" when none.
    std::string drain() const
    {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, n) : std::string();
    }
};

// A callback context: counts its calls, drains its socket and can run an action.
struct Watch {
    const UdpSocket* sock = nullptr;
    int reads = 0, writes = 0;
    std::string last;
    std::function<void()> action;
};

int onRead(CBiDirectionBuffer* buffer, void* ctx)
{
    EXPECT_EQ(buffer, nullptr);
    Watch* w = static_cast<Watch*>(ctx);
    ++w->reads;
    if (w->sock)
        w->last = w->sock->drain();
    if (w->action) {
        std::function<void()> act = w->action;  // the action may replace itself
        act();
    }
    return 0;
}

int onWrite(CBiDirectionBuffer*, void* ctx)
{
    Watch* w = static_cast<Watch*>(ctx);
    ++w->writes;
    if (w->action) {
        std::function<void()> act = w->action;  // the action may replace itself
        act();
    }
    return 0;
}

// Generous upper bound on a wait whose descriptor is already ready: 100000 ms gives 1 s.
const int kWaitUpTo1s = 100000;

// Exposes the registration list to check what the callbacks receive.
class InspectableSelect : public SelectEventHandler {
public:
    HandleAndItsDealer* head() const { return m_pHead; }
};

class SelectLoopTest : public ::testing::Test {
protected:
    ACE_Thread_Mutex lock;
    SelectEventHandler loop;
    UdpSocket sender;

    void watchRead(UdpSocket& s, Watch& w)
    {
        w.sock = &s;
        loop.add_handle(s.fd, &onRead, nullptr, &w, HANDLE_READ);
    }
    bool lockIsFree()
    {
        if (lock.tryacquire() != 0)
            return false;
        lock.release();
        return true;
    }
};

}  // namespace

TEST_F(SelectLoopTest, OnlyReadyDescriptorsAreDispatched)
{
    UdpSocket udp, tap;
    Watch wUdp, wTap;
    watchRead(udp, wUdp);
    watchRead(tap, wTap);

    sender.sendTo(udp, "to udp");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(wUdp.reads, 1);
    EXPECT_EQ(wUdp.last, "to udp");
    EXPECT_EQ(wTap.reads, 0);

    sender.sendTo(tap, "to tap");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(wUdp.reads, 1);
    EXPECT_EQ(wTap.reads, 1);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(SelectLoopTest, NothingReadyDispatchesNothing)
{
    loop.process_event(lock, 0);  // no registrations at all
    EXPECT_TRUE(lockIsFree());

    UdpSocket idle;
    Watch w;
    watchRead(idle, w);
    loop.process_event(lock, 0);
    loop.process_event(lock, 100);  // 1 ms
    EXPECT_EQ(w.reads, 0);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(SelectLoopTest, WaitLastsTenMicrosecondsPerUnitOfItsArgument)
{
    // The caller passes the milliseconds to its next timer and the loop wakes a hundred
    // times earlier. The bounds are loose (a loaded machine oversleeps) but far apart
    // enough that a wait of the argument in milliseconds, or in microseconds, falls outside.
    struct Case {
        int arg;
        long minMs;
        long maxMs;
    };
    const Case cases[] = {
        {0, 0, 500},         // at once
        {2000, 15, 1000},    // 20 ms, not 2 s
        {30000, 250, 2500},  // 300 ms, not 30 ms and not 30 s
    };
    UdpSocket idle;
    Watch w;
    watchRead(idle, w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(loop.process_event(lock, c.arg), 0);
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.maxMs);
    }
    EXPECT_EQ(w.reads, 0);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(SelectLoopTest, WriteInterestDispatchesTheWriteCallback)
{
    UdpSocket s;
    Watch w;
    loop.add_handle(s.fd, &onRead, &onWrite, &w, HANDLE_WRITE);
    loop.process_event(lock, kWaitUpTo1s);  // an idle UDP socket is writable
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.reads, 0);  // no read interest: the read callback was not kept
}

TEST_F(SelectLoopTest, RegistrationWithoutInterestIsInert)
{
    UdpSocket s;
    Watch w;
    loop.add_handle(s.fd, &onRead, &onWrite, &w, 0);
    sender.sendTo(s, "x");
    loop.process_event(lock, 100);
    EXPECT_EQ(w.reads + w.writes, 0);
}

TEST_F(SelectLoopTest, UnknownDescriptorRemovalChangesNothing)
{
    UdpSocket s;
    Watch w;
    watchRead(s, w);
    loop.del_handle(-1);
    loop.del_handle(s.fd + 100);
    sender.sendTo(s, "still here");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(w.reads, 1);
}

TEST_F(SelectLoopTest, SameDescriptorTwiceRemovedOnceIsNoLongerWaitedOn)
{
    UdpSocket s;
    Watch first, second;
    watchRead(s, first);
    watchRead(s, second);
    loop.del_handle(s.fd);
    sender.sendTo(s, "x");
    loop.process_event(lock, 100);
    EXPECT_EQ(first.reads + second.reads, 0);
}

TEST(SelectEventHandler, NullContextIsReplacedByTheRegistration)
{
    ACE_Thread_Mutex lock;
    InspectableSelect loop;
    UdpSocket s, sender;
    static void* received = nullptr;
    loop.add_handle(s.fd, [](CBiDirectionBuffer*, void* ctx) { received = ctx; return 0; }, nullptr, nullptr,
                    HANDLE_READ);
    sender.sendTo(s, "x");
    loop.process_event(lock, kWaitUpTo1s);
    ASSERT_NE(loop.head(), nullptr);
    EXPECT_EQ(received, loop.head());
    EXPECT_EQ(loop.head()->m_pContext, loop.head());
}

TEST_F(SelectLoopTest, CallbacksRunWithTheLockHeld)
{
    UdpSocket s;
    Watch w;
    watchRead(s, w);
    int otherThreadGotLock = -2;
    w.action = [&] {
        std::thread t([&] {
            otherThreadGotLock = lock.tryacquire();
            if (otherThreadGotLock == 0)
                lock.release();
        });
        t.join();
    };
    sender.sendTo(s, "x");
    loop.process_event(lock, kWaitUpTo1s);
    ASSERT_EQ(w.reads, 1);
    EXPECT_EQ(otherThreadGotLock, -1);
}

TEST_F(SelectLoopTest, AnotherThreadTakesTheLockWhileTheLoopWaits)
{
    UdpSocket s;
    Watch w;
    watchRead(s, w);
    std::atomic<bool> mainStillHolds{false};
    bool callbackSawMainHolding = false;
    w.action = [&] { callbackSawMainHolding = mainStillHolds.load(); };

    std::atomic<bool> started{false};
    std::thread loopThread([&] {
        started = true;
        loop.process_event(lock, 500000);  // waits up to 5 s unless the socket turns readable
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it enter the wait

    // The lock must be free during the wait, well before the wait's 5 s are over.
    bool got = false;
    for (int i = 0; i < 200 && !got; ++i) {
        got = lock.tryacquire() == 0;
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got);
    mainStillHolds = true;
    sender.sendTo(s, "wake");
    // Give the woken loop time to (wrongly) run the callback without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.reads, 0);
    mainStillHolds = false;
    lock.release();
    loopThread.join();
    EXPECT_EQ(w.reads, 1);
    EXPECT_FALSE(callbackSawMainHolding);
}

TEST_F(SelectLoopTest, CallbackMayRemoveRegistrationsDuringDispatch)
{
    struct Case {
        const char* name;
        int remover;  // which of the three removes
        int removed;  // which one it removes
        int expectReads[3];
    };
    const Case cases[] = {
        {"own registration", 1, 1, {1, 1, 1}},
        {"a later one", 0, 2, {1, 1, 0}},
        {"an earlier one", 2, 0, {1, 1, 1}},
        {"the next one", 0, 1, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ACE_Thread_Mutex lk;
        SelectEventHandler loop;
        UdpSocket socks[3];
        Watch w[3];
        for (int i = 0; i < 3; ++i) {
            w[i].sock = &socks[i];
            loop.add_handle(socks[i].fd, &onRead, &onWrite, &w[i], HANDLE_READ | HANDLE_WRITE);
        }
        int removedFd = socks[c.removed].fd;
        w[c.remover].action = [&loop, &w, &c, removedFd] {
            loop.del_handle(removedFd);
            w[c.remover].action = nullptr;
        };
        for (UdpSocket& s : socks)
            sender.sendTo(s, "x");
        // Wait until all three are readable, so one dispatch sees them all.
        for (UdpSocket& s : socks) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(s.fd, &rd);
            timeval tv{1, 0};
            select(s.fd + 1, &rd, nullptr, nullptr, &tv);
        }
        loop.process_event(lk, kWaitUpTo1s);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(w[i].reads, c.expectReads[i]) << i;
        // A registration removed by its own read callback gets no write callback.
        if (c.remover == c.removed) {
            EXPECT_EQ(w[c.removed].writes, 0);
        }

        // The removed descriptor is no longer waited on; the others still are.
        for (int i = 0; i < 3; ++i)
            w[i].reads = 0;
        for (UdpSocket& s : socks)
            sender.sendTo(s, "y");
        loop.process_event(lk, kWaitUpTo1s);
        EXPECT_EQ(w[c.removed].reads, 0);
    }
}

TEST_F(SelectLoopTest, CallbackMayReRegisterAndClearAll)
{
    UdpSocket a, b;
    Watch wa, wb;
    watchRead(a, wa);
    watchRead(b, wb);
    // As when a new login replaces the device: remove the other registration and add it again.
    wa.action = [&] {
        wa.action = nullptr;
        loop.del_handle(b.fd);
        loop.add_handle(b.fd, &onRead, nullptr, &wb, HANDLE_READ);
    };
    sender.sendTo(a, "x");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(wa.reads, 1);
    sender.sendTo(b, "y");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(wb.reads, 1);  // the new registration's bit survived the old one's removal

    wa.reads = wb.reads = 0;
    wb.action = [&] { loop.clr_handle(); };
    sender.sendTo(a, "x");
    sender.sendTo(b, "y");
    loop.process_event(lock, kWaitUpTo1s);
    EXPECT_EQ(wb.reads, 1);
    wa.reads = wb.reads = 0;
    sender.sendTo(a, "x");
    sender.sendTo(b, "y");
    loop.process_event(lock, 100);
    EXPECT_EQ(wa.reads + wb.reads, 0);
}

TEST_F(SelectLoopTest, FailedWaitIsReportedAndTheLockStillCycles)
{
    testing::internal::CaptureStdout();  // first: it opens a file, which could reuse the fd
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    Watch w;
    loop.add_handle(fd, &onRead, nullptr, &w, HANDLE_READ);
    close(fd);  // select now fails with a bad descriptor
    EXPECT_EQ(loop.process_event(lock, 100), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "select error\n");
    EXPECT_EQ(w.reads, 0);
    EXPECT_TRUE(lockIsFree());
    loop.del_handle(fd);
}

TEST(EventHandler, DestructionMessages)
{
    testing::internal::CaptureStdout();
    {
        SelectEventHandler loop;
        UdpSocket s;
        loop.add_handle(s.fd, &onRead, nullptr, nullptr, HANDLE_READ);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "In destruction of EventHandler\nOut destruction of EventHandler\n");
}

TEST(PollEventHandler, DispatchesReadyDescriptorsInTableOrder)
{
    ACE_Thread_Mutex lock;
    PollEventHandler loop;
    UdpSocket sender, socks[3];
    Watch w[3];
    for (int i = 0; i < 3; ++i) {
        w[i].sock = &socks[i];
        loop.add_handle(socks[i].fd, &onRead, nullptr, &w[i], HANDLE_READ);
    }
    loop.del_handle(socks[1].fd);  // the third slot moves up
    for (UdpSocket& s : socks)
        sender.sendTo(s, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing::internal::CaptureStdout();
    loop.process_event(lock, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "poll\n");
    EXPECT_EQ(w[0].reads, 1);
    EXPECT_EQ(w[1].reads, 0);
    EXPECT_EQ(w[2].reads, 1);
}

TEST(PollEventHandler, CallbackRemovingSlotsDuringDispatch)
{
    ACE_Thread_Mutex lock;
    PollEventHandler loop;
    UdpSocket sender, socks[3];
    Watch w[3];
    for (int i = 0; i < 3; ++i) {
        w[i].sock = &socks[i];
        loop.add_handle(socks[i].fd, &onRead, nullptr, &w[i], HANDLE_READ);
    }
    w[0].action = [&] {
        loop.del_handle(socks[0].fd);  // its own
        loop.del_handle(socks[1].fd);  // the next one
    };
    for (UdpSocket& s : socks)
        sender.sendTo(s, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing::internal::CaptureStdout();
    loop.process_event(lock, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w[0].reads, 1);
    EXPECT_EQ(w[1].reads, 0);
    EXPECT_EQ(w[2].reads, 1);  // not skipped by the table moving under the walk
}

TEST(PollEventHandler, RefusesDescriptorZeroAndATwentyFirst)
{
    PollEventHandler loop;
    std::vector<std::unique_ptr<UdpSocket>> socks;
    EXPECT_EQ(loop.add_handle(0, &onRead, nullptr, nullptr, HANDLE_READ), 0);  // takes no slot
    for (int i = 0; i < PollEventHandler::MAX_POLL_FDS; ++i) {
        socks.emplace_back(new UdpSocket);
        EXPECT_EQ(loop.add_handle(socks.back()->fd, &onRead, nullptr, nullptr, HANDLE_READ), 0) << i;
    }
    UdpSocket extra;
    testing::internal::CaptureStdout();
    EXPECT_EQ(loop.add_handle(extra.fd, &onRead, nullptr, nullptr, HANDLE_READ), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "There is no room in fdSet array\n");
    // A freed slot can be taken again.
    loop.del_handle(socks[5]->fd);
    EXPECT_EQ(loop.add_handle(extra.fd, &onRead, nullptr, nullptr, HANDLE_READ), 0);
    testing::internal::CaptureStdout();
    loop.clr_handle();
    testing::internal::GetCapturedStdout();
}
