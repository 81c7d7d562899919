// Tests of reliable delivery: one message in flight per peer, release by acknowledgements, the
// adaptive time-out, 30 sends then one failure report, the backlog bound, the sequence wrap
// and the removal operations. Time is the test clock; the peer is a raw socket on loopback.
#include "FakeClock.h"
#include "MessageSockTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace socktest;

namespace {

// Collects what the failure callback receives during a test.
struct DealerLog {
    std::vector<std::string> peers;
    CMessageSock* sock = nullptr;
    bool resend = false;  // the dealer sends one more message to the failed peer
};

// The failure callback: it records the failed peer's backlog key. When resend is set, it queues a
// new reliable message to the same peer from inside the callback, which the test at 768 relies on.
void recordingDealer(void* arg, ACE_INET_Addr& peer)
{
    DealerLog* log = static_cast<DealerLog*>(arg);
    log->peers.push_back(CMessageSock::endpointKey(peer));
    if (log->resend && log->sock) {
        std::unique_ptr<CBiDirectionString> b(makeBody("AfterFailure;"));
        // Large enough for a dotted IPv4 address and its terminating zero.
        char ip[32];
        peer.get_host_addr(ip, sizeof(ip));
        log->sock->SendMessage(*b, 'R', ip, peer.get_port_number(), MAX_SEND_TIMES, nullptr);
    }
}

// dealer.sock can only be set after open, because the socket exists only from then on.
class ReliableTest : public SocketFixture {
protected:
    ReliableTest()
    {
        open(nullptr, &recordingDealer, &dealer);
        dealer.sock = sock.get();
    }

    // Returns the sequence number SendMessage gives the message, or -1 when the message is refused
    // (see FullBacklogRefusesWithAFailure).
    int sendR(const std::string& body, const RawPeer& to, const char* ip = "127.0.0.1")
    {
        std::unique_ptr<CBiDirectionString> b(makeBody(body));
        return sock->SendMessage(*b, 'R', ip, to.port, MAX_SEND_TIMES, nullptr);
    }

    // The sequence numbers of the datagrams the peer has received so far.
    static std::vector<int> seqsOf(const std::vector<std::string>& datagrams)
    {
        std::vector<int> seqs;
        for (const std::string& d : datagrams)
            seqs.push_back(CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size())));
        return seqs;
    }

    DealerLog dealer;
};

// Counts how often the socket calls Delivered and how often it destroys the argument, so the test
// can see both.
class CountingArg : public CHandlerArg {
public:
    CountingArg(int* delivered, int* deleted) : m_delivered(delivered), m_deleted(deleted) {}
    ~CountingArg() override { ++*m_deleted; }
    void Delivered() override { ++*m_delivered; }

private:
    int* m_delivered;
    int* m_deleted;
};

}  // namespace

TEST_F(ReliableTest, SecondMessageWaitsAndAnAcknowledgementReleasesTwo)
{
    int s1 = sendR("One;", peer);
    int s2 = sendR("Two;", peer);
    int s3 = sendR("Three;", peer);
    int s4 = sendR("Four;", peer);
    // At first only the front of the backlog goes out. All four messages stay queued.
    EXPECT_EQ(seqsOf(peer.drain()), std::vector<int>{s1});
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 4u);

    // Acknowledging the front removes it and sends the next two together, leaving three queued.
    peer.sendTo(port, ackFor(s1));
    ASSERT_EQ(pump(*sock), 1);
    EXPECT_EQ(seqsOf(peer.drain()), (std::vector<int>{s2, s3}));
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 3u);

    // The front is in flight: acknowledging the third releases nothing new.
    peer.sendTo(port, ackFor(s3));
    ASSERT_EQ(pump(*sock), 1);
    EXPECT_TRUE(peer.drain().empty());
    peer.sendTo(port, ackFor(s2));
    ASSERT_EQ(pump(*sock), 1);
    EXPECT_EQ(seqsOf(peer.drain()), std::vector<int>{s4});
}

TEST_F(ReliableTest, UnansweredMessageIsSentThirtyTimesThenReportedOnceAndTheBacklogDropped)
{
    int s1 = sendR("Lost;", peer);
    sendR("Behind;", peer);
    // Each pass moves the clock past the 500 ms time-out. Forty passes are more than the sends
    // allowed.
    for (int pass = 0; pass < 40; ++pass) {
        FakeClock::advanceMs(501);
        sock->ReTransmitReliableMsg();
    }
    std::vector<int> seqs = seqsOf(peer.drain());
    // Only the front goes out: 30 times in total, counting its first send. "Behind" is never sent,
    // because the whole backlog is dropped after the one report.
    EXPECT_EQ(seqs, std::vector<int>(30, s1));
    EXPECT_EQ(dealer.peers, std::vector<std::string>{peer.key()});
    EXPECT_EQ(sock->CheckBacklogMessageMap(peer.key().c_str()), 0);
}

TEST_F(ReliableTest, ResendWaitsUntilTheTimeOutHasPassed)
{
    int s1 = sendR("Wait;", peer);
    peer.drain();
    // At exactly 500 ms nothing is resent; a resend needs more than 500 ms to have passed.
    FakeClock::advanceMs(500);
    sock->ReTransmitReliableMsg();
    EXPECT_TRUE(peer.drain().empty());
    FakeClock::advanceMs(1);
    sock->ReTransmitReliableMsg();
    EXPECT_EQ(seqsOf(peer.drain()), std::vector<int>{s1});
}

TEST_F(ReliableTest, DealerMaySendToTheFailedPeerAndThatMessageSurvives)
{
    dealer.resend = true;
    sendR("Lost;", peer);
    for (int pass = 0; pass < 30; ++pass) {
        FakeClock::advanceMs(501);
        sock->ReTransmitReliableMsg();
    }
    ASSERT_EQ(dealer.peers.size(), 1u);
    // The message queued by the callback outlives the backlog drop that triggered the callback.
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 1u);
    std::vector<std::string> got = peer.drain();
    ASSERT_FALSE(got.empty());
    // From byte 17 onward the last datagram holds the new body and its terminating zero.
    EXPECT_EQ(got.back().substr(17), std::string("AfterFailure;\0", 14));
}

TEST_F(ReliableTest, TimeOutAdaptsToTheMeasuredTimeToTheAcknowledgement)
{
    struct Step {
        long ackAfterMs;
        int rto;
    };
    // rto := (6 rto + 3 rtt) / 9, rounded down, starting at 500.
    const Step steps[] = {{200, 400}, {1000, 600}, {0, 400}, {7, 269}};
    for (const Step& s : steps) {
        int seq = sendR("Timed;", peer);
        FakeClock::advanceMs(s.ackAfterMs);
        peer.sendTo(port, ackFor(seq));
        ASSERT_EQ(pump(*sock), 1);
        EXPECT_EQ(sock->backlogRto(peer.key().c_str()), s.rto) << s.ackAfterMs;
    }
}

TEST_F(ReliableTest, TimeOutReturnsTo500OnceTheFrontWasSentMoreThanThreeTimes)
{
    int seq = sendR("Slow;", peer);
    FakeClock::advanceMs(2000);
    peer.sendTo(port, ackFor(seq));
    ASSERT_EQ(pump(*sock), 1);
    ASSERT_EQ(sock->backlogRto(peer.key().c_str()), 1000);  // (3000 + 6000) / 9
    sendR("Again;", peer);
    // Resends at the 1000 ms time-out do not change it while the front has gone out no more than
    // three times.
    for (int i = 0; i < 3; ++i) {
        FakeClock::advanceMs(1001);
        sock->ReTransmitReliableMsg();
    }
    EXPECT_EQ(sock->backlogRto(peer.key().c_str()), 1000);
    FakeClock::advanceMs(1001);
    sock->ReTransmitReliableMsg();  // the front has gone out 4 times now
    FakeClock::advanceMs(1);
    sock->ReTransmitReliableMsg();
    // After more sends than that, the time-out is back at 500 by the next pass.
    EXPECT_EQ(sock->backlogRto(peer.key().c_str()), 500);
}

TEST_F(ReliableTest, FullBacklogRefusesWithAFailure)
{
    // The backlog for one peer holds 301 messages, and the next one is refused with -1.
    for (int i = 0; i < 301; ++i)
        ASSERT_GE(sendR("Fill;", peer), 0) << i;
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 301u);
    EXPECT_EQ(sendR("Refused;", peer), -1);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 301u);
    EXPECT_EQ(peer.drain().size(), 1u);  // only the front went out
}

TEST_F(ReliableTest, AcknowledgementOfAnUnknownNumberChangesNothing)
{
    int seq = sendR("Known;", peer);
    ACE_INET_Addr from(peer.port, "127.0.0.1", AF_INET);
    // An unknown number returns 0 and changes neither the backlog nor the time-out. The real
    // number returns 1 and empties the backlog.
    EXPECT_EQ(sock->receivedAck(from, seq + 100), 0);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 1u);
    EXPECT_EQ(sock->backlogRto(peer.key().c_str()), 500);
    EXPECT_EQ(sock->receivedAck(from, seq), 1);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 0u);
}

// An acknowledgement that answers nothing at its source goes to the one destination the owner
// names for it where its number waits, in front of its backlog or behind it (the slices of a
// long message are in flight together): not to the others, not to one where it waits
// nowhere, and, where it waits at two of them, to neither, since nobody can tell whose it
// is. One that answers its own source answers nothing elsewhere.
TEST_F(ReliableTest, StrayAcknowledgementIsCreditedWhereItsNumberWaits)
{
    RawPeer a, b, stray;
    const ACE_INET_Addr atA(a.port, "127.0.0.1", AF_INET), atB(b.port, "127.0.0.1", AF_INET);
    struct {
        const char* name;
        bool sameNumber;  // both queue one message under one number
        bool bSliced;     // b is sent a long message of two slices; its number is the second's
        bool fromA;       // the acknowledgement comes from a instead of a third endpoint
        std::vector<ACE_INET_Addr> claimed;
        int ackOf;  // 0: a's number, 1: b's, -1: a number queued nowhere
        size_t aAfter, bAfter;
    } rows[] = {
        {"named first, the number waits at the second", false, false, false, {atA, atB}, 1, 1, 0},
        {"named last, the number waits at the first", false, false, false, {atA, atB}, 0, 0, 1},
        {"named twice", false, false, false, {atB, atB}, 1, 1, 0},
        {"the number waits at none named", false, false, false, {atA}, 1, 1, 1},
        {"a number queued nowhere", false, false, false, {atA, atB}, -1, 1, 1},
        {"the number waits at both", true, false, false, {atA, atB}, 0, 1, 1},
        {"nobody named", false, false, false, {}, 0, 1, 1},
        {"the number waits behind the front", false, true, false, {atB}, 1, 1, 1},  // the front stays
        {"it answers its own source, the number waits at the one named too", true, false, true, {atB}, 0, 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Both backlogs are cleared so that each row starts from one fresh message per peer.
        sock->RemoveBacklogMessageMap("127.0.0.1", a.port);
        sock->RemoveBacklogMessageMap("127.0.0.1", b.port);
        // A body of 1300 bytes plus ';' is cut into two slices, and seqB is the second slice's
        // number.
        int seqA = sendR("ToA;", a), seqB = sendR(r.bSliced ? std::string(1300, 'b') + ";" : "ToB;", b);
        if (r.sameNumber) {
            sock->RemoveBacklogMessageMap("127.0.0.1", b.port);
            std::unique_ptr<CBiDirectionString> body(makeBody("ToB;"));
            // b's queue is replaced by one message that reuses a's number, so the number waits at
            // both peers.
            seqB = sock->sendReliableMessage("127.0.0.1", b.port, seqA, *body, 'R', MAX_SEND_TIMES, nullptr);
        }
        ASSERT_EQ(1u, sock->backlogSize(a.key().c_str()));
        ASSERT_EQ(r.bSliced ? 2u : 1u, sock->backlogSize(b.key().c_str()));
        // owner is the fixture's owner object; claimed lists the destinations it names for a stray
        // acknowledgement.
        owner.claimed = r.claimed;
        (r.fromA ? a : stray).sendTo(port, ackFor(r.ackOf == 0 ? seqA : r.ackOf == 1 ? seqB : seqB + 100));
        // Exactly one datagram, the acknowledgement, is processed in each row.
        ASSERT_EQ(1, pump(*sock));
        EXPECT_EQ(r.aAfter, sock->backlogSize(a.key().c_str()));
        EXPECT_EQ(r.bAfter, sock->backlogSize(b.key().c_str()));
        // The sent datagrams are discarded so they cannot affect the next row.
        a.drain();
        b.drain();
    }
}

TEST_F(ReliableTest, BacklogKeysAreOneCanonicalFormOfTheAddress)
{
    // "127.1" is 127.0.0.1: its acknowledgement comes from the dotted form and must find it.
    int seq = sendR("Short;", peer, "127.1");
    ASSERT_GE(seq, 0);
    EXPECT_EQ(sock->backlogCount(), 1u);
    EXPECT_EQ(sock->CheckBacklogMessageMap(peer.key().c_str()), 1);
    // A lookup finds the backlog through another spelling of the same address, so lookups reduce
    // keys to the one canonical form.
    EXPECT_EQ(sock->CheckBacklogMessageMap(("127.0.0.01:" + std::to_string(peer.port)).c_str()), 1);
    peer.sendTo(port, ackFor(seq));
    ASSERT_EQ(pump(*sock), 1);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 0u);
    EXPECT_EQ(sock->CheckBacklogMessageMap("garbage"), 0);
    // A key that cannot be parsed, or a null key, finds nothing.
    EXPECT_EQ(sock->CheckBacklogMessageMap(nullptr), 0);
}

// An emptied backlog lives 180 s from its last activity: the last message queued or, when
// that was resent, its last resend.
TEST_F(ReliableTest, EmptyBacklogIsErasedAfter180Seconds)
{
    struct Row {
        const char* name;
        long resendAfterMs;  // 0: acknowledged before any resend
    } rows[] = {
        {"acknowledged at once", 0},
        {"acknowledged after a resend 100 s later", 100000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        RawPeer to;
        int seq = sendR("Once;", to);
        if (r.resendAfterMs > 0) {
            FakeClock::advanceMs(r.resendAfterMs);
            sock->ReTransmitReliableMsg();
            // Two copies of the number: the first send and one resend at the 100 s pass.
            ASSERT_EQ(seqsOf(to.drain()), (std::vector<int>{seq, seq}));
        }
        ACE_INET_Addr from(to.port, "127.0.0.1", AF_INET);
        ASSERT_EQ(sock->receivedAck(from, seq), 1);
        // At 180.999 s after the last activity the empty backlog is still kept; 1 ms later it is
        // erased. In the resend row, counting from the first queueing would already have expired
        // at this point.
        FakeClock::advanceMs(180 * 1000 + 999);
        sock->ReTransmitReliableMsg();
        EXPECT_EQ(sock->CheckBacklogMessageMap(to.key().c_str()), 1);
        FakeClock::advanceMs(1);
        sock->ReTransmitReliableMsg();
        EXPECT_EQ(sock->CheckBacklogMessageMap(to.key().c_str()), 0);
    }
}

TEST_F(ReliableTest, QueueOrderKeepsNumbersBeforeTheWrapAheadOfThoseAfterIt)
{
    // The clock is set so that the first number handed out is 999999997, putting the wrap two
    // messages ahead.
    FakeClock::set(ACE_Time_Value(999999, 997000));
    unsigned short p = 0;
    CMessageSock wrapping(p, nullptr, &handler, nullptr, nullptr);
    RawPeer to;
    std::vector<int> seqs;
    for (const char* body : {"A;", "B;", "C;"}) {
        std::unique_ptr<CBiDirectionString> b(makeBody(body));
        seqs.push_back(wrapping.SendMessage(*b, 'R', "127.0.0.1", to.port, MAX_SEND_TIMES, nullptr));
    }
    ASSERT_EQ(seqs, (std::vector<int>{999999997, 999999998, 0}));
    to.sendTo(p, ackFor(999999997));
    ASSERT_EQ(pump(wrapping), 1);
    // Acknowledging the front releases 999999998 before 0, so a number after the wrap stays queued
    // behind those before it.
    EXPECT_EQ(seqsOf(to.drain()), (std::vector<int>{999999997, 999999998, 0}));
}

TEST_F(ReliableTest, RemovalStopsResendsWithoutAFailureReport)
{
    sendR("Gone;", peer);
    RawPeer other;
    sendR("Other;", other);
    sock->RemoveBacklogMessageMap("127.0.0.1", peer.port);
    EXPECT_EQ(sock->CheckBacklogMessageMap(peer.key().c_str()), 0);
    EXPECT_EQ(sock->CheckBacklogMessageMap(other.key().c_str()), 1);
    peer.drain();
    // Thirty-five passes give the other peer its 30 sends. Only that peer is reported, and the
    // removed peer receives nothing.
    for (int pass = 0; pass < 35; ++pass) {
        FakeClock::advanceMs(501);
        sock->ReTransmitReliableMsg();
    }
    EXPECT_TRUE(peer.drain().empty());
    EXPECT_EQ(dealer.peers, std::vector<std::string>{other.key()});

    sendR("Again;", peer);
    // FlushUndeliveredMessage empties every backlog at once.
    sock->FlushUndeliveredMessage();
    EXPECT_EQ(sock->backlogCount(), 0u);
}

TEST_F(ReliableTest, FailedReliableSlicedMessageIsReportedOnce)
{
    struct Case {
        const char* name;
        int slices;
        int acknowledged;  // slices after the first whose acknowledgement arrives
    };
    const Case cases[] = {
        {"two slices", 2, 0},
        {"more slices than go at once", 22, 0},
        {"all but the front acknowledged", 22, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dealer.peers.clear();
        // A body of slices * 1300 bytes, with ';' as its last byte, is cut into exactly that many
        // slices.
        std::unique_ptr<CBiDirectionString> b(makeBody(std::string(c.slices * 1300 - 1, 'q') + ";", 30000));
        int last = sock->SendMessage(*b, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
        ASSERT_GT(last, 0);
        // The slices carry consecutive numbers, so the front's number is the last one minus the
        // other slices.
        const int front = last - (c.slices - 1);
        for (int i = 1; i <= c.acknowledged; ++i)
            peer.sendTo(port, ackFor(front + i));
        if (c.acknowledged > 0) {
            ASSERT_EQ(pump(*sock), c.acknowledged);
        }
        for (int pass = 0; pass < 2 * MAX_SEND_TIMES; ++pass) {
            FakeClock::advanceMs(501);
            sock->ReTransmitReliableMsg();
        }
        EXPECT_EQ(dealer.peers, std::vector<std::string>{peer.key()});
        EXPECT_EQ(sock->CheckBacklogMessageMap(peer.key().c_str()), 0);
        std::vector<int> seqs = seqsOf(peer.drain());
        // The front uses up all of its sends, and the peer is reported once even though the
        // message had several slices.
        EXPECT_EQ(std::count(seqs.begin(), seqs.end(), front), MAX_SEND_TIMES);
    }
}

TEST_F(ReliableTest, UnreliableSlicesThatUseUpTheirSendReportNothing)
{
    for (int slices : {2, 22, 45}) {
        SCOPED_TRACE(slices);
        std::unique_ptr<CBiDirectionString> b(makeBody(std::string(slices * 1300 - 1, 'u') + ";", 60000));
        int last = sock->SendMessage(*b, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
        ASSERT_GT(last, 0);
        // Enough passes to send every slice and then let any resends run out.
        for (int pass = 0; pass < slices + MAX_SEND_TIMES; ++pass) {
            FakeClock::advanceMs(501);
            sock->ReTransmitReliableMsg();
        }
        // Every slice went once, none was acknowledged, and no failure was reported.
        EXPECT_EQ(peer.drain().size(), static_cast<size_t>(slices));
        EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 0u);
    }
    EXPECT_TRUE(dealer.peers.empty());
}

TEST_F(ReliableTest, HandlerArgumentRunsOnlyWhenAcknowledgedAndIsAlwaysFreed)
{
    int delivered = 0, deleted = 0;
    std::unique_ptr<CBiDirectionString> a(makeBody("Acked;"));
    int seq = sock->SendMessage(*a, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES,
                                new CountingArg(&delivered, &deleted));
    std::unique_ptr<CBiDirectionString> b(makeBody("Removed;"));
    sock->SendMessage(*b, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, new CountingArg(&delivered, &deleted));
    std::unique_ptr<CBiDirectionString> c(makeBody("Once;"));
    sock->SendMessage(*c, 'R', "127.0.0.1", peer.port, 1, new CountingArg(&delivered, &deleted));
    // A message allowed only one send is not queued, so its argument is destroyed at once, without
    // Delivered.
    EXPECT_EQ(deleted, 1);  // not queued: not kept
    ACE_INET_Addr from(peer.port, "127.0.0.1", AF_INET);
    ASSERT_EQ(sock->receivedAck(from, seq), 1);
    // The acknowledged message calls Delivered once and is then destroyed.
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(deleted, 2);
    sock->FlushUndeliveredMessage();
    EXPECT_EQ(delivered, 1);
    // The message removed by the flush is destroyed without a Delivered call.
    EXPECT_EQ(deleted, 3);
}

namespace {
// A clock that moves 25 ms every time it is read.
ACE_Time_Value g_ticking(1700000000, 0);
// Each read moves the clock 25 ms forward, so a pass that keeps reading the time soon runs past
// its budget.
ACE_Time_Value tickingNow()
{
    g_ticking += ACE_Time_Value(0, 25000);
    return g_ticking;
}
}  // namespace

TEST_F(ReliableTest, PassStopsAtItsTimeBudget)
{
    sendR("First;", peer);
    peer.drain();
    // Ten seconds past the fake clock, the front is long overdue for a resend.
    g_ticking = FakeClock::now() + ACE_Time_Value(10, 0);
    CSystemClock::setSource(&tickingNow);
    EXPECT_EQ(sock->ReTransmitReliableMsg(), 1);
    // The fake clock is restored before anything else reads the time.
    CSystemClock::setSource(&FakeClock::now);
    // The pass stopped before sending anything, even though the front was due.
    EXPECT_TRUE(peer.drain().empty());
}
