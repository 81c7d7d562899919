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
    static CStunClient* c =
        fuzzkit::MakeOnlineClient("IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\nLocalPortOffset=30200\n");
    return c;
}

// The unparsed rest of the body from the parser's position, as the handlers take it.
struct Rest {
    explicit Rest(MessageParser& parser) : len(parser.getLeftDataLen()), data(parser.getLeftData(true)) {}
    int len;
    char* data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzkit::QuietStdout();
    if (size < 1 || size > 4000)
        return 0;
    CStunClient& c = *client();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_mutex);
    fuzzkit::ResetMember(c, "bob", "10.1.2.7", 9, CAN_BE_REACHED);
    fuzzkit::ResetMember(c, "carol", "10.1.2.8", 9, NEVER_REACHED);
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
        Rest rest(parser);
        if (sender != nullptr && rest.data != nullptr)
            c.RxDataMsg(group, sender, dst, rest.data, rest.len);
        break;
    }
    case 1: {
        char* group = parser.getPara();
        char* requester = parser.getPara();
        char* target = parser.getPara();
        char* lan = parser.getPara();
        Rest rest(parser);
        if (requester != nullptr && target != nullptr)
            c.PlsIntroduceMeTo(group, requester, target, lan, rest.data, rest.data ? rest.len : 0, (pick & 4) != 0);
        break;
    }
    default: {
        char* group = parser.getPara();
        char* member = parser.getPara();
        char* requester = parser.getPara();
        char* answer = parser.getPara();
        char* lan = parser.getPara();
        Rest rest(parser);
        if (member != nullptr && requester != nullptr && answer != nullptr)
            c.RxContactAck(group, member, requester, answer, lan, rest.data, rest.data ? rest.len : 0);
        break;
    }
    }
    return 0;
}
