// Fuzzes the message handlers with a real online client behind the dispatcher: "Hello",
// "UserQuit", "AuthResult", "IntroduceAck", "ContactReq", "IntroduceNak", "KickOutYou",
// "UpdateYourIPPort" and the peer-info messages, from a source the input picks (the own
// server, a member's endpoint, the member's server, a stranger), in a status it picks.
// Input: byte 0 picks the source, byte 1 the status and the message name, byte 2 the clock
// step; the rest is the body behind the name. The harness runs in a network namespace of
// its own (only a loopback that is down), so nothing it sends leaves the process's namespace.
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

#include <cstdio>
#include <string>
#include <vector>

namespace {

CStunClient* makeClient()
{
    return fuzzkit::MakeIsolatedOnlineClient("fuzz_client_messages", "enable_encrypt=0\n");
}

// The state every input starts from: online at 127.0.0.1:7000 as 10.1.2.3/24, with bob
// reachable at 127.0.0.2:7002 (registered at 127.0.0.1:7001).
void reset(CStunClient& c, int status)
{
    CClientConfigFile* cfg = c.GetConfigFile();
    cfg->setServerAddr("127.0.0.1");
    cfg->setServerPort(7000);
    c.m_iStatus.store(status);
    c.m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.0");
    c.m_IP2UserNameMap.Init(cfg);
    c.m_ServerFeatureLevel = 3;
    c.m_RegSrvInfo.address = "127.0.0.1";
    c.m_RegSrvInfo.port = 7000;
    if (c.m_pGroupNodeMap != nullptr && c.getStunNodebyName("bob") == nullptr) {
        StunNode* n = new StunNode("bob", "10.1.2.9", "127.0.0.2", 7002, "127.0.0.1:7001", "3.4.0", 30, 0, "1",
                                   nullptr);
        n->status = CAN_BE_REACHED;
        c.m_pGroupNodeMap->AddUsr(n);
    }
    // Bounded: a run of fresh names must not grow the table without end.
    if (c.m_pGroupNodeMap != nullptr && c.m_pGroupNodeMap->size() > 64)
        c.m_pGroupNodeMap->eraseNodeIter(c.m_pGroupNodeMap->begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CStunClient* client = makeClient();
    static StunClientMsgHandler* handler = client ? new StunClientMsgHandler(client) : nullptr;
    if (client == nullptr || size < 3 || size > 4096)
        return 0;
    static const char* const names[] = {"Hello",        "UserQuit",   "AuthResult",       "IntroduceAck",
                                        "ContactReq",   "IntroduceNak", "KickOutYou",     "UpdateYourIPPort",
                                        "RequestPeerInfoByName", "RequestPeerInfoByNameAck", "ServerQuit",
                                        "TM_KickOffYou", "ServerHearBeat"};
    const size_t nameCount = sizeof names / sizeof names[0];
    static const int statuses[] = {ONLINE_STATUS, LOGINING_STATUS, SVRQUIT_STATUS, IDLE_STATUS};
    ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
    if (client->m_pMSGSock == nullptr)
        return 0;
    reset(*client, statuses[(data[1] >> 6) & 3]);
    static const struct { const char* ip; unsigned short port; } sources[] = {
        {"127.0.0.1", 7000}, {"127.0.0.2", 7002}, {"127.0.0.1", 7001}, {"10.9.9.9", 7000}};
    const auto& src = sources[data[0] % 4];
    client->m_pMSGSock->m_srcAddr = ACE_INET_Addr(src.port, src.ip, AF_INET);
    fuzzkit::now() += ACE_Time_Value(0, data[2] * 20000);

    std::string body = std::string(names[(data[1] & 0x3f) % nameCount]) + ";";
    body.append(reinterpret_cast<const char*>(data + 3), size - 3);
    std::vector<char> b(body.begin(), body.end());
    b.push_back('\0');
    handler->process_pkt(b.data(), static_cast<int>(b.size()));
    return 0;
}
