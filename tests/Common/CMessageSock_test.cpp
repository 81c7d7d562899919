// Tests of the message socket's framing, receive path, acknowledgements and duplicate filters,
// with a real socket on loopback and a raw UDP peer that sends crafted datagrams.
//
//   raw peer (127.0.0.x:ephemeral) <--- loopback UDP ---> CMessageSock (0.0.0.0:ephemeral)
//
// The acknowledged-message map is process-wide and keeps keys for 10 s; every test talks from
// fresh ephemeral ports, so no key of one test meets another.
#include "FakeClock.h"
#include "MessageSockTestKit.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

using namespace socktest;

namespace {

// The first sequence number of a socket made at time t.
int firstSeqAt(const ACE_Time_Value& t)
{
    uint64_t ms = static_cast<uint64_t>(t.sec()) * 1000u + static_cast<uint64_t>(t.usec()) / 1000u;
    return static_cast<int>(static_cast<uint32_t>(ms) % 999999998u);
}

class MessageSockTest : public SocketFixture {
protected:
    MessageSockTest() { open(&evh); }
    ~MessageSockTest() override { sock.reset(); }  // it unregisters from evh

    // Sends bytes from the raw peer and runs the receive path on them.
    void deliver(const std::string& bytes, const RawPeer& from)
    {
        from.sendTo(port, bytes);
        ASSERT_EQ(pump(*sock), 1);
    }

    RecordingEventHandler evh;
};

}  // namespace

TEST_F(MessageSockTest, BindsAnEphemeralPortAndRegistersForReading)
{
    EXPECT_TRUE(sock->isBound());
    EXPECT_NE(port, 0);
    ASSERT_EQ(evh.added.size(), 1u);
    EXPECT_EQ(evh.added[0], sock->get_handle());
    EXPECT_EQ(evh.lastRead, &CMessageSock::UdpSockRxCallBack);
    EXPECT_EQ(evh.lastContext, sock.get());
    EXPECT_EQ(evh.lastFlags, HANDLE_READ);
    int fd = sock->get_handle();
    sock.reset();
    EXPECT_EQ(evh.removed, std::vector<int>{fd});
}

TEST_F(MessageSockTest, AcknowledgementOfFiveIsEighteenGoldenBytes)
{
    ACE_INET_Addr to(peer.port, "127.0.0.1", AF_INET);
    sock->sendAck(to, 5);
    std::string got;
    ASSERT_TRUE(peer.recv(got));
    EXPECT_EQ(got, std::string("STUN;000000005;A;\0", 18));
}

TEST_F(MessageSockTest, RepeatedReliableIsAcknowledgedTwiceAndDeliveredOnce)
{
    std::string d = datagram(4242, 'R', "Hello;x;");
    deliver(d, peer);
    deliver(d, peer);
    EXPECT_EQ(handler.bodies, std::vector<std::string>{std::string("Hello;x;\0", 9)});
    std::vector<std::string> acks = peer.drain();
    EXPECT_EQ(acks, (std::vector<std::string>{ackFor(4242), ackFor(4242)}));
}

TEST_F(MessageSockTest, OneReadinessServesABoundedBatchWithoutWaiting)
{
    // 70 waiting datagrams: the first readiness takes 64 of them, the next the other 6, and
    // a third finds none and returns at once.
    for (int i = 0; i < 70; ++i)
        peer.sendTo(port, datagram(5000 + i, 'U', "N;" + std::to_string(i) + ";"));
    pollfd p = {sock->get_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    CMessageSock::UdpSockRxCallBack(nullptr, sock.get());
    EXPECT_EQ(handler.bodies.size(), 64u);
    CMessageSock::UdpSockRxCallBack(nullptr, sock.get());
    ASSERT_EQ(handler.bodies.size(), 70u);
    CMessageSock::UdpSockRxCallBack(nullptr, sock.get());
    EXPECT_EQ(handler.bodies.size(), 70u);
    EXPECT_EQ(handler.bodies[69], std::string("N;69;\0", 6));
}

// Two filters stand between a repeated "R" and a second delivery: its key, kept 10 s, and
// the last 21 deliveries. Each row leaves one, both or neither of them holding it.
TEST_F(MessageSockTest, RepeatedReliableIsDeliveredAgainOnlyAfterTheKeysExpireAndLeaveTheRecentList)
{
    struct Row {
        const char* name;
        long waitMs;  // after the first delivery, before the others
        int others;   // deliveries between the two
        bool deliveredAgain;
    } rows[] = {
        {"key expired, among the recent deliveries", 10001, 1, false},
        {"key expired, 20 others since", 10001, 20, false},
        {"key expired, 21 others since", 10001, 21, true},
        {"key 10 s old, 21 others since", 10000, 21, false},
        {"key fresh, 21 others since", 0, 21, false},
        {"key fresh, 20 others since", 0, 20, false},
    };
    // The process-wide map sweeps its keys in the order they came; keys other tests filed at
    // later times of their own test clocks would hold the sweep back. It starts empty here.
    CMessageSock::rcvReliableMsgMap = CMessageSock::CReliableAckMap();
    int seq = 20000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        handler.bodies.clear();
        RawPeer from;  // keys and hashes of other rows never meet this one's
        const std::string d = datagram(seq++, 'R', "Once;");
        deliver(d, from);
        FakeClock::advanceMs(r.waitMs);
        for (int i = 0; i < r.others; ++i)
            deliver(datagram(seq++, 'R', "Other;"), from);
        deliver(d, from);
        EXPECT_EQ(handler.bodies.size(), static_cast<size_t>(1 + r.others + (r.deliveredAgain ? 1 : 0)));
        EXPECT_EQ(handler.bodies.back() == std::string("Once;\0", 6), r.deliveredAgain);
        EXPECT_EQ(from.drain().size(), static_cast<size_t>(r.others + 2)) << "every one is acknowledged";
    }
}

TEST(MessageSockAckKeys, FloodOfFreshNumbersKeepsTheKeyCountBounded)
{
    FakeClock clock(ACE_Time_Value(5000, 0));  // no key gets old enough to be swept
    CMessageSock::CReliableAckMap keys;
    ACE_INET_Addr from(40000, "127.0.0.9", AF_INET);
    const int sent = static_cast<int>(CMessageSock::CReliableAckMap::MAX_KEYS) + 500;
    for (int seq = 0; seq < sent; ++seq) {
        if (seq % 1000 == 0)
            FakeClock::advanceMs(1);
        ASSERT_EQ(keys.Ack(seq, from), 0);
    }
    EXPECT_EQ(keys.size(), CMessageSock::CReliableAckMap::MAX_KEYS);
    // The newest keys are still known; the oldest were given up first.
    EXPECT_EQ(keys.Ack(sent - 1, from), 1);
    EXPECT_EQ(keys.Ack(499, from), 0);
}

TEST(MessageSockAckKeys, KeysAtTheCapTakeAFewMegabytes)
{
    // One sender of fresh numbers fills the map to its cap within seconds; what that costs
    // is what any sender can make the client hold.
    FakeClock clock(ACE_Time_Value(5000, 0));
    struct mallinfo2 before = mallinfo2();
    {
        CMessageSock::CReliableAckMap keys;
        ACE_INET_Addr from(40000, "127.0.0.9", AF_INET);
        for (int seq = 0; seq < static_cast<int>(CMessageSock::CReliableAckMap::MAX_KEYS); ++seq)
            ASSERT_EQ(keys.Ack(seq, from), 0);
        struct mallinfo2 full = mallinfo2();
        // Sanitizer runtimes report no heap figures here; the bound is then trivially met.
        size_t used = full.uordblks > before.uordblks ? full.uordblks - before.uordblks : 0;
        EXPECT_LT(used, static_cast<size_t>(12) << 20) << used << " bytes for the full key map";
        // The duplicate guarantee: every filed key is still known, and a new one is not.
        EXPECT_EQ(keys.Ack(0, from), 1);
        EXPECT_EQ(keys.Ack(99999, from), 1);
        ACE_INET_Addr other(40001, "127.0.0.9", AF_INET);
        EXPECT_EQ(keys.Ack(0, other), 0);
    }
}

TEST_F(MessageSockTest, MessagesWhoseAddressPortAndNumberSumCollideAreBothDelivered)
{
    // 127.0.0.1:p with seq s and 127.0.0.2:p with seq s-1 have the same 32-bit sum.
    RawPeer second("127.0.0.2", peer.port);
    ASSERT_TRUE(second.bound);
    deliver(datagram(5001, 'R', "First;"), peer);
    deliver(datagram(5000, 'R', "Second;"), second);
    EXPECT_EQ(handler.bodies,
              (std::vector<std::string>{std::string("First;\0", 7), std::string("Second;\0", 8)}));
}

TEST_F(MessageSockTest, ReceivePathChecksEveryDatagramBeforeHandingItOn)
{
    const std::string fill1981(1981, 'f');
    const std::string fill1982(1982, 'f');
    struct Case {
        const char* name;
        std::string bytes;
        bool delivered;
        std::string body;       // what the handler gets when delivered
        std::string printed;    // a line that must be printed
    };
    const std::vector<Case> cases = {
        {"16 bytes", "STUN;000000001;U", false, "", "Warning Packet not long enough!\n"},
        {"17 bytes ending with ;", "STUN;000000001;U;", true, std::string("\0", 1), ""},
        {"no ; after the magic", std::string("STUNx000000001;U;a;\0", 20), false, "",
         "Warning dataBuf[end]!=;, its value:x(78)\n"},
        {"wrong magic", std::string("STUX;000000001;U;a;\0", 20), false, "",
         "Warning Packet with wrong header:STUX\n"},
        {"no NUL at the end", "STUN;000000001;U;a;b", false, "", "Warning dataBuf[DataLen-1] is not 00(62)!\n"},
        {"no ; before the NUL", std::string("STUN;000000001;U;ab\0", 20), false, "",
         "Warning dataBuf[DataLen-2] is not ;(b ==> 62)!\n"},
        {"missing NUL is added", "STUN;000000001;U;a;", true, std::string("a;\0", 3), ""},
        {"2000 bytes ending with ; and NUL", "STUN;000000001;U;" + fill1981 + std::string(";\0", 2), true,
         fill1981 + std::string(";\0", 2), ""},
        {"2000 bytes ending with ; but no room for the NUL", "STUN;000000001;U;" + fill1982 + ";", false, "",
         "pUDPRxBiDirectBuf->push_end_index failed!\n"},
        {"2001 bytes are cut by the buffer", "STUN;000000001;U;" + fill1982 + std::string(";\0", 2), false, "",
         "is longer than 2000 bytes, dropped\n"},
        {"a large datagram", "STUN;000000001;U;" + std::string(30000, 'x') + std::string(";\0", 2), false, "",
         "is longer than 2000 bytes, dropped\n"},
        {"bad sequence digits", std::string("STUN;00000x001;U;a;\0", 20), false, "", "Invalid sequence number!\n"},
        {"unknown type", std::string("STUN;000000001;X;a;\0", 20), false, "", ""},
        {"no ; after the type", std::string("STUN;000000001;UUa;\0", 20), false, "", ""},
    };
    for (const Case& c : cases) {
        handler.bodies.clear();
        StdoutCapture out;
        peer.sendTo(port, c.bytes);
        pump(*sock);
        std::string printed = out.text();
        if (c.delivered)
            EXPECT_EQ(handler.bodies, std::vector<std::string>{c.body}) << c.name;
        else
            EXPECT_TRUE(handler.bodies.empty()) << c.name;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.name << ": " << printed;
    }
}

TEST_F(MessageSockTest, InvalidDatagramsAreNeverAcknowledged)
{
    peer.sendTo(port, std::string("STUN;00000?001;R;a;\0", 20));
    peer.sendTo(port, std::string("STUN;000000002;R;a;b", 20));
    peer.sendTo(port, datagram(9001, 'R', "Sentinel;"));
    ASSERT_EQ(pump(*sock), 3);
    EXPECT_EQ(peer.drain(), std::vector<std::string>{ackFor(9001)});
    EXPECT_EQ(handler.bodies.size(), 1u);
}

TEST_F(MessageSockTest, DataPacketGoesToTheOwnerWithoutAckOrSequenceCheck)
{
    deliver(std::string("STUN;abcdefghi;D;alice;P;1;z;\0", 30), peer);
    deliver(datagram(9002, 'R', "Sentinel;"), peer);
    ASSERT_EQ(owner.data, std::vector<std::string>{std::string("alice;P;1;z;\0", 13)});
    EXPECT_EQ(owner.sources, std::vector<std::string>{peer.key()});
    EXPECT_EQ(peer.drain(), std::vector<std::string>{ackFor(9002)});
    EXPECT_EQ(handler.bodies.size(), 1u);  // the data packet is not a message
}

TEST_F(MessageSockTest, DataPacketWithoutAnOwnerIsDropped)
{
    handler.m_pClient = nullptr;
    deliver(std::string("STUN;000000000;D;bob;P;1;z;\0", 28), peer);
    EXPECT_TRUE(owner.data.empty());
}

TEST_F(MessageSockTest, UnreliableIsNeitherAcknowledgedNorFiltered)
{
    std::string d = datagram(9003, 'U', "Twice;");
    deliver(d, peer);
    deliver(d, peer);
    deliver(datagram(9004, 'R', "Sentinel;"), peer);
    EXPECT_EQ(handler.bodies.size(), 3u);
    EXPECT_EQ(peer.drain(), std::vector<std::string>{ackFor(9004)});
}

TEST_F(MessageSockTest, AcknowledgementFromAnEndpointWithoutBacklogCreatesNothing)
{
    deliver(ackFor(77), peer);
    ASSERT_EQ(handler.acks.size(), 1u);
    EXPECT_EQ(handler.acks[0], std::make_pair(peer.key(), 77));
    EXPECT_EQ(sock->backlogCount(), 0u);
    ACE_INET_Addr from(peer.port, "127.0.0.1", AF_INET);
    EXPECT_EQ(sock->receivedAck(from, 77), 0);
    EXPECT_EQ(sock->backlogCount(), 0u);
}

TEST_F(MessageSockTest, SendFramesTheBodyInPlaceWithTheNextNumber)
{
    int seq = firstSeqAt(FakeClock::now());
    std::unique_ptr<CBiDirectionString> u(makeBody("Hello;a\\;b;"));
    EXPECT_EQ(sock->SendMessage(*u, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), 0);
    std::string expectU = datagram(seq, 'U', "Hello;a\\;b;");
    EXPECT_EQ(std::string(u->getData(), u->getDataLen()), expectU);
    std::unique_ptr<CBiDirectionString> r(makeBody("Reliable;"));
    EXPECT_EQ(sock->SendMessage(*r, 'R', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), seq + 1);
    EXPECT_EQ(peer.drain(), (std::vector<std::string>{expectU, datagram(seq + 1, 'R', "Reliable;")}));
}

TEST_F(MessageSockTest, BodyOfExactly1300BytesGoesOutInOneDatagram)
{
    std::string body(1299, 'b');
    body.push_back(';');
    std::unique_ptr<CBiDirectionString> b(makeBody(body));
    EXPECT_EQ(sock->SendMessage(*b, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), 0);
    std::string got;
    ASSERT_TRUE(peer.recv(got));
    EXPECT_EQ(got.size(), 1318u);
    EXPECT_EQ(got.substr(15, 2), "U;");
}

TEST_F(MessageSockTest, FullBodyGoesOutWithoutItsNulAndIsAccepted)
{
    std::string body(1299, 'c');
    body.push_back(';');
    std::unique_ptr<CBiDirectionString> b(makeBody(body, 1300));
    EXPECT_EQ(sock->SendMessage(*b, 'U', "127.0.0.1", port, MAX_SEND_TIMES, nullptr), 0);
    ASSERT_EQ(pump(*sock), 1);
    ASSERT_EQ(handler.bodies.size(), 1u);
    EXPECT_EQ(handler.bodies[0], body + std::string("\0", 1));
}

TEST_F(MessageSockTest, RefusedSendsTakeNoSequenceNumber)
{
    int seq = firstSeqAt(FakeClock::now());
    std::unique_ptr<CBiDirectionString> b(makeBody("X;"));
    EXPECT_EQ(sock->SendMessage(*b, 'S', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), -1);
    EXPECT_EQ(sock->SendMessage(*b, 'D', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), -1);
    EXPECT_EQ(sock->SendMessage(*b, 'U', "not-an-address", peer.port, MAX_SEND_TIMES, nullptr), -1);
    EXPECT_EQ(sock->SendMessage(*b, 'U', nullptr, peer.port, MAX_SEND_TIMES, nullptr), -1);
    // The virtual subnet is never sent into; before login (netmask 0.0.0.0) nothing is refused.
    owner.virt = CIPAndNetmask("127.0.0.5", "255.0.0.0");
    EXPECT_EQ(sock->SendMessage(*b, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), -1);
    EXPECT_EQ(std::string(b->getData(), b->getDataLen()), "X;");
    EXPECT_EQ(sock->getCurSeqNo(), seq);
    owner.virt = CIPAndNetmask("127.0.0.5", "0.0.0.0");
    EXPECT_EQ(sock->SendMessage(*b, 'U', "127.0.0.1", peer.port, MAX_SEND_TIMES, nullptr), 0);
}

TEST(MessageSockSequence, NumbersWrapAfter999999998AndKeepTheirOrderAcrossTheWrap)
{
    FakeClock clock(ACE_Time_Value(999999, 997000));  // 999999997 ms
    RecordingHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    EXPECT_EQ(sock.getCurSeqNo(), 999999997);
    EXPECT_EQ(sock.getCurSeqNo(), 999999998);
    EXPECT_EQ(sock.getCurSeqNo(), 0);
    EXPECT_EQ(sock.getCurSeqNo(), 1);

    struct Case {
        int a, b;
        bool less;
    };
    const Case cases[] = {
        {999999998, 0, true},   {0, 999999998, false}, {5, 7, true},     {7, 5, false},
        {999999000, 999, true}, {999998999, 999, false}, {999, 999999000, false}, {1000, 999999000, true},
    };
    seq_no_less less;
    for (const Case& c : cases)
        EXPECT_EQ(less(c.a, c.b), c.less) << c.a << " " << c.b;
}

TEST(MessageSockHeader, FieldReaders)
{
    EXPECT_EQ(CMessageSock::getSequenceNumber("STUN;000000123;R;", 17), 123);
    EXPECT_EQ(CMessageSock::getSequenceNumber("STUN;999999999;R;", 17), 999999999);
    EXPECT_EQ(CMessageSock::getSequenceNumber("STUN;00000-123;R;", 17), -1);
    EXPECT_EQ(CMessageSock::getSequenceNumber("STUN;000000123:R;", 17), -1);
    EXPECT_EQ(CMessageSock::getPacketType("STUN;000000123;R;", 17), 'R');
    EXPECT_EQ(CMessageSock::getPacketType("STUN;000000123;R:", 17), 0);
}

TEST(MessageSockBind, SocketThatCannotBindIsReportedAndNeverRegistered)
{
    FakeClock clock;
    // Port 60000 is the last one tried; holding it leaves nothing to bind.
    RawPeer holder("0.0.0.0", 60000);
    RecordingEventHandler evh;
    RecordingHandler handler;
    unsigned short port = 60000;
    StdoutCapture out;
    CMessageSock sock(port, &evh, &handler, nullptr, nullptr);
    std::string printed = out.text();
    EXPECT_FALSE(sock.isBound());
    EXPECT_TRUE(evh.added.empty());
    EXPECT_NE(printed.find("bind UDP port 60000 to 60000 failed"), std::string::npos) << printed;
    std::unique_ptr<CBiDirectionString> b(makeBody("X;"));
    EXPECT_EQ(sock.SendMessage(*b, 'U', "127.0.0.1", 9, MAX_SEND_TIMES, nullptr), -1);

    StdoutCapture rx;
    CMessageSock::UdpSockRxCallBack(nullptr, &sock);
    CMessageSock::UdpSockRxCallBack(nullptr, nullptr);
    std::string rxText = rx.text();
    EXPECT_NE(rxText.find("Warning Invalid pTmpUDPSock!\n"), std::string::npos);
    EXPECT_NE(rxText.find("Warning Invalid pCMessageSock!\n"), std::string::npos);

    // A later move to another port binds and registers it.
    int bound = sock.RefreshLocalListenPort(0);
    EXPECT_GT(bound, 0);
    EXPECT_TRUE(sock.isBound());
    EXPECT_EQ(evh.added, std::vector<int>{sock.get_handle()});
}

TEST(MessageSockBind, PortSearchMovesUpToTheFirstFreePort)
{
    FakeClock clock;
    // Hold a port well inside the search range.
    std::unique_ptr<RawPeer> taken;
    for (int i = 0; i < 100 && !(taken && taken->bound); ++i)
        taken.reset(new RawPeer("0.0.0.0", static_cast<unsigned short>(20000 + (getpid() * 7 + i * 131) % 30000)));
    ASSERT_TRUE(taken->bound);
    unsigned short port = taken->port;
    RecordingHandler handler;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    EXPECT_TRUE(sock.isBound());
    EXPECT_GT(port, taken->port);
    EXPECT_LE(port, 60000);
}

TEST_F(MessageSockTest, RefreshLocalListenPortMovesTheSocketAndKeepsItsBacklog)
{
    RawPeer silent;
    std::unique_ptr<CBiDirectionString> b(makeBody("Queued;"));
    int seq = sock->SendMessage(*b, 'R', "127.0.0.1", silent.port, MAX_SEND_TIMES, nullptr);
    ASSERT_GE(seq, 0);
    int oldFd = sock->get_handle();
    unsigned short oldPort = port;
    int newPort = sock->RefreshLocalListenPort(0);
    ASSERT_GT(newPort, 0);
    EXPECT_NE(newPort, oldPort);
    EXPECT_EQ(evh.removed, std::vector<int>{oldFd});
    EXPECT_EQ(evh.added.back(), sock->get_handle());
    EXPECT_EQ(sock->backlogSize(silent.key().c_str()), 1u);

    silent.sendTo(static_cast<unsigned short>(newPort), ackFor(seq));
    silent.sendTo(static_cast<unsigned short>(newPort), datagram(31, 'U', "AfterMove;"));
    EXPECT_EQ(pump(*sock), 2);
    EXPECT_EQ(sock->backlogSize(silent.key().c_str()), 0u);
    EXPECT_EQ(handler.bodies, std::vector<std::string>{std::string("AfterMove;\0", 11)});
}
