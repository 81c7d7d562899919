// Two processes exchange a 30 000-byte body over loopback, each with its own message socket:
//
//   parent: CMessageSock --- 23 slices "R" ---> child: CMessageSock
//           CMessageSock <--- the body echoed --- (reassembled, then sent back reliably)
//
// The child reports its port through a pipe. Both loops are bounded in passes and in waits;
// they run on the real clock, since retransmission may be needed and no time rule is checked.
#include "MessageSockTestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

using namespace socktest;

namespace {

const size_t BODY_LEN = 30000;
const int MAX_PASSES = 3000;  // about 30 s of 10 ms waits at most

std::string bigBody()
{
    std::string s(BODY_LEN, '\0');
    for (size_t i = 0; i < BODY_LEN; ++i)
        s[i] = static_cast<char>((i * 131 + 7) % 256);
    s[BODY_LEN - 1] = ';';
    return s;
}

// The child: receives one long body, sends it back to its sender, and stays until that is
// acknowledged. Its exit code tells what went wrong.
int runEcho(int reportFd)
{
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        dup2(devnull, 1);  // the receive path is talkative
    RecordingHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    if (!sock.isBound())
        return 10;
    if (write(reportFd, &port, sizeof(port)) != sizeof(port))
        return 11;
    ACE_INET_Addr sender;
    bool echoed = false;
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        pump(sock, 10);
        sock.ReTransmitReliableMsg();
        if (!echoed && !handler.bodies.empty()) {
            const std::string& got = handler.bodies[0];
            if (got.size() != BODY_LEN + 2)
                return 12;
            sender = sock.m_srcAddr;
            std::unique_ptr<CBiDirectionString> back(makeBody(got.substr(0, BODY_LEN), 31000));
            if (sock.SendMessage(*back, 'R', "127.0.0.1", sender.get_port_number(), MAX_SEND_TIMES, nullptr) < 0)
                return 13;
            echoed = true;
        }
        if (echoed && sock.backlogSize(CMessageSock::endpointKey(sender).c_str()) == 0)
            return 0;
    }
    return echoed ? 14 : 15;
}

}  // namespace

TEST(MessageSockLoopback, LongBodyCrossesBetweenTwoProcessesIntact)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        _exit(runEcho(fds[1]));
    }
    close(fds[1]);
    unsigned short childPort = 0;
    pollfd p = {fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    ASSERT_EQ(read(fds[0], &childPort, sizeof(childPort)), static_cast<ssize_t>(sizeof(childPort)));
    close(fds[0]);

    RecordingHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    ASSERT_TRUE(sock.isBound());
    const std::string body = bigBody();
    std::unique_ptr<CBiDirectionString> b(makeBody(body, 31000));
    ASSERT_GE(sock.SendMessage(*b, 'R', "127.0.0.1", childPort, MAX_SEND_TIMES, nullptr), 0);
    for (int pass = 0; pass < MAX_PASSES && handler.bodies.empty(); ++pass) {
        pump(sock, 10);
        sock.ReTransmitReliableMsg();
    }
    // Keep acknowledging the child's slices until it is done.
    int status = 0;
    pid_t done = 0;
    for (int pass = 0; pass < MAX_PASSES && done == 0; ++pass) {
        pump(sock, 10);
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        done = waitpid(child, &status, 0);
    }
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(handler.bodies.size(), 1u);
    EXPECT_EQ(handler.bodies[0], body + std::string(";\0", 2));
}
