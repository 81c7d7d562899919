// The client's message dispatch table and the field checks of each message; see
// StunClientMsgHandler.h.
#include "StunClientMsgHandler.h"
#include "ServerSource.h"

#include "CClientConfigFile.h"
#include "CIPAndNetmask.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "DecimalField.h"
#include "MessageCodec.h"
#include "PLShmLogManager.h"
#include "Util.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr unsigned F(int i) { return 1u << (i - 1); }
constexpr unsigned Fs(int from, int to) { return from > to ? 0u : F(from) | Fs(from + 1, to); }

const int kMaxFields = 13;

}  // namespace

unsigned char StunClientMsgHandler::m_logID = 255;

// Fields of the messages only servers send, after the name:
//   AuthResult: result; virtual IP; netmask; result code; server heartbeat interval;
//     user-message flag; (unread); ISPIdentityCode; external IP; external port; routing
//     flag; ServerFeatureLevel; MaxPktRate.
//   IntroduceAck / ContactReq: user; virtual IP; external IP; external port; LAN list;
//     ISPIdentityCode; server "ip:port"; CryptParas; version; mapping port.
//   IntroduceNak: target; reason; by-name flag.
//   KickOutYou: group; user; dup. external IP; dup. external port; dup. server id; mode.
//   UpdateYourIPPort: group; user; external IP; external port.
//   NetRTTTestAck: (uninterpreted); message id; server key.
//   RequestPeerInfoByNameAck: group; user; virtual IP (may be empty); external IP;
//     external port; server id.
//   ServerQuit, ServerHearBeat, TM_KickOffYou: no fields.
const StunClientMsgHandler::MsgHandleRow StunClientMsgHandler::msgHandleFuncs[] = {
    // name                       handler                                          count nonEmpty  present lower     server
    {"AuthResult", &StunClientMsgHandler::AuthResultFunc, {13, Fs(1, 4), 0, 0}, true},
    {"ServerQuit", &StunClientMsgHandler::ServerQuitFunc, {0, 0, 0, 0}, true},
    {"IntroduceNak", &StunClientMsgHandler::IntroduceNakFunc, {3, 0, Fs(1, 2), 0}, true},
    {"IntroduceAck", &StunClientMsgHandler::IntroduceAckFunc, {10, Fs(1, 4), 0, F(1) | F(8)}, true},
    {"ContactReq", &StunClientMsgHandler::ContactReqFunc, {10, Fs(1, 4), 0, F(8)}, true},
    {"Hello", &StunClientMsgHandler::HelloFunc, {9, Fs(1, 2), 0, F(1)}, false},
    {"UserQuit", &StunClientMsgHandler::UserQuit_func, {1, F(1), 0, 0}, false},
    {"CryptPara", &StunClientMsgHandler::CryptPara_func, {5, Fs(1, 5), 0, Fs(1, 3) | F(5)}, false},
    {"ServerHearBeat", &StunClientMsgHandler::ServerHearBeat_func, {0, 0, 0, 0}, true},
    {"KickOutYou", &StunClientMsgHandler::ServerKickMeOut_func, {6, Fs(1, 6), 0, Fs(1, 6)}, true},
    {"NetRTTTestAck", &StunClientMsgHandler::NetRTTTestAck_func, {3, Fs(1, 3), 0, 0}, false},
    {"PathTest", &StunClientMsgHandler::PathTest_func, {5, Fs(3, 5), 0, Fs(1, 5)}, false},
    {"PathTestAck", &StunClientMsgHandler::PathTestAck_func, {6, F(1) | Fs(3, 5), 0, F(1) | Fs(3, 5)}, false},
    {"UpdateYourIPPort", &StunClientMsgHandler::UpdateYourIPPort_func, {4, Fs(1, 4), 0, Fs(1, 4)}, true},
    {"RequestPeerInfoByName", &StunClientMsgHandler::RequestPeerInfoByName_func, {2, Fs(1, 2), 0, 0}, false},
    {"RequestPeerInfoByNameAck", &StunClientMsgHandler::RequestPeerInfoByNameAck_func,
     {6, Fs(1, 2) | Fs(4, 6), F(3), 0}, true},
    {"TM_KickOffYou", &StunClientMsgHandler::TM_KickOffYou_func, {0, 0, 0, 0}, true},
    {nullptr, nullptr, {0, 0, 0, 0}, false},
};

int hashFunc(const char* name)
{
    if (!name)
        return 99;
    size_t len = strlen(name);
    if (len <= 4)
        return 99;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
    unsigned sum = 0;
    if (len <= 6) {
        for (size_t i = 4; i < len; ++i)
            sum += b[i];
    } else {
        sum = b[3];
        for (size_t i = len - 6; i < len; ++i)
            sum += b[i];
    }
    return static_cast<int>(sum % 100);
}

StunClientMsgHandler::StunClientMsgHandler(CStunClient* client)
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("CliHandler", 0);
    for (int i = 0; i < 100; ++i)
        m_table[i] = nullptr;
    // No collision handling: a later row with the same slot replaces the earlier one.
    for (const MsgHandleRow* row = msgHandleFuncs; row->name; ++row) {
        int h = hashFunc(row->name);
        printf("Hash Value for[%s]: %d\n", row->name, h);
        m_table[h] = row;
    }
    m_current = nullptr;
    m_pClient = client;
}

StunClientMsgHandler::~StunClientMsgHandler() {}

CStunClient* StunClientMsgHandler::client() const
{
    return static_cast<CStunClient*>(m_pClient);
}

bool StunClientMsgHandler::fromOwnServer() const
{
    CStunClient* c = client();
    return c && c->m_pMSGSock && IsFromConfiguredServer(c->GetConfigFile(), c->m_pMSGSock->m_srcAddr);
}

void StunClientMsgHandler::process_pkt(char* body, int len)
{
    CStunClient* c = client();
    if (c && c->m_pMSGSock) {
        // Our own virtual subnet never carries server or peer control traffic.
        unsigned int mask = c->m_VirtualIPAndNetmask.getNetMask_U32();
        unsigned int own = c->m_VirtualIPAndNetmask.getIPAddr_U32();
        unsigned int src = htonl(c->m_pMSGSock->m_srcAddr.get_ip_address());
        if (mask != 0 && (src & mask) == (own & mask))
            return;
    }
    MessageParser parser(body, len, ';', ',');
    char* name = parser.getHeader();
    if (!name)
        return;
    const MsgHandleRow* row = m_table[hashFunc(name)];
    if (!row || strcmp(row->name, name) != 0) {
        printf("Unknown msg: %s\n", name);
        return;
    }
    if (row->serverOnly && !fromOwnServer())
        return;
    m_current = row;
    (this->*(row->func))(&parser);
}

int StunClientMsgHandler::CheckFields(MessageParser* parser, const FieldRule& rule, char* fields[])
{
    int ok = 1;
    for (int i = 1; i <= rule.count && i <= kMaxFields; ++i) {
        char* f = parser ? parser->getPara() : nullptr;
        fields[i - 1] = f;
        if ((rule.nonEmpty & F(i)) && (!f || !*f))
            ok = 0;
        if ((rule.present & F(i)) && !f)
            ok = 0;
    }
    return ok;
}

void StunClientMsgHandler::LowerFields(const FieldRule& rule, char* fields[])
{
    for (int i = 1; i <= rule.count && i <= kMaxFields; ++i)
        if (rule.lower & F(i))
            MakeLower(fields[i - 1]);
}

int StunClientMsgHandler::ReadFields(MessageParser* parser, const FieldRule& rule, char* fields[])
{
    if (!CheckFields(parser, rule, fields))
        return 0;
    LowerFields(rule, fields);
    return 1;
}

// Reads the fields of the calling row; false drops the message silently.
#define READ_FIELDS(name, f)                                           \
    char* f[kMaxFields] = {nullptr};                                             \
    if (!ReadFields(parser, m_current->rule, f) || !client()) \
        return

void StunClientMsgHandler::AuthResultFunc(MessageParser* parser)
{
    READ_FIELDS("AuthResult", f);
    printf("Received auth result:AuthResult=%s,InternalIP=%s,LogInResultCode=%s!\n", f[0], f[1], f[3]);
    client()->SetMyExtAddressPort(f[8], f[9]);
    CIPAndNetmask addr(f[1], f[2]);
    client()->AuthResult(f[0], addr, f[3], f[4] ? DecimalFieldInt(f[4]) : 0, f[5], f[6], f[7], f[10],
                         f[11], f[12]);
}

void StunClientMsgHandler::ServerQuitFunc(MessageParser*)
{
    printf("we are in ServerQuitFunc\n");
    if (client())
        client()->RxServerQuit();
}

void StunClientMsgHandler::IntroduceNakFunc(MessageParser* parser)
{
    READ_FIELDS("IntroduceNak", f);
    printf("IntroduceNak, Reason[%s]\n", f[1]);
    client()->RxIntroduceNak(f[0], f[1], f[2]);
}

void StunClientMsgHandler::IntroduceAckFunc(MessageParser* parser)
{
    READ_FIELDS("IntroduceAck", f);
    printf("IntroduceAck, username[%s] IntIP[%s] ExtIP[%s] ExtPort[%s]\n", f[0], f[1], f[2], f[3]);
    client()->RxIntroduceAck(f[0], f[1], f[2], DecimalFieldPort(f[3]), f[4], f[5], f[6], f[7], f[8], f[9]);
}

void StunClientMsgHandler::ContactReqFunc(MessageParser* parser)
{
    READ_FIELDS("ContactReq", f);
    printf("ContactReq, username[%s] DstInterIP[%s] DstExtIP[%s] DstExtPort[%s]\n", f[0], f[1], f[2], f[3]);
    client()->RxContactReq(f[0], f[1], f[2], DecimalFieldPort(f[3]), f[4], f[5], f[6], f[7], f[8], f[9]);
}

void StunClientMsgHandler::HelloFunc(MessageParser* parser)
{
    READ_FIELDS("Hello", f);
    printf("Hello, username[%s] InterIP[%s]\n", f[0], f[1]);
    client()->RxHello(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
}

void StunClientMsgHandler::UserQuit_func(MessageParser* parser)
{
    READ_FIELDS("UserQuit", f);
    printf("UserQuit, username[%s]\n", f[0]);
    client()->RxUserQuit(f[0]);
}

void StunClientMsgHandler::CryptPara_func(MessageParser* parser)
{
    READ_FIELDS("CryptPara", f);
    printf("CryptPara, myGroupName[%s] myUserName[%s] peerUserName[%s] CrypHead[%s] \n", f[0], f[1], f[2], f[4]);
    client()->RxCryptParaMsg(f[0], f[1], f[3], f[2], f[4], parser);
}

void StunClientMsgHandler::ServerHearBeat_func(MessageParser*)
{
    if (client())
        client()->RxServerHeartBeat();
}

void StunClientMsgHandler::ServerKickMeOut_func(MessageParser* parser)
{
    READ_FIELDS("KickOutYou", f);
    printf("ServerKickMeOut, GroupName[%s] UserName[%s] DupExtIP[%s] DupExtPort[%s] DupRegSrvID[%s]\n", f[0],
           f[1], f[2], f[3], f[4]);
    if (strcmp(f[2], "0,0,0,0") == 0)
        return;
    client()->RxServerKickMeOut(f[0], f[1], f[2], f[3], f[4], f[5]);
}

void StunClientMsgHandler::NetRTTTestAck_func(MessageParser* parser)
{
    printf("This is in NetRTTTestAck_func\n");
    READ_FIELDS("NetRTTTestAck", f);
    client()->ProcessNetRTTTestAck(f[0], f[1], f[2]);
}

void StunClientMsgHandler::PathTest_func(MessageParser* parser)
{
    printf("This is in PathTest_func\n");
    READ_FIELDS("PathTest", f);
    // Probes (path ids below 10) carry three more fields; user data rides as the raw rest.
    if (DecimalFieldInt(f[4]) < PATH_ID_DATA_MIN) {
        char* data = parser->getPara();
        parser->getPara();  // field 7 is not used
        char* extra = parser->getPara();
        client()->ProcessPathTest(f[0], f[2], f[1], f[3], f[4], data, 0, extra);
    } else {
        int restLen = parser->getLeftDataLen();
        char* rest = parser->getLeftData(true);
        client()->ProcessPathTest(f[0], f[2], f[1], f[3], f[4], rest, restLen, nullptr);
    }
}

void StunClientMsgHandler::PathTestAck_func(MessageParser* parser)
{
    printf("This is in PathTestAck_func\n");
    READ_FIELDS("PathTestAck", f);
    client()->ProcessPathTestAck(f[0], f[2], f[3], f[4], f[5]);
}

void StunClientMsgHandler::UpdateYourIPPort_func(MessageParser* parser)
{
    READ_FIELDS("UpdateYourIPPort", f);
    printf("UpdateYourIPPort, GroupName[%s] UserName[%s] ExterIP[%s] ExterPort[%s]\n", f[0], f[1], f[2], f[3]);
    client()->UpdateMyExtIPPort(f[0], f[1], f[2], f[3]);
}

void StunClientMsgHandler::RequestPeerInfoByName_func(MessageParser* parser)
{
    printf("This is in RequestPeerInfoByName_func\n");
    READ_FIELDS("RequestPeerInfoByName", f);
    printf("RequestPeerInfoByName[%s : %s]\n", f[0], f[1]);
    client()->ProcessRequestPeerInfoByName(f[0], f[1]);
}

void StunClientMsgHandler::RequestPeerInfoByNameAck_func(MessageParser* parser)
{
    printf("This is in RequestPeerInfoByNameAck_func\n");
    READ_FIELDS("RequestPeerInfoByNameAck", f);
    client()->ProcessRequestPeerInfoByNameAck(f[0], f[1], f[2], f[3], f[4], f[5]);
}

void StunClientMsgHandler::TM_KickOffYou_func(MessageParser*)
{
    printf("This is in TM_KickOffYou_func\n");
    if (client())
        client()->ProcessTM_KickOffYou();
}

// The handlers below belong to the introducer and relay roles; see the header. Each body
// is the fields after the name and, where the role passes it on, the unparsed rest.

int StunClientMsgHandler::ReadFieldsAndRest(MessageParser* parser, const FieldRule& rule, int minRestLen,
                                            char* fields[], char** rest, int* restLen)
{
    int ok = CheckFields(parser, rule, fields);
    // The length first: taking the rest moves the parser to the end.
    *restLen = parser ? parser->getLeftDataLen() : 0;
    *rest = parser ? parser->getLeftData(true) : nullptr;
    if (!ok || (minRestLen > 0 && (!*rest || *restLen < minRestLen)))
        return 0;
    LowerFields(rule, fields);
    return 1;
}

// DataMsg: group; sender; destination virtual IP ("" for this member); the data packet,
// unparsed. Group and destination must be there, the sender non-empty and the packet more
// than its closing NUL.
void StunClientMsgHandler::DataMsg_func(MessageParser* parser)
{
    static const FieldRule rule = {3, F(2), F(1) | F(3), F(1) | F(2)};
    char* f[kMaxFields] = {nullptr};
    char* rest = nullptr;
    int restLen = 0;
    if (!ReadFieldsAndRest(parser, rule, 2, f, &rest, &restLen) || !client())
        return;
    printf("DataMsg, GroupName[%s] UserName[%s] DstIntIP[%s]\n", f[0], f[1], f[2]);
    client()->RxDataMsg(f[0], f[1], f[2], rest, restLen);
}

// IntroduceReqByIP / IntroduceReqByName: group; requester; target (virtual IP or user
// name); the requester's LAN list; the rest unparsed (its server, CryptParas, version,
// mapping port). Group must be there, requester and target non-empty.
void StunClientMsgHandler::IntroduceReq(MessageParser* parser, int byName)
{
    // A user name is compared lower-cased; a virtual IP is taken as written.
    static const FieldRule byIP = {4, Fs(2, 3), F(1), Fs(1, 2)};
    static const FieldRule byUser = {4, Fs(2, 3), F(1), Fs(1, 3)};
    const FieldRule& rule = byName ? byUser : byIP;
    char* f[kMaxFields] = {nullptr};
    char* rest = nullptr;
    int restLen = 0;
    if (!ReadFieldsAndRest(parser, rule, 0, f, &rest, &restLen) || !client())
        return;
    printf("%s, GroupName[%s] UserName[%s] Target[%s]\n", byName ? "IntroduceReqByName" : "IntroduceReqByIP", f[0],
           f[1], f[2]);
    client()->PlsIntroduceMeTo(f[0], f[1], f[2], f[3], rest, restLen, byName);
    client()->ReplenishLifeValue(f[0], f[1]);
}

void StunClientMsgHandler::IntroduceReqByIP_func(MessageParser* parser)
{
    printf("This is in IntroduceReqByIP_func\n");
    IntroduceReq(parser, 0);
}

void StunClientMsgHandler::IntroduceReqByName_func(MessageParser* parser)
{
    printf("This is in IntroduceReqByName_func\n");
    IntroduceReq(parser, 1);
}

// ContactAck: group; the contacted member; the requester; "OK" or "Refuse"; the member's
// LAN list; the rest unparsed (its server, CryptParas, version, mapping port). Group must
// be there, member, requester and answer non-empty.
void StunClientMsgHandler::ContactAck_func(MessageParser* parser)
{
    printf("This is in ContactAck_func\n");
    static const FieldRule rule = {5, Fs(2, 4), F(1), Fs(1, 3)};
    char* f[kMaxFields] = {nullptr};
    char* rest = nullptr;
    int restLen = 0;
    if (!ReadFieldsAndRest(parser, rule, 0, f, &rest, &restLen) || !client())
        return;
    printf("ContactAck, GroupName[%s] UserName[%s] Answer[%s] Requester[%s]\n", f[0], f[1], f[3], f[2]);
    client()->RxContactAck(f[0], f[1], f[2], f[3], f[4], rest, restLen);
    client()->ReplenishLifeValue(f[0], f[1]);
}

// The relay role's requests and forwarded data have no effect on this client: their
// fields are read and left.
void StunClientMsgHandler::ReadAndLeave(MessageParser* parser, int count)
{
    char* f[kMaxFields] = {nullptr};
    CheckFields(parser, FieldRule{count, 0, 0, 0}, f);
}

void StunClientMsgHandler::RelayRequest_func(MessageParser* parser)
{
    printf("This is in RelayRequest_func\n");
    ReadAndLeave(parser, 5);
}

void StunClientMsgHandler::RelayRequestAck_func(MessageParser* parser)
{
    printf("This is in RelayRequestAck_func\n");
    ReadAndLeave(parser, 2);
}

void StunClientMsgHandler::FwdData_func(MessageParser* parser)
{
    printf("This is in FwdData_func\n");
    ReadAndLeave(parser, 4);
}
