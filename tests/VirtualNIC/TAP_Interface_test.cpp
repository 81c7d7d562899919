// The TAP device on Linux, inside a network namespace each test makes and removes: the
// interface's address, netmask, link-layer address and MTU as "ip" reports them, frames in
// both directions, refused addresses, and a refused open from an unprivileged process.
#include "CIPAndNetmask.h"
#include "IPv4Text.h"
#include "TAP_Interface.h"
#include "TestNetns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each row pairs a text with the result expected: four decimal octets of at most three digits and
// value up to 255 pass, leading zeros included; a fifth or missing octet, an empty octet, spaces
// at either end, signs, hex, trailing text, empty text and null all give 0.
TEST(IsDottedQuad, AcceptsOnlyFourDecimalOctets)
{
    struct {
        const char* text;
        int expected;
    } rows[] = {
        {"10.1.2.3", 1},      {"0.0.0.0", 1},       {"255.255.255.255", 1},
        {"010.001.002.003", 1},
        {"10.1.2.3.4", 0},    {"10.1.2.256", 0},    {"10.1.2", 0},
        {"10.1.2.3 ", 0},     {" 10.1.2.3", 0},     {"10.1.2.3;x", 0},
        {"10.1.2.'3", 0},     {"10..2.3", 0},       {"10.1.2.", 0},
        {".10.1.2", 0},       {"1000.1.2.3", 0},    {"+1.2.3.4", 0},
        {"0x0a.1.2.3", 0},    {"", 0},              {nullptr, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(IsDottedQuad(r.text), r.expected) << (r.text ? r.text : "(null)");
}

// An interface never opened holds handle -1: reads and writes on it return 0, closing returns 0,
// and setup with a null address returns false.
TEST(TAP_Interface, ClosedDeviceReadsAndWritesNothing)
{
    TAP_Interface tap;
    char buf[16] = {0};
    EXPECT_EQ(tap.get_handle(), -1);
    EXPECT_EQ(tap.read_tap(buf, sizeof buf), 0);
    EXPECT_EQ(tap.write_tap(buf, sizeof buf), 0);
    EXPECT_EQ(tap.close_tap(), 0);
    EXPECT_FALSE(tap.setup_tap_interface(nullptr));
}

class TapNetns : public ::testing::Test {
protected:
    // Skips rather than fails where namespaces cannot be made; otherwise each test runs in its own
    // new namespace, so the fixed name tap1 does not meet the host's interfaces.
    void SetUp() override
    {
        if (!NetnsTestsPossible())
            GTEST_SKIP() << "needs root, ip and /dev/net/tun";
        ns.reset(new TestNetns("tap"));
        ASSERT_TRUE(ns->ok());
        ASSERT_TRUE(ns->enter());
    }
    void TearDown() override { ns.reset(); }

    // Prefixes "ip -o" so that each record comes on one line, and returns what it printed; the
    // command's exit status is not checked here.
    std::string ipOut(const std::vector<std::string>& args)
    {
        std::string out;
        std::vector<std::string> argv = {"ip", "-o"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunCommand(argv, &out);
        return out;
    }

    std::unique_ptr<TestNetns> ns;
};

TEST_F(TapNetns, OpenConfiguresAddressMacMtuAndUp)
{
    CIPAndNetmask addr("10.1.2.3", "255.255.255.0");
    TAP_Interface tap;
    ASSERT_EQ(tap.open_tap(&addr), 0);
    EXPECT_GT(tap.get_handle(), 0);
    EXPECT_TRUE(fcntl(tap.get_handle(), F_GETFL) & O_NONBLOCK);

    std::string inet = ipOut({"-4", "addr", "show", "dev", "tap1"});
    EXPECT_NE(inet.find("inet 10.1.2.3/24"), std::string::npos) << inet;
    std::string link = ipOut({"link", "show", "dev", "tap1"});
    EXPECT_NE(link.find("link/ether 00:00:0a:01:02:03"), std::string::npos) << link;
    EXPECT_NE(link.find("mtu 1200"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;

    // Nothing waiting: the non-blocking read returns at once.
    char buf[2000];
    // Less than 1 lets read_tap report the empty read as either 0 or -1.
    EXPECT_LT(tap.read_tap(buf, sizeof buf), 1);

    // Closing the descriptor removes the interface.
    tap.close_tap();
    EXPECT_EQ(tap.get_handle(), -1);
    EXPECT_NE(RunCommand({"ip", "link", "show", "dev", "tap1"}), 0);
}

namespace {

// Polls fd for up to timeoutMs and reads frames until one with the given EtherType comes.
int readFrame(TAP_Interface& tap, unsigned short etherType, unsigned char* buf, int size,
              int timeoutMs)
{
    // waited grows by 50 per poll whether or not poll waited the full 50 ms, so timeoutMs bounds
    // the number of polls (60 for 3000) rather than the time; frames of other EtherTypes are read
    // and dropped.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        struct pollfd p = {tap.get_handle(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        int n = tap.read_tap(reinterpret_cast<char*>(buf), size);
        // Bytes 12 and 13 hold the EtherType, most significant first; frames shorter than an
        // Ethernet header are skipped.
        if (n >= 14 && ((buf[12] << 8) | buf[13]) == etherType)
            return n;
    }
    return -1;
}

}  // namespace

TEST_F(TapNetns, FramesTravelBothWays)
{
    CIPAndNetmask addr("10.1.2.3", "255.255.255.0");
    TAP_Interface tap;
    ASSERT_EQ(tap.open_tap(&addr), 0);

    // A datagram for a neighbour makes the kernel ask for its link-layer address on tap1.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.1.2.9", &to.sin_addr);
    ASSERT_EQ(sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);

    unsigned char f[2000];
    // 0x0806 is ARP; a request is 14 header bytes plus 28 ARP bytes, 42 in all, with the sender's
    // link-layer address at 6, the low byte of the operation at 21 and the address asked for at
    // 38.
    int n = readFrame(tap, 0x0806, f, sizeof f, 3000);
    ASSERT_GE(n, 42);
    const unsigned char ownMac[6] = {0, 0, 10, 1, 2, 3};
    EXPECT_EQ(memcmp(f + 6, ownMac, 6), 0);
    EXPECT_EQ(f[21], 1);  // request
    const unsigned char who[4] = {10, 1, 2, 9};
    EXPECT_EQ(memcmp(f + 38, who, 4), 0);

    // Written ARP reply: the kernel learns the neighbour and lets the datagram out to it.
    const unsigned char peerMac[6] = {0, 0, 10, 1, 2, 9};
    // Layout: destination and source at 0 and 6, then EtherType ARP, hardware type 1, protocol
    // 0x0800, address sizes 6 and 4 and operation 2 (reply); the neighbour's link-layer address
    // and IP at 22 and 28, ours at 32 and 38.
    unsigned char reply[42];
    memcpy(reply, ownMac, 6);
    memcpy(reply + 6, peerMac, 6);
    const unsigned char arpHead[10] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
    memcpy(reply + 12, arpHead, 10);
    memcpy(reply + 22, peerMac, 6);
    memcpy(reply + 28, who, 4);
    memcpy(reply + 32, ownMac, 6);
    const unsigned char me[4] = {10, 1, 2, 3};
    memcpy(reply + 38, me, 4);
    EXPECT_EQ(tap.write_tap(reinterpret_cast<char*>(reply), sizeof reply), 42);

    // 0x0800 is IPv4; 44 bytes is the smallest frame holding an Ethernet header, a 20-byte IP
    // header without options, an 8-byte UDP header and the two bytes of data, and offset 30 is the
    // IP destination.
    n = readFrame(tap, 0x0800, f, sizeof f, 3000);
    ASSERT_GE(n, 14 + 20 + 8 + 2);
    EXPECT_EQ(memcmp(f, peerMac, 6), 0);
    EXPECT_EQ(memcmp(f + 30, who, 4), 0);
    EXPECT_EQ(memcmp(f + n - 2, "hi", 2), 0);
    close(s);
}

// No row has four dotted octets in both fields, so each open must return -1 and tap1 must end with
// no IPv4 address.
TEST_F(TapNetns, NonDottedAddressesConfigureNothing)
{
    const char* rows[][2] = {
        {"10.1.2.3.4", "255.255.255.0"}, {"10.1.2.300", "255.255.255.0"},
        {"10.1.2.3 ", "255.255.255.0"},  {"10.1.2.3;reboot", "255.255.255.0"},
        {"10.1.2.3", "255.255.255.0'"},  {"10.1.2.3", "255.255.0"},
    };
    for (const auto& r : rows) {
        CIPAndNetmask addr(r[0], r[1]);
        TAP_Interface tap;
        EXPECT_EQ(tap.open_tap(&addr), -1) << r[0] << " " << r[1];
        std::string inet = ipOut({"-4", "addr", "show", "dev", "tap1"});
        EXPECT_EQ(inet.find("inet "), std::string::npos) << inet;
        tap.close_tap();
    }
}

// The child drops to user and group 65534 (exit 2 if it cannot) and exits 0 only when the open
// fails and leaves the handle at -1; the parent then checks that the device's mode bits are as
// before and that no tap1 exists.
TEST_F(TapNetns, UnprivilegedOpenIsRefusedAndDeviceModeUntouched)
{
    struct stat before;
    ASSERT_EQ(stat("/dev/net/tun", &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        CIPAndNetmask addr("10.1.2.3", "255.255.255.0");
        TAP_Interface tap;
        _exit(tap.open_tap(&addr) == -1 && tap.get_handle() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after;
    ASSERT_EQ(stat("/dev/net/tun", &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_NE(RunCommand({"ip", "link", "show", "dev", "tap1"}), 0);
}

TEST_F(TapNetns, AnOpenThatGivesDescriptorZeroFails)
{
    // With standard input closed the open gets descriptor 0: in a child, so that the
    // test process keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        CIPAndNetmask addr("10.1.2.3", "255.255.255.0");
        TAP_Interface tap;
        // Exit codes 1 to 4 name the check that failed, so the parent's expected 0 means all of
        // them held.
        if (tap.open_tap(&addr) != -1)
            _exit(1);
        if (tap.get_handle() != -1)
            _exit(2);
        // Nothing kept: descriptor 0 is closed again and the interface with it.
        if (fcntl(0, F_GETFD) != -1)
            _exit(3);
        if (RunCommand({"ip", "link", "show", "dev", "tap1"}) == 0)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
