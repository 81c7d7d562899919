// Fuzzes the message socket's receive path: each input is one datagram sent over loopback to a
// socket and handled by its receive callback; the socket's state is read back afterwards. The
// clock moves 50 ms per input, so the duplicate keys and partial messages also expire.
#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "MessageFuzzKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

struct Rig {
    fuzzkit::ParsingHandler handler;
    fuzzkit::FreeingOwner owner;
    unsigned short port = 0;
    CMessageSock* sock = nullptr;
    int sender = -1;
    sockaddr_in to = {};

    Rig()
    {
        handler.m_pClient = &owner;
        sock = new CMessageSock(port, nullptr, &handler, nullptr, nullptr);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = [] {
        return fuzzkit::quietStart() ? new Rig() : nullptr;
    }();
    if (!rig || !rig->sock->isBound() || size > 65000)
        return 0;
    fuzzkit::now() += ACE_Time_Value(0, 50000);
    sendto(rig->sender, data, size, 0, reinterpret_cast<sockaddr*>(&rig->to), sizeof(rig->to));
    for (int i = 0; i < 4; ++i) {
        pollfd p = {rig->sock->get_handle(), POLLIN, 0};
        if (poll(&p, 1, i == 0 ? 100 : 0) <= 0)
            break;
        CMessageSock::UdpSockRxCallBack(nullptr, rig->sock);
    }
    // Acknowledgements come back to the sender; nothing may pile up there.
    char ack[2048];
    while (recv(rig->sender, ack, sizeof(ack), MSG_DONTWAIT) > 0) {
    }
    rig->sock->ReTransmitReliableMsg();
    volatile size_t state = rig->sock->backlogCount() + rig->sock->partialMessageCount() +
                            rig->sock->redundantCopyCount() + CMessageSock::rcvReliableMsgMap.size();
    (void)state;
    return 0;
}
