// Test doubles and helpers for the message socket tests: a recording handler and owner, an
// event loop that only records registrations, and a raw UDP peer on loopback that sends
// crafted datagrams and reads what the socket sends back.
#ifndef MESSAGESOCKTESTKIT_H
#define MESSAGESOCKTESTKIT_H

#include "CBiDirectionString.h"
#include "CIPAndNetmask.h"
#include "CMessageSock.h"
#include "CMessageSockOwner.h"
#include "EventHandler.h"
#include "FakeClock.h"
#include "MessageHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace socktest {

// Records the bodies and acknowledgements the socket hands on.
class RecordingHandler : public MessageHandler {
public:
    void process_pkt(char* body, int len) override { bodies.push_back(std::string(body, len)); }
    void RcvdAckPostProcess(ACE_INET_Addr& from, int seq) override
    {
        acks.push_back(std::make_pair(CMessageSock::endpointKey(from), seq));
    }
    std::vector<std::string> bodies;
    std::vector<std::pair<std::string, int>> acks;
};

// The owner: a virtual subnet, a data-packet receiver that keeps what it was given, the
// destinations it names for a stray acknowledgement and the sender whose partial messages it
// spares (none until a test names one).
class RecordingOwner : public CMessageSockOwner {
public:
    RecordingOwner() : virt(nullptr, nullptr) {}
    const CIPAndNetmask& getVirtualIPAndNetmask() const override { return virt; }
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr& from) override
    {
        data.push_back(std::string(packet->getData(), packet->getDataLen()));
        sources.push_back(CMessageSock::endpointKey(from));
        packet->delete_self();
    }
    void AcknowledgedDestinations(const ACE_INET_Addr& from, std::vector<ACE_INET_Addr>& destinations) override
    {
        (void)from;
        destinations = claimed;
    }
    bool SparedSliceSender(ACE_INET_Addr& sender) const override
    {
        if (!sparing)
            return false;
        sender = spared;
        return true;
    }
    CIPAndNetmask virt;
    std::vector<std::string> data;
    std::vector<std::string> sources;
    bool sparing = false;
    ACE_INET_Addr spared;
    // Where an acknowledgement that answers nothing at its source may belong.
    std::vector<ACE_INET_Addr> claimed;
};

// An event loop that never waits: it only records what is registered.
class RecordingEventHandler : public EventHandler {
public:
    int add_handle(int descriptor, HandleDealer read, HandleDealer, void* context, int flags) override
    {
        added.push_back(descriptor);
        lastRead = read;
        lastContext = context;
        lastFlags = flags;
        return 0;
    }
    int del_handle(int descriptor) override
    {
        removed.push_back(descriptor);
        return 0;
    }
    int clr_handle() override { return 0; }
    int process_event(ACE_Thread_Mutex&, int) override { return 0; }
    std::vector<int> added;
    std::vector<int> removed;
    HandleDealer lastRead = nullptr;
    void* lastContext = nullptr;
    int lastFlags = 0;
};

// Runs the socket's receive callback for every datagram that arrives within waitMs (the
// first one may take that long; later ones only what is already queued). Returns how many.
inline int pump(CMessageSock& sock, int waitMs = 1000, int maxDatagrams = 1000)
{
    int n = 0;
    int timeout = waitMs;
    while (n < maxDatagrams) {
        pollfd p = {sock.get_handle(), POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0)
            break;
        int got = sock.receivePending(maxDatagrams - n);
        if (got == 0)
            break;
        n += got;
        timeout = 0;
    }
    return n;
}

// A plain UDP socket on a loopback address.
class RawPeer {
public:
    explicit RawPeer(const char* ip = "127.0.0.1", unsigned short port = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        this->port = ntohs(a.sin_port);
        this->ip = ip;
    }
    ~RawPeer() { close(fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void sendTo(unsigned short toPort, const std::string& bytes, const char* toIp = "127.0.0.1") const
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(toPort);
        inet_pton(AF_INET, toIp, &a.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // The next datagram within waitMs, or false.
    bool recv(std::string& out, int waitMs = 1000) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        std::vector<char> buf(70000);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0)
            return false;
        out.assign(buf.data(), static_cast<size_t>(n));
        return true;
    }

    // Every datagram already queued.
    std::vector<std::string> drain() const
    {
        std::vector<std::string> all;
        std::string d;
        while (recv(d, 0))
            all.push_back(d);
        return all;
    }

    // The "address:port" text the socket files this peer under.
    std::string key() const { return ip + ":" + std::to_string(port); }

    int fd;
    bool bound;
    unsigned short port;
    std::string ip;
};

// A datagram: the header for seq and type, the payload, and a NUL.
inline std::string datagram(int seq, char type, const std::string& payload, bool nul = true)
{
    char h[32];
    snprintf(h, sizeof(h), "STUN;%.9d;%c;", seq, type);
    std::string d = h + payload;
    if (nul)
        d.push_back('\0');
    return d;
}

inline std::string ackFor(int seq) { return datagram(seq, 'A', ""); }

// A body buffer holding text, ready for SendMessage.
inline CBiDirectionString* makeBody(const std::string& text, int capacity = 2000)
{
    CBiDirectionString* b = new CBiDirectionString(capacity);
    b->push_back(text.data(), static_cast<int>(text.size()));
    return b;
}

// Stdout captured around a block, flushed first so printf output is not lost.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    std::string text()
    {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// A socket on an ephemeral port with a recording handler and owner, on the test clock, and a
// raw peer to talk to it. Fixtures call open() with their event loop and dealer.
class SocketFixture : public ::testing::Test {
protected:
    void open(EventHandler* evh = nullptr, MsgTxErrorDealer dealer = nullptr, void* dealerArg = nullptr)
    {
        handler.m_pClient = &owner;
        sock.reset(new CMessageSock(port, evh, &handler, dealer, dealerArg));
    }

    FakeClock clock;
    RecordingHandler handler;
    RecordingOwner owner;
    unsigned short port = 0;
    std::unique_ptr<CMessageSock> sock;
    RawPeer peer;
};

}  // namespace socktest

#endif
