// Fuzzes the path test's receive side on a real client: "PathTest", "PathTestAck" and
// "NetRTTTestAck" bodies through the dispatcher into the handlers, from a source the input
// picks (the member, the own server, the member's server, the client itself, a stranger),
// with the probe tick run between them so that answers meet probes and evaluations.
// Input: byte 0 picks the source, byte 1 the clock step and whether a tick runs; the rest is
// the body. The harness runs in a network namespace of its own (only a loopback that is
// down), so whatever address a body names, nothing leaves the process's namespace.
#include "CClientConfigFile.h"
#include "ClientFuzzKit.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageFuzzKit.h"
#include "StunClientMsgHandler.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

CStunClient* makeClient()
{
    CStunClient* c = fuzzkit::MakeIsolatedOnlineClient("fuzz_path_test", "enable_encrypt=0\n");
    if (c != nullptr)
        c->m_ServerFeatureLevel = 3;
    return c;
}

// bob at 127.0.0.2:7002, registered at 127.0.0.1:7001, with a path record.
void ensureMember(CStunClient& c)
{
    if (c.getStunNodebyName("bob") == nullptr) {
        StunNode* n = new StunNode("bob", "10.1.2.9", "127.0.0.2", 7002, "127.0.0.1:7001", "3.4.0", 30, 0, "1",
                                   nullptr);
        n->status = CAN_BE_REACHED;
        c.m_pGroupNodeMap->AddUsr(n);
    }
    if (c.m_UsrPathsMap.GetPathMap("bob") == nullptr)
        c.m_UsrPathsMap.AddPathMap("bob", true);
}

bool pathTestName(const uint8_t* body, size_t size)
{
    static const char* const names[] = {"PathTest;", "PathTestAck;", "NetRTTTestAck;"};
    for (const char* n : names) {
        const size_t len = strlen(n);
        if (size >= len && memcmp(body, n, len) == 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CStunClient* client = makeClient();
    static StunClientMsgHandler* handler = client ? new StunClientMsgHandler(client) : nullptr;
    if (client == nullptr || size < 2 || size > 4096 || !pathTestName(data + 2, size - 2))
        return 0;
    ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
    if (client->m_pMSGSock == nullptr)
        return 0;
    ensureMember(*client);
    static const struct { const char* ip; unsigned short port; } sources[] = {
        {"127.0.0.2", 7002}, {"127.0.0.1", 7000}, {"127.0.0.1", 7001}, {"127.0.0.1", 0}, {"10.9.9.9", 7002}};
    const auto& src = sources[data[0] % 5];
    const unsigned short port = src.port != 0 ? src.port : client->GetConfigFile()->getLocalListenPort();
    client->m_pMSGSock->m_srcAddr = ACE_INET_Addr(port, src.ip, AF_INET);
    fuzzkit::now() += ACE_Time_Value(0, (data[1] & 0x7f) * 50000);

    std::vector<char> body(data + 2, data + size);
    body.push_back('\0');
    handler->process_pkt(body.data(), static_cast<int>(body.size()));
    if (data[1] & 0x80)
        CStunClient::IPLinkTestThread_CB(client);
    return 0;
}
