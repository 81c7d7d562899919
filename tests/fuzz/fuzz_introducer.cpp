// Fuzzes the introducer role on a client object brought online by hand, with the fields
// and unparsed rest a handler would cut from a received body: introduction requests,
// contact answers, and "DataMsg" passed on or delivered. Input: one byte that picks the
// operation and the source, then the body after the message name (a closing ";" and NUL
// are added).
#include "ClientFuzzKit.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Online at 10.1.2.3/24 with the server on loopback's discard port, and two members on
// loopback: bob (10.1.2.7), reachable, and carol (10.1.2.8), not.
CStunClient* client()
{
    static CStunClient* c = [] {
        CStunClient* s = fuzzkit::MakeClient("IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\nLocalPortOffset=30200\n",
                                             "\x01" "0123456789abcdef0123456789abcdef");
        if (s == nullptr)
            abort();
        ACE_Guard<ACE_Thread_Mutex> guard(s->m_mutex);
        s->GetConfigFile()->setServerAddr("127.0.0.1");
        s->GetConfigFile()->setServerPort(9);
        s->m_iStatus.store(ONLINE_STATUS);
        s->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.0");
        s->m_IP2UserNameMap.Init(s->GetConfigFile());
        return s;
    }();
    return c;
}

void resetMember(CStunClient& c, const char* user, const char* vip, int status)
{
    StunNode* n = c.getStunNodebyName(user);
    if (n == nullptr)
        n = c.m_pGroupNodeMap->AddUsr(new StunNode(user, vip, "127.0.0.2", 9, "", "3.4.0", 30, 0, "1", nullptr));
    if (n == nullptr)
        return;
    n->externalIP = "127.0.0.2";
    n->externalPort = 9;
    n->status = status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 1 || size > 4000)
        return 0;
    CStunClient& c = *client();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_mutex);
    resetMember(c, "bob", "10.1.2.7", CAN_BE_REACHED);
    resetMember(c, "carol", "10.1.2.8", NEVER_REACHED);
    const uint8_t pick = data[0];
    c.m_pMSGSock->m_srcAddr = ACE_INET_Addr(static_cast<unsigned short>(9), (pick & 8) ? "127.0.0.1" : "127.0.0.2",
                                            AF_INET);
    // Reliable answers to nobody must not fill the backlog over the run.
    c.m_pMSGSock->FlushUndeliveredMessage();

    std::vector<char> body(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size));
    body.push_back(';');
    body.push_back('\0');
    MessageParser parser(body.data(), static_cast<int>(body.size()), ';', ',');
    switch (pick & 3) {
    case 0: {
        char* group = parser.getPara();
        char* sender = parser.getPara();
        char* dst = parser.getPara();
        const int restLen = parser.getLeftDataLen();
        char* rest = parser.getLeftData(true);
        if (sender != nullptr && rest != nullptr)
            c.RxDataMsg(group, sender, dst, rest, restLen);
        break;
    }
    case 1: {
        char* group = parser.getPara();
        char* requester = parser.getPara();
        char* target = parser.getPara();
        char* lan = parser.getPara();
        const int restLen = parser.getLeftDataLen();
        char* rest = parser.getLeftData(true);
        if (requester != nullptr && target != nullptr)
            c.PlsIntroduceMeTo(group, requester, target, lan, rest, rest != nullptr ? restLen : 0, (pick & 4) != 0);
        break;
    }
    default: {
        char* group = parser.getPara();
        char* member = parser.getPara();
        char* requester = parser.getPara();
        char* answer = parser.getPara();
        char* lan = parser.getPara();
        const int restLen = parser.getLeftDataLen();
        char* rest = parser.getLeftData(true);
        if (member != nullptr && requester != nullptr && answer != nullptr)
            c.RxContactAck(group, member, requester, answer, lan, rest, rest != nullptr ? restLen : 0);
        break;
    }
    }
    return 0;
}
