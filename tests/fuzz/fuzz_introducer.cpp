// Fuzzes the introducer and relay roles on a client object brought online by hand, through
// their message handlers: introduction requests, contact answers, "DataMsg" passed on or
// delivered, and the relay requests and forwarded data. Input: one byte that picks the
// handler and the source, then the body after the message name (a closing ";" and NUL are
// added).
#include "ClientFuzzKit.h"
#include "CClientConfigFile.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "StunClientMsgHandler.h"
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

StunClientMsgHandler* handler()
{
    static StunClientMsgHandler* h = new StunClientMsgHandler(client());
    return h;
}

typedef void (StunClientMsgHandler::*Handler)(MessageParser*);

struct Role {
    const char* name;
    Handler func;
};

// Picked by the low three bits of the first byte.
const Role kRoles[] = {
    {"DataMsg", &StunClientMsgHandler::DataMsg_func},
    {"IntroduceReqByIP", &StunClientMsgHandler::IntroduceReqByIP_func},
    {"ContactAck", &StunClientMsgHandler::ContactAck_func},
    {"ContactAck", &StunClientMsgHandler::ContactAck_func},
    {"RelayRequest", &StunClientMsgHandler::RelayRequest_func},
    {"IntroduceReqByName", &StunClientMsgHandler::IntroduceReqByName_func},
    {"RelayRequestAck", &StunClientMsgHandler::RelayRequestAck_func},
    {"FwdData", &StunClientMsgHandler::FwdData_func},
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

    const Role& role = kRoles[pick & 7];
    std::string name = std::string(role.name) + ";";
    std::vector<char> body(name.begin(), name.end());
    body.insert(body.end(), reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size));
    body.push_back(';');
    body.push_back('\0');
    MessageParser parser(body.data(), static_cast<int>(body.size()), ';', ',');
    if (parser.getHeader() != nullptr)
        (handler()->*role.func)(&parser);
    return 0;
}
