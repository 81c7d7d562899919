// Tests of long bodies and data packets: the slices a body is cut into, reassembly in any
// order, the refusals and bounds that keep a sender from corrupting or exhausting the
// receiver, the slice-cache sweep, and data packets with their redundant copies.
#include "FakeClock.h"
#include "MessageSockTestKit.h"
#include "StunNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace socktest;

namespace {

// A slice datagram as a peer would send it.
std::string slice(int seq, const std::string& id, const std::string& num, const std::string& chunk)
{
    return datagram(seq, 'S', id + ";" + num + ";" + chunk + ";");
}

// A body of n bytes that ends with ";", with every byte value but NUL inside it.
std::string patterned(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i + 1 < n; ++i)
        s[i] = static_cast<char>(1 + i % 255);
    s[n - 1] = ';';
    return s;
}

class SliceTest : public SocketFixture {
protected:
    SliceTest() { open(); }

    // Files one slice through the public reassembly entry, from a made-up sender.
    void file(const char* ip, unsigned short fromPort, int seq, int id, int num, const std::string& bytes)
    {
        ACE_INET_Addr from(fromPort, ip, AF_INET);
        std::string copy = bytes;
        sock->receivedSlicedPkt(from, seq, id, num, &copy[0], static_cast<int>(copy.size()));
    }

    // The bytes of a slice behind its two fields: chunk, ";" and NUL.
    static std::string tail(const std::string& chunk) { return chunk + std::string(";\0", 2); }
};

}  // namespace

TEST_F(SliceTest, BodyOf1301BytesIsCutIntoTwoConsecutiveSlices)
{
    std::string body = patterned(1301);
    std::unique_ptr<CBiDirectionString> b(makeBody(body));
    int last = sock->SendMessage(*b, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    std::vector<std::string> got = peer.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], slice(last - 1, "0", "2", body.substr(0, 1300)));
    EXPECT_EQ(got[1], slice(last, "1", "2", body.substr(1300)));
    EXPECT_EQ(got[0].size(), 17 + 4 + 1300 + 2u);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 2u);

    std::unique_ptr<CBiDirectionString> exact(makeBody(patterned(2600), 3000));
    sock->SendMessage(*exact, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    EXPECT_EQ(peer.drain().size(), 2u);
}

TEST_F(SliceTest, TwentySlicesGoAtOnceAndTheRestWaitForAcknowledgements)
{
    std::string body = patterned(22 * 1300);
    std::unique_ptr<CBiDirectionString> b(makeBody(body, 30000));
    int last = sock->SendMessage(*b, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    EXPECT_EQ(peer.drain().size(), 20u);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 22u);
    peer.sendTo(port, ackFor(last - 21));
    ASSERT_EQ(pump(*sock), 1);
    // The front is acknowledged, but the next ones are in flight: nothing waiting is released
    // before them.
    EXPECT_TRUE(peer.drain().empty());
    for (int s = last - 20; s <= last - 2; ++s)
        peer.sendTo(port, ackFor(s));
    ASSERT_EQ(pump(*sock), 19);
    std::vector<std::string> released = peer.drain();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(CMessageSock::getSequenceNumber(released[0].data(), 17), last - 1);
    EXPECT_EQ(CMessageSock::getSequenceNumber(released[1].data(), 17), last);
}

TEST_F(SliceTest, UnacknowledgedSliceIsResentWhenItReachesTheFront)
{
    std::string body = patterned(3 * 1300);
    std::unique_ptr<CBiDirectionString> b(makeBody(body, 4000));
    int last = sock->SendMessage(*b, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    ASSERT_EQ(peer.drain().size(), 3u);
    // Slices in flight were sent when the message was sliced: they wait their time-out.
    FakeClock::advanceMs(500);
    sock->ReTransmitReliableMsg();
    ASSERT_TRUE(peer.drain().empty());
    peer.sendTo(port, ackFor(last - 2));
    peer.sendTo(port, ackFor(last));
    ASSERT_EQ(pump(*sock), 2);
    FakeClock::advanceMs(501);
    sock->ReTransmitReliableMsg();
    std::vector<std::string> resent = peer.drain();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0], slice(last - 1, "1", "3", body.substr(1300, 1300)));
}

TEST_F(SliceTest, UnreliableSlicesBeyondTheFirstTwentyGoOutOneByOneAndSpareTheReliableQueue)
{
    std::string body = patterned(22 * 1300);
    std::unique_ptr<CBiDirectionString> u(makeBody(body, 30000));
    int last = sock->SendMessage(*u, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    EXPECT_EQ(peer.drain().size(), 20u);
    std::unique_ptr<CBiDirectionString> r(makeBody("Behind;"));
    int behind = sock->SendMessage(*r, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 3u);
    std::vector<int> seqs;
    for (int pass = 0; pass < 4; ++pass) {
        FakeClock::advanceMs(501);
        sock->ReTransmitReliableMsg();
        for (const std::string& d : peer.drain())
            seqs.push_back(CMessageSock::getSequenceNumber(d.data(), 17));
    }
    // Each waiting slice has its one send; the reliable message then reaches the front.
    ASSERT_GE(seqs.size(), 3u);
    EXPECT_EQ(seqs[0], last - 1);
    EXPECT_EQ(seqs[1], last);
    EXPECT_EQ(seqs[2], behind);
    EXPECT_EQ(sock->backlogSize(peer.key().c_str()), 1u);
}

TEST_F(SliceTest, SlicesInEitherOrderGiveTheBodyWithOneMoreSeparator)
{
    std::string body = patterned(1301);
    const std::string first = slice(600, "0", "2", body.substr(0, 1300));
    const std::string second = slice(601, "1", "2", body.substr(1300));
    struct Row {
        const char* name;
        std::vector<int> sent;  // 0: the first slice, 1: the second
    } rows[] = {
        {"in order", {0, 1}},
        {"reversed", {1, 0}},
        // The sender resends slices whose acknowledgements were lost, one at a time: every
        // copy is acknowledged, the message is delivered once.
        {"both again after the message was delivered", {0, 1, 0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        handler.bodies.clear();
        RawPeer from;
        std::vector<std::string> acks;
        for (int i : r.sent) {
            from.sendTo(port, i == 0 ? first : second);
            ASSERT_EQ(pump(*sock), 1);
            acks.push_back(ackFor(600 + i));
        }
        ASSERT_EQ(handler.bodies.size(), 1u);
        EXPECT_EQ(handler.bodies[0].size(), 1303u);
        EXPECT_EQ(handler.bodies[0], body + std::string(";\0", 2));
        EXPECT_EQ(from.drain(), acks);
        EXPECT_EQ(sock->partialMessageCount(), 0u);
    }
}

TEST_F(SliceTest, SliceLineLeavesTheChunkOut)
{
    // A sender must not decide what (or how much) the client writes to its output: a chunk
    // with terminal control bytes is filed but never printed.
    std::string chunk = "\x1b]0;owned\x07" + std::string(1288, 'z');
    RawPeer from;
    from.sendTo(port, slice(700, "0", "2", chunk));
    testing::internal::CaptureStdout();
    ASSERT_EQ(pump(*sock), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("This is in receivedSlicedPkt: srcAddr:port=127.0.0.1:" + std::to_string(from.port) +
                       ", SeqNum=700, SlicedID=0, SlicedNum=2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("zzzz"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(sock->partialMessageCount(), 1u);
}

TEST_F(SliceTest, InterleavedMessagesOfOneSenderDoNotMix)
{
    std::string a = patterned(3 * 1300), b = std::string(2000, 'b') + ";";
    file("127.0.0.9", 4000, 100, 0, 3, tail(a.substr(0, 1300)));
    file("127.0.0.9", 4000, 200, 0, 2, tail(b.substr(0, 1300)));
    file("127.0.0.9", 4000, 102, 2, 3, tail(a.substr(2600)));
    file("127.0.0.9", 4000, 201, 1, 2, tail(b.substr(1300)));
    file("127.0.0.9", 4000, 101, 1, 3, tail(a.substr(1300, 1300)));
    EXPECT_EQ(handler.bodies,
              (std::vector<std::string>{b + std::string(";\0", 2), a + std::string(";\0", 2)}));
    EXPECT_EQ(sock->partialMessageCount(), 0u);
}

TEST_F(SliceTest, SliceFieldsAreDigitsOnlyAndTheCountIsPositive)
{
    struct Case {
        std::string fields;
        int rc, id, num, hdrLen;
    };
    const std::vector<Case> cases = {
        {"0;2;", 0, 0, 2, 4},
        {";2;", 0, 0, 2, 3},  // an empty index counts as 0
        {"12;345;", 0, 12, 345, 7},
        {"0;0;", -1, 0, 0, 0},
        {"0;;", -1, 0, 0, 0},
        {"a;2;", -1, 0, 0, 0},
        {"0;2x;", -1, 0, 0, 0},
        {"-1;2;", -1, 0, 0, 0},
        {"0;2", -1, 0, 0, 0},
        {"0", -1, 0, 0, 0},
        {"2147483648;2;", -1, 0, 0, 0},
        {"0;99999999999999999999;", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::string d = "STUN;000000001;S;" + c.fields;
        int id = -7, num = -7, hdr = -7;
        EXPECT_EQ(CMessageSock::getSlicedParas(d.data(), static_cast<int>(d.size()), &id, &num, &hdr), c.rc)
            << c.fields;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.fields;
            EXPECT_EQ(num, c.num) << c.fields;
            EXPECT_EQ(hdr, c.hdrLen) << c.fields;
        }
    }
    int id, num, hdr;
    EXPECT_EQ(CMessageSock::getSlicedParas("STUN;000000001;S;", 17, &id, &num, &hdr), -1);
    EXPECT_EQ(CMessageSock::getSlicedParas(nullptr, 30, &id, &num, &hdr), -1);
}

TEST_F(SliceTest, UnreadableSliceIsAcknowledgedButNotFiled)
{
    peer.sendTo(port, slice(700, "x", "2", std::string(1300, 'q')));
    ASSERT_EQ(pump(*sock), 1);
    EXPECT_EQ(peer.drain(), std::vector<std::string>{ackFor(700)});
    EXPECT_EQ(sock->partialMessageCount(), 0u);
}

TEST_F(SliceTest, SlicesThatWouldCorruptTheMessageAreIgnored)
{
    const std::string full(1300, 'f');
    // An index at or beyond the count of the message's first slice.
    file("127.0.0.9", 4100, 10, 0, 2, tail(full));
    file("127.0.0.9", 4100, 12, 2, 3, tail("zz"));
    EXPECT_TRUE(handler.bodies.empty());
    // A slice before the last that is shorter than a full one.
    file("127.0.0.9", 4101, 20, 0, 2, tail(std::string(100, 's')));
    file("127.0.0.9", 4101, 21, 1, 2, tail("end;"));
    EXPECT_TRUE(handler.bodies.empty());
    // A last slice too long for the message.
    file("127.0.0.9", 4102, 30, 0, 2, tail(full));
    file("127.0.0.9", 4102, 31, 1, 2, tail(std::string(1400, 'l')));
    EXPECT_TRUE(handler.bodies.empty());
    // The first message still completes with its real last slice.
    file("127.0.0.9", 4100, 11, 1, 2, tail("ok;"));
    EXPECT_EQ(handler.bodies, std::vector<std::string>{full + "ok;" + std::string(";\0", 2)});
}

TEST_F(SliceTest, SliceCountIsCapped)
{
    file("127.0.0.9", 4200, 50, 0, MAX_SLICE_COUNT + 1, tail(std::string(1300, 'c')));
    EXPECT_EQ(sock->partialMessageCount(), 0u);
    file("127.0.0.9", 4200, 60, 0, MAX_SLICE_COUNT, tail(std::string(1300, 'c')));
    EXPECT_EQ(sock->partialMessageCount(), 1u);

    std::unique_ptr<CBiDirectionString> big(makeBody(patterned(MAX_SLICE_COUNT * 1300 + 1), 300000));
    EXPECT_EQ(sock->SendMessage(*big, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), -1);
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(SliceTest, PartialMessagesAreBoundedPerSenderAndInAll)
{
    const std::string first = tail(std::string(1300, 'p'));
    for (int m = 0; m < 10; ++m) {
        file("127.0.0.9", 4300, 1000 + 10 * m, 0, 3, first);
        FakeClock::advanceMs(1);
    }
    EXPECT_EQ(sock->partialMessageCount(), 8u);
    // The oldest were dropped: completing the first message delivers nothing.
    file("127.0.0.9", 4300, 1001, 1, 3, first);
    file("127.0.0.9", 4300, 1002, 2, 3, tail("x;"));
    EXPECT_TRUE(handler.bodies.empty());
    // The newest is intact.
    file("127.0.0.9", 4300, 1091, 1, 3, first);
    file("127.0.0.9", 4300, 1092, 2, 3, tail("y;"));
    EXPECT_EQ(handler.bodies.size(), 1u);

    for (unsigned short s = 0; s < 10; ++s)
        for (int m = 0; m < 5; ++m)
            file("127.0.0.10", static_cast<unsigned short>(5000 + s), 2000 + 10 * m, 0, 2, first);
    EXPECT_EQ(sock->partialMessageCount(), 32u);
}

TEST_F(SliceTest, MessageJustStartedSurvivesItsSendersBound)
{
    // At one instant no partial message is older than another, so age alone would as soon
    // pick the one being filled.
    struct Order {
        const char* name;
        int baseStep;
    };
    const Order orders[] = {
        {"bases falling", -10},
        {"bases rising", 10},
    };
    const std::string first = tail(std::string(1300, 'n'));
    for (const Order& o : orders) {
        SCOPED_TRACE(o.name);
        handler.bodies.clear();
        const int count = static_cast<int>(MAX_PARTIAL_PER_SENDER) + 1;
        int base = 5000;
        for (int m = 0; m < count; ++m, base += o.baseStep)
            file("127.0.0.9", 4350, base, 0, 2, first);
        EXPECT_EQ(sock->partialMessageCount(), MAX_PARTIAL_PER_SENDER);
        const int newest = base - o.baseStep;
        file("127.0.0.9", 4350, newest + 1, 1, 2, tail("new;"));
        EXPECT_EQ(handler.bodies, std::vector<std::string>{std::string(1300, 'n') + "new;" + std::string(";\0", 2)});
        FakeClock::advanceMs(61000);
        sock->CheckandDumpCachedMsg();
        ASSERT_EQ(sock->partialMessageCount(), 0u);
    }
}

TEST_F(SliceTest, FloodOfFirstSlicesFromOtherEndpointsLeavesTheServersMessageIntact)
{
    owner.sparing = true;
    owner.spared = ACE_INET_Addr(peer.port, "127.0.0.1", AF_INET);
    struct Flood {
        const char* name;
        const char* host;     // of the flooding endpoints, at ports from 6000
        int endpointsBefore;  // each starts one message before the server's first slice
        int endpointsAfter;   // each starts messagesEach after it
        int messagesEach;
    };
    const Flood floods[] = {
        {"four endpoints at their own bound", "127.0.0.20", 0, 4, 8},
        {"many endpoints with one message each", "127.0.0.20", 0, 40, 1},
        {"more messages than any bound", "127.0.0.20", 0, 6, 12},
        {"a flood that began before the server's message", "127.0.0.20", 31, 1, 1},
        // The server is one endpoint, not one host: sparing its address alone would spare
        // these too, and the server, the last of them to begin, would pay.
        {"a flood from the server's host at other ports", "127.0.0.1", 31, 1, 1},
    };
    ASSERT_TRUE(peer.port < 6000 || peer.port >= 6100) << "the server must not be one of the flood";
    const std::string chunk(1300, 's');
    int seq = 700;
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        handler.bodies.clear();
        auto start = [&](int endpoint) {
            file(f.host, static_cast<unsigned short>(6000 + endpoint), seq, 0, 3, tail(chunk));
            seq += 10;
            FakeClock::advanceMs(1);
        };
        for (int e = 0; e < f.endpointsBefore; ++e)
            start(e);
        // The server's first slice arrives and is acknowledged: it is never sent again.
        const int base = seq;
        seq += 10;
        peer.sendTo(port, slice(base, "0", "2", chunk));
        ASSERT_EQ(pump(*sock), 1);
        ASSERT_EQ(peer.drain(), std::vector<std::string>{ackFor(base)});
        FakeClock::advanceMs(1);
        for (int e = 0; e < f.endpointsAfter; ++e)
            for (int m = 0; m < f.messagesEach; ++m)
                start(f.endpointsBefore + e);
        EXPECT_LE(sock->partialMessageCount(), MAX_PARTIAL_TOTAL);
        peer.sendTo(port, slice(base + 1, "1", "2", "end;"));
        ASSERT_EQ(pump(*sock), 1);
        EXPECT_EQ(handler.bodies, std::vector<std::string>{chunk + "end;" + std::string(";\0", 2)});
        peer.drain();
        FakeClock::advanceMs(61000);
        sock->CheckandDumpCachedMsg();
        ASSERT_EQ(sock->partialMessageCount(), 0u);
    }
}

TEST_F(SliceTest, SparedServerStillMeetsItsOwnBoundAndTheTotalHolds)
{
    owner.sparing = true;
    owner.spared = ACE_INET_Addr(4600, "127.0.0.9", AF_INET);
    const std::string first = tail(std::string(1300, 'v'));
    const int serverMessages = static_cast<int>(MAX_PARTIAL_PER_SENDER) + 2;
    for (int m = 0; m < serverMessages; ++m) {
        file("127.0.0.9", 4600, 3000 + 10 * m, 0, 2, first);
        FakeClock::advanceMs(1);
    }
    for (unsigned short e = 0; e < 40; ++e)
        file("127.0.0.21", static_cast<unsigned short>(7000 + e), 4000 + 10 * e, 0, 2, first);
    EXPECT_EQ(sock->partialMessageCount(), MAX_PARTIAL_TOTAL);
    // The server's two oldest went to its own bound; its newest eight outlived the flood.
    // Newest first: the last slice of a message that went starts a new one.
    for (int m = serverMessages - 1; m >= 0; --m)
        file("127.0.0.9", 4600, 3000 + 10 * m + 1, 1, 2, tail("v;"));
    EXPECT_EQ(handler.bodies.size(), MAX_PARTIAL_PER_SENDER);
}

TEST_F(SliceTest, FullSocketTakesFromTheBiggestHolderAndOnATieFromTheLatestStarter)
{
    // No sender is spared here, so the order among the others decides alone.
    struct Fill {
        const char* name;
        std::vector<int> holders;  // the partial messages of each sender, begun sender by sender
        size_t loser;              // the sender whose oldest message must go
    };
    const Fill fills[] = {
        // It began neither first nor last, so no order of beginning picks it by chance.
        {"one sender holds more than the rest",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 12},
        // Of the three holding eight the last to begin pays; the smaller holders keep theirs.
        {"the biggest holders tie", {8, 8, 4, 8, 4}, 3},
    };
    const std::string chunk(1300, 'f');
    int seq = 9000;
    for (const Fill& f : fills) {
        SCOPED_TRACE(f.name);
        handler.bodies.clear();
        struct Started {
            unsigned short port;
            int base;
            std::string label;
        };
        std::vector<Started> started;
        auto start = [&](unsigned short fromPort, const std::string& label) {
            file("127.0.0.30", fromPort, seq, 0, 2, tail(chunk));
            started.push_back({fromPort, seq, label});
            seq += 10;
            FakeClock::advanceMs(1);
        };
        size_t total = 0;
        for (size_t h = 0; h < f.holders.size(); ++h) {
            for (int m = 0; m < f.holders[h]; ++m)
                start(static_cast<unsigned short>(6100 + h), "h" + std::to_string(h) + "m" + std::to_string(m));
            total += static_cast<size_t>(f.holders[h]);
        }
        ASSERT_EQ(total, MAX_PARTIAL_TOTAL);
        start(6199, "newcomer");
        EXPECT_EQ(sock->partialMessageCount(), MAX_PARTIAL_TOTAL);
        // Newest first, so that the first completion makes room before the last slice of a
        // message that went can start another.
        std::vector<std::string> expected;
        for (auto s = started.rbegin(); s != started.rend(); ++s) {
            file("127.0.0.30", s->port, s->base + 1, 1, 2, tail(s->label + ";"));
            if (s->label != "h" + std::to_string(f.loser) + "m0")
                expected.push_back(s->label);
        }
        std::vector<std::string> completed;
        for (const std::string& body : handler.bodies)
            completed.push_back(body.substr(chunk.size(), body.size() - chunk.size() - 3));
        EXPECT_EQ(completed, expected);
        FakeClock::advanceMs(61000);
        sock->CheckandDumpCachedMsg();
        ASSERT_EQ(sock->partialMessageCount(), 0u);
    }
}

TEST_F(SliceTest, SweepDropsPartialMessagesOlderThanAMinute)
{
    const std::string first = tail(std::string(1300, 'o'));
    file("127.0.0.9", 4400, 300, 0, 2, first);
    FakeClock::advanceMs(30000);
    file("127.0.0.9", 4401, 400, 0, 2, first);
    FakeClock::advanceMs(30000);
    sock->CheckandDumpCachedMsg();
    EXPECT_EQ(sock->partialMessageCount(), 2u);
    FakeClock::advanceMs(1);
    sock->ReTransmitReliableMsg();  // a complete pass ends with the sweep
    EXPECT_EQ(sock->partialMessageCount(), 1u);
    file("127.0.0.9", 4400, 301, 1, 2, tail("late;"));
    EXPECT_TRUE(handler.bodies.empty());
    file("127.0.0.9", 4401, 401, 1, 2, tail("fresh;"));
    EXPECT_EQ(handler.bodies.size(), 1u);
}

TEST_F(SliceTest, MessageWhoseSlicesStraddleTheSequenceWrapCompletes)
{
    const std::string full(1300, 'w');
    file("127.0.0.9", 4500, 999999998, 0, 3, tail(full));
    file("127.0.0.9", 4500, 0, 1, 3, tail(full));
    file("127.0.0.9", 4500, 1, 2, 3, tail("w;"));
    EXPECT_EQ(handler.bodies, std::vector<std::string>{full + full + "w;" + std::string(";\0", 2)});
}

TEST_F(SliceTest, LongBodyCrossesLoopbackWithinOneProcess)
{
    std::string body = patterned(7000);
    std::unique_ptr<CBiDirectionString> b(makeBody(body, 8000));
    ASSERT_GE(sock->SendMessage(*b, 'R', "127.0.0.1", port, MAX_SEND_TIMES, nullptr), 0);
    // The socket talks to itself: slices, then their acknowledgements.
    pump(*sock);
    pump(*sock);
    ASSERT_EQ(handler.bodies.size(), 1u);
    EXPECT_EQ(handler.bodies[0], body + std::string(";\0", 2));
    EXPECT_EQ(sock->backlogSize(("127.0.0.1:" + std::to_string(port)).c_str()), 0u);
}

// ---- data packets --------------------------------------------------------------------------

TEST_F(SliceTest, DataPacketGoesOnceWithoutCopies)
{
    std::string pkt = std::string("STUN;000000000;D;alice;P;3;abc;\0", 32);
    std::unique_ptr<CBiDirectionString> b(makeBody(pkt));
    sock->SendDataPkt(*b, "127.0.0.1", peer.port, 1);
    EXPECT_EQ(peer.drain(), std::vector<std::string>{pkt});
    EXPECT_EQ(sock->redundantCopyCount(), 0u);
    sock->SendDataPkt(*b, nullptr, peer.port, 1);
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(SliceTest, BatchedDataPacketsGoOutInOrderWhenTheBatchEnds)
{
    // 70 packets: more than one queue's worth, so the queue also goes out once on its own.
    std::vector<std::string> sent;
    ACE_INET_Addr to(peer.port, "127.0.0.1", AF_INET);
    sock->beginDataBatch();
    for (int i = 0; i < 70; ++i) {
        std::string n = std::to_string(i);
        sent.push_back("STUN;000000000;D;alice;P;" + std::to_string(n.size()) + ";" + n + std::string(";\0", 2));
        std::unique_ptr<CBiDirectionString> b(makeBody(sent.back()));
        sock->SendDataPkt(*b, to, 1);
        if (i == 10) {
            EXPECT_TRUE(peer.drain().empty()) << "nothing goes before the batch ends or fills";
        }
    }
    sock->endDataBatch();
    EXPECT_EQ(peer.drain(), sent);
    // Outside a batch a packet goes at once.
    std::unique_ptr<CBiDirectionString> b(makeBody(sent[0]));
    sock->SendDataPkt(*b, to, 1);
    EXPECT_EQ(peer.drain(), std::vector<std::string>{sent[0]});
}

TEST_F(SliceTest, RedundantCopiesAreSpacedAndEndWithTheirCount)
{
    std::string pkt = std::string("STUN;000000000;D;alice;P;1;z;\0", 30);
    std::unique_ptr<CBiDirectionString> b(makeBody(pkt));
    sock->SendDataPkt(*b, "127.0.0.1", peer.port, 3);
    EXPECT_EQ(peer.drain().size(), 1u);
    EXPECT_EQ(sock->redundantCopyCount(), 1u);
    FakeClock::advanceMs(10);
    EXPECT_EQ(sock->ReTransDataPacket(), 0);
    EXPECT_TRUE(peer.drain().empty());  // not more than 10 ms yet
    FakeClock::advanceMs(1);
    sock->ReTransDataPacket();
    EXPECT_EQ(peer.drain(), std::vector<std::string>{pkt});
    sock->ReTransDataPacket();
    EXPECT_TRUE(peer.drain().empty());
    FakeClock::advanceMs(11);
    sock->ReTransDataPacket();
    EXPECT_EQ(peer.drain(), std::vector<std::string>{pkt});
    EXPECT_EQ(sock->redundantCopyCount(), 0u);
}

TEST_F(SliceTest, RedundantCopiesAreNeverSentAfter800Milliseconds)
{
    std::string pkt = std::string("STUN;000000000;D;bob;P;1;y;\0", 28);
    std::unique_ptr<CBiDirectionString> b(makeBody(pkt));
    sock->SendDataPkt(*b, "127.0.0.1", peer.port, 5);
    peer.drain();
    FakeClock::advanceMs(11);
    sock->ReTransDataPacket();
    EXPECT_EQ(peer.drain().size(), 1u);
    FakeClock::advanceMs(789);  // 800 ms after the first send
    sock->ReTransDataPacket();
    EXPECT_TRUE(peer.drain().empty());
    EXPECT_EQ(sock->redundantCopyCount(), 0u);
}

TEST_F(SliceTest, BuildDataPacketFramesPlainForAPeerWithoutSession)
{
    StunNode peer("bob", "10.9.0.2", "127.0.0.1", 1, nullptr, nullptr, 1, 0, nullptr, nullptr);
    std::unique_ptr<CBiDirectionString> frame(makeBody("frame"));
    ASSERT_EQ(sock->BuildDataPacket(*frame, "alice", &peer), 0);
    EXPECT_EQ(std::string(frame->getData(), frame->getDataLen()),
              std::string("STUN;000000000;D;alice;P;5;frame;\0", 34));
    EXPECT_EQ(sock->BuildDataPacket(*frame, "", &peer), -1);
}
