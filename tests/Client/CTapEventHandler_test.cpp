// The TAP handler without a device: a missing loop or client opens nothing, and every frame
// it is handed is freed whether or not it can be written (ASan reports any that is not).
// On a real device in a namespace: what one readiness of the device hands on, and that a
// device whose set-up failed is handed no frame to write. Opening, configuring and refusing
// the device run in the login tests, on a real client.
#include "CTapEventHandler.h"

#include "CBiDirectionString.h"
#include "CStunClient.h"
#include "EventHandler.h"
#include "OnlineClientFixture.h"
#include "TAP_Interface.h"
#include "TestNetns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(CTapEventHandler, WithoutClientNothingOpensAndFramesAreFreed)
{
    ASSERT_EQ(pStunClient, nullptr);
    SelectEventHandler loop;
    testing::internal::CaptureStdout();
    CTapEventHandler handler(&loop, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "In InitTapInterface,the pointer is null\n");
    EXPECT_EQ(handler.device(), nullptr);
    EXPECT_EQ(handler.openFailed(), 0);

    handler.write_data_to_tap(nullptr);
    handler.write_data_to_tap(new CBiDirectionBuffer(2000));  // empty
    CBiDirectionBuffer* frame = new CBiDirectionBuffer(2000);
    char bytes[60] = {0};
    frame->push_back(bytes, sizeof bytes);
    handler.write_data_to_tap(frame);  // no device: freed unwritten
    EXPECT_EQ(CTapEventHandler::TapDevRdCallBack(nullptr, nullptr), 0);

    CTapEventHandler noLoop(nullptr, nullptr);
    EXPECT_EQ(noLoop.device(), nullptr);
}

TEST(CTapEventHandler, DumpsReadNothingBeyondTheFrame)
{
    // An ARP request cut short before its target address: the request line is not printed.
    unsigned char arp[40] = {0};
    arp[12] = 0x08;
    arp[13] = 0x06;
    arp[21] = 1;
    testing::internal::CaptureStdout();
    CTapEventHandler::analyse_packet(reinterpret_cast<char*>(arp), sizeof arp);
    CTapEventHandler::analyse_packet(nullptr, 10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ARP Packet\n"), std::string::npos);
    EXPECT_EQ(out.find("Who is"), std::string::npos);

    unsigned char ip[34] = {0};
    ip[12] = 0x08;
    ip[23] = 17;
    ip[26] = 10;
    ip[30] = 10;
    ip[33] = 7;
    testing::internal::CaptureStdout();
    CTapEventHandler::analyse_packet(reinterpret_cast<char*>(ip), sizeof ip);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00:00:00:00:00:00 ==> 00:00:00:00:00:00\nIP Packet\n10.0.0.0==>10.0.0.7\nUDP\n");

    // An IPv4 frame cut short: each line is printed once its own bytes are there, the
    // protocol (byte 23) before the addresses (bytes 26 to 33). Each cut is a heap copy of
    // exactly its length, so the sanitizer tree reports any read beyond it.
    const struct {
        int len;
        const char* tail;
    } cuts[] = {
        {23, "IP Packet\n"},
        {24, "IP Packet\nUDP\n"},
        {33, "IP Packet\nUDP\n"},
        {34, "IP Packet\n10.0.0.0==>10.0.0.7\nUDP\n"},
    };
    for (const auto& cut : cuts) {
        std::vector<char> frame(ip, ip + cut.len);
        testing::internal::CaptureStdout();
        CTapEventHandler::analyse_packet(frame.data(), cut.len);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("00:00:00:00:00:00 ==> 00:00:00:00:00:00\n") + cut.tail)
            << cut.len;
    }

    testing::internal::CaptureStdout();
    CTapEventHandler::print_packet(reinterpret_cast<char*>(ip), 17);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00 00 00 00 00 00 00 00   00 00 00 00 08 00 00 00   \n00 \n");
}

// Root only: the handler on a real TAP interface in a namespace of the test, for a client
// that is online at 10.1.2.3/24. Each readiness is run as the event loop runs it, under
// the client lock.
class TapReadNetns : public OnlineClient {
protected:
    void SetUp() override
    {
        if (!NetnsTestsPossible())
            GTEST_SKIP() << "needs root, ip and /dev/net/tun";
        OnlineClient::SetUp();
        m_ns.reset(new TestNetns("tapread"));
        ASSERT_TRUE(m_ns->ok());
        // The kernel's own IPv6 traffic on a new interface would mix with the test's frames.
        ASSERT_EQ(m_ns->exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                              "net.ipv6.conf.default.disable_ipv6=1"}),
                  0);
        ASSERT_TRUE(m_ns->enter());
        pStunClient = m_client.get();
        testing::internal::CaptureStdout();
        m_handler.reset(new CTapEventHandler(&m_loop, m_client.get()));
        testing::internal::GetCapturedStdout();
        ASSERT_NE(m_handler->device(), nullptr);
        ASSERT_EQ(m_handler->openFailed(), 0);
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(m_socket, 0);
    }
    void TearDown() override
    {
        if (m_socket >= 0)
            close(m_socket);
        if (m_client)
            m_client->m_pTapEventHandler = nullptr;  // the test's, not the client's to delete
        m_handler.reset();
        pStunClient = nullptr;
        m_ns.reset();
        OnlineClient::TearDown();
    }

    // Makes the kernel put count frames on the interface: datagrams to 10.1.2.9, whose
    // link-layer address is fixed so that no ARP request goes first.
    void kernelSends(int count)
    {
        ASSERT_EQ(RunCommand({"ip", "neigh", "replace", "10.1.2.9", "lladdr", "00:00:0a:01:02:09", "dev", "tap1",
                              "nud", "permanent"}),
                  0);
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(9999);
        inet_pton(AF_INET, "10.1.2.9", &to.sin_addr);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(sendto(m_socket, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    }
    // Reads whatever the kernel queued before the test's own frames.
    void drain()
    {
        char buf[2000];
        for (int i = 0; i < 1000 && m_handler->device()->read_tap(buf, sizeof buf) > 0; ++i) {
        }
    }
    // One readiness of the device: the data lengths of the frames handed on, in order.
    std::vector<int> readiness()
    {
        m_seen.clear();
        m_handler->setFrameSink(&TapReadNetns::record, &m_seen);
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
            CTapEventHandler::TapDevRdCallBack(nullptr, m_handler.get());
        }
        return m_seen;
    }
    static void record(void* seen, CBiDirectionBuffer* frame)
    {
        static_cast<std::vector<int>*>(seen)->push_back(frame->getDataLen());
    }

    std::unique_ptr<TestNetns> m_ns;
    SelectEventHandler m_loop;
    std::unique_ptr<CTapEventHandler> m_handler;
    std::vector<int> m_seen;
    int m_socket = -1;
};

namespace {
const int kDatagramFrame = 14 + 20 + 8 + 2;  // Ethernet, IPv4 and UDP headers, "hi"
}

TEST_F(TapReadNetns, AReadThatFindsNoFrameStillHandsOnAnEmptyOne)
{
    drain();
    // Nothing waiting: the read fails at once (-1), and the client still gets one, empty.
    EXPECT_EQ(readiness(), std::vector<int>{0});
    // One frame waiting: it alone, and nothing of it is left for the next readiness.
    kernelSends(1);
    EXPECT_EQ(readiness(), std::vector<int>{kDatagramFrame});
    EXPECT_EQ(readiness(), std::vector<int>{0});
    // The device closed: the read gives 0, and again one empty frame goes on.
    m_handler->UninitTapInterface();
    EXPECT_EQ(readiness(), std::vector<int>{0});
}

TEST_F(TapReadNetns, AReadinessReadsAtMostSixtyFourFrames)
{
    drain();
    kernelSends(150);
    std::vector<int> batch(64, kDatagramFrame);
    EXPECT_EQ(readiness(), batch);
    EXPECT_EQ(readiness(), batch);
    EXPECT_EQ(readiness(), std::vector<int>(22, kDatagramFrame));
    EXPECT_EQ(readiness(), std::vector<int>{0});
}

namespace {

// The frames the kernel took from the device for tap1: its received-packet count.
long tapReceived()
{
    std::string out;
    if (RunCommand({"ip", "-s", "-o", "link", "show", "dev", "tap1"}, &out) != 0)
        return -1;
    // "... RX:  bytes packets errors ...\    <bytes> <packets> ..."
    size_t rx = out.find("RX:");
    size_t row = rx == std::string::npos ? std::string::npos : out.find('\\', rx);
    long bytes = -1, packets = -1;
    if (row == std::string::npos || sscanf(out.c_str() + row + 1, "%ld %ld", &bytes, &packets) != 2)
        return -1;
    return packets;
}

CBiDirectionBuffer* broadcastFrame()
{
    CBiDirectionBuffer* frame = new CBiDirectionBuffer(2000);
    unsigned char bytes[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 10, 1, 2, 3, 0x88, 0xb5};
    frame->push_back(reinterpret_cast<char*>(bytes), sizeof bytes);
    return frame;
}

}  // namespace

TEST_F(TapReadNetns, AfterAFailedSetUpNothingIsWrittenToTheInterface)
{
    // Open: a frame handed over reaches the interface.
    long before = tapReceived();
    ASSERT_GE(before, 0);
    m_handler->write_data_to_tap(broadcastFrame());
    EXPECT_EQ(tapReceived(), before + 1);

    // Re-opened for an address the set-up refuses: the device is open again but the
    // interface is not configured. Brought up by hand, it would still take frames; the
    // handler gives it none.
    m_client->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3;x", "255.255.255.0");
    testing::internal::CaptureStdout();
    m_handler->ReOpenTap();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(m_handler->openFailed(), 1);
    ASSERT_NE(m_handler->device(), nullptr);
    ASSERT_GT(m_handler->device()->get_handle(), 0);
    ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", "tap1", "up"}), 0);
    before = tapReceived();
    ASSERT_GE(before, 0);
    m_handler->write_data_to_tap(broadcastFrame());
    m_handler->write_data_to_tap(broadcastFrame());
    EXPECT_EQ(tapReceived(), before);
}

TEST_F(TapReadNetns, WithoutASinkTheFramesGoToTheClientsFramePath)
{
    drain();
    // The kernel asks for 10.1.2.8 on the interface; the client's frame path answers with
    // that host's virtual link-layer address, which the kernel then holds for it.
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.1.2.8", &to.sin_addr);
    ASSERT_EQ(sendto(m_socket, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    m_handler->setFrameSink(nullptr, nullptr);
    // The client writes its answers through its own handler: this one, for the test.
    m_client->m_pTapEventHandler = m_handler.get();
    std::string neigh;
    for (int i = 0; i < 50 && neigh.find("00:00:0a:01:02:08") == std::string::npos; ++i) {
        struct pollfd p = {m_handler->device()->get_handle(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            testing::internal::CaptureStdout();
            {
                ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
                CTapEventHandler::TapDevRdCallBack(nullptr, m_handler.get());
            }
            testing::internal::GetCapturedStdout();
        }
        RunCommand({"ip", "neigh", "show", "10.1.2.8", "dev", "tap1"}, &neigh);
    }
    EXPECT_NE(neigh.find("lladdr 00:00:0a:01:02:08"), std::string::npos) << neigh;
}
