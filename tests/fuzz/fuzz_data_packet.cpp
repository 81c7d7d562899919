// Fuzzes the receive path of data packets from peers and servers on a client object brought
// online by hand: the field reader, the sender lookup by name or source MAC, the endpoint
// learning of direct packets, the forced-forwarding relay rule and the opening of
// enciphered payloads, plus the frame rules that read what is handed on. Input: one byte
// that picks the source (own server, the known peer, a stranger) and the mode, then the
// datagram after its 17-byte header.
#include "CBiDirectionString.h"
#include "ClientFuzzKit.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CPacketCodec.h"
#include "CStunClient.h"
#include "DataPacketReceiver.h"
#include "DataPlane.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Two clients for the whole run, one of them forcing every frame through the servers:
// online at 10.1.2.3/24, the server on loopback's discard port, and one peer "bob"
// (10.1.2.7) with a keyed session.
CStunClient* makeClient(bool forced)
{
    std::string settings = "IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\nLocalPortOffset=30000\n";
    settings += forced ? "ForceForward=1\n" : "ForceForward=0\n";
    return fuzzkit::MakeOnlineClient(settings);
}

CStunClient* client(bool forced)
{
    static CStunClient* plain = makeClient(false);
    static CStunClient* relayed = makeClient(true);
    return forced ? relayed : plain;
}

void resetPeer(CStunClient& c)
{
    bool made = false;
    StunNode* n = fuzzkit::ResetMember(c, "bob", "10.1.2.7", 4000, NEVER_REACHED, &made);
    if (n != nullptr && made)
        n->pCryptogram = fuzzkit::KeyedSession();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzkit::QuietStdout();
    if (size < 1 || size > 4000)
        return 0;
    CStunClient& c = *client((data[0] & 4) != 0);
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_mutex);
    resetPeer(c);
    const uint8_t pick = data[0];
    const char* host = (pick & 3) == 0 ? "127.0.0.1" : (pick & 3) == 1 ? "127.0.0.2" : "127.0.0.3";
    const unsigned short port = (pick & 3) == 0 ? 9 : 4000;
    // Senders the run invents must not pile up as pending introductions.
    c.m_IntroduceReqMap.clear();

    CBiDirectionBuffer* packet = new CBiDirectionBuffer(reinterpret_cast<const char*>(data + 1),
                                                        static_cast<int>(size - 1));
    ACE_INET_Addr from(port, host, AF_INET);
    CBiDirectionBuffer* frame = DataPacketReceiver::Accept(c, packet, from);
    if (frame != nullptr) {
        CPacketParser parser(frame);
        CARPPacketBuffer* reply = nullptr;
        DataPlane::AnswerArpRequest(&parser, inet_addr("10.1.2.3"), &reply);
        if (reply != nullptr)
            reply->delete_self();
        volatile bool marker = DataPlane::IsHeartBeatMarker(*frame);
        (void)marker;
        frame->delete_self();
    }
    return 0;
}
